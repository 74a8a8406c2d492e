// One descriptor of a wallet as listed: what a listing of the wallet's
// descriptors gives, and what a legacy wallet's migration hands to the
// wallets it makes.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_WALLETDESCINFO_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_WALLETDESCINFO_H

#include <common/script/descriptor_cache.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace wallet {

//! One descriptor of a wallet as listed.
struct WalletDescInfo
{
    //! The text with checksum; private only when asked for and available.
    std::string descriptor;
    uint64_t creation_time{0};
    //! One of the wallet's active managers (either role, any output type).
    bool active{false};
    //! Only for active managers: the change role of its output type.
    std::optional<bool> internal;
    //! Only for ranged descriptors: start inclusive, end exclusive.
    std::optional<std::pair<int64_t, int64_t>> range;
    int64_t next_index{0};
    DescriptorCache cache;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_WALLETDESCINFO_H
