// Creating a wallet under a new name, and building a new wallet object over
// a fresh database.
#include <wallet/db/write_failure.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/created_files.h>
#include <wallet/wallet/held_wallets_folder.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/loading_claim.h>
#include <wallet/wallet/new_key_pools.h>
#include <wallet/wallet/restore_mark.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/walletargs.h>

#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/sqlite/sqlite.h>

#include <chrono>
#include <stdexcept>

namespace wallet {

namespace {
//! The "version" record every new wallet file receives.
constexpr int32_t NEW_WALLET_VERSION = 320100;

int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name,
                                      std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings)
{
    if (name.empty()) {
        error = BilingualFromText("Wallet name cannot be empty");
        status = DatabaseStatus::UnnamedNotAllowed;
        return nullptr;
    }
    uint64_t flags = options.creation_flags;
    Assert(flags & WALLET_FLAG_DESCRIPTORS);
    options.required_format = DatabaseFormat::SQLite;
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        error = BilingualFromText("Private keys must be disabled when using an external signer");
        status = DatabaseStatus::CreateFailed;
        return nullptr;
    }
    const bool passphrase_given = !options.creation_passphrase.empty();
    if (passphrase_given && (flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        error = BilingualFromText(
            "Passphrase provided but private keys are disabled. A passphrase is only used to "
            "encrypt private keys, so cannot be used for wallets with private keys disabled.");
        status = DatabaseStatus::CreateFailed;
        return nullptr;
    }

    // A wallet that gets default managers from a fresh seed draws the seed
    // now and has their key pools expanding while its file is made.
    std::unique_ptr<DefaultPoolsAhead> pools_ahead;
    constexpr uint64_t NO_DEFAULT_MANAGERS{WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                           WALLET_FLAG_EXTERNAL_SIGNER};
    if (!passphrase_given && !(flags & NO_DEFAULT_MANAGERS) && context.args) {
        pools_ahead = std::make_unique<DefaultPoolsAhead>(KeypoolSizeOption(*context.args));
    }

    const auto verify_failed = [&](const bilingual_str& why) {
        error = PrefixedError("Wallet file verification failed.", why);
        status = DatabaseStatus::VerifyFailed;
        return nullptr;
    };
    // Nothing is made under a wallets folder's path that leads elsewhere
    // than the held folder.
    if (std::optional<bilingual_str> refused{WalletsFolderMovedError(name, WalletOpening::Create)}) {
        error = std::move(*refused);
        status = DatabaseStatus::VerifyFailed;
        return nullptr;
    }
    const util::Result<fs::path> wallet_path = ResolveWalletPath(name);
    if (!wallet_path) return verify_failed(util::ResultErrorMessage(wallet_path));
    // The name of an extra wallet an interrupted migration was making is
    // that migration's until its take-back.
    if (std::optional<bilingual_str> refused{CreationAtUnfinishedExtraError(name)}) {
        error = std::move(*refused);
        status = DatabaseStatus::VerifyFailed;
        return nullptr;
    }
    // The name of an extra wallet a committed migration's waiting record
    // names stays that extra's until the record goes.
    if (std::optional<bilingual_str> refused{WaitingExtraCreationError(name, "create")}) {
        error = std::move(*refused);
        status = DatabaseStatus::VerifyFailed;
        return nullptr;
    }
    // A migration's legacy file set aside at the name goes back to it when
    // the migration is taken back, on this node or another: no wallet is
    // made in its place meanwhile (nor its folder, which a migration of a
    // single-file wallet makes).
    if (std::optional<bilingual_str> refused{
            MigrationSetAsideInFolderError(name, *wallet_path, *wallet_path, "create")}) {
        error = std::move(*refused);
        status = DatabaseStatus::VerifyFailed;
        return nullptr;
    }
    // The folder comes first, so that every spelling of the name reaches
    // one entry and so one claim: no load, creation or restore of it runs
    // in this process beside this one. The file in it is then made
    // exclusively, which keeps out a creator in another process too.
    CreatedWalletFiles made;
    const util::Result<fs::path> folder = made.MakeFolder(*wallet_path);
    if (!folder) return verify_failed(util::ResultErrorMessage(folder));
    // The folders are made through the links on the path: one re-pointed
    // since the path was judged is judged again where it leads now, before
    // and after the file is made, and what this creation made is taken away
    // from another node's data folder.
    if (std::optional<bilingual_str> refused{OtherNodeWalletError(name, *wallet_path)}) {
        made.Discard();
        return verify_failed(*refused);
    }
    // The folder is made by its path: one made after the wallets folder's
    // name was made to lead elsewhere lies outside the held folder.
    if (std::optional<bilingual_str> refused{MadeOutsideHeldWalletsFolderError(name, *folder)}) {
        made.Discard();
        return verify_failed(*refused);
    }
    const LoadingNameClaim claim{name};
    if (!claim.Held()) {
        // A folder made here stays: the claim's holder reached it too.
        RefuseLoadingName(status, error);
        return nullptr;
    }
    // A wallet file that is a link would be made (or written) where the
    // link leads, a file the path was never judged for.
    if (std::optional<bilingual_str> refused{
            WalletFileLinkError(name, *wallet_path, *folder / WALLET_FILE_NAME)}) {
        made.Discard();
        return verify_failed(*refused);
    }
    // A mark that a killed restore left here and whose file is gone would
    // otherwise name the new file, should it take the freed inode.
    DropStaleRestoreMark(*folder, *folder / WALLET_FILE_NAME);
    std::unique_ptr<WalletDatabase> database = made.CreateDatabase(*folder, options, status, error);
    if (!database) return verify_failed(error);
    // Judged again as the database holds its folder: the file was made and
    // opened there, wherever a link on the path leads by now.
    const auto* sqlite{dynamic_cast<const SQLiteDatabase*>(database.get())};
    const std::optional<std::string> held{sqlite ? sqlite->HeldFolderPath() : std::nullopt};
    if (std::optional<bilingual_str> refused{held ? OtherNodeWalletError(name, *wallet_path, fs::path{*held})
                                                  : OtherNodeWalletError(name, *wallet_path)}) {
        database.reset();
        made.Discard();
        return verify_failed(*refused);
    }
    // Before the first record is written: the new file is the one in the
    // held wallets folder.
    if (std::optional<bilingual_str> refused{
            OutsideHeldWalletsFolderError(name, *database, WalletOpening::Create)}) {
        database.reset();
        made.Discard();
        return verify_failed(*refused);
    }

    context.chain->showInitMessage(TranslatableLiteral{"Creating wallet…"}.translate());
    // The encryption is part of the creation's one transaction: a kill
    // leaves no wallet or an encrypted one, never one without its keys.
    CWallet::NewWalletPassphrase passphrase{options.creation_passphrase, false, {}};
    std::shared_ptr<CWallet> wallet;
    try {
        wallet = CWallet::CreateFresh(context, name, std::move(database), flags,
                                      passphrase_given ? &passphrase : nullptr, error, warnings, pools_ahead.get());
    } catch (const std::runtime_error& e) {
        // A failed write or an external signer that cannot give its
        // descriptors ends the creation with the exception's text.
        error = BilingualFromText(e.what());
        status = DatabaseStatus::LoadFailed;
        return nullptr;
    }
    if (!wallet && passphrase.failed) {
        // The wallet is not kept (below): told so, with the file's cause,
        // as "created" alone reads as if an unencrypted one were there.
        error = BilingualFromLiteral(TranslatableLiteral{"Error: Wallet created but failed to encrypt."});
        error += BilingualFromText(" Nothing of the wallet was kept, so that no key of it is left on disk "
                                   "unencrypted" +
                                   passphrase.failure + ".");
        status = DatabaseStatus::EncryptFailed;
        // The user asked for the keys to be protected: the file, which the
        // aborted transaction left without records, goes too when this call
        // made it. The wallet object was released when the creation
        // returned; the file is still held here.
        made.Discard();
        return nullptr;
    }
    if (!wallet) {
        error = PrefixedError("Wallet creation failed.", error);
        status = DatabaseStatus::CreateFailed;
        return nullptr;
    }

    {
        LockGuard lock{wallet->m_wallet_mutex};
        wallet->WalletLogPrintf("setKeyPool.size() = %u\n", wallet->UnusedAddressCount());
        wallet->WalletLogPrintf("mapWallet.size() = %u\n", wallet->mapWallet.size());
        wallet->WalletLogPrintf("m_address_book.size() = %u\n", wallet->m_address_book.size());
    }
    AnnounceLoadedWallet(context, wallet);
    RegisterLoadedWallet(context, wallet);
    wallet->RunPostLoadTasks();
    ApplyLoadOnStartup(*context.chain, name, load_on_start, warnings);
    status = DatabaseStatus::Success;
    return wallet;
}

std::shared_ptr<CWallet> CWallet::CreateFresh(WalletContext& context, const std::string& name,
                                              std::unique_ptr<WalletDatabase> database,
                                              uint64_t creation_flags, NewWalletPassphrase* passphrase,
                                              bilingual_str& error, std::vector<bilingual_str>& warnings,
                                              DefaultPoolsAhead* pools_ahead)
{
    const std::string file_path = database->FilePath();
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    interfaces::Chain* chain = context.chain;
    std::shared_ptr<CWallet> wallet(new CWallet(chain, name, std::move(database)), ReleaseWalletInstance);
    if (!LoadWalletArgs(wallet, context, error, warnings)) return nullptr;

    // Every record of the new wallet goes in one transaction: the writes
    // below (their batches join it as savepoints) reach the disk with one
    // commit instead of one each, and a creation that fails part-way leaves
    // none of its records behind. An exception aborts it with the batch.
    WalletBatch creation{wallet->Database()};
    if (!creation.TxnBegin()) throw std::runtime_error("Error: cannot process db transaction for wallet creation");
    {
        auto batch = wallet->Database().NewBatch();
        if (!batch->Write(std::string{"version"}, NEW_WALLET_VERSION, /*overwrite=*/true)) {
            creation.TxnAbort();
            error =
                tinyformat::FormatBilingual(TranslatableFormat{"Error creating %s: Could not write version "
                                                               "metadata."},
                                            file_path);
            return nullptr;
        }
    }

    // The managers' key pools expand on worker threads from here while the
    // rest is written and committed: none of the records depends on them.
    // Nobody else sees the wallet before it is returned.
    std::unique_ptr<NewKeyPools> key_pools;
    {
        LockGuard lock{wallet->m_wallet_mutex};
        wallet->InitWalletFlags(creation_flags | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        Assert(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        // With a passphrase the managers are made by the encryption, so that
        // their keys are never stored in the clear.
        if (!passphrase) key_pools = wallet->BeginDescriptorsIfUsable(pools_ahead);
        if (chain) {
            if (const std::optional<int> tip_height = chain->getTipHeight()) {
                wallet->SetLastBlockProcessed(*tip_height, chain->getBlockHash(*tip_height));
            }
        }
    }
    // The master key and the managers it protects join the same
    // transaction (the encryption takes both wallet locks itself). A write
    // that fails while the managers are made throws: that is the
    // encryption failing as well.
    if (passphrase) {
        bool encrypted = false;
        try {
            encrypted = wallet->EncryptWallet(passphrase->text);
        } catch (const std::runtime_error& e) {
            wallet->WalletLogPrintf("Encrypting the new wallet failed: %s\n", e.what());
        }
        if (!encrypted) {
            passphrase->failure = WriteFailureNote(wallet->Database());
            creation.TxnAbort();
            passphrase->failed = true;
            return nullptr;
        }
    }
    if (!creation.TxnCommit()) {
        creation.TxnAbort();
        // With a passphrase the records that failed to reach the file are
        // the encryption's as much as the creation's.
        if (passphrase) {
            passphrase->failure = WriteFailureNote(wallet->Database());
            passphrase->failed = true;
            return nullptr;
        }
        throw std::runtime_error("Error: cannot process db transaction for wallet creation");
    }
    if (key_pools) key_pools->Finish();
    wallet->WalletLogPrintf("Wallet completed creation in %15dms\n", MillisSince(start));

    wallet->RefillKeyPool();
    if (chain && !ConnectToChain(wallet, *chain, /*rescan_required=*/false, error, warnings)) {
        wallet->StopChainNotifications();
        return nullptr;
    }
    return wallet;
}

} // namespace wallet
