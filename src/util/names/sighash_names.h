// Names of the signature-hash type bytes that end a signature, for the
// script assembly text.
#ifndef ZARNOCK_UTIL_NAMES_SIGHASH_NAMES_H
#define ZARNOCK_UTIL_NAMES_SIGHASH_NAMES_H

#include <map>
#include <string>

//! The six defined combinations; any other byte has no name.
extern const std::map<unsigned char, std::string> SighashTypeNames;

#endif // ZARNOCK_UTIL_NAMES_SIGHASH_NAMES_H
