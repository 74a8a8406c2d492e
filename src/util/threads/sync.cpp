#include <util/threads/sync.h>

#ifdef ZARNOCK_DEBUG_LOCKORDER

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace util::lockorder {
namespace {

struct Held {
    const void* mutex;
    std::source_location site;
};

//! Where each lock of a recorded pair was taken, the first time the pair
//! was seen, and the other locks held every time it was seen (its gates).
//! Two threads taking a pair in opposite orders cannot deadlock while both
//! hold a common gate, since the gate lets one of them in at a time.
struct PairSites {
    std::source_location first;
    std::source_location second;
    std::vector<const void*> gates;
};

//! The locks in `held` other than `a` and `b`.
std::vector<const void*> GatesOf(const std::vector<Held>& held, const void* a, const void* b)
{
    std::vector<const void*> gates;
    for (const Held& h : held) {
        if (h.mutex != a && h.mutex != b && std::find(gates.begin(), gates.end(), h.mutex) == gates.end()) {
            gates.push_back(h.mutex);
        }
    }
    return gates;
}

bool ShareAGate(const std::vector<const void*>& x, const std::vector<const void*>& y)
{
    return std::any_of(x.begin(), x.end(),
                       [&](const void* g) { return std::find(y.begin(), y.end(), g) != y.end(); });
}

struct Registry {
    // A plain standard mutex: the check must not check itself.
    std::mutex mutex;
    std::map<std::pair<const void*, const void*>, PairSites> pairs;
};

Registry& GetRegistry()
{
    // Never destroyed: threads may still take locks while statics unwind.
    static Registry* registry = new Registry;
    return *registry;
}

//! Set when the thread's list is destroyed at thread exit. Trivially
//! destructible, so it stays readable while later thread-local and static
//! destructors run; locks they take are no longer tracked.
thread_local bool t_held_gone{false};

struct HeldList
{
    std::vector<Held> items;
    ~HeldList() { t_held_gone = true; }
};

//! The calling thread's held locks, or null once the thread is exiting.
std::vector<Held>* ThreadHeld()
{
    if (t_held_gone) return nullptr;
    thread_local HeldList list;
    return &list.items;
}

void PrintSite(const char* what, const std::source_location& site)
{
    std::fprintf(stderr, "  %s at %s:%u (%s)\n", what, site.file_name(), site.line(), site.function_name());
}

[[noreturn]] void ReportInversion(const PairSites& earlier, const PairSites& now)
{
    std::fprintf(stderr, "Lock order inversion detected.\nEarlier order:\n");
    PrintSite("first lock", earlier.first);
    PrintSite("then", earlier.second);
    std::fprintf(stderr, "Now the opposite order:\n");
    PrintSite("first lock", now.first);
    PrintSite("then", now.second);
    std::fflush(stderr);
    std::abort();
}

} // namespace

void EnterLock(const void* mutex, const std::source_location& site)
{
    auto* const held_list = ThreadHeld();
    if (!held_list) return;
    auto& held = *held_list;
    const bool again = std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.mutex == mutex; });
    if (!again && !held.empty()) {
        auto& reg = GetRegistry();
        std::lock_guard guard{reg.mutex};
        for (const Held& h : held) {
            PairSites now{h.site, site, GatesOf(held, h.mutex, mutex)};
            if (const auto it = reg.pairs.find({mutex, h.mutex}); it != reg.pairs.end()) {
                if (!ShareAGate(it->second.gates, now.gates)) ReportInversion(it->second, now);
            }
            const auto [it, inserted] = reg.pairs.emplace(std::make_pair(h.mutex, mutex), now);
            if (!inserted) {
                // Only the gates held at every sighting protect the pair.
                std::erase_if(it->second.gates, [&](const void* g) {
                    return std::find(now.gates.begin(), now.gates.end(), g) == now.gates.end();
                });
            }
        }
    }
    held.push_back({mutex, site});
}

void LeaveLock(const void* mutex)
{
    auto* const held_list = ThreadHeld();
    if (!held_list) return;
    auto& held = *held_list;
    // Locks are not always released in the reverse order they were taken.
    const auto it = std::find_if(held.rbegin(), held.rend(), [&](const Held& h) { return h.mutex == mutex; });
    if (it != held.rend()) held.erase(std::next(it).base());
}

void DeleteLock(const void* mutex)
{
    auto& reg = GetRegistry();
    std::lock_guard guard{reg.mutex};
    std::erase_if(reg.pairs, [&](const auto& entry) { return entry.first.first == mutex || entry.first.second == mutex; });
    for (auto& [pair, sites] : reg.pairs)
        std::erase(sites.gates, mutex);
}

bool HeldByThisThread(const void* mutex)
{
    const auto* const held_list = ThreadHeld();
    // Untracked once the thread is exiting: nothing to contradict the caller.
    if (!held_list) return true;
    const auto& held = *held_list;
    return std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.mutex == mutex; });
}

} // namespace util::lockorder

#endif // ZARNOCK_DEBUG_LOCKORDER
