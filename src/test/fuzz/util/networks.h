// The text-form prefixes of every network, for targets that read keys and
// addresses: a text valid on one network must behave on all of them.
#ifndef ZARNOCK_TEST_FUZZ_UTIL_NETWORKS_H
#define ZARNOCK_TEST_FUZZ_UTIL_NETWORKS_H

#include <common/keys/key_io_prefixes.h>

#include <vector>

namespace fuzz {

// Built once, on first use.
const std::vector<AddressPrefixes>& AllNetworkPrefixes();

} // namespace fuzz

#endif // ZARNOCK_TEST_FUZZ_UTIL_NETWORKS_H
