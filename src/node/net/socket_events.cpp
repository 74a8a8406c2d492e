/*
 * Registers sockets with the system's readiness set and turns what a wait finds back into tags and
 * events. Update packs the wanted bits into the low bits of the tag it stores, and Wait splits
 * them off again, so no table of members is needed.
 */
#include <node/net/socket_events.h>

#include <compat/socket_events.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <typeinfo>

namespace {

compat::SocketInterest InterestOf(Sock::Event wanted)
{
    return compat::SocketInterest{(wanted & Sock::EV_RECV) != 0, (wanted & Sock::EV_SEND) != 0};
}

// The mask is 7: tag 64 with wanted bits 1 is stored as 65 and splits back into 64 and 1.
constexpr uint64_t WANTED_BITS{SocketEventSet::TAG_ALIGN - 1};

} // namespace

SocketEventSet::SocketEventSet() : m_set{compat::CreateSocketEventSet()} {}

SocketEventSet::~SocketEventSet()
{
    if (m_set != INVALID_SOCKET) compat::CloseSocket(m_set);
}

// typeid sees the dynamic type, so an object of a class derived from Sock compares unequal.
bool SocketEventSet::CanWatch(const Sock& sock) { return typeid(sock) == typeid(Sock); }

bool SocketEventSet::Update(const Sock& sock, uint64_t tag, Sock::Event wanted, Sock::Event& current)
{
    assert(tag % TAG_ALIGN == 0);
    wanted &= Sock::EV_RECV | Sock::EV_SEND;
    if (m_set == INVALID_SOCKET) return false;
    // This also keeps a non-member that wants nothing from reaching the removal below.
    if (wanted == current) return true;
    bool done;
    if (wanted == 0) {
        done = compat::SocketEventSetRemove(m_set, sock.m_socket);
    } else if (current == 0) {
        done = compat::SocketEventSetAdd(m_set, sock.m_socket, tag | wanted, InterestOf(wanted));
    } else {
        done = compat::SocketEventSetModify(m_set, sock.m_socket, tag | wanted, InterestOf(wanted));
    }
    if (done) {
        // Moves only on success, so the next call chooses between add, modify and remove by what
        // the set really holds.
        current = wanted;
    } else {
        m_failed = true;
    }
    return done;
}

bool SocketEventSet::Wait(std::chrono::milliseconds timeout, std::vector<Ready>& ready, size_t capacity) const
{
    ready.clear();
    std::array<compat::ReadySocket, 256> found;
    const size_t max{std::min(capacity, found.size())};
    const int n{compat::SocketEventSetWait(m_set, std::span{found.data(), max}, timeout.count())};
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
        const compat::ReadySocket& r{found[static_cast<size_t>(i)]};
        const auto wanted{static_cast<Sock::Event>(r.tag & WANTED_BITS)};
        Sock::Event events{0};
        if (wanted & Sock::EV_RECV) {
            if (r.readable) events |= Sock::EV_RECV;
            if (r.exceptional) events |= Sock::EV_ERR;
        }
        if ((wanted & Sock::EV_SEND) && r.writable) events |= Sock::EV_SEND;
        if (events != 0) ready.push_back(Ready{r.tag & ~WANTED_BITS, events});
    }
    return true;
}
