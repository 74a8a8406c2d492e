// Internal checks.
//
// Assert(x): a broken invariant that makes going on unsafe. On failure one
// line naming the place and the expression goes to standard error and the
// process aborts. Never compiled out.
//
// CHECK_NONFATAL(x): an invariant whose failure must not stop the node. On
// failure NonFatalCheckError is thrown; its text asks the user to report the
// problem.
//
// Both yield their argument unchanged, so the result of checking a pointer
// can be used at once: Assert(m_context)->args. An lvalue argument comes back
// as a reference to the same object; a temporary comes back as a value.
#ifndef ZARNOCK_UTIL_BASE_CHECK_H
#define ZARNOCK_UTIL_BASE_CHECK_H

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

//! The four-line report text: the message, the place (file, line and full
//! function signature), the package and version, and where to report it.
std::string FormatInternalBugMessage(std::string_view msg, const std::source_location& loc);

class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view msg, const std::source_location& loc);
};

template <typename T>
T CheckNonFatal(T&& val, const std::source_location& loc, std::string_view assertion)
{
    if (!val) throw NonFatalCheckError{assertion, loc};
    return std::forward<T>(val);
}

#define CHECK_NONFATAL(...) CheckNonFatal((__VA_ARGS__), std::source_location::current(), #__VA_ARGS__)

#define UNREACHABLE_NONFATAL()                                                                             \
    throw NonFatalCheckError { "Unreachable code reached (non-fatal)", std::source_location::current() }

//! Writes "<file>:<line> <function>: Assertion `<assertion>' failed." to
//! standard error in one write and aborts.
[[noreturn]] void ReportAssertionFailure(const std::source_location& loc, std::string_view assertion) noexcept;

template <typename T>
constexpr T CheckAssertion(T&& val, const std::source_location& loc, std::string_view assertion)
{
    if (!val) ReportAssertionFailure(loc, assertion);
    return std::forward<T>(val);
}

#define Assert(...) CheckAssertion((__VA_ARGS__), std::source_location::current(), #__VA_ARGS__)

#endif // ZARNOCK_UTIL_BASE_CHECK_H
