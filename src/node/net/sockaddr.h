// Conversions between the address model and the system's socket address
// records, and a plain text of an address with its port for log lines.
//
// Interim: these belong to the address model and its text forms, which are
// built apart; until they land, this unit reaches the address bytes through
// the address's own VIP155 form. Replace every caller's use with the address
// model's members when they exist.
#ifndef ZARNOCK_NODE_NET_SOCKADDR_H
#define ZARNOCK_NODE_NET_SOCKADDR_H

#include <common/net/netaddress.h>

#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <vector>

/** The raw address bytes (4 for IPv4, 16 for IPv6 and CJDNS, 32 for onion
 *  and I2P, 10 for internal names). */
std::vector<uint8_t> AddressBytes(const CNetAddr& addr);

/** The socket family of the address: AF_INET for IPv4, AF_INET6 for IPv6 and
 *  CJDNS, AF_UNSPEC for networks without a socket form. */
int SocketAddressFamily(const CNetAddr& addr);

/** Fills the record for an IPv4, IPv6 or CJDNS service; len must hold the
 *  buffer's size and receives the record's. False for other networks or a
 *  buffer that is too small. */
bool FillSockAddr(const CService& service, sockaddr* addr, socklen_t* len);

/** The service of an IPv4 or IPv6 record; empty for other families. */
std::optional<CService> ServiceFromSockAddr(const sockaddr* addr, socklen_t len);

/** "a.b.c.d:port" for IPv4, "[x:x:x:x:x:x:x:x]:port" for IPv6 and CJDNS,
 *  "<name>.b32.i2p:port" for I2P, and the network's hex bytes for others. */
std::string FormatAddressPort(const CService& service);

/** Not a placeholder: not all-zero bytes, and for IPv4 neither 0.0.0.0 nor
 *  255.255.255.255. (The address model's full validity test replaces it.) */
bool IsValidAddress(const CNetAddr& addr);

/** An IPv4 service from four address bytes and a port. */
CService MakeIPv4Service(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

/** A service from "host", "host:port" or "[v6]:port" text with a numeric
 *  host; default_port when the text names none. No name is looked up. */
std::optional<CService> ParseNumericService(const std::string& text, uint16_t default_port);

/** The I2P address of a destination hash (32 bytes). */
CNetAddr MakeI2PAddress(std::span<const uint8_t> hash);

/** "<52 base32 characters>.b32.i2p" of an I2P address. */
std::string FormatI2PAddress(const CNetAddr& addr);

/** The I2P address of a "<52 base32 characters>.b32.i2p" text (letters in
 *  either case); empty for anything else. */
std::optional<CNetAddr> ParseI2PAddress(const std::string& text);

#endif // ZARNOCK_NODE_NET_SOCKADDR_H
