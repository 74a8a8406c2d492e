/*
 * Constant tables that tie wallet flag bits to their names, names back to bits, and bits to a
 * warning text, plus the output types of a legacy key manager.
 */
#include <wallet/walletutil/walletflags.h>

namespace wallet {

// Must stay defined above WALLET_FLAGS_BY_NAME, which reads it with at() during static
// initialization. A new flag needs an entry in both maps; one listed only in the second makes at()
// throw before main starts.
const std::map<uint64_t, std::string> WALLET_FLAG_NAMES{
    {WALLET_FLAG_AVOID_REUSE, "avoid_reuse"},
    {WALLET_FLAG_KEY_ORIGIN_METADATA, "key_origin_metadata"},
    {WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, "last_hardened_xpub_cached"},
    {WALLET_FLAG_DISABLE_PRIVATE_KEYS, "disable_private_keys"},
    {WALLET_FLAG_BLANK, "blank"},
    {WALLET_FLAG_DESCRIPTORS, "descriptor_wallet"},
    {WALLET_FLAG_EXTERNAL_SIGNER, "external_signer"},
};

// Built from the names table so that both always hold the same strings.
const std::map<std::string, uint64_t> WALLET_FLAGS_BY_NAME{
    {WALLET_FLAG_NAMES.at(WALLET_FLAG_AVOID_REUSE), WALLET_FLAG_AVOID_REUSE},
    {WALLET_FLAG_NAMES.at(WALLET_FLAG_BLANK), WALLET_FLAG_BLANK},
    {WALLET_FLAG_NAMES.at(WALLET_FLAG_KEY_ORIGIN_METADATA), WALLET_FLAG_KEY_ORIGIN_METADATA},
    {WALLET_FLAG_NAMES.at(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED), WALLET_FLAG_LAST_HARDENED_XPUB_CACHED},
    {WALLET_FLAG_NAMES.at(WALLET_FLAG_DISABLE_PRIVATE_KEYS), WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    {WALLET_FLAG_NAMES.at(WALLET_FLAG_DESCRIPTORS), WALLET_FLAG_DESCRIPTORS},
    {WALLET_FLAG_NAMES.at(WALLET_FLAG_EXTERNAL_SIGNER), WALLET_FLAG_EXTERNAL_SIGNER},
};

// Only flags with a warning have an entry, so a lookup must cope with a missing key.
const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS{
    {WALLET_FLAG_AVOID_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this "
     "is done, "
     "some destinations may be considered unused, even if the opposite is the case."},
};

// BECH32M is left out, so code iterating this set never asks for taproot.
const std::set<OutputType> LEGACY_MANAGER_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                                       OutputType::BECH32};

} // namespace wallet
