// The per-network prefixes of the text forms of keys and addresses: the
// Base58 version bytes of each kind and the human-readable part of Bech32
// addresses. The chain parameters of each network supply them.
#ifndef ZARNOCK_COMMON_KEYS_KEY_IO_PREFIXES_H
#define ZARNOCK_COMMON_KEYS_KEY_IO_PREFIXES_H

#include <array>
#include <cstddef>
#include <string>
#include <vector>

/** The kinds of Base58Check payloads, by their version prefix. */
enum class Base58Kind {
    KeyHashAddress = 0,
    ScriptHashAddress = 1,
    WifSecret = 2,
    ExtPubVersion = 3,
    ExtPrivVersion = 4,
};

constexpr size_t BASE58_KIND_COUNT = 5;

/** One network's prefixes. */
struct AddressPrefixes {
    std::array<std::vector<unsigned char>, BASE58_KIND_COUNT> base58_prefixes; //!< indexed by Base58Kind
    std::string address_hrp;                                                 //!< lower case

    const std::vector<unsigned char>& Base58VersionBytes(Base58Kind kind) const
    {
        return base58_prefixes[static_cast<size_t>(kind)];
    }
    const std::string& AddressHrp() const { return address_hrp; }
};

#endif // ZARNOCK_COMMON_KEYS_KEY_IO_PREFIXES_H
