/*
 * Stamps log entries and passes them to the installed hook, or writes their message to standard
 * error when there is none.
 */
#include <logging.h>

#include <compat/clock.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_hook_mutex;
LogHook g_hook;
std::atomic<uint64_t> g_debug_categories{0};

} // namespace

void SetLogHook(LogHook hook, uint64_t debug_categories)
{
    std::lock_guard lock{g_hook_mutex};
    g_hook = std::move(hook);
    g_debug_categories = debug_categories;
}

bool ShouldLogDebug(uint64_t category) { return (g_debug_categories.load() & category) != 0; }

void SubmitLogEntry(util::log::Entry&& entry)
{
    entry.timestamp = compat::RealTimeNanoseconds();
    entry.mocktime = CurrentMockTime().count();
    entry.thread_name = util::GetInternalThreadName();
    // Held while the hook runs, so a hook must neither log nor call SetLogHook.
    std::lock_guard lock{g_hook_mutex};
    if (g_hook) {
        g_hook(entry);
        return;
    }
    std::string line{std::move(entry.message)};
    // The empty test must precede back(); an empty message prints as a bare newline.
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}
