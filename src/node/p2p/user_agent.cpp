/*
 * Holds one process-wide text, built from package name and version on first use and replaceable
 * through the setter.
 */
#include <node/p2p/user_agent.h>

#include <util/base/version.h>

#include <utility>

namespace {
std::string& StoredUserAgent()
{
    static std::string text{BuildUserAgent(PACKAGE_NAME, CLIENT_VERSION, {})};
    return text;
}
} // namespace

std::string UserAgentText() { return StoredUserAgent(); }

void SetUserAgentText(std::string text) { StoredUserAgent() = std::move(text); }
