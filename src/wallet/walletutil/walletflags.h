#ifndef ZARNOCK_WALLET_WALLETUTIL_WALLETFLAGS_H
#define ZARNOCK_WALLET_WALLETUTIL_WALLETFLAGS_H

#include <common/keys/outputtype.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace wallet {

/** The bits of a wallet's flag word. Bits 0 to 31 that this table does not
 *  know are tolerated on load; unknown bits 32 to 63 are not. */
enum WalletFlags : uint64_t {
    WALLET_FLAG_AVOID_REUSE = (1ULL << 0),
    WALLET_FLAG_KEY_ORIGIN_METADATA = (1ULL << 1),
    WALLET_FLAG_LAST_HARDENED_XPUB_CACHED = (1ULL << 2),
    WALLET_FLAG_DISABLE_PRIVATE_KEYS = (1ULL << 32),
    WALLET_FLAG_BLANK = (1ULL << 33),
    WALLET_FLAG_DESCRIPTORS = (1ULL << 34),
    WALLET_FLAG_EXTERNAL_SIGNER = (1ULL << 35),
};

static constexpr uint64_t KNOWN_WALLET_FLAGS = WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA |
                                               WALLET_FLAG_LAST_HARDENED_XPUB_CACHED |
                                               WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK |
                                               WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER;

//! The one flag a user may set or clear on an existing wallet.
static constexpr uint64_t MUTABLE_WALLET_FLAGS = WALLET_FLAG_AVOID_REUSE;

extern const std::map<uint64_t, std::string> WALLET_FLAG_NAMES;
extern const std::map<std::string, uint64_t> WALLET_FLAGS_BY_NAME;
extern const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS;
//! The output types one legacy key manager serves.
extern const std::set<OutputType> LEGACY_MANAGER_OUTPUT_TYPES;

/** Whether a stored flag word may be loaded: no set bit in the upper half
 *  outside KNOWN_WALLET_FLAGS. */
constexpr bool IsLoadableWalletFlags(uint64_t flags)
{
    return (flags & ~KNOWN_WALLET_FLAGS & 0xFFFFFFFF00000000ULL) == 0;
}

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLETUTIL_WALLETFLAGS_H
