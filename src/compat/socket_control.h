// Socket calls beyond the plain data path: ending the sending direction of a
// connection, and telling apart the bind and accept failures that a server
// answers in its own way.
#ifndef ZARNOCK_COMPAT_SOCKET_CONTROL_H
#define ZARNOCK_COMPAT_SOCKET_CONTROL_H

#include <compat/socket.h>

namespace compat {

//! Ends the sending direction: the peer reads end of stream once the bytes
//! already sent have arrived; receiving goes on. 0 or SOCKET_ERROR.
int SocketShutdownSend(SOCKET s);

//! A failed accept left the connection waiting because the process or the
//! system has no descriptor or buffer memory to spare; retrying at once
//! fails the same way.
bool IsResourceExhaustedError(int err);

//! A bind failed because another socket holds the address.
bool IsAddressInUseError(int err);

} // namespace compat

#endif // ZARNOCK_COMPAT_SOCKET_CONTROL_H
