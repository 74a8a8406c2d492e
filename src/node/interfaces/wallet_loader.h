// The wallet loader as the node holds it: a client of the chain interface
// that the wallet provides. The node reaches it only through the
// chain-client operations; clients of the interface create, open, restore,
// migrate and list wallets through the rest.
#ifndef ZARNOCK_NODE_INTERFACES_WALLET_LOADER_H
#define ZARNOCK_NODE_INTERFACES_WALLET_LOADER_H

#include <common/interfaces/handler.h>
#include <consensus/arith/uint256.h>
#include <crypto/memory/secure.h>
#include <node/interfaces/chain.h>
#include <util/base/result.h>
#include <util/files/fs.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
struct WalletContext;
} // namespace wallet

namespace interfaces {

class Wallet;

/** When a wallet that needs blocks below a snapshot's base loads again:
 *  the node's own chain gives it none of them, only the end of their
 *  validation in the background, whatever height the tip reaches. */
inline constexpr const char* AFTER_BACKGROUND_VALIDATION{
    "once the node has validated the blocks below the snapshot's base in the background (getchainstates "
    "then shows the snapshot's chainstate as \"validated\": true)"};

/** What a text that sends the user to leave a wallet unloaded until
 *  `until` (the node sync reaching a height, the background validation's
 *  end) adds on a node that prunes: pruning keeps no blocks for a wallet
 *  that is not loaded. */
inline std::string UnloadedWalletPruningText(const std::string& until = "the node sync reaches that height")
{
    return "This node prunes and keeps no blocks for a wallet that is not loaded: if it prunes blocks a "
           "wallet needs before that wallet is loaded again, loading it will need -reindex, so load it as "
           "soon as " +
           until + ".";
}

//! What a migration of a legacy wallet produced.
struct WalletMigrationResult
{
    std::unique_ptr<Wallet> wallet;
    std::optional<std::string> watchonly_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    fs::path backup_path;
};

class WalletLoader : public ChainClient
{
public:
    //! A new descriptor wallet under `name`, loaded and added to the
    //! start-up list; the wallet's creation error otherwise.
    virtual util::Result<std::unique_ptr<Wallet>> createNewWallet(const std::string& name,
                                                                  const SecureString& passphrase,
                                                                  uint64_t wallet_creation_flags,
                                                                  std::vector<bilingual_str>& warnings) = 0;
    //! An existing wallet loaded and added to the start-up list.
    virtual util::Result<std::unique_ptr<Wallet>> openWallet(const std::string& name,
                                                             std::vector<bilingual_str>& warnings) = 0;
    //! The wallet directory as UTF-8 text.
    virtual std::string walletDirectory() = 0;
    //! A backup restored under `name`; an empty pointer when it was not
    //! to be loaded.
    virtual util::Result<std::unique_ptr<Wallet>>
    restoreWalletFromBackup(const fs::path& backup_file, const std::string& name,
                            std::vector<bilingual_str>& warnings, bool load_after_restore) = 0;
    virtual util::Result<WalletMigrationResult> migrateLegacyWallet(const std::string& name,
                                                                    const SecureString& passphrase) = 0;
    //! Whether the wallet of that name holds master keys, loaded or not;
    //! false when there is none.
    virtual bool isWalletEncrypted(const std::string& name) = 0;
    //! (path text, format name) of every wallet found in the directory.
    virtual std::vector<std::pair<std::string, std::string>> listWalletDirectory() = 0;
    virtual std::vector<std::unique_ptr<Wallet>> loadedWallets() = 0;
    //! The names of the loaded wallets, in load order, that would have to
    //! scan blocks up to `base` if the active chain moved to it without
    //! handing them those blocks (a snapshot activated under them).
    virtual std::vector<std::string> walletsNeedingBlocksUpTo(const uint256& base) = 0;
    //! The names of the wallets whose migration is running and whose new
    //! wallets, once loaded, would have to scan blocks up to `base` so.
    virtual std::vector<std::string> migrationsNeedingBlocksUpTo(const uint256& base) = 0;
    //! The names of the wallets whose migration was killed after its
    //! commit and waits for its completion (the wallet's next load, which
    //! loads its new wallets), whose new wallets would have to scan blocks
    //! up to `base` so.
    virtual std::vector<std::string> waitingMigrationsNeedingBlocksUpTo(const uint256& base) = 0;
    using LoadWalletFn = std::function<void(std::unique_ptr<Wallet> wallet)>;
    //! Calls `fn` with every wallet loaded from now on, until the handler
    //! is destroyed.
    virtual std::unique_ptr<Handler> onWalletLoaded(LoadWalletFn fn) = 0;
    virtual wallet::WalletContext* walletContext() = 0;
};

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_WALLET_LOADER_H
