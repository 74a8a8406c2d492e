/*
 * Gives the node one object that verifies, loads, runs and stops its wallets, with a single wallet
 * context as the state its operations share. At start-up the calls come in order:
 * verifyWalletFiles, loadStartupWallets, startWalletTasks; stopAllWallets or the destructor takes
 * the wallets down again. File checks begun while verifying may still run afterwards, and loading
 * or stopping ends them. Creating, opening, restoring and migrating go to the wallet functions,
 * whose outcome is turned into a client interface or an error text. RPC commands are registered as
 * copies whose handlers put this context into the request.
 */
#include <wallet/interfaces/wallet_loader.h>

#include <common/options/args.h>
#include <node/rpc/server.h>
#include <util/base/check.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>
#include <wallet/db/dbfiles.h>
#include <wallet/interfaces/wallet.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/migration.h>
#include <wallet/wallet/migration_hold.h>
#include <wallet/wallet/startup.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletutil.h>

#include <list>
#include <utility>

namespace wallet {
namespace {

// The RPC handlers capture this object and walletContext hands out the address of m_context, so
// the loader has to stay where it was made.
class WalletLoaderImpl final : public interfaces::WalletLoader
{
public:
    // Only stores addresses and the span; no file is touched and no command registered yet. The
    // scheduler is not known here and is set by startWalletTasks.
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> commands)
        : m_commands{commands}
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }

    ~WalletLoaderImpl() override
    {
        // The background checks were started with m_context, so they end before the wallets and
        // the context are taken down.
        m_file_checks.reset();
        // Repeats the work of stopAllWallets, so that a loader destroyed without that call still
        // unloads its wallets.
        UnloadAllWallets(m_context);
        // Releasing a handle removes its command from the table; the records
        // go only after the handles that point at them.
        m_rpc_handles.clear();
        m_rpc_command_copies.clear();
    }

    void registerRpcs() override
    {
        for (const CRPCCommand& command : m_commands) {
            // The lambda captures the row by reference, not a copy. The loop variable is itself a
            // reference into the span, so the capture stays valid after the loop, for as long as
            // the caller's rows exist.
            m_rpc_command_copies.emplace_back(
                command.category, command.name,
                [this, &command](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    // The wallet commands find their wallet through the
                    // wallet context, so the request carries it instead of
                    // the node's.
                    JSONRPCRequest wallet_request{request};
                    // Only the copy is changed; the caller's request keeps the context it came
                    // with.
                    wallet_request.context = &m_context;
                    return command.handler(wallet_request, result, last_handler);
                },
                command.arg_names, command.command_id);
            // The constructor call above does not carry the factory, so it is copied by hand, and
            // before registration, so that the row is complete when the table gets it.
            m_rpc_command_copies.back().method_factory = command.method_factory;
            m_rpc_handles.push_back(m_context.chain->registerRpcCommand(m_rpc_command_copies.back()));
        }
    }
    bool verifyWalletFiles() override
    {
        // The file checks (an integrity check of each whole file) run beside
        // the chainstate load, which comes between verifying and loading,
        // and are waited for before any wallet is loaded. A rebuild asked
        // for would wipe the chainstate or block index during that load, so
        // then a damaged wallet is refused first, as the checks run here.
        const ArgsManager& args{*m_context.args};
        // Either option is enough. On this path m_file_checks stays null, which tells
        // loadStartupWallets that there is nothing to wait for.
        if (args.GetBoolOption("-reindex", false) || args.GetBoolOption("-reindex-chainstate", false)) {
            return VerifyWallets(m_context);
        }
        m_file_checks = StartVerifyWallets(m_context, /*in_background=*/true);
        // True means here that the checks were started, not that the files passed. A damaged file
        // shows up later, when Finish makes loadStartupWallets return false.
        return m_file_checks != nullptr;
    }
    bool loadStartupWallets() override
    {
        if (m_file_checks && !m_file_checks->Finish()) {
            m_file_checks.reset();
            return false;
        }
        // Each load takes the windows its file's check read ahead; those of
        // wallets that were not loaded are stopped with the checks.
        const bool loaded{LoadConfiguredWallets(m_context, m_file_checks.get())};
        // Released only after the load, which works with the raw pointer. The outcome is held in a
        // local so that the checks go on failure as well.
        m_file_checks.reset();
        return loaded;
    }
    void startWalletTasks(CScheduler& scheduler) override
    {
        // Set before StartWallets, which receives the scheduler only by way of the context. Just
        // the address is kept, so the scheduler must outlive its use by the wallets.
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    void stopAllWallets() override
    {
        // A start-up that ended before loading leaves checks to wait for.
        m_file_checks.reset();
        UnloadAllWallets(m_context);
    }
    void snapshotValidated() override { CatchUpLoadedWallets(m_context); }
    // The time is set without the context, so the effect is not confined to this loader's wallets.
    void setWalletMockTime(int64_t time) override { SetMockTime(std::chrono::seconds{time}); }
    void schedulerMockForward(std::chrono::seconds delta) override
    {
        // Needs startWalletTasks to have run, as that is where the scheduler is set; the Assert
        // guards this.
        Assert(m_context.scheduler)->ForwardMockTime(delta);
    }

    util::Result<std::unique_ptr<interfaces::Wallet>>
    createNewWallet(const std::string& name, const SecureString& passphrase, uint64_t wallet_creation_flags,
                    std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options;
        // Applied first, so that the fields set below win over anything it fills in.
        ApplyDatabaseArgs(*m_context.args, options);
        options.must_create = true;
        options.creation_flags = wallet_creation_flags;
        options.creation_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        // Wrap takes error by reference, so it sees the text CreateWallet writes even though both
        // are arguments of one call. Taken by value, the copy could be made before CreateWallet
        // ran.
        return Wrap(CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings),
                    error);
    }
    util::Result<std::unique_ptr<interfaces::Wallet>>
    openWallet(const std::string& name, std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options;
        ApplyDatabaseArgs(*m_context.args, options);
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        return Wrap(
            LoadWalletByName(m_context, name, /*load_on_start=*/true, options, status, error, warnings),
            error);
    }
    std::string walletDirectory() override { return fs::PathToUtf8(ResolveWalletDir(*m_context.args)); }
    util::Result<std::unique_ptr<interfaces::Wallet>>
    restoreWalletFromBackup(const fs::path& backup_file, const std::string& name,
                            std::vector<bilingual_str>& warnings, bool load_after_restore) override
    {
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<interfaces::Wallet> wallet{
            interfaces::MakeWallet(m_context, RestoreWalletFromBackup(m_context, backup_file, name,
                                                                      /*load_on_start=*/true, status, error,
                                                                      warnings, load_after_restore,
                                                                      /*allow_unnamed=*/false))};
        // The text decides here and not the pointer, which is why Wrap is not used: with
        // load_after_restore false, a restore that worked can have no wallet to hand over. A
        // successful result may therefore hold a null interface.
        if (!error.empty()) return util::Error{error};
        return wallet;
    }
    util::Result<interfaces::WalletMigrationResult>
    migrateLegacyWallet(const std::string& name, const SecureString& passphrase) override
    {
        util::Result<MigrationResult> migrated{
            MigrateLegacyToDescriptorByName(name, passphrase, m_context, /*load_wallet=*/true)};
        // The two results hold different value types, so the failure cannot be passed on as it is;
        // its message is moved into a new error.
        if (!migrated) return util::Error{util::ResultErrorMessage(migrated)};
        return interfaces::WalletMigrationResult{
            .wallet = interfaces::MakeWallet(m_context, migrated->wallet),
            .watchonly_wallet_name = migrated->watchonly_name,
            .solvables_wallet_name = migrated->solvables_name,
            .backup_path = migrated->backup_path,
        };
    }
    // Asks the loaded wallets by name, then by location, and opens the file only when neither
    // finds it.
    bool isWalletEncrypted(const std::string& name) override
    {
        for (const std::shared_ptr<CWallet>& wallet : CopyLoadedWallets(m_context)) {
            if (wallet->GetName() == name) return wallet->HasMasterKeys();
        }
        // A loaded wallet's file is not opened again under another spelling.
        if (const std::shared_ptr<CWallet> loaded = FindWalletLoadedAt(m_context, name)) {
            return loaded->HasMasterKeys();
        }
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, error)};
        if (!database && status == DatabaseStatus::LegacyUnsupported) {
            // Only a file refused as legacy gets a second try, now in the read-only legacy format;
            // other failures fall through to the null test.
            options.required_format = DatabaseFormat::LegacyReadOnly;
            database = OpenWalletDatabase(name, options, status, error);
        }
        // A wallet that cannot be opened is also answered with false, as the bool has no third
        // value.
        if (!database) return false;
        return WalletBatch{*database}.IsEncrypted();
    }
    std::vector<std::pair<std::string, std::string>> listWalletDirectory() override
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [path, format] : OwnWalletDatabases(ResolveWalletDir(*m_context.args))) {
            out.emplace_back(fs::PathToUtf8(path), format);
        }
        return out;
    }
    std::vector<std::unique_ptr<interfaces::Wallet>> loadedWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> out;
        // Walks a copy of the list, so a wallet unloaded meanwhile may still be returned; its
        // interface keeps the object alive.
        for (const std::shared_ptr<CWallet>& wallet : CopyLoadedWallets(m_context)) {
            out.push_back(interfaces::MakeWallet(m_context, wallet));
        }
        return out;
    }
    std::vector<std::string> walletsNeedingBlocksUpTo(const uint256& base) override
    {
        std::vector<std::string> out;
        for (const std::shared_ptr<CWallet>& wallet : CopyLoadedWallets(m_context)) {
            if (wallet->NeedsBlocksUpTo(base)) out.push_back(wallet->GetName());
        }
        return out;
    }
    std::vector<std::string> migrationsNeedingBlocksUpTo(const uint256& base) override
    {
        int base_height{0};
        // A context without a chain and a base the chain does not know both give an empty list,
        // the same answer as when no migration needs blocks.
        if (!m_context.chain ||
            !m_context.chain->findBlock(base, interfaces::FoundBlock().height(base_height)))
            return {};
        std::vector<std::string> out;
        // Taken after the chain lookup, so the chain is not queried while this mutex is held.
        LockGuard lock{m_context.loaded_wallets_mutex};
        // The comparison is strict: with the base at height 500, a migration reading from 499 is
        // listed and one reading from 500 is not.
        for (const auto& [name, read_from] : m_context.running_migrations) {
            // Synchronised up to the base or past it, they read none below it.
            if (read_from < base_height) out.push_back(name);
        }
        return out;
    }
    std::vector<std::string> waitingMigrationsNeedingBlocksUpTo(const uint256& base) override
    {
        int base_height{0};
        if (!m_context.chain ||
            !m_context.chain->findBlock(base, interfaces::FoundBlock().height(base_height)))
            return {};
        // A record another node removed since holds nothing any more.
        RecheckWaitingMigrations(m_context);
        std::vector<std::string> out;
        LockGuard lock{m_context.loaded_wallets_mutex};
        for (const auto& [name, waiting] : m_context.waiting_migrations) {
            // Strict as well: a hold from the base's own height does not count, one from a single
            // block below does.
            if (waiting.hold_from < base_height) out.push_back(name);
        }
        return out;
    }
    std::unique_ptr<interfaces::Handler> onWalletLoaded(LoadWalletFn fn) override
    {
        // Wallets loaded before this call are not announced; loadedWallets gives those.
        return HandleLoadWallet(m_context, std::move(fn));
    }
    WalletContext* walletContext() override { return &m_context; }

private:
    util::Result<std::unique_ptr<interfaces::Wallet>> Wrap(const std::shared_ptr<CWallet>& wallet,
                                                           const bilingual_str& error)
    {
        // A null wallet gives a null interface, and only then is the error used. Text left beside
        // a wallet that did load is dropped, unlike in restoreWalletFromBackup.
        std::unique_ptr<interfaces::Wallet> wrapped{interfaces::MakeWallet(m_context, wallet)};
        if (!wrapped) return util::Error{error};
        return wrapped;
    }

    // Declared first and so destroyed last, after the members that were given its address.
    WalletContext m_context;
    //! The start-up file checks, from verifying until loading.
    std::unique_ptr<WalletFileChecks> m_file_checks;
    // Members are destroyed in reverse order, so the records declared after these handles would go
    // first. The destructor therefore clears the handles itself; do not rely on the default order.
    std::vector<std::unique_ptr<interfaces::Handler>> m_rpc_handles;
    // The RPC table points into these records, so they must not move.
    std::list<CRPCCommand> m_rpc_command_copies;
    const std::span<const CRPCCommand> m_commands;
};

} // namespace
} // namespace wallet

namespace interfaces {

std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args,
                                               std::span<const CRPCCommand> commands)
{
    // Nothing is registered here; that waits for registerRpcs.
    return std::make_unique<wallet::WalletLoaderImpl>(chain, args, commands);
}

std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args)
{
    return MakeWalletLoader(chain, args, {});
}

} // namespace interfaces
