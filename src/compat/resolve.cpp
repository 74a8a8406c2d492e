/*
 * Turns a name into a list of socket addresses with getaddrinfo, trying again with AI_ADDRCONFIG
 * cleared if the first lookup fails, and copies the linked result into values the caller owns.
 */
#include <compat/resolve.h>

#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace compat {

std::vector<ResolvedEntry> ResolveHost(const std::string& name, bool allow_lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    addrinfo* result = nullptr;
    int status = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (status != 0 && (hints.ai_flags & AI_ADDRCONFIG)) {
        // A host with no configured address of a family (only loopback, say)
        // still resolves names of it.
        hints.ai_flags &= ~AI_ADDRCONFIG;
        status = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    }
    if (status != 0) return {};

    std::vector<ResolvedEntry> entries;
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        ResolvedEntry entry;
        entry.ai_family = ai->ai_family;
        entry.ai_addrlen = ai->ai_addrlen;
        if (ai->ai_addr != nullptr) {
            // The copy is bounded by the destination, so an oversized address would be cut short
            // while ai_addrlen still gives the resolver's full length.
            std::memcpy(&entry.ai_addr, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(entry.ai_addr)));
        }
        entries.push_back(entry);
    }
    // The entries hold copies, so the resolver's list can be freed here.
    freeaddrinfo(result);
    return entries;
}

} // namespace compat
