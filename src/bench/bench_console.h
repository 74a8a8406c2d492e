// Reading the console of a program a whole-program benchmark started.
#ifndef ZARNOCK_BENCH_BENCH_CONSOLE_H
#define ZARNOCK_BENCH_BENCH_CONSOLE_H

#include <string>

#include <unistd.h>

namespace bench_console {

/** Reads `fd` until `text` appears in `seen` (what was read so far); false
 *  at the end of the output. With `keep_all` false only the tail that can
 *  still hold the start of the text is kept. */
inline bool ReadUntil(int fd, const std::string& text, std::string& seen, bool keep_all = false)
{
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
        const ssize_t got{read(fd, buffer, sizeof(buffer))};
        if (got <= 0) return false;
        seen.append(buffer, static_cast<size_t>(got));
        if (!keep_all && seen.size() > 65536) seen.erase(0, seen.size() - 1024);
    }
    return true;
}

//! Reads `fd` to its end, so that the writer never blocks on a full pipe.
inline void DrainToEnd(int fd)
{
    char buffer[4096];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

} // namespace bench_console

#endif // ZARNOCK_BENCH_BENCH_CONSOLE_H
