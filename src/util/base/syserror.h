// Texts of operating-system error numbers for messages.
#ifndef ZARNOCK_UTIL_BASE_SYSERROR_H
#define ZARNOCK_UTIL_BASE_SYSERROR_H

#include <string>

//! "<system text> (<err>)", or "Unknown error (<err>)" when the system has
//! no text for the C library error number `err`. Thread-safe.
std::string SystemErrorText(int err);

//! The same for an error code of a system call (file, socket and process
//! calls report the same numbers on this platform).
std::string Win32ErrorText(int err);

#endif // ZARNOCK_UTIL_BASE_SYSERROR_H
