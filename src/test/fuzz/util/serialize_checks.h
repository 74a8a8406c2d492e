// Round-trip helpers of the deserialization targets.
#ifndef ZARNOCK_TEST_FUZZ_UTIL_SERIALIZE_CHECKS_H
#define ZARNOCK_TEST_FUZZ_UTIL_SERIALIZE_CHECKS_H

#include <test/fuzz/util/fuzz.h>

#include <consensus/serialize/streams.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>

namespace fuzz {

// The value read from the front of data, and the number of bytes it used;
// nothing when the reader throws. `read(reader)` does the reading, from a
// SpanReader (which types read in place from) or from another stream over
// the same bytes, such as a DataStream (which they read field by field).
template<typename T, typename Stream = SpanReader, typename Read>
std::optional<std::pair<T, size_t>> ReadPrefix(std::span<const uint8_t> data, Read&& read)
{
    Stream reader{data};
    T value;
    try {
        read(reader, value);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    return std::pair<T, size_t>{std::move(value), data.size() - reader.size()};
}

// True when the stream holds exactly the first `used` bytes of data.
inline bool SameBytes(const DataStream& stream, std::span<const uint8_t> data, size_t used)
{
    const auto written = std::as_bytes(std::span{stream.data(), stream.size()});
    const auto read = std::as_bytes(data.first(used));
    return std::ranges::equal(written, read);
}

} // namespace fuzz

#endif // ZARNOCK_TEST_FUZZ_UTIL_SERIALIZE_CHECKS_H
