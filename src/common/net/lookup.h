// Turning text into addresses: host names and numeric text to addresses and
// services, subnets, and the network of CJDNS addresses.
//
// Every lookup goes through one replaceable function object,
// g_lookup_function (the system resolver by default; tests answer from a
// table). Whether DNS may be used is the caller's argument; callers pass
// g_name_lookup_allowed (option -dns) for names the user gave. Onion and I2P
// names are recognised before any lookup and never reach the function.
#ifndef ZARNOCK_COMMON_NET_LOOKUP_H
#define ZARNOCK_COMMON_NET_LOOKUP_H

#include <common/net/netaddress.h>
#include <common/net/subnet.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** (name, allow DNS) -> the addresses found, empty when none. */
using NameLookupFn = std::function<std::vector<CNetAddr>(const std::string&, bool)>;

/** The system resolver: numeric text only without `allow_lookup`, else DNS
 *  as well; the resolver's order, duplicates kept, IPv4-mapped IPv6 results
 *  as IPv4. */
std::vector<CNetAddr> SystemNameLookup(const std::string& name, bool allow_lookup);

/** The process-wide lookup function, SystemNameLookup until replaced. Set at
 *  start-up (or by a test) before any lookup, only read afterwards. */
extern NameLookupFn g_lookup_function;
/** Whether names the user gave may be looked up in DNS (option -dns). */
extern bool g_name_lookup_allowed;

/**
 * The addresses of `name`: empty for a text holding a NUL; the one address
 * of an onion or I2P name without any lookup; else the lookup function's
 * results in order, internal addresses left out, at most `max_results` of
 * them (0: no limit).
 */
std::vector<CNetAddr> LookupAddresses(const std::string& name, unsigned max_results, bool allow_lookup,
                                      NameLookupFn& lookup_function = g_lookup_function);

/** As LookupAddresses, also for a host in brackets ("[::1]"); empty for an
 *  empty name. */
std::vector<CNetAddr> ResolveHostAddresses(const std::string& name, unsigned max_results, bool allow_lookup,
                                           NameLookupFn& lookup_function = g_lookup_function);
/** The first of ResolveHostAddresses, or nothing. */
std::optional<CNetAddr> ResolveHostAddress(const std::string& name, bool allow_lookup,
                                           NameLookupFn& lookup_function = g_lookup_function);

/** The services of "host", "host:port", "[host]" or "[host]:port": the port
 *  after the last colon when it is a valid number, else `default_port`. */
std::vector<CService> ResolveServiceAddresses(const std::string& name, uint16_t default_port,
                                              bool allow_lookup, unsigned max_results,
                                              NameLookupFn& lookup_function = g_lookup_function);
/** The first of ResolveServiceAddresses, or nothing. */
std::optional<CService> ResolveServiceAddress(const std::string& name, uint16_t default_port,
                                              bool allow_lookup,
                                              NameLookupFn& lookup_function = g_lookup_function);
/** The service of numeric text (no DNS); the default CService (invalid)
 *  when the text is not an address. */
CService ResolveNumericService(const std::string& name, uint16_t default_port,
                               NameLookupFn& lookup_function = g_lookup_function);

/**
 * Whether `text` is an address written in full: a dotted quad of four
 * decimal numbers 0 to 255 without leading zeros, IPv6 text (it holds a
 * colon; the resolver reads IPv6 text strictly), an onion or I2P name, or
 * one of these in one pair of brackets. Shorthand that the system resolver
 * would also read ("10.1" as 10.0.0.1, "010.0.0.1" as octal, a single
 * number) is refused: subnets grant and deny rights, and such text names a
 * different network from the one it seems to.
 */
bool IsStrictAddressText(std::string_view text);

/**
 * A subnet from "addr", "addr/prefix" or "addr/netmask", with every address
 * written in full (IsStrictAddressText) and no DNS lookup; onion and I2P
 * names give single-address subnets, and an address starting with FC is
 * CJDNS while CJDNS is reachable (CJDNS subnets hold one address, so then
 * no prefix or netmask is valid, also none that masks an IPv6 address into
 * the FC range). An invalid subnet on any failure. A valid subnet's
 * FormatSubnet text parses back to the same subnet.
 */
CSubNet ParseSubnet(const std::string& text);

/** A copy of the service, made CJDNS when it is IPv6 starting with FC and
 *  CJDNS is a reachable network (g_reachable_networks). */
CService ReinterpretIPv6AsCJDNS(const CService& service);

/** Whether a proxy or bind value names a local (unix-domain) socket: never
 *  on this platform, so such values are refused wherever they are checked. */
bool IsLocalSocketPath(const std::string& text);

#endif // ZARNOCK_COMMON_NET_LOOKUP_H
