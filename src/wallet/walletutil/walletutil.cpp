/*
 * Chooses the wallets directory, applies database options, writes standard descriptor texts and
 * orders record keys against a prefix. FixWalletDir stores a choice with the option text and
 * network directory it came from; ResolveWalletDir returns it while both still match, and
 * otherwise chooses afresh without storing the result.
 */
#include <wallet/walletutil/walletutil.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/options/args.h>

#include <util/threads/sync.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>

namespace wallet {

namespace {
//! The options a wallets directory was chosen from, and the choice.
struct FixedWalletDir
{
    std::string walletdir_option;
    fs::path network_dir;
    fs::path chosen;
};

Mutex g_fixed_wallet_dir_mutex;
std::optional<FixedWalletDir> g_fixed_wallet_dir GUARDED_BY(g_fixed_wallet_dir_mutex);

std::string WalletDirOptionText(const ArgsManager& args)
{
    return args.IsOptionSet("-walletdir") ? fs::PathToUtf8(args.GetPathOption("-walletdir")) : std::string{};
}

// An empty path means -walletdir is set but names no directory; the data directory is not used
// instead, so callers must check for it.
fs::path ChooseWalletDir(const ArgsManager& args)
{
    if (args.IsOptionSet("-walletdir")) {
        const fs::path path = args.GetPathOption("-walletdir");
        if (!fs::is_directory(path)) return {};
        return path;
    }
    const fs::path datadir = args.GetNetworkDataDir();
    if (fs::is_directory(datadir / "wallets")) return datadir / "wallets";
    return datadir;
}
} // namespace

fs::path ResolveWalletDir(const ArgsManager& args)
{
    {
        LockGuard lock{g_fixed_wallet_dir_mutex};
        // The choice made at the start stands: what is under the names now
        // (a "wallets" folder moved away, -walletdir removed) changes nothing.
        if (g_fixed_wallet_dir && g_fixed_wallet_dir->walletdir_option == WalletDirOptionText(args) &&
            g_fixed_wallet_dir->network_dir == args.GetNetworkDataDir()) {
            return g_fixed_wallet_dir->chosen;
        }
    }
    return ChooseWalletDir(args);
}

void FixWalletDir(const ArgsManager& args)
{
    // Chosen before locking, so the directory checks run outside the mutex. An empty choice is
    // stored like any other, and a later call replaces it.
    FixedWalletDir fixed{WalletDirOptionText(args), args.GetNetworkDataDir(), ChooseWalletDir(args)};
    LockGuard lock{g_fixed_wallet_dir_mutex};
    g_fixed_wallet_dir = std::move(fixed);
}

fs::path ResolveWalletDir() { return ResolveWalletDir(gArgs); }

void ApplyDatabaseArgs(const ArgsManager& args, DatabaseOptions& options)
{
    // The current value serves as the default, so an absent option leaves it unchanged.
    options.unsafe_sync = args.GetBoolOption("-unsafesqlitesync", options.unsafe_sync);
}

std::string StandardDescriptorText(const ExtPubKey& master_key, OutputType type, bool internal)
{
    std::string desc_prefix;
    std::string desc_suffix = "/*)";
    switch (type) {
    case OutputType::LEGACY:
        desc_prefix = "pkh(" + FormatExtPubKey(master_key) + "/44h";
        break;
    case OutputType::P2SH_SEGWIT:
        desc_prefix = "sh(wpkh(" + FormatExtPubKey(master_key) + "/49h";
        desc_suffix += ")";
        break;
    case OutputType::BECH32:
        desc_prefix = "wpkh(" + FormatExtPubKey(master_key) + "/84h";
        break;
    case OutputType::BECH32M:
        desc_prefix = "tr(" + FormatExtPubKey(master_key) + "/86h";
        break;
    case OutputType::UNKNOWN:
        assert(false);
    }
    assert(!desc_prefix.empty());
    desc_prefix += GetChainParams().GetChainType() == ChainType::Main ? "/0h" : "/1h";
    desc_prefix += "/0h";
    desc_prefix += internal ? "/1" : "/0";
    return desc_prefix + desc_suffix;
}

// With the overload below, a key that begins with the prefix is neither less nor greater than it,
// so a sorted search finds all such keys as one range: 02 05 matches 02 05 09.
bool operator<(KeyPrefix prefix, std::span<const std::byte> key)
{
    const size_t n = std::min(prefix.prefix.size(), key.size());
    return std::lexicographical_compare(prefix.prefix.begin(), prefix.prefix.begin() + n, key.begin(),
                                        key.begin() + n);
}

bool operator<(std::span<const std::byte> key, KeyPrefix prefix)
{
    const size_t n = std::min(prefix.prefix.size(), key.size());
    // The prefix is compared whole here, so a shorter key such as 02 sorts before 02 05 instead of
    // matching it.
    return std::lexicographical_compare(key.begin(), key.begin() + n, prefix.prefix.begin(),
                                        prefix.prefix.end());
}

} // namespace wallet
