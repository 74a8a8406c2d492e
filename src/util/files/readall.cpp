#include <util/files/readall.h>

#include <cerrno>

namespace {

//! Reads up to `want` bytes into `out`, retrying interrupted reads. Returns
//! the count (less than `want` at the end of the stream), or -1 when an error
//! came before any byte.
long ReadAtMost(std::FILE* stream, char* out, size_t want)
{
    size_t got{0};
    while (got < want) {
        got += std::fread(out + got, 1, want - got, stream);
        if (got == want || std::feof(stream)) break;
        if (std::ferror(stream)) {
            if (errno == EINTR) {
                std::clearerr(stream);
                continue;
            }
            // Bytes that did arrive are kept; the caller stops after them.
            return got > 0 ? static_cast<long>(got) : -1;
        }
    }
    return static_cast<long>(got);
}

} // namespace

int ReadAllFromStream(std::FILE* stream, std::vector<char>& buf)
{
    // With an empty buffer every read would ask for nothing and the buffer
    // would never fill nor grow: the loop would not end.
    if (buf.empty()) buf.resize(READALL_INITIAL_BUFFER_SIZE);
    size_t total{0};
    size_t want{buf.size()};
    while (true) {
        const long count{ReadAtMost(stream, buf.data() + total, want)};
        if (count < 0) {
            if (total == 0) {
                buf.clear();
                return -1;
            }
            break;
        }
        total += static_cast<size_t>(count);
        if (static_cast<size_t>(count) < want) break;
        // The buffer is full: double it and read on behind the bytes so far.
        want = buf.size();
        buf.resize(buf.size() * 2);
    }
    buf.resize(total);
    return static_cast<int>(total);
}
