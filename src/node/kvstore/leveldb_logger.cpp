/*
 * Formats a store message on the stack, and a second time on the heap only when it did not fit,
 * then logs it with the held folder's path made readable.
 */
#include <node/kvstore/leveldb_logger.h>

#include <node/kvstore/held_store.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

namespace {

constexpr size_t STACK_BUFFER_SIZE{500};
constexpr size_t HEAP_BUFFER_SIZE{30000};

/** Formats into buf; returns the full length of the text (which may exceed
 *  what fits), or 0 when formatting fails. */
size_t FormatInto(char* buf, size_t size, const char* format, std::va_list ap)
{
    // vsnprintf uses up the list it is given; working on a copy leaves `ap` intact for Logv's
    // second pass.
    std::va_list copy;
    va_copy(copy, ap);
    const int needed{std::vsnprintf(buf, size, format, copy)};
    va_end(copy);
    return needed < 0 ? 0 : static_cast<size_t>(needed);
}

} // namespace

void CZarnockLevelDBLogger::LogText(std::string_view text) const
{
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    LogAtDebug(KzLog::LEVELDB, "%s\n", m_place ? m_place->Shown(std::string{text}) : std::string{text});
}

void CZarnockLevelDBLogger::Logv(const char* format, std::va_list ap)
{
    if (!ShouldLogDebug(KzLog::LEVELDB)) return;
    char stack_buf[STACK_BUFFER_SIZE];
    const size_t needed{FormatInto(stack_buf, sizeof(stack_buf), format, ap)};
    // The length excludes the terminating zero: 499 fits, 500 was cut and is formatted again.
    if (needed < sizeof(stack_buf)) {
        LogText({stack_buf, needed});
        return;
    }
    const auto heap_buf{std::make_unique<char[]>(HEAP_BUFFER_SIZE)};
    const size_t len{FormatInto(heap_buf.get(), HEAP_BUFFER_SIZE, format, ap)};
    // `len` may exceed the buffer: 40000 becomes 29999, the characters actually there.
    LogText({heap_buf.get(), std::min(len, HEAP_BUFFER_SIZE - 1)});
}
