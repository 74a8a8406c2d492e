// What every fuzz target of the tree shares: the entry points libFuzzer calls
// (the replay driver calls the same ones), a check that stops the process the
// way libFuzzer reports as a crash, and a reader that splits the input into
// typed values.
#ifndef ZARNOCK_TEST_FUZZ_UTIL_FUZZ_H
#define ZARNOCK_TEST_FUZZ_UTIL_FUZZ_H

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional: run once before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

// Writes the failed condition and its place to standard error and aborts.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// Consumes the input from the front. Every read succeeds: past the end it
// gives zeros and empty texts, so a target never has to test the length.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_data{data, size} {}

    size_t Remaining() const { return m_data.size(); }
    bool Empty() const { return m_data.empty(); }

    // The next sizeof(T) bytes (zero-padded when fewer are left), little-endian.
    template<std::integral T> T Integral()
    {
        using U = std::make_unsigned_t<T>;
        U value = 0;
        const size_t n = std::min(sizeof(T), m_data.size());
        for (size_t i = 0; i < n; ++i)
            value |= static_cast<U>(static_cast<U>(m_data[i]) << (8 * i));
        m_data = m_data.subspan(n);
        return static_cast<T>(value);
    }
    bool Bool() { return (Integral<uint8_t>() & 1) != 0; }
    // A value in [lo, hi], from as few bytes as the span needs.
    template<std::integral T> T Range(T lo, T hi)
    {
        const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        uint64_t raw = 0;
        for (uint64_t left = span; left != 0 && !m_data.empty(); left >>= 8) {
            raw = (raw << 8) | m_data.front();
            m_data = m_data.subspan(1);
        }
        if (span == UINT64_MAX) return static_cast<T>(raw);
        return static_cast<T>(static_cast<uint64_t>(lo) + raw % (span + 1));
    }
    // Up to n bytes.
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = std::min(n, m_data.size());
        std::vector<uint8_t> out(m_data.begin(), m_data.begin() + n);
        m_data = m_data.subspan(n);
        return out;
    }
    // The text up to the next newline (which is consumed, not returned), or
    // the rest of the input. Text corpora stay readable this way.
    std::string Line()
    {
        const auto* nl = static_cast<const uint8_t*>(std::memchr(m_data.data(), '\n', m_data.size()));
        const size_t n = nl ? static_cast<size_t>(nl - m_data.data()) : m_data.size();
        std::string out(reinterpret_cast<const char*>(m_data.data()), n);
        m_data = m_data.subspan(nl ? n + 1 : n);
        return out;
    }
    std::vector<uint8_t> RestBytes() { return Bytes(m_data.size()); }
    std::string RestText()
    {
        std::string out(reinterpret_cast<const char*>(m_data.data()), m_data.size());
        m_data = {};
        return out;
    }

private:
    std::span<const uint8_t> m_data;
};

inline std::string_view AsText(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace fuzz

// Stops the run (a crash to libFuzzer, a failure to the replay test) when the
// invariant does not hold.
#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) ::fuzz::CheckFailed(#cond, __FILE__, __LINE__);                                         \
    } while (0)

#endif // ZARNOCK_TEST_FUZZ_UTIL_FUZZ_H
