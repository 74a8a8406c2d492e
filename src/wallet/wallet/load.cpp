// Loading an existing wallet by name, building a wallet object over an
// existing database, and restoring a wallet from a backup file.
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/wallet.h>

#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/threads/sync.h>
#include <wallet/walletutil/walletutil.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>

namespace wallet {

namespace {
//! Names being loaded by name right now, so that one name loads once.
Mutex g_load_mutex;
std::set<std::string> g_loading_names;

int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

bilingual_str LoadMessage(const char* format, const std::string& file_path)
{
    return tinyformat::FormatBilingual(TranslatableFormat{format}, file_path);
}

/** Removes what a failed restore made: the copied wallet file, and the
 *  wallet directory when this call created it and nothing else is in it. */
void RemoveRestored(const fs::path& wallet_file, bool remove_file, const fs::path& wallet_path,
                    bool created_dir)
{
    std::error_code ec;
    if (remove_file) fs::remove(wallet_file, ec);
    if (created_dir && fs::is_empty(wallet_path, ec)) fs::remove(wallet_path, ec);
}
/** Copies the backup to a temporary name beside the wallet file, syncs it
 *  and renames it into place, so that a copy cut short never leaves a
 *  partial wallet file that would block every later restore of the name.
 *  Throws on failure, after removing the temporary file. */
void CopyIntoPlace(const fs::path& backup_file, const fs::path& wallet_file)
{
    const fs::path temp_file{wallet_file.parent_path() /
                             fs::path{".restore-" + fs::PathToUtf8(wallet_file.filename()) + ".tmp"}};
    const auto fail = [&](const std::string& what) {
        std::error_code ec;
        fs::remove(temp_file, ec);
        throw std::runtime_error{tinyformat::FormatToString("%s '%s'", what, fs::PathToUtf8(temp_file))};
    };
    try {
        fs::copy_file(backup_file, temp_file, fs::copy_options::overwrite_existing);
    } catch (const std::exception&) {
        std::error_code ec;
        fs::remove(temp_file, ec);
        throw;
    }
    std::FILE* file{fs::OpenFile(temp_file, "rb+")};
    const bool synced{file != nullptr && FileCommit(file)};
    if (file != nullptr) std::fclose(file);
    if (!synced) fail("Unable to sync the restored wallet file");
    if (!RenameReplacing(temp_file, wallet_file)) fail("Unable to rename the restored wallet file");
    CommitDirectory(wallet_file.parent_path());
}

} // namespace

std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings)
{
    {
        LockGuard lock{g_load_mutex};
        if (!g_loading_names.insert(name).second) {
            error = BilingualFromText("Wallet already loading.");
            status = DatabaseStatus::LoadFailed;
            return nullptr;
        }
    }
    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletDatabase> database = OpenWalletDatabase(name, options, status, error);
        if (!database) {
            error = PrefixedError("Wallet file verification failed.", error);
        } else {
            context.chain->showInitMessage(TranslatableLiteral{"Loading wallet…"}.translate());
            wallet = CWallet::OpenExisting(context, name, std::move(database), error, warnings);
            if (!wallet) {
                error = PrefixedError("Wallet loading failed.", error);
                status = DatabaseStatus::LoadFailed;
            } else {
                AnnounceLoadedWallet(context, wallet);
                RegisterLoadedWallet(context, wallet);
                wallet->RunPostLoadTasks();
                ApplyLoadOnStartup(*context.chain, name, load_on_start, warnings);
            }
        }
    } catch (const std::runtime_error& e) {
        error = BilingualFromText(e.what());
        status = DatabaseStatus::LoadFailed;
        wallet.reset();
    }
    LockGuard lock{g_load_mutex};
    g_loading_names.erase(name);
    return wallet;
}

std::shared_ptr<CWallet> CWallet::OpenExisting(WalletContext& context, const std::string& name,
                                               std::unique_ptr<WalletDatabase> database, bilingual_str& error,
                                               std::vector<bilingual_str>& warnings, WindowsAhead* windows)
{
    const std::string file_path = database->FilePath();
    const auto start = std::chrono::steady_clock::now();
    interfaces::Chain* chain = context.chain;
    std::shared_ptr<CWallet> wallet(new CWallet(chain, name, std::move(database)), ReleaseWalletInstance);
    if (!LoadWalletArgs(wallet, context, error, warnings)) return nullptr;

    const DBErrors result = wallet->PopulateWalletFromDB(error, warnings, windows);
    if (result != DBErrors::Ok && result != DBErrors::RescanRequired && result != DBErrors::PartialData) {
        return nullptr;
    }

    if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        for (ScriptPubKeyMan* manager : wallet->ActiveManagers()) {
            if (manager->HasPrivateKeys()) {
                warnings.push_back(LoadMessage("Warning: Private keys detected in wallet {%s} with disabled "
                                               "private keys",
                                               file_path));
                break;
            }
        }
    }
    wallet->WalletLogPrintf("Wallet completed loading in %15dms\n", MillisSince(start));

    wallet->RefillKeyPool();
    if (chain && !ConnectToChain(wallet, *chain, result == DBErrors::RescanRequired, error, warnings)) {
        wallet->StopChainNotifications();
        return nullptr;
    }

    LockGuard lock{wallet->m_wallet_mutex};
    wallet->WalletLogPrintf("setKeyPool.size() = %u\n", wallet->UnusedAddressCount());
    wallet->WalletLogPrintf("mapWallet.size() = %u\n", wallet->mapWallet.size());
    wallet->WalletLogPrintf("m_address_book.size() = %u\n", wallet->m_address_book.size());
    return wallet;
}

std::shared_ptr<CWallet> RestoreWalletFromBackup(WalletContext& context, const fs::path& backup_file,
                                                 const std::string& name, std::optional<bool> load_on_start,
                                                 DatabaseStatus& status, bilingual_str& error,
                                                 std::vector<bilingual_str>& warnings,
                                                 bool load_after_restore, bool allow_unnamed)
{
    if (name.empty() && !allow_unnamed) {
        error = BilingualFromText("Wallet name cannot be empty");
        status = DatabaseStatus::UnnamedNotAllowed;
        return nullptr;
    }
    DatabaseOptions options;
    ApplyDatabaseArgs(*Assert(context.args), options);
    options.must_exist = true;

    const fs::path wallet_path = ResolveWalletDir() / fs::path{name};
    const fs::path wallet_file = wallet_path / WALLET_FILE_NAME;
    bool created_dir = false;
    bool copied = false;
    try {
        if (!fs::exists(backup_file)) {
            error = BilingualFromText("Backup file does not exist");
            status = DatabaseStatus::InvalidBackupFile;
            return nullptr;
        }
        // Every refusal of the target is an existing database or path.
        const auto refuse = [&](const char* format, const fs::path& path) {
            error = BilingualFromText(tinyformat::FormatToString(format, fs::PathToUtf8(path)));
            status = DatabaseStatus::AlreadyExists;
            return nullptr;
        };
        if (fs::exists(wallet_path)) {
            if (!fs::is_directory(wallet_path)) {
                return refuse("Failed to restore wallet. Database file exists '%s'.", wallet_path);
            }
            if (fs::exists(wallet_file)) {
                return refuse("Failed to restore wallet. Database file exists in '%s'.", wallet_file);
            }
        } else {
            if (!fs::create_directories(wallet_path)) {
                return refuse("Failed to restore database path '%s'.", wallet_path);
            }
            created_dir = true;
        }

        CopyIntoPlace(backup_file, wallet_file);
        copied = true;
        if (!load_after_restore) return nullptr;

        std::shared_ptr<CWallet> wallet =
            LoadWalletByName(context, name, load_on_start, options, status, error, warnings);
        if (wallet) return wallet;
        RemoveRestored(wallet_file, /*remove_file=*/true, wallet_path, created_dir);
        return nullptr;
    } catch (const std::exception& e) {
        if (!error.empty()) error += BilingualFromText("\n");
        error += BilingualFromText(tinyformat::FormatToString("Unexpected exception: %s", e.what()));
        status = DatabaseStatus::LoadFailed;
        if (load_after_restore) RemoveRestored(wallet_file, copied, wallet_path, created_dir);
        return nullptr;
    }
}

} // namespace wallet
