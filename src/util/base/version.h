// Version of the build and the texts by which the program identifies itself.
#ifndef ZARNOCK_UTIL_BASE_VERSION_H
#define ZARNOCK_UTIL_BASE_VERSION_H

#include <string>
#include <vector>

//! major * 10000 + minor * 100 + patch
constexpr int CLIENT_VERSION{32'01'00};

//! The client name shown to users and peers.
constexpr const char* PACKAGE_NAME{"Vornalith"};

//! Where users report problems.
constexpr const char* PACKAGE_BUGREPORT{"https://issues.vornalith.org/zarnock"};

//! The project's web address.
constexpr const char* PACKAGE_URL{"https://vornalith.org"};

//! Where the source code is published.
constexpr const char* PACKAGE_SOURCE_URL{"https://source.vornalith.org/zarnock"};

//! The last year of the copyright notices.
constexpr int COPYRIGHT_YEAR{2026};

//! The full version text, "v32.1.0-qmtx.1-g" followed by the twelve-digit
//! commit id of the build and " (Zarnock Core base 32.1.0)". Never fails.
std::string FormatVersionString();

/**
 * The user agent announced to peers: "/name:major.minor.build/", with the
 * comments joined by "; " in parentheses after the version when there are
 * any. Checking the comments is the caller's task.
 */
std::string BuildUserAgent(const std::string& name, int version, const std::vector<std::string>& comments);

//! The copyright-holder lines, each after `prefix`, in the user's language.
std::string CopyrightText(const std::string& prefix);

//! The multi-line copyright and licence text of "-version", every line
//! ending in a line feed, translated line by line.
std::string VersionLicenseText();

#endif // ZARNOCK_UTIL_BASE_VERSION_H
