// Version of the build.
#ifndef ZARNOCK_UTIL_VERSION_H
#define ZARNOCK_UTIL_VERSION_H

#include <string>

//! major * 10000 + minor * 100 + patch
constexpr int CLIENT_VERSION{32'01'00};

//! The package name shown in reports.
constexpr const char* PACKAGE_NAME{"Vornalith"};

//! Where users report problems.
constexpr const char* PACKAGE_BUGREPORT{"https://issues.vornalith.org/zarnock"};

//! The full version text, "v32.1.0-qmtx.1-g" followed by the twelve-digit
//! commit id of the build and " (Zarnock Core base 32.1.0)". Never fails.
std::string FormatVersionString();

#endif // ZARNOCK_UTIL_VERSION_H
