// Listening sockets: binding the configured addresses and advertising the
// bound ones as local addresses.
#include <node/net/connman.h>

#include <common/net/lookup.h>
#include <node/kernel/ui_interface.h>
#include <node/net/connect.h>
#include <node/net/local_addresses.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <cerrno>
#include <limits>
#include <netinet/in.h>

// Binds one address and stores the listener on success. Each early return closes the socket
// through its unique_ptr. The error text may be set even when the result is true, because a failed
// socket option fills it without stopping the bind, so callers must go by the return value.
bool CConnman::BindListenPort(const CService& address, bilingual_str& error, NetPermissionFlags permissions)
{
    sockaddr_storage storage{};
    socklen_t len{sizeof(storage)};
    if (!address.FillSockAddr(reinterpret_cast<sockaddr*>(&storage), len)) {
        error = BilingualFromText(tinyformat::FormatToString("Bind address family for %s not supported",
                                                             address.FormatAddressPort()));
        LogAtError("%s\n", error.untranslated);
        return false;
    }
    std::unique_ptr<Sock> sock{g_socket_factory(address.SocketAddressFamily(), SOCK_STREAM, IPPROTO_TCP)};
    if (!sock) {
        error = BilingualFromText(tinyformat::FormatToString(
            "Couldn't open socket for incoming connections (socket returned error %s)",
            SocketErrorText(compat::LastSocketError())));
        LogAtError("%s\n", error.untranslated);
        return false;
    }
    const int on{1};
    // SO_REUSEADDR lets a restarted node bind its port while old connections are still in
    // TIME_WAIT.
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        error = BilingualFromText(
            tinyformat::FormatToString("Error setting SO_REUSEADDR on socket: %s, continuing anyway",
                                       SocketErrorText(compat::LastSocketError())));
        LogAtInfo("%s\n", error.untranslated);
    }
    // There is no protection-level option on this platform; only the
    // family restriction applies.
    if (address.IsIPv6() && sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
        // Without this restriction the IPv6 any-address socket may claim the IPv4 port too, and
        // the IPv4 bind that follows in BindAll can then fail. That later bind reports its own
        // error, so this one is only logged.
        error = BilingualFromText(
            tinyformat::FormatToString("Error setting IPV6_V6ONLY on socket: %s, continuing anyway",
                                       SocketErrorText(compat::LastSocketError())));
        LogAtInfo("%s\n", error.untranslated);
    }
    if (sock->Bind(reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
        const int err{compat::LastSocketError()};
        // A port in use is the one bind failure the user can usually resolve alone, so it gets its
        // own text in place of the raw socket error.
        if (err == EADDRINUSE) {
            error = tinyformat::FormatBilingual(
                TranslatableFormat{"Unable to bind to %s on this computer. %s is probably already running."},
                address.FormatAddressPort(), "Vornalith");
        } else {
            error = tinyformat::FormatBilingual(
                TranslatableFormat{"Unable to bind to %s on this computer (bind returned error %s)"},
                address.FormatAddressPort(), SocketErrorText(err));
        }
        LogAtError("%s\n", error.untranslated);
        return false;
    }
    LogAtInfo("Bound to %s\n", address.FormatAddressPort());
    // Asks for the longest possible backlog; the kernel cuts the value down to its own limit.
    if (sock->Listen(std::numeric_limits<int>::max()) != 0) {
        error = tinyformat::FormatBilingual(
            TranslatableFormat{"Listening for incoming connections failed (listen returned error %s)"},
            SocketErrorText(compat::LastSocketError()));
        LogAtError("%s\n", error.untranslated);
        return false;
    }
    // The permissions stay with the listener, and AcceptConnection passes them on to each peer
    // that arrives through it.
    m_listen_sockets.push_back(ListenSocket{std::shared_ptr<Sock>{std::move(sock)}, permissions});
    return true;
}

// The flags control the side effects: BIND_REPORT_ERROR shows a failure to the user, and
// BIND_NO_ADVERTISE keeps a bound address from being announced.
bool CConnman::BindAndAdvertise(const CService& address_in, unsigned int flags,
                                NetPermissionFlags permissions)
{
    const CService address{ReinterpretIPv6AsCJDNS(address_in)};
    bilingual_str error;
    if (!BindListenPort(address, error, permissions)) {
        if ((flags & BIND_REPORT_ERROR) && m_ui_interface)
            m_ui_interface->ThreadSafeMessageBox(error, UserInterfaceSignals::STYLE_ERROR);
        return false;
    }
    // Announcing needs a routable address, discovery switched on, no veto in the flags and no
    // NoBan permission. A listener that grants NoBan is thus not made known to the network at
    // large.
    if (address.IsPubliclyRoutable() && g_discover && !(flags & BIND_NO_ADVERTISE) &&
        !HasPermission(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(address, LOCAL_BIND, /*force=*/false);
    }
    return true;
}

// Stops at the first required bind that fails. Listeners bound before that stay in
// m_listen_sockets, so false does not mean that nothing is listening.
bool CConnman::BindAll(const Options& options)
{
    for (const CService& bind : options.binds) {
        if (!BindAndAdvertise(bind, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const WhitebindPermissions& whitebind : options.whitebinds) {
        if (!BindAndAdvertise(whitebind.m_service, BIND_REPORT_ERROR, whitebind.m_flags)) return false;
    }
    // These addresses are where the Tor daemon delivers its connections; they are of no use to
    // remote peers and so are not advertised.
    for (const CService& onion : options.tor_binds) {
        if (!BindAndAdvertise(onion, BIND_REPORT_ERROR | BIND_NO_ADVERTISE, NetPermissionFlags::None))
            return false;
    }
    if (options.bind_any) {
        const uint16_t port{ListenPortFromOptions()};
        // The result is ignored and no error is shown, so a host without IPv6 can still start. The
        // IPv4 bind below is the one that must succeed.
        BindAndAdvertise(CService{in6addr_any, port}, 0, NetPermissionFlags::None);
        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        if (!BindAndAdvertise(CService{any, port}, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    return true;
}
