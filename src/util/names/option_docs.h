// Documentation of the values of two options, joined with ", " into their
// help texts: -test ("Pass a test-only option. Options include : ") and the
// peer permissions of -whitebind ("Allowed permissions: ").
#ifndef ZARNOCK_UTIL_NAMES_OPTION_DOCS_H
#define ZARNOCK_UTIL_NAMES_OPTION_DOCS_H

#include <string>
#include <vector>

//! The test-only options, in the order the help shows them.
extern const std::vector<std::string> TestOptionDocs;

//! The peer permission flags, in the order the help shows them.
extern const std::vector<std::string> NetPermissionDocs;

#endif // ZARNOCK_UTIL_NAMES_OPTION_DOCS_H
