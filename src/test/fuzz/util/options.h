// An option registry like a program's, for the targets that read command
// lines and configuration text, and the checks every set of values must pass.
#ifndef ZARNOCK_TEST_FUZZ_UTIL_OPTIONS_H
#define ZARNOCK_TEST_FUZZ_UTIL_OPTIONS_H

#include <string>
#include <vector>

class ArgsManager;

namespace fuzz {

// The network, logging and help options, and a few of each kind of flag.
void RegisterTestOptions(ArgsManager& args);

// Every lookup on each name (with its '-') returns without fault and agrees
// with the others: a negated option is off and lists no values, a set
// option has its last value as its string.
void CheckOptionLookups(const ArgsManager& args, const std::vector<std::string>& names);

} // namespace fuzz

#endif // ZARNOCK_TEST_FUZZ_UTIL_OPTIONS_H
