// The platform's socket address structures (in_addr, in6_addr, sockaddr_in,
// sockaddr_in6, sockaddr) and the address family constants, for the code
// that converts between them and the address types. Only types and
// constants: no call into the platform happens through this header.
#ifndef ZARNOCK_COMPAT_INET_TYPES_H
#define ZARNOCK_COMPAT_INET_TYPES_H

#include <netinet/in.h>
#include <sys/socket.h>

#endif // ZARNOCK_COMPAT_INET_TYPES_H
