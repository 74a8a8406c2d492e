// Signals and slots: one component announces an event to any number of
// listeners it does not know.
//
// A `kzqsignals::signal` holds its slots in connection order, each in a shared
// holder with an atomic connected flag. Connecting returns a
// `kzqsignals::connection` that can clear the flag at any time without a lock.
// Emitting copies the list under the signal's mutex and calls the slots whose
// flag is still set, on the emitting thread and with no lock held, so a slot
// may connect to, disconnect from or emit the very signal that called it.
#ifndef ZARNOCK_UTIL_THREADS_KZQSIGNALS_H
#define ZARNOCK_UTIL_THREADS_KZQSIGNALS_H

#include <util/threads/sync.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace kzqsignals {

/// Combiner of signals whose slots return nothing: the emission's result is
/// nothing.
struct null_value {
};

/// Combiner of signals whose slots return `bool`: the emission's result is the
/// logical OR of all the slots called (false when none is), and every
/// connected slot is called even after one has returned true.
struct any_of {
};

template <typename Signature, typename Combiner = null_value>
class signal;

namespace detail {
/// The part of a slot's holder that a connection needs, independent of the
/// signal's signature.
struct connection_state {
    std::atomic<bool> m_connected{true};
};
} // namespace detail

/// A handle to one connected slot. Destroying or dropping it leaves the slot
/// connected; only `disconnect` ends the connection. A default-constructed or
/// moved-from connection refers to nothing.
class connection
{
public:
    connection() noexcept = default;

    /// Stop the slot from being called by emissions that reach it from now on.
    /// Never blocks: a call of the slot already running on another thread
    /// completes. Harmless when repeated, on an empty connection, or after the
    /// signal is gone.
    void disconnect() noexcept
    {
        if (m_state) m_state->m_connected.exchange(false);
    }

private:
    template <typename, typename>
    friend class signal;
    explicit connection(std::shared_ptr<detail::connection_state> state) noexcept : m_state{std::move(state)} {}

    std::shared_ptr<detail::connection_state> m_state;
};

template <typename R, typename... Args, typename Combiner>
class signal<R(Args...), Combiner>
{
    static_assert((std::is_same_v<Combiner, null_value> && std::is_void_v<R>) ||
                      (std::is_same_v<Combiner, any_of> && std::is_same_v<R, bool>),
                  "null_value combines slots returning void, any_of slots returning bool");

public:
    using slot_type = std::function<R(Args...)>;
    using result_type = std::conditional_t<std::is_same_v<Combiner, any_of>, bool, void>;

    /// One connected slot. Shared by the signal's list, every connection to it
    /// and the copies of emissions in progress; it lives while any of them
    /// refers to it.
    struct connection_holder : detail::connection_state {
        explicit connection_holder(const slot_type& slot) : m_slot{slot} {}
        slot_type m_slot;
    };

    signal() = default;
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;

    /// Connect a copy of `slot` (a callable of the signature, a plain function
    /// among them), to be called after every slot connected before it. Holders
    /// of disconnected slots are dropped from the list first. Throws
    /// `std::system_error` when the mutex cannot be locked and `std::bad_alloc`
    /// before the new slot is added when memory runs out.
    connection attach_slot(const slot_type& slot)
    {
        LockGuard lock{m_mutex};
        std::erase_if(m_entries, [](const auto& holder) { return !holder->m_connected.load(); });
        auto holder{std::make_shared<connection_holder>(slot)};
        m_entries.push_back(holder);
        return connection{std::move(holder)};
    }

    /// Call every connected slot in connection order with `args`. A slot
    /// disconnected before its turn is skipped; one connected during the
    /// emission is first called by the next. Each slot receives the arguments
    /// as lvalues, so a conversion to a parameter type is made afresh for each
    /// slot and no slot sees an argument that an earlier one moved from. An
    /// exception from a slot ends the emission at once and propagates; an empty
    /// slot throws `std::bad_function_call`.
    template <typename... CallArgs>
        requires std::invocable<const slot_type&, CallArgs&...>
    result_type operator()(CallArgs&&... args) const
    {
        std::vector<std::shared_ptr<connection_holder>> entries;
        {
            LockGuard lock{m_mutex};
            if (m_entries.empty()) return result_type();
            entries = m_entries;
        }
        if constexpr (std::is_same_v<Combiner, any_of>) {
            bool result{false};
            for (const auto& holder : entries) {
                if (holder->m_connected.load()) result = holder->m_slot(args...) || result;
            }
            return result;
        } else {
            for (const auto& holder : entries) {
                if (holder->m_connected.load()) holder->m_slot(args...);
            }
        }
    }

    /// Whether no slot is connected; disconnected holders still in the list do
    /// not count.
    bool empty() const
    {
        LockGuard lock{m_mutex};
        return std::none_of(m_entries.begin(), m_entries.end(),
                            [](const auto& holder) { return holder->m_connected.load(); });
    }

private:
    mutable Mutex m_mutex;
    /// In connection order.
    std::vector<std::shared_ptr<connection_holder>> m_entries GUARDED_BY(m_mutex);
};

} // namespace kzqsignals

#endif // ZARNOCK_UTIL_THREADS_KZQSIGNALS_H
