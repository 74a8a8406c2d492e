// The system resolver (getaddrinfo) for host names and numeric address text.
#ifndef ZARNOCK_COMPAT_RESOLVE_H
#define ZARNOCK_COMPAT_RESOLVE_H

#include <compat/inet_types.h>

#include <string>
#include <vector>

namespace compat {

/** One entry of the resolver's result: its family, the length the resolver
 *  gave for its socket address, and that address (as much of it as fits). */
struct ResolvedEntry
{
    int ai_family{AF_UNSPEC};
    socklen_t ai_addrlen{0};
    sockaddr_storage ai_addr{};
};

/**
 * The stream (TCP) entries for `name` in the resolver's order, duplicates
 * kept. With `allow_lookup` the resolver may query DNS, asking only for the
 * families configured on this host and, when that fails, once more without
 * that restriction; without it only numeric address text is decoded and no
 * query is made. Empty when nothing was found. Blocks for as long as the
 * resolver takes.
 */
std::vector<ResolvedEntry> ResolveHost(const std::string& name, bool allow_lookup);

} // namespace compat

#endif // ZARNOCK_COMPAT_RESOLVE_H
