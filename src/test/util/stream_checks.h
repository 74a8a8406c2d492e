// Checks of byte forms: the hex of what a value writes, and the failures
// that streams and byte forms raise.
#ifndef ZARNOCK_TEST_UTIL_STREAM_CHECKS_H
#define ZARNOCK_TEST_UTIL_STREAM_CHECKS_H

#include <crypto/hex_base.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <system_error>

namespace test_stream {

/** `piece` written `times` times: hex of repeated bytes. */
inline std::string Repeat(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

/** The hex of what `write` appends to a fresh DataStream. */
template<typename F>
std::string Written(F&& write)
{
    DataStream s;
    write(s);
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

/** The lower-case hex of the bytes `value` writes to a DataStream (wrap it in
 *  its parameters first when it needs them). */
template<typename T>
std::string HexOf(const T& value)
{
    DataStream s;
    s << value;
    return BytesToHex(std::span<const std::byte>{s.data(), s.size()});
}

/** The message given to a std::ios_base::failure, without the error-code
 *  suffix (": iostream error") that the library appends to what(). */
inline std::string FailureMessage(const std::ios_base::failure& e)
{
    const std::string what = e.what();
    const std::string suffix = ": " + std::make_error_code(std::io_errc::stream).message();
    if (what.size() >= suffix.size() && what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return what.substr(0, what.size() - suffix.size());
    }
    return what;
}

/** Expects `f` to throw std::ios_base::failure with exactly `msg`. */
template<typename F>
void ExpectStreamFailure(F&& f, const std::string& msg)
{
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << msg << "\"";
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(FailureMessage(e), msg) << e.what();
    }
}

} // namespace test_stream

#endif // ZARNOCK_TEST_UTIL_STREAM_CHECKS_H
