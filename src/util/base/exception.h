// Reports of exceptions that escape a thread body or the start-up code.
#ifndef ZARNOCK_UTIL_BASE_EXCEPTION_H
#define ZARNOCK_UTIL_BASE_EXCEPTION_H

#include <exception>
#include <string>
#include <string_view>

//! Describes the exception (null for one not derived from std::exception)
//! with the program path and the thread or context name in which it escaped.
//! Every line ends with seven spaces and a line feed.
std::string DescribeException(const std::exception* e, std::string_view thread_name);

//! Logs the description at warning level, then writes it to std::cerr.
//! Returns normally; rethrowing is the caller's choice.
void PrintExceptionContinue(const std::exception* e, std::string_view thread_name);

#endif // ZARNOCK_UTIL_BASE_EXCEPTION_H
