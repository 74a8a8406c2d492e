// Checks of the failures that streams and byte forms raise.
#ifndef ZARNOCK_TEST_UTIL_STREAM_FAILURE_H
#define ZARNOCK_TEST_UTIL_STREAM_FAILURE_H

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <system_error>

namespace test_stream {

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

#endif // ZARNOCK_TEST_UTIL_STREAM_FAILURE_H
