// A ZeroMQ subscriber of the end-to-end tests' own, built on libzmq alone:
//   zmq_subscriber <endpoint> [<receive buffer bytes>]
// connects a SUB socket subscribed to every topic, prints "ready" once the
// connection's handshake is done (the subscription travels right behind it),
// then one line per message:
//   frames=<n> topic=<first frame> body=<hex of the second> counter=<hex of the third>
// until it is killed. A receive buffer size makes it buffer little, so that
// a stalled subscriber loses messages soon (its receive high-water mark is
// then 10 as well).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zmq.h>

namespace {

std::string Hex(const std::string& bytes)
{
    static const char* digits{"0123456789abcdef"};
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

//! Waits on the monitor until the connection's handshake succeeded.
bool WaitForHandshake(void* monitor)
{
    for (;;) {
        zmq_msg_t event;
        zmq_msg_init(&event);
        if (zmq_msg_recv(&event, monitor, 0) < 0) return false;
        uint16_t id{0};
        if (zmq_msg_size(&event) >= 2) id = *static_cast<const uint16_t*>(zmq_msg_data(&event));
        zmq_msg_close(&event);
        zmq_msg_t address;
        zmq_msg_init(&address);
        zmq_msg_recv(&address, monitor, 0);
        zmq_msg_close(&address);
        if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) return true;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: zmq_subscriber <endpoint> [<receive buffer bytes>]\n");
        return 2;
    }
    void* context{zmq_ctx_new()};
    void* socket{zmq_socket(context, ZMQ_SUB)};
    const int ipv6{1};
    zmq_setsockopt(socket, ZMQ_IPV6, &ipv6, sizeof(ipv6));
    if (argc > 2) {
        const int buffer{std::atoi(argv[2])};
        const int hwm{10};
        zmq_setsockopt(socket, ZMQ_RCVBUF, &buffer, sizeof(buffer));
        zmq_setsockopt(socket, ZMQ_RCVHWM, &hwm, sizeof(hwm));
    }
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    zmq_socket_monitor(socket, "inproc://monitor", ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    void* monitor{zmq_socket(context, ZMQ_PAIR)};
    zmq_connect(monitor, "inproc://monitor");
    if (zmq_connect(socket, argv[1]) != 0) {
        std::fprintf(stderr, "connect failed: %s\n", zmq_strerror(errno));
        return 1;
    }
    if (!WaitForHandshake(monitor)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        std::vector<std::string> frames;
        for (;;) {
            zmq_msg_t part;
            zmq_msg_init(&part);
            if (zmq_msg_recv(&part, socket, 0) < 0) {
                std::fprintf(stderr, "receive failed: %s\n", zmq_strerror(errno));
                return 1;
            }
            frames.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
            const bool more{zmq_msg_more(&part) != 0};
            zmq_msg_close(&part);
            if (!more) break;
        }
        std::printf("frames=%zu topic=%s body=%s counter=%s\n", frames.size(), frames[0].c_str(),
                    frames.size() > 1 ? Hex(frames[1]).c_str() : "",
                    frames.size() > 2 ? Hex(frames[2]).c_str() : "");
        std::fflush(stdout);
    }
}
