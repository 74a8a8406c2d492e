// Error reporting of the ZeroMQ notifications.
#ifndef ZARNOCK_ZMQ_ZMQUTIL_H
#define ZARNOCK_ZMQ_ZMQUTIL_H

#include <string>

/** Logs `str` with the ZeroMQ library's text of the current errno in the
 *  "zmq" debug category. */
void zmqError(const std::string& str);

/** The ZeroMQ library's text of the current errno. */
std::string ZmqErrnoText();

#endif // ZARNOCK_ZMQ_ZMQUTIL_H
