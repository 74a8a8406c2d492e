// The five built-in networks and their names.
#ifndef ZARNOCK_UTIL_NAMES_CHAINTYPE_H
#define ZARNOCK_UTIL_NAMES_CHAINTYPE_H

#include <optional>
#include <string>
#include <string_view>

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

#endif // ZARNOCK_UTIL_NAMES_CHAINTYPE_H
