#include <zmq/zmqutil.h>

#include <util/logging/logging.h>

#include <cerrno>

#include <zmq.h>

std::string ZmqErrnoText() { return zmq_strerror(errno); }

void zmqError(const std::string& str)
{
    // Read before anything that may touch errno, such as the logger.
    const std::string text{ZmqErrnoText()};
    LogAtDebug(KzLog::ZMQ, "Error: %s, msg: %s\n", str, text);
}
