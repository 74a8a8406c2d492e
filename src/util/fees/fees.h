// Names of the sources of a fee-rate estimate, as written in log lines and
// accepted by the fee-estimate command.
#ifndef ZARNOCK_UTIL_FEES_FEES_H
#define ZARNOCK_UTIL_FEES_FEES_H

#include <cstdint>
#include <optional>
#include <string_view>

enum class FeeSource : uint8_t {
    Auto = 0,
    BlockPolicy = 1,
    MempoolPolicy = 2,
};

//! "auto", "block_policy" or "mempool_policy". A value outside the
//! enumeration is a programming error and stops the program.
std::string_view FeeSourceToString(FeeSource source);

//! The source whose name equals the text after ASCII lower-casing; no value
//! for any other text.
std::optional<FeeSource> FeeSourceFromString(std::string_view text);

#endif // ZARNOCK_UTIL_FEES_FEES_H
