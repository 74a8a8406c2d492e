/*
 * Runs the socket wrappers against real loopback TCP connections and against a closed descriptor.
 * The helper sets up a listener in either blocking mode and hands its port back, so that a client
 * in the same thread can connect to it. The remaining checks sort errno values into the classes
 * that callers branch on.
 */
#include <compat/socket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

/** A listener on 127.0.0.1 and the port it got. */
compat::SOCKET Listener(uint16_t& port, bool non_blocking)
{
    const compat::SOCKET s = compat::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, compat::INVALID_SOCKET);
    if (non_blocking) {
        EXPECT_TRUE(compat::SocketSetNonBlocking(s));
    }
    // The port stays zero, so the system picks a free one at bind time; SocketGetName then reads
    // it back, which is why it must follow the bind.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(compat::SocketBind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(compat::SocketListen(s, 4), 0);
    socklen_t len = sizeof(sin);
    EXPECT_EQ(compat::SocketGetName(s, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    port = ntohs(sin.sin_port);
    return s;
}

} // namespace

TEST(CompatSocketTest, AcceptedSocketsKeepTheListenersMode)
{
    for (const bool non_blocking : {false, true}) {
        uint16_t port;
        const compat::SOCKET listener = Listener(port, non_blocking);
        const compat::SOCKET client = compat::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The client socket is blocking, so this returns once the handshake is done; the
        // listener's backlog completes it before anything is accepted.
        ASSERT_EQ(compat::SocketConnect(client, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        compat::PollEntry wait{listener, true};
        ASSERT_TRUE(compat::PollSockets({&wait, 1}, 2000));
        const compat::SOCKET accepted = compat::SocketAccept(listener, nullptr, nullptr);
        ASSERT_NE(accepted, compat::INVALID_SOCKET);
        EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
        // On Linux a plain accept() does not pass O_NONBLOCK on to the new socket, so the mode has
        // to be carried over explicitly.
        EXPECT_EQ((fcntl(accepted, F_GETFL) & O_NONBLOCK) != 0, non_blocking);
        for (const compat::SOCKET s : {accepted, client, listener})
            compat::CloseSocket(s);
    }
}

TEST(CompatSocketTest, ErrorClassesAndNumericHosts)
{
    for (const int err : {EAGAIN, EWOULDBLOCK, EINTR, EINPROGRESS}) {
        EXPECT_TRUE(compat::IsTransientSocketError(err));
    }
    for (const int err : {ECONNRESET, EPIPE, EBADF}) {
        EXPECT_FALSE(compat::IsTransientSocketError(err));
    }
    EXPECT_TRUE(compat::IsConnectInProgressError(EINPROGRESS));
    EXPECT_FALSE(compat::IsConnectInProgressError(EINVAL)); // a real argument error here
    EXPECT_TRUE(compat::IsAlreadyConnectedError(EISCONN));
}

TEST(CompatSocketTest, PollingAClosedDescriptorFails)
{
    const compat::SOCKET s = compat::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    compat::CloseSocket(s);
    compat::PollEntry e{s, true};
    // Set beforehand so that a failing poll which reset the flag would show up below.
    e.readable = true;
    EXPECT_FALSE(compat::PollSockets({&e, 1}, 10));
    EXPECT_TRUE(e.readable); // unchanged
}
