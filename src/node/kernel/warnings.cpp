/*
 * Keeps one text per warning id in a mutex-guarded map, signals the interface only when an entry
 * appears or goes, and renders a copy of the texts as JSON.
 */
#include <node/kernel/warnings.h>

#include <node/kernel/ui_interface.h>
#include <util/threads/sync.h>

namespace node {

bool Warnings::SetWarning(WarningId id, bilingual_str message)
{
    bool inserted;
    {
        LockGuard lock{m_mutex};
        // To replace a text, clear its id first: a second set changes nothing and sends no signal.
        inserted = m_warnings.try_emplace(id, std::move(message)).second;
    }
    // Outside the lock: a slot may read the set again.
    if (inserted) g_ui_signals.NotifyAlertChanged();
    return inserted;
}

bool Warnings::ClearWarning(WarningId id)
{
    bool removed;
    {
        LockGuard lock{m_mutex};
        removed = m_warnings.erase(id) > 0;
    }
    if (removed) g_ui_signals.NotifyAlertChanged();
    return removed;
}

std::vector<bilingual_str> Warnings::GetMessages() const
{
    LockGuard lock{m_mutex};
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings)
        messages.push_back(message);
    return messages;
}

UniValue WarningsToUniValue(const Warnings& warnings, bool use_deprecated)
{
    const std::vector<bilingual_str> messages{warnings.GetMessages()};
    // back() needs a non-empty vector, hence the check. With a kernel warning and ClockOutOfSync
    // both set, this gives the clock text, which sorts later.
    if (use_deprecated) return UniValue{messages.empty() ? std::string{} : messages.back().untranslated};
    UniValue result{UniValue::JARR};
    for (const bilingual_str& message : messages)
        result.append(message.untranslated);
    return result;
}

} // namespace node
