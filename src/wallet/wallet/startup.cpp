#include <wallet/wallet/startup.h>

#include <common/options/args.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/scheduler.h>
#include <util/threads/threadnames.h>
#include <wallet/db/db.h>
#include <wallet/db/dbfiles.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/held_wallets_folder.h>
#include <wallet/wallet/interrupted_migration.h>
#include <wallet/wallet/load.h>
#include <wallet/wallet/migration_hold.h>
#include <wallet/wallet/node_own_folders.h>
#include <wallet/wallet/rescan.h>
#include <wallet/wallet/wallet.h>
#include <wallet/wallet/walletargs.h>
#include <wallet/wallet/walletload.h>
#include <wallet/wallet/windows_ahead.h>
#include <wallet/walletutil/walletutil.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using tinyformat::FormatBilingual;

constexpr std::chrono::milliseconds RESEND_CHECK_INTERVAL{60000};
//! How often the records of the migrations waiting for their completion are
//! looked at again.
constexpr std::chrono::milliseconds WAITING_MIGRATION_CHECK_INTERVAL{10000};

//! StartupWalletNames, with an init error when a value is not a string.
std::optional<std::vector<std::string>> CheckedStartupWalletNames(interfaces::Chain& chain)
{
    std::optional<std::vector<std::string>> names{StartupWalletNames(chain)};
    if (!names) {
        chain.showInitError(BilingualFromLiteral(
            TranslatableLiteral{"Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires "
                                "a string value, while "
                                "'-nowallet' accepts only '1' to disable all wallets"}));
    }
    return names;
}

//! The opening options of every attempt here: defaults, the unsafe sync
//! option, an existing database required.
DatabaseOptions StartupDatabaseOptions(const ArgsManager& args, bool verify)
{
    DatabaseOptions options;
    ApplyDatabaseArgs(args, options);
    options.must_exist = true;
    options.verify_on_open = verify;
    return options;
}

//! -walletdir must name an existing directory by an absolute path. It is
//! kept as written: a link on it is the user's way to name the folder, and
//! whether the path still leads to the folder held from the start is judged
//! by that path, not by where it led at the start.
bool CheckWalletDirOption(ArgsManager& args, interfaces::Chain& chain)
{
    if (!args.IsOptionSet("-walletdir")) return true;
    const fs::path configured{args.GetPathOption("-walletdir")};
    const std::string text{fs::PathToUtf8(configured)};
    // A relative path is refused whether it leads to a folder or not, so
    // the text for a missing one says so too: making the folder it names
    // would not be the way out.
    const bool relative{!configured.has_root_directory()};
    const std::string absolute{"; -walletdir must name the folder by an absolute path"};
    std::error_code ec;
    const fs::path canonical{fs::canonical(configured, ec)};
    if (ec || !fs::exists(canonical)) {
        bilingual_str error{
            FormatBilingual(TranslatableFormat{"Specified -walletdir \"%s\" does not exist"}, text)};
        if (relative) error += BilingualFromText(" and is a relative path" + absolute);
        chain.showInitError(error);
        return false;
    }
    if (!fs::is_directory(canonical)) {
        chain.showInitError(
            FormatBilingual(TranslatableFormat{"Specified -walletdir \"%s\" is not a directory"}, text));
        return false;
    }
    if (relative) {
        bilingual_str error{
            FormatBilingual(TranslatableFormat{"Specified -walletdir \"%s\" is a relative path"}, text)};
        error += BilingualFromText(absolute);
        chain.showInitError(error);
        return false;
    }
    return true;
}

//! Without any "wallet" setting, an unnamed wallet at the top of the wallet
//! directory becomes the start-up list, in memory only, so the settings file
//! stays as it is and the probe runs again at the next start.
//! Whether it did.
bool ProbeDefaultWallet(const ArgsManager& args, interfaces::Chain& chain)
{
    if (!chain.getArgSetting("-wallet").is_null()) return false;
    DatabaseStatus status;
    bilingual_str error;
    if (!OpenWalletDatabase("", StartupDatabaseOptions(args, /*verify=*/false), status, error)) return false;
    UniValue list{UniValue::JARR};
    list.append(std::string{});
    chain.overwriteStoredSetting("wallet", std::move(list), interfaces::SettingsAction::SkipWrite);
    return true;
}

//! How often `name` is among the values of the setting `value` (one
//! string, or a list of them).
size_t CountInSetting(const UniValue& value, const std::string& name)
{
    if (value.is_string()) return value.get_str() == name ? 1 : 0;
    if (!value.is_array()) return 0;
    size_t count{0};
    for (const UniValue& element : value.element_values()) {
        if (element.is_string() && element.get_str() == name) ++count;
    }
    return count;
}

/** Where the start-up wallet `name` was listed: in the start-up list of the
 *  settings file, by the -wallet option, or by neither (the unnamed wallet
 *  found at the top of the wallet directory). */
struct Listing
{
    bool in_file;
    bool in_option;
};

Listing ListingOf(const WalletContext& context, interfaces::Chain& chain, const std::string& name)
{
    const UniValue stored{chain.getStoredSetting("wallet")};
    const size_t in_file{context.default_wallet_probed ? 0 : CountInSetting(stored, name)};
    size_t in_all{0};
    for (const UniValue& value : chain.getArgSettingsList("-wallet"))
        in_all += CountInSetting(value, name);
    return {in_file > 0, in_all > in_file};
}

/** Where the start-up wallet `name` was listed, for its load's error: the
 *  start-up list of the settings file, the -wallet option, both, or none
 *  (the unnamed wallet found at the top of the wallet directory). */
std::string StartupListing(const WalletContext& context, interfaces::Chain& chain, const std::string& name)
{
    const Listing listing{ListingOf(context, chain, name)};
    if (listing.in_file && listing.in_option)
        return "is named by -wallet and in the start-up list of settings.json";
    if (listing.in_file) return "is in the start-up list of settings.json";
    if (listing.in_option) return "is named by -wallet";
    return "is the unnamed wallet of the wallet directory, loaded when no wallet is listed";
}

/** The way to start without the start-up wallet `name` from now on, not
 *  only this time: leave out what listed it. Empty for the unnamed wallet,
 *  which only -nowallet leaves out. */
std::string LeaveOutWay(const WalletContext& context, interfaces::Chain& chain, const std::string& name)
{
    const Listing listing{ListingOf(context, chain, name)};
    std::string way;
    if (listing.in_option) way = tinyformat::FormatToString("start without -wallet=%s", name);
    if (listing.in_file) {
        way +=
            tinyformat::FormatToString("%stake \"%s\" out of the \"wallet\" list of settings.json while the "
                                       "node is stopped",
                                       way.empty() ? "" : " and ", name);
    }
    return way.empty() ? way : " (or, to start without it from now on, " + way + ")";
}

/** What the start-up error of a wallet behind the pruned blocks adds: which
 *  wallet, where it was listed, and the ways out. */
bilingual_str BehindPrunedDataAtStartup(const WalletContext& context, interfaces::Chain& chain,
                                        const std::string& name)
{
    return BilingualFromText(tinyformat::FormatToString(
        "\nWallet \"%s\" %s, and it needs blocks this node has pruned. Start with -nowallet to start "
        "without wallets this time%s, or with -reindex to download the blocks again and load it.",
        name, StartupListing(context, chain, name), LeaveOutWay(context, chain, name)));
}

//! Whether the load's error says another program or node holds the file.
bool IsHeldElsewhereError(const bilingual_str& error)
{
    return error.untranslated.find("is held locked by another program or another node.") != std::string::npos;
}

/** What the file checks' error of a start-up wallet another program or
 *  node has loaded adds: which wallet, where it was listed (`in_file`: the
 *  settings file lists it; else -wallet names it), and the ways out. */
bilingual_str HeldElsewhereAtCheck(const std::string& name, bool in_file)
{
    return BilingualFromText(tinyformat::FormatToString(
        "\nWallet \"%s\" %s, and another program or node has it loaded. Unload it there and start again, or "
        "start with -nowallet to start without wallets this time (or, to start without it from now on, %s).",
        name, in_file ? "is in the start-up list of settings.json" : "is named by -wallet",
        in_file
            ? tinyformat::FormatToString("take \"%s\" out of the \"wallet\" list of settings.json while the "
                                         "node is stopped",
                                         name)
            : tinyformat::FormatToString("start without -wallet=%s", name)));
}

/** What the start-up error of a wallet that needs blocks the node still
 *  validates in the background (below a snapshot base) adds: which wallet,
 *  where it was listed, and the way out. That validation goes on only
 *  while the node runs, so the way out is a start without the wallet and
 *  its load once the validation is far enough; `height` is the height the
 *  error said the wallet waits for, unless the tip is past the base. */
bilingual_str BelowSnapshotBaseAtStartup(const WalletContext& context, interfaces::Chain& chain,
                                         const std::string& name, std::optional<int> height)
{
    // On a pruning node the error itself said already what pruning does
    // to a wallet left unloaded until then.
    return BilingualFromText(tinyformat::FormatToString(
        "\nWallet \"%s\" %s, and it needs blocks this node is still validating in the background, which "
        "goes on only while the node runs. Start with -nowallet to start without wallets this time%s, wait "
        "until that background validation %s (getchainstates then shows the snapshot's chainstate as "
        "\"validated\": true), then load the wallet with loadwallet \"%s\".",
        name, StartupListing(context, chain, name), LeaveOutWay(context, chain, name),
        height ? tinyformat::FormatToString("has reached height %d and finished", *height) : "has finished",
        name));
}

/** What tells two start-up wallets apart, so that one file is never opened
 *  twice: the absolute path of the name spelled as its folders list it
 *  ("W" a repeat of "w" where the file system folds case), and the identity
 *  of the folder or file the name leads to (a trailing separator, a link or
 *  a path to the same wallet is a repeat). */
std::vector<fs::path> StartupWalletKeys(const fs::path& wallet_dir, const std::string& name)
{
    const fs::path path{fs::JoinOntoAbsolute(wallet_dir, fs::path{name})};
    const util::Result<fs::path> spelled{SpelledWalletPath(path)};
    std::vector<fs::path> keys{spelled ? *spelled : path};
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0) {
        keys.emplace_back(tinyformat::FormatToString("/identity/%u/%u", static_cast<unsigned>(st.st_dev),
                                                     static_cast<unsigned long long>(st.st_ino)));
    }
    return keys;
}

//! Whether the start-up wallet `name` repeats one of `seen` (StartupWalletKeys),
//! which takes its keys when it does not.
bool RepeatsStartupWallet(std::set<fs::path>& seen, const fs::path& wallet_dir, const std::string& name)
{
    const std::vector<fs::path> keys{StartupWalletKeys(wallet_dir, name)};
    if (std::any_of(keys.begin(), keys.end(), [&](const fs::path& key) { return seen.contains(key); }))
        return true;
    seen.insert(keys.begin(), keys.end());
    return false;
}

//! Joins the warnings into one message, a newline between two.
bilingual_str JoinWarnings(const std::vector<bilingual_str>& warnings)
{
    bilingual_str joined;
    for (size_t i = 0; i < warnings.size(); ++i) {
        if (i > 0) joined += BilingualFromText("\n");
        joined += warnings[i];
    }
    return joined;
}

/** A start-up wallet that an interrupted migration began as one of its
 *  extra wallets: the migrated wallet's name, and whether the start took
 *  that migration back. */
struct ListedExtra
{
    std::string migrated;
    bool taken_back;
    //! The migration had committed and was completed by this look, not
    //! taken back: the migrated wallet's file is its new database.
    bool completed{false};
};

/** The extra wallet of an interrupted migration holds only what that
 *  migration copied and is not the user's wallet yet, so a start-up list
 *  naming it (left from an earlier migration of the same wallet, say) never
 *  stops the start: the start takes that migration back as a load of the
 *  migrated wallet does, which removes what it made and gives the legacy
 *  file back. None for any other name. */
/** The name in the wallets folder of the wallet that the start-up list's
 *  entry `name` leads to when it names one straight in that folder by
 *  another spelling (its path, a trailing separator); none otherwise. */
std::optional<std::string> NameInWalletsFolder(const std::string& name)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) return std::nullopt;
    fs::path wallet{path->lexically_normal()};
    if (!wallet.has_filename()) wallet = wallet.parent_path();
    fs::path folder{ResolveWalletDir().lexically_normal()};
    if (!folder.has_filename()) folder = folder.parent_path();
    if (wallet.parent_path() != folder) return std::nullopt;
    const std::string named{fs::PathToUtf8(wallet.filename())};
    if (named == name) return std::nullopt;
    return named;
}

//! The wallet whose interrupted migration began the extra wallet that the
//! start-up list's entry `name` names, under whatever spelling.
std::optional<std::string> MigrationOfListedExtra(const std::string& name)
{
    if (std::optional<std::string> migrated{InterruptedMigrationOfExtra(name)}) return migrated;
    const std::optional<std::string> named{NameInWalletsFolder(name)};
    return named ? InterruptedMigrationOfExtra(*named) : std::nullopt;
}

std::optional<ListedExtra> TakeBackMigrationOfListedExtra(const std::string& name, WalletContext* context,
                                                          std::vector<bilingual_str>* warnings)
{
    const std::optional<std::string> migrated{MigrationOfListedExtra(name)};
    if (!migrated) return std::nullopt;
    UndoInterruptedMigration(*migrated, context, warnings);
    const bool gone{!MigrationOfListedExtra(name)};
    const util::Result<fs::path> path{ResolveWalletPath(*migrated)};
    return ListedExtra{*migrated, gone, gone && path && IsSQLiteFile(SQLiteFilePath(*path))};
}

//! What a start that took back the migration of an entry's extra wallet
//! tells: a wallet of the user's at that name (not the migration's, so
//! kept) is loaded after it as any entry is.
bilingual_str ListedExtraTakenBack(const std::string& name, const std::string& migrated)
{
    const std::string shown{ShownWalletName(migrated)};
    return BilingualFromText(tinyformat::FormatToString(
        "Start-up wallet %s was begun by an interrupted migration of wallet %s, which this start took back: "
        "wallet %s is the legacy wallet it was before that migration. Migrate wallet %s again with "
        "migratewallet.",
        name, shown, shown, shown));
}

//! What a start tells of the start-up wallet `name` it goes on without, and why.
bilingual_str StartupWalletSkipped(const std::string& name, const std::string& why)
{
    return BilingualFromText(
        tinyformat::FormatToString("Start-up wallet %s is skipped at this start. %s", name, why));
}

bilingual_str ListedExtraSkipped(const std::string& name, const std::string& migrated)
{
    const std::optional<bilingual_str> refusal{UnfinishedExtraOfInterruptedMigration(name)};
    return StartupWalletSkipped(
        name, refusal ? refusal->untranslated
                      : tinyformat::FormatToString("It was begun by an interrupted migration of wallet %s.",
                                                   ShownWalletName(migrated)));
}

/** Loads at start-up the extra wallet `extra` of a migration the start
 *  completed, as a start-up wallet is loaded (its tasks run with the
 *  others' once the node has started), and counts it among the start's
 *  wallets (`seen`): why it did not load, none once it is loaded. A start
 *  goes on without one that does not load. */
std::optional<bilingual_str> LoadCompletedExtraAtStartup(WalletContext& context, const ArgsManager& args,
                                                         std::set<fs::path>& seen, const std::string& extra,
                                                         std::vector<bilingual_str>& warnings)
{
    if (RepeatsStartupWallet(seen, ResolveWalletDir(args), extra)) return std::nullopt;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{
        OpenWalletDatabase(extra, StartupDatabaseOptions(args, /*verify=*/false), status, error)};
    if (!database) return error;
    if (std::optional<bilingual_str> refused{
            OutsideHeldWalletsFolderError(extra, *database, WalletOpening::Load)})
        return refused;
    const std::shared_ptr<CWallet> wallet{
        CWallet::OpenExisting(context, extra, std::move(database), error, warnings)};
    if (!wallet) return error;
    AdoptLoadedFile(*wallet);
    AnnounceLoadedWallet(context, wallet);
    RegisterLoadedWallet(context, wallet);
    // A completed migration's record stops naming its extra once it loads.
    SettleLoadedExtra(context, wallet->Database());
    return std::nullopt;
}

bool LoadEachConfiguredWallet(WalletContext& context, interfaces::Chain& chain, const ArgsManager& args,
                              WalletFileChecks* checks)
{
    const std::optional<std::vector<std::string>> names{CheckedStartupWalletNames(chain)};
    if (!names) return false;
    std::set<fs::path> seen;
    for (const std::string& name : *names) {
        if (RepeatsStartupWallet(seen, ResolveWalletDir(args), name)) continue;

        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // The extras of a migration completed here, listed once the wallet
        // loaded.
        ExtrasToList to_list;
        // The same checks as a load by name: the wallets folder's path leads
        // to the held folder, and the file opened is the one in it.
        std::optional<bilingual_str> refused{WalletsFolderMovedError(name, WalletOpening::Load)};
        std::unique_ptr<WalletDatabase> database;
        if (!refused) {
            if (const std::optional<ListedExtra> extra{
                    TakeBackMigrationOfListedExtra(name, &context, &warnings)}) {
                // A completed migration's text (its extra wallets whole)
                // is all there is to tell.
                if (!extra->completed) {
                    warnings.push_back(extra->taken_back ? ListedExtraTakenBack(name, extra->migrated)
                                                         : ListedExtraSkipped(name, extra->migrated));
                }
                if (!warnings.empty()) chain.showInitWarning(JoinWarnings(warnings));
                if (!extra->taken_back) continue;
                warnings.clear();
            }
            // One whose legacy file set aside is away is skipped, with the
            // way to take it back, not loaded over its unfinished database.
            if (const std::optional<bilingual_str> away{InterruptedMigrationSetAsideFileAway(name)}) {
                warnings.push_back(StartupWalletSkipped(name, away->untranslated));
                chain.showInitWarning(JoinWarnings(warnings));
                continue;
            }
            // A migration killed part way gives the legacy wallet back first.
            // One left to be taken back leaves the wallet's file the
            // migration's unfinished one, which no load opens: the start
            // goes on without it, with the way out.
            const size_t earlier_warnings{warnings.size()};
            if (UndoInterruptedMigration(name, &context, &warnings, nullptr, &to_list) &&
                warnings.size() > earlier_warnings) {
                const bilingual_str told{warnings.back()};
                warnings.back() = StartupWalletSkipped(name, told.untranslated);
                chain.showInitWarning(JoinWarnings(warnings));
                continue;
            }
            // One whose files were copied since is not the take-back's to
            // move, and its file at the name is the unfinished database: the
            // start goes on without it, with the way back by hand.
            if (const std::optional<std::string> copied{CopiedInterruptedMigration(name)}) {
                warnings.push_back(StartupWalletSkipped(name, *copied));
                chain.showInitWarning(JoinWarnings(warnings));
                continue;
            }
            database =
                OpenWalletDatabase(name, StartupDatabaseOptions(args, /*verify=*/false), status, error);
            if (database) refused = OutsideHeldWalletsFolderError(name, *database, WalletOpening::Load);
            // A file that could not be opened (another format, say) was
            // looked at through the folder's path: a folder moved meanwhile
            // is told, not what was found in the other one.
            if (!database) refused = WalletsFolderMovedError(name, WalletOpening::Load);
        }
        if (refused) {
            // Closed untouched; the start stops as for any wallet that fails.
            database.reset();
            chain.showInitError(*refused);
            return false;
        }
        if (!database && status == DatabaseStatus::NotFound) continue;
        if (!database && status == DatabaseStatus::LegacyUnsupported) {
            chain.showInitWarning(error);
            continue;
        }
        chain.showInitMessage(BilingualFromLiteral(TranslatableLiteral{"Loading wallet…"}).translated);
        std::shared_ptr<CWallet> wallet;
        // An extra wallet that an interrupted migration began, found at the
        // entry under a name the migration's record does not use (moved
        // out of the wallets folder, say), is that migration's until the
        // migrated wallet's load takes it back: the start goes on without
        // it, as for an entry the take-back above could not free.
        if (const std::optional<std::string> migrated{
                database ? MigrationBegunBy(*database->NewBatch(), fs::path{database->FilePath()})
                         : std::nullopt}) {
            database.reset();
            chain.showInitWarning(
                StartupWalletSkipped(name, BegunByInterruptedMigration(name, *migrated).untranslated));
            continue;
        }
        if (database) {
            // Kept until the load is done: it stops and joins what the load
            // did not take.
            const std::unique_ptr<WindowsAhead> windows{checks ? checks->TakeWindows(database->FilePath())
                                                                : nullptr};
            wallet = CWallet::OpenExisting(context, name, std::move(database), error, warnings, windows.get());
        }
        // A killed migration's unfinished new database, its set-aside file
        // and record moved out: the start goes on without it, with the way
        // back.
        const std::optional<bilingual_str> away{wallet ? std::nullopt
                                                       : InterruptedMigrationSetAsideFileAndRecordAway(name)};
        if (away) warnings.push_back(StartupWalletSkipped(name, away->untranslated));
        // The extras of a migration completed here are loaded once the
        // wallet loaded, and only those that loaded are listed.
        if (!wallet && to_list.warning && *to_list.warning < warnings.size())
            warnings[*to_list.warning] = to_list.unlisted;
        if (!wallet || away) {
            if (!warnings.empty()) chain.showInitWarning(JoinWarnings(warnings));
        }
        if (away) continue;
        if (!wallet) {
            if (IsBehindPrunedDataError(error)) error += BehindPrunedDataAtStartup(context, chain, name);
            if (IsBelowSnapshotBaseError(error)) {
                error += BelowSnapshotBaseAtStartup(
                    context, chain, name,
                    IsBelowValidatedHistoryError(error) ? std::nullopt : BelowSnapshotBaseHeight(error));
            }
            chain.showInitError(error);
            return false;
        }
        AdoptLoadedFile(*wallet);
        AnnounceLoadedWallet(context, wallet);
        RegisterLoadedWallet(context, wallet);
        // A completed migration's record stops naming its extra once it loads.
        SettleLoadedExtra(context, wallet->Database());
        std::vector<bilingual_str> extra_warnings;
        LoadCompletedExtras(context, to_list, warnings, [&](const std::string& extra) {
            return LoadCompletedExtraAtStartup(context, args, seen, extra, extra_warnings);
        });
        warnings.insert(warnings.end(), extra_warnings.begin(), extra_warnings.end());
        if (!warnings.empty()) chain.showInitWarning(JoinWarnings(warnings));
    }
    return true;
}

//! A warning or the error met by the file checks, reported by Finish.
struct CheckReport
{
    bool is_error;
    bilingual_str text;
};

//! Key windows read ahead from the files whose check passed, by file path.
using WindowsByFile = std::map<std::string, std::unique_ptr<WindowsAhead>>;

/** Reads the key windows of a file whose check has just passed, on the
 *  checking connection before it closes, so that their expansion can start
 *  long before the load opens the file again. Reading ahead logs nothing
 *  and changes nothing. Nothing is kept when the windows are small enough
 *  for the loading thread alone or the reading fails: the load then reads
 *  them itself, as it does without a check ahead of it. */
void ReadWindowsAhead(WalletDatabase& database, int64_t keypool_target, WindowsByFile& windows)
{
    try {
        const std::unique_ptr<DatabaseBatch> batch{database.NewBatch()};
        // Counts the whole file first: a file the load refuses gets none.
        auto ahead = std::make_unique<WindowsAhead>(*batch, keypool_target);
        if (ahead->WantsWorkers()) windows.insert_or_assign(database.FilePath(), std::move(ahead));
    } catch (...) {
        // Left to the load, which reads the windows itself.
    }
}

/** The per-wallet steps of VerifyWallets over the names in order: a name
 *  whose absolute path came before is warned of; each other file is opened
 *  with its integrity check and closed at once (after its windows are read
 *  into `windows` for a load with `keypool_target`, when given). A missing
 *  path is warned of, a legacy file passes silently (loading reports it),
 *  and any other failure is the error that ends the checks. */
/** The wallet names that the settings file lists under "wallet", with the
 *  file's path, so that an error about one of them names that file. */
struct StoredWalletNames
{
    std::set<std::string> names;
    fs::path file;
};

StoredWalletNames ReadStoredWalletNames(const ArgsManager& args, interfaces::Chain& chain)
{
    StoredWalletNames stored;
    if (!args.ResolveSettingsPath(&stored.file)) return stored;
    const UniValue setting{chain.getStoredSetting("wallet")};
    if (setting.is_string()) stored.names.insert(setting.get_str());
    if (setting.is_array()) {
        for (const UniValue& value : setting.element_values()) {
            if (value.is_string()) stored.names.insert(value.get_str());
        }
    }
    return stored;
}

//! The error about a start-up wallet, naming the settings file when the
//! name came from it.
bilingual_str StartupWalletError(const StoredWalletNames& stored, const std::string& name,
                                 const bilingual_str& error)
{
    if (!stored.names.contains(name)) return error;
    bilingual_str named{BilingualFromText(
        tinyformat::FormatToString("Settings file %s, member \"wallet\": ", fs::PathToUtf8(stored.file)))};
    named += error;
    return named;
}

std::vector<CheckReport> CheckWalletFiles(const std::vector<std::string>& names, const fs::path& wallet_dir,
                                          const DatabaseOptions& options, int64_t keypool_target,
                                          const StoredWalletNames& stored, WindowsByFile* windows)
{
    std::vector<CheckReport> reports;
    std::set<fs::path> seen;
    for (const std::string& name : names) {
        if (RepeatsStartupWallet(seen, wallet_dir, name)) {
            reports.push_back(
                {false, FormatBilingual(TranslatableFormat{"Ignoring duplicate -wallet %s."}, name)});
            continue;
        }
        DatabaseStatus status;
        bilingual_str error;
        const std::optional<ListedExtra> extra{TakeBackMigrationOfListedExtra(name, nullptr, nullptr)};
        // One still the migration's is skipped by the load, which says why.
        if (extra && !extra->taken_back) continue;
        if (extra) reports.push_back({false, ListedExtraTakenBack(name, extra->migrated)});
        RemoveBackupTemporaries(name);
        // One whose legacy file set aside is away is skipped by the load,
        // which says why.
        if (InterruptedMigrationSetAsideFileAway(name)) continue;
        // So is one another process is taking back: its files change meanwhile.
        if (UndoInterruptedMigration(name)) continue;
        // So is one whose files were copied since: its file at the name is
        // the migration's unfinished database, not to be opened.
        if (CopiedInterruptedMigration(name)) continue;
        if (const std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, error)}) {
            if (windows) ReadWindowsAhead(*database, keypool_target, *windows);
            continue;
        }
        // The take-back removed the extra wallet: nothing more to tell.
        if (extra && status == DatabaseStatus::NotFound) continue;
        if (status == DatabaseStatus::NotFound) {
            reports.push_back(
                {false, BilingualFromText("Skipping -wallet path that doesn't exist. " + error.untranslated)});
            continue;
        }
        if (status == DatabaseStatus::LegacyUnsupported) continue;
        if (status == DatabaseStatus::BadFormat) {
            // A folder a killed restore left is named with the way out.
            if (const std::optional<std::string> bare{BareWalletFolderText(name)}) {
                error = BilingualFromText(*bare);
            }
        }
        // Another node's load of it is no fault of the file: the text says
        // whose it is and how to start without it.
        if (IsHeldElsewhereError(error)) error += HeldElsewhereAtCheck(name, stored.names.contains(name));
        reports.push_back({true, StartupWalletError(stored, name, error)});
        break;
    }
    return reports;
}

class WalletFileChecksImpl final : public WalletFileChecks
{
public:
    WalletFileChecksImpl(interfaces::Chain& chain, std::vector<std::string> names, fs::path wallet_dir,
                         DatabaseOptions options, int64_t keypool_target, StoredWalletNames stored,
                         bool in_background)
        : m_chain{chain}
    {
        // Windows are read ahead only on the worker: checks run here are
        // not followed by a load that could take them.
        auto run = [this, names = std::move(names), wallet_dir = std::move(wallet_dir),
                    options = std::move(options), keypool_target,
                    stored = std::move(stored)](bool read_ahead) {
            try {
                m_reports = CheckWalletFiles(names, wallet_dir, options, keypool_target, stored,
                                             read_ahead ? &m_windows : nullptr);
            } catch (...) {
                m_failure = std::current_exception();
            }
            const bool passed{!m_failure && std::none_of(m_reports.begin(), m_reports.end(),
                                                         [](const CheckReport& r) { return r.is_error; })};
            if (!passed) m_windows.clear();
            // Finish may report now; starting the expansion threads is left
            // until after that, off the way of the reports.
            m_checked.set_value();
            for (auto it{m_windows.begin()}; it != m_windows.end();) {
                try {
                    it->second->Start();
                    ++it;
                } catch (...) {
                    // The load of that file reads its windows itself.
                    it = m_windows.erase(it);
                }
            }
        };
        if (in_background) {
            try {
                m_worker = std::thread{[run] {
                    // Named for the log lines that opening a file may write.
                    util::RenameCurrentThread("walletcheck");
                    run(/*read_ahead=*/true);
                }};
                return;
            } catch (const std::system_error&) {
                // No thread to be had: the checks run here instead.
            }
        }
        run(/*read_ahead=*/false);
    }
    ~WalletFileChecksImpl() override { Join(); }
    WalletFileChecksImpl(const WalletFileChecksImpl&) = delete;
    WalletFileChecksImpl& operator=(const WalletFileChecksImpl&) = delete;

    bool Finish() override
    {
        m_checked_future.wait();
        if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
        for (const CheckReport& report : m_reports) {
            if (report.is_error) {
                m_chain.showInitError(report.text);
                return false;
            }
            m_chain.showInitWarning(report.text);
        }
        return true;
    }

    std::unique_ptr<WindowsAhead> TakeWindows(const std::string& file_path) override
    {
        // The worker is done with the windows once it has started them.
        Join();
        const auto it{m_windows.find(file_path)};
        if (it == m_windows.end()) return nullptr;
        std::unique_ptr<WindowsAhead> windows{std::move(it->second)};
        m_windows.erase(it);
        return windows;
    }

private:
    void Join()
    {
        if (m_worker.joinable()) m_worker.join();
    }

    interfaces::Chain& m_chain;
    // Written by the worker only; the reports and the failure are read once
    // the worker has set m_checked, the windows only after joining it.
    std::vector<CheckReport> m_reports;
    std::exception_ptr m_failure;
    WindowsByFile m_windows;
    std::promise<void> m_checked;
    std::future<void> m_checked_future{m_checked.get_future()};
    std::thread m_worker;
};

} // namespace

std::optional<std::vector<std::string>> StartupWalletNames(interfaces::Chain& chain)
{
    std::vector<std::string> names;
    for (const UniValue& value : chain.getArgSettingsList("-wallet")) {
        if (!value.is_string()) return std::nullopt;
        names.push_back(value.get_str());
    }
    return names;
}

std::unique_ptr<WalletFileChecks> StartVerifyWallets(WalletContext& context, bool in_background)
{
    ArgsManager& args{*Assert(context.args)};
    interfaces::Chain& chain{*Assert(context.chain)};
    if (!CheckWalletDirOption(args, chain)) return nullptr;
    // Chosen once: the data folder as the wallets folder of an old layout is
    // never chosen again because "wallets" went away while the node runs.
    FixWalletDir(args);

    const fs::path wallet_dir{ResolveWalletDir(args)};
    LogAtInfo("Using wallet directory %s", fs::PathToUtf8(wallet_dir));
    std::vector<fs::path> own_folders;
    for (const interfaces::NodeFile& file : chain.getNodeFiles()) {
        if (file.whole_folder) own_folders.push_back(file.path);
    }
    SetNodeOwnFolders(std::move(own_folders));
    // Held from now on: every wallet loaded or made by name later is looked
    // for in this folder, whatever comes under its name meanwhile.
    if (!HoldWalletsFolder(wallet_dir)) {
        LogAtWarning("Cannot hold the wallet directory %s open: %s", fs::PathToUtf8(wallet_dir),
                     SystemErrorText(errno));
    }
    LogDBInfo();
    chain.showInitMessage(BilingualFromLiteral(TranslatableLiteral{"Verifying wallet(s)…"}).translated);
    context.default_wallet_probed = ProbeDefaultWallet(args, chain);

    std::optional<std::vector<std::string>> names{CheckedStartupWalletNames(chain)};
    if (!names) return nullptr;
    // Without a wallet to check there is nothing to run beside other work.
    const bool worker{in_background && !names->empty()};
    // The key pool target the loads will have, for the count that comes
    // before any window is read ahead.
    return std::make_unique<WalletFileChecksImpl>(
        chain, std::move(*names), wallet_dir, StartupDatabaseOptions(args, /*verify=*/true),
        KeypoolSizeOption(args), ReadStoredWalletNames(args, chain), worker);
}

bool VerifyWallets(WalletContext& context)
{
    const std::unique_ptr<WalletFileChecks> checks{StartVerifyWallets(context, /*in_background=*/false)};
    return checks && checks->Finish();
}

bool LoadConfiguredWallets(WalletContext& context, WalletFileChecks* checks)
{
    interfaces::Chain& chain{*Assert(context.chain)};
    // Before the start's first prune (the node prunes once the wallets are
    // loaded, and nothing before): a migration killed after its commit
    // keeps the blocks its wallets need until its completion.
    HoldWaitingMigrationsInWalletsFolder(context);
    try {
        return LoadEachConfiguredWallet(context, chain, *Assert(context.args), checks);
    } catch (const std::runtime_error& e) {
        chain.showInitError(BilingualFromText(e.what()));
        return false;
    }
}

void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : CopyLoadedWallets(context)) {
        RunCatchUpsOnScheduler(context, wallet);
        wallet->RunPostLoadTasks();
    }
    Assert(context.scheduler)
        ->scheduleEvery([&context] { ResendWalletTxsIfDue(context); }, RESEND_CHECK_INTERVAL);
    // A waiting migration's record another node removed (by its completion
    // or take-back) holds no block past the next look.
    context.scheduler->scheduleEvery([&context] { RecheckWaitingMigrations(context); },
                                     WAITING_MIGRATION_CHECK_INTERVAL);
}

void CatchUpLoadedWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : CopyLoadedWallets(context)) {
        if (context.scheduler) {
            // Until it has run, the wallet counts as catching up.
            wallet->QueueNodeCatchUp();
            ScheduleCatchUp(*context.scheduler, wallet);
        } else {
            wallet->CatchUpToTip();
        }
    }
}

void ResendWalletTxsIfDue(WalletContext& context)
{
    // On the scheduler's thread, which must go on: an error is logged.
    try {
        ResubmitDueWallets(context);
    } catch (const std::exception& e) {
        LogAtError("Error: the offer of the wallets' unconfirmed transactions failed: %s\n", e.what());
    }
}

void UnloadAllWallets(WalletContext& context)
{
    std::vector<std::shared_ptr<CWallet>> wallets{CopyLoadedWallets(context)};
    while (!wallets.empty()) {
        std::shared_ptr<CWallet> wallet{std::move(wallets.back())};
        wallets.pop_back();
        std::vector<bilingual_str> warnings;
        DropLoadedWallet(context, wallet, /*load_on_start=*/std::nullopt, warnings);
        WaitUntilWalletReleased(std::move(wallet));
    }
}

} // namespace wallet
