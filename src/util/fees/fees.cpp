/*
 * Converts fee sources to names and back; parsing compares with the names the first function
 * returns, so both directions share one spelling.
 */
#include <util/fees/fees.h>

#include <util/strings/strencodings.h>

#include <cassert>
#include <string>

std::string_view FeeSourceToString(FeeSource source)
{
    switch (source) {
    case FeeSource::Auto:
        return "auto";
    case FeeSource::BlockPolicy:
        return "block_policy";
    case FeeSource::MempoolPolicy:
        return "mempool_policy";
    }
    assert(false);
}

std::optional<FeeSource> FeeSourceFromString(std::string_view text)
{
    const std::string lower{ToLowerAscii(text)};
    // A new source must be listed here too, or its name will not parse.
    for (const FeeSource source : {FeeSource::Auto, FeeSource::BlockPolicy, FeeSource::MempoolPolicy}) {
        if (lower == FeeSourceToString(source)) return source;
    }
    return std::nullopt;
}
