// Ports of well-known services that outbound peer connections avoid.
#ifndef ZARNOCK_COMMON_NET_PORTS_H
#define ZARNOCK_COMMON_NET_PORTS_H

#include <cstdint>

/** True for the 85 ports of well-known services (SSH, SMTP, DNS, IRC, ...)
 *  that a peer address should not make us connect to; the start-up code
 *  also warns about listening on one. Port 0 is not one. */
bool IsDisallowedPort(uint16_t port);

#endif // ZARNOCK_COMMON_NET_PORTS_H
