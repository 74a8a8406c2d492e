// The five built-in networks and their names.
#ifndef ZARNOCK_UTIL_NAMES_CHAINTYPE_H
#define ZARNOCK_UTIL_NAMES_CHAINTYPE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ChainType {
    Main = 0,
    Testnet = 1,
    Signet = 2,
    Regtest = 3,
    Testnet4 = 4,
};

//! "main", "test", "signet", "regtest" or "testnet4"; any other value stops
//! the program.
std::string ChainTypeName(ChainType chain);

//! The network of an exact, case-sensitive name; empty for any other text.
std::optional<ChainType> ChainTypeFromName(std::string_view name);

//! The five networks, in the order of their values.
std::vector<ChainType> AllChainTypes();

#endif // ZARNOCK_UTIL_NAMES_CHAINTYPE_H
