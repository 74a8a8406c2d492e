#include <node/init/startup_checks.h>

#include <common/keys/key.h>
#include <common/options/args.h>
#include <common/options/config.h>
#include <common/startup/logging_init.h>
#include <compat/files.h>
#include <compat/unique_descriptor.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/init/blocks_folder_owner.h>
#include <node/init/identity_record.h>
#include <node/init/kernel_context.h>
#include <node/init/own_file_names.h>
#include <node/init/parameter_validation.h>
#include <node/init/pidfile.h>
#include <node/init/reindex_marker.h>
#include <node/init/shared_storage_files_check.h>
#include <node/interfaces/other_node_folder.h>
#include <node/kernel/ui_interface.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/path_text.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* PRODUCT_NAME{"Vornalith"};

bool LockDirectory(const fs::path& dir, bool probe)
{
    // The folder itself is locked too: a node whose .lock file was removed
    // still keeps every other node out of its folders.
    switch (util::LockDirectory(dir, DATA_DIR_LOCK_FILE, probe, /*lock_folder=*/true)) {
    case util::LockResult::Success:
        return true;
    case util::LockResult::WriteFailed:
        // A lock file that cannot be opened because it is a folder (or
        // another kind of entry) is told as such: permissions are not it.
        if (const std::optional<std::string> kind{
                compat::NotRegularKindAt(fs::PathToUtf8(dir / DATA_DIR_LOCK_FILE))}) {
            return ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{"Cannot lock directory '%s': its lock file '%s' is %s, not a regular "
                                   "file. Remove it; the "
                                   "lock file is created again at the next start."},
                fs::PathToUtf8(dir), fs::PathToUtf8(dir / DATA_DIR_LOCK_FILE), *kind));
        }
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Cannot write to directory '%s'; check permissions."}, fs::PathToUtf8(dir)));
    case util::LockResult::LockFailed:
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Cannot obtain a lock on directory %s. %s is probably already running."},
            fs::PathToUtf8(dir), PRODUCT_NAME));
    case util::LockResult::FolderLockFailed:
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "Cannot obtain a lock on directory %s: another node runs on it (its .lock file was "
                "removed or replaced while that node runs); stop that node, or start this one on "
                "another directory."},
            fs::PathToUtf8(dir)));
    case util::LockResult::NotRegularFile:
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "Cannot lock directory '%s': its lock file '%s' is %s, not a regular file. Remove it; the "
                "lock file is created again at the next start."},
            fs::PathToUtf8(dir), fs::PathToUtf8(dir / DATA_DIR_LOCK_FILE),
            compat::NotRegularKindAt(fs::PathToUtf8(dir / DATA_DIR_LOCK_FILE))
                .value_or("no longer a regular file")));
    }
    return false;
}

struct OptionPlace
{
    const char* what;   //!< "the debug log file"
    const char* other;  //!< "path" or "folder", what to choose instead
    const char* option; //!< "-debuglogfile=<file>"
    const char* effect; //!< "nothing is written there"
    fs::path path;
    bool folder{false}; //!< a folder the node keeps its files in
};

//! The places the node's own options name for files and folders it writes.
std::vector<OptionPlace> OptionPlaces(const ArgsManager& args)
{
    std::vector<OptionPlace> places;
    if (const fs::path log{init::DebugLogFilePath(args)}; !log.empty()) {
        places.push_back(
            {"the debug log file", "path", "-debuglogfile=<file>", "nothing is written there", log});
    }
    if (args.IsOptionSet("-rpccookiefile") && !args.IsOptionNegated("-rpccookiefile")) {
        // A relative cookie path lies in the network's data folder, as the
        // cookie is written.
        fs::path cookie{args.GetPathOption("-rpccookiefile")};
        if (!cookie.empty()) {
            if (!cookie.is_absolute()) cookie = args.GetNetworkDataDir() / cookie;
            places.push_back({"the cookie file", "path", "-rpccookiefile=<file>", "nothing is written there",
                              std::move(cookie)});
        }
    }
    if (!args.IsOptionNegated("-pid")) {
        places.push_back(
            {"the PID file", "path", "-pid=<file>", "nothing is written there", GetPidFile(args)});
    }
    if (args.IsOptionSet("-walletdir") && !args.IsOptionNegated("-walletdir") &&
        !args.GetBoolOption("-disablewallet", false)) {
        std::error_code error;
        fs::path dir{fs::absolute(args.GetPathOption("-walletdir"), error)};
        if (!error) {
            places.push_back({"the wallet directory", "folder", "-walletdir=<dir>",
                              "no wallet is read or made there", std::move(dir), /*folder=*/true});
        }
    }
    if (args.IsOptionSet("-blocksdir") && !args.IsOptionNegated("-blocksdir")) {
        std::error_code error;
        fs::path dir{fs::absolute(args.GetPathOption("-blocksdir"), error)};
        if (!error) {
            places.push_back({"the blocks directory", "folder", "-blocksdir=<dir>",
                              "no block is read or written there", std::move(dir), /*folder=*/true});
        }
    }
    return places;
}

//! A file the node names by option and writes, as its users find it.
std::optional<fs::path> OptionFile(const ArgsManager& args, const std::string& option, const char* def)
{
    if (args.IsOptionNegated(option)) return std::nullopt;
    const fs::path file{args.GetPathOption(option, def)};
    if (file.empty()) return std::nullopt;
    return ResolveConfigPath(args, file, /*net_specific=*/true);
}

//! Whether `name` is that of a block file: "blk", five digits or more, ".dat".
bool IsBlockFileName(const std::string& name)
{
    constexpr std::string_view prefix{"blk"};
    constexpr std::string_view suffix{".dat"};
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view digits{
        std::string_view{name}.substr(prefix.size(), name.size() - prefix.size() - suffix.size())};
    return digits.size() >= 5 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

//! The block file of `folder` whose name sorts first; none when it holds
//! none (or cannot be listed: the start names that where it reads it).
std::optional<fs::path> FirstBlockFileIn(const fs::path& folder)
{
    std::error_code error;
    std::optional<fs::path> first;
    for (fs::directory_iterator it{folder, error}, end; !error && it != end; it.increment(error)) {
        const fs::path name{it->path().filename()};
        if (IsBlockFileName(fs::PathText(name).value_or("")) && (!first || name < first->filename()))
            first = it->path();
    }
    return first;
}

} // namespace

bool RefuseUnindexedBlockFiles(const ArgsManager& args)
{
    // The index store's folder is made when the block index is opened,
    // before the first block is written: a node stopped (or killed) at any
    // point of its first start has it whenever it has block files.
    std::error_code error;
    const fs::path index{node::BlockTreeDirectory(args.GetNetworkDataDir())};
    if (fs::exists(fs::symlink_status(index, error))) return true;
    const fs::path blocks{args.BlocksDirPath()};
    const std::optional<fs::path> first{FirstBlockFileIn(blocks)};
    if (!first) return true;
    // A rebuild of the index this node's own data folder records: one an
    // earlier start asked for and did not finish (it passed this check
    // then, and was stopped after the index was wiped), or the corruption
    // marker of a recycling network. It goes on as -reindex does.
    if (node::RebuildRecorded(args)) return true;
    // Block files that do not start at the first one are a pruned node's:
    // no index can be rebuilt from them, and a rebuild with -prune would
    // remove them all, so -reindex is no way out.
    if (first->filename() != fs::path{"blk00000.dat"}) {
        // A chain state of the node's own was built on blocks whose index is
        // gone: in another blocks folder only -reindex builds it anew.
        const fs::path chainstate{args.GetNetworkDataDir() / "chainstate"};
        const std::string chainstate_too{
            fs::exists(fs::symlink_status(chainstate, error))
                ? tinyformat::FormatToString(
                      " This node's chain state '%s' then needs -reindex too, to be built "
                      "anew there.",
                      fs::PathToUtf8(chainstate))
                : std::string{}};
        return ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use the blocks directory '%s': it holds block files (such as '%s') of a pruned node, "
            "from which no block index can be rebuilt, and this node's block index '%s' does not know them; "
            "nothing is written there. Choose another directory with -blocksdir=<dir>.%s",
            fs::PathToUtf8(blocks), fs::PathToUtf8(first->filename()), fs::PathToUtf8(index),
            chainstate_too)));
    }
    if (args.GetBoolOption("-reindex", false)) return true;
    return ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': it holds block files (such as '%s') that this node's block "
        "index '%s' does not know; nothing is written there. If they are this node's own blocks and only "
        "their index was removed, start with -reindex to rebuild the index from them; if they are another "
        "node's, choose another directory with -blocksdir=<dir> (a blocks directory is never shared: both "
        "nodes would write into its block files).",
        fs::PathToUtf8(blocks), fs::PathToUtf8(first->filename()), fs::PathToUtf8(index))));
}

bool RefuseSharedPidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path pid{GetPidFile(args)};
    const std::array<std::tuple<const char*, const char*, const char*>, 2> others{{
        {"-rpccookiefile", ".cookie", "cookie file"},
        {"-debuglogfile", init::DEFAULT_DEBUGLOGFILE, "log file"},
    }};
    for (const auto& [option, def, what] : others) {
        const std::optional<fs::path> other{OptionFile(args, option, def)};
        if (!other || !util::SameFile(pid, *other)) continue;
        // The text names the option the user gave: the other one is at its
        // default name.
        if (!args.IsOptionSet("-pid") && args.IsOptionSet(option)) {
            return ReportInitError(BilingualFromText(tinyformat::FormatToString(
                "Cannot use the %s '%s': it is this node's PID file (-pid); nothing is written there. Choose "
                "another path with %s=<file>.",
                std::string_view{option} == "-debuglogfile" ? "debug log file" : what, fs::PathToUtf8(*other),
                option)));
        }
        return ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use the PID file '%s': it is this node's %s (%s); nothing is written there. Choose "
            "another path with -pid=<file>.",
            fs::PathToUtf8(pid), what, option)));
    }
    return true;
}

bool RefuseOwnFileNamesForOptionFiles(const ArgsManager& args)
{
    // The PID file first, then the cookie, then the log: where two of them
    // name one path, the refusal names the option a user typed over the
    // default of the other (as RefuseSharedPidFile does).
    const std::vector<OptionPlace> places{OptionPlaces(args)};
    for (auto it{places.rbegin()}; it != places.rend(); ++it) {
        const OptionPlace& place{*it};
        if (place.folder) continue;
        const std::string option{place.option, std::string_view{place.option}.find('=')};
        const std::optional<std::string> why{node::OwnFileNameRefusal(args, option, place.path)};
        if (!why) continue;
        return ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use %s '%s': %s; %s. Choose another %s with %s.", place.what, fs::PathToUtf8(place.path),
            *why, place.effect, place.other, place.option)));
    }
    return true;
}

bool RefuseOptionPlacesOfOtherNodes(const ArgsManager& args)
{
    // The blocks folder as it will be: it is made only once these checks passed.
    const std::vector<fs::path> own{args.GetNetworkDataDir(), args.BlocksDirPath()};
    for (const OptionPlace& place : OptionPlaces(args)) {
        const std::optional<std::string> why{place.folder
                                                 ? interfaces::OtherNodeFolderPlaceRefusal(place.path, own)
                                                 : interfaces::OtherNodePlaceRefusal(place.path, own)};
        if (!why) continue;
        return ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use %s '%s': %s; %s. Choose another %s with %s.", place.what, fs::PathToUtf8(place.path),
            *why, place.effect, place.other, place.option)));
    }
    return true;
}

bool RunStartupSanityChecks(const kernel::Context& context)
{
    if (auto result{kernel::SanityChecks(context)}; !result) {
        ReportInitError(ResultErrorMessage(result));
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Initialization sanity check failed. %s is shutting down."}, PRODUCT_NAME));
    }
    if (!KeySanityCheck()) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Elliptic curve cryptography sanity check failure. %s is shutting down."},
            PRODUCT_NAME));
    }
    if (!RefuseOptionPlacesOfOtherNodes(gArgs)) return false;
    if (!RefuseSharedPidFile(gArgs)) return false;
    if (!RefuseOwnFileNamesForOptionFiles(gArgs)) return false;
    // Before the blocks folder is made and before the lock probe, which
    // makes the blocks folder's lock file: a refused start makes nothing.
    // The folder's record first: block files this node's index does not
    // know are another node's when the record names that node, and a
    // -reindex would not be let in on them.
    if (!node::RefuseBlocksFolderOfAnotherNode(gArgs)) return false;
    if (!RefuseUnindexedBlockFiles(gArgs)) return false;
    if (!MakeBlocksDirectory(gArgs)) return false;
    return LockDataDirectories(/*probe=*/true);
}

bool LockDataDirectories(bool probe)
{
    return LockDirectory(gArgs.GetNetworkDataDir(), probe) && LockDirectory(gArgs.GetBlocksDir(), probe);
}

bool AcquireDataDirectoryLocks()
{
    // Once the folders are locked, the blocks folder's record tells whether
    // it is another node's: a folder swapped in under its name before the
    // lock, or another node's -blocksdir, is refused before anything is
    // read or written there.
    // The block, undo and filter files are judged once no other node can
    // start on the folders, and before any of them is written.
    return LockDataDirectories(/*probe=*/false) && node::ClaimBlocksFolder(gArgs) &&
           node::RefuseSharedStorageFiles(gArgs);
}

namespace {
//! The settings file as -settings reaches it now: the file a save replaces
//! is the one a final link leads to; each folder on the way is taken as
//! the links make it. A path that cannot be resolved (a loop) keeps its
//! spelling: the save refuses it anyway. None with -nosettings.
std::optional<fs::path> ReachedSettingsFile(const ArgsManager& args)
{
    fs::path path;
    if (!args.ResolveSettingsPath(&path)) return std::nullopt;
    std::error_code error;
    fs::path resolved{fs::weakly_canonical(path, error)};
    if (error || resolved.empty()) resolved = path;
    return resolved;
}

//! The first line of a settings file's lock file that records the data
//! folder of the node that writes the file: "<head><device>:<inode> <path>".
constexpr std::string_view SETTINGS_RECORD_HEAD{"settings of the node of data folder "};
//! More than a record of the longest path takes.
constexpr size_t SETTINGS_RECORD_MAX_SIZE{16384};

/** Writes `record` as the whole of the lock file `lock` (held by this
 *  node, of identity `identity`), in place, then synced; a failure is
 *  logged: the start goes on without the record, as with an older lock. */
void WriteSettingsRecord(const std::string& lock, const compat::FileIdentity& identity,
                         const std::string& record)
{
    const int fd{::open(lock.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    const bool written{fd >= 0 && compat::IdentityOfDescriptor(fd) == identity &&
                       node::WriteIdentityRecord(fd, record)};
    if (!written) {
        LogAtWarning("The lock file %s could not record this node's data folder: %s\n", lock,
                     SystemErrorText(errno));
    }
    if (fd >= 0) ::close(fd);
}

/** Judges the settings file `reached` (outside this node's data folder)
 *  by its lock file `lock_file`, which this node holds now: a record of
 *  another data folder means the file is another node's, stopped now, whose
 *  start-up list and settings a start here would take and rewrite. An
 *  empty lock file (an older one, or a new one) gains this node's record.
 *  One that holds something else is no lock file of the node (a file of the
 *  user's at its name): it is left as it is and the start refused, since
 *  without a record there every other node would be let in. False
 *  (reported) when refused. */
bool ClaimSettingsFile(const ArgsManager& args, const fs::path& reached, const fs::path& lock_file,
                       const std::string& file)
{
    const fs::path datadir{args.GetNetworkDataDir()};
    const std::optional<compat::FileIdentity> own{compat::IdentityOf(fs::PathToUtf8(datadir))};
    // A settings file in the data folder is that folder's own: its .lock
    // tells whose it is, and a copy of the folder takes the file along.
    if (!own || node::PathLiesInFolder(reached.parent_path(), *own)) return true;
    const std::string lock{fs::PathToUtf8(lock_file)};
    // Read whole up to a size no record of a path reaches: a longer file
    // is no record either.
    const std::optional<compat::EntryView> entry{compat::LookAtEntry(lock, SETTINGS_RECORD_MAX_SIZE)};
    if (!entry || entry->kind != compat::EntryKind::Regular) return true;
    if (!entry->content ||
        (!entry->content->empty() && !node::ParseIdentityRecord(*entry->content, SETTINGS_RECORD_HEAD))) {
        return ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use the settings file '%s': the file '%s' at the name of its lock file holds something "
            "other than the record this node writes there, so it is not a lock file of the node (it may be a "
            "file of yours); it is left as it is, and a start beside it could not record whose settings file "
            "this is. Move that file away (it is not a lock file of the node); the lock file is made anew at "
            "the next start.",
            file, lock)));
    }
    const std::string& text{*entry->content};
    const std::string record{tinyformat::FormatToString("%s%u:%u %s\n", SETTINGS_RECORD_HEAD, own->device,
                                                        own->inode, fs::PathToUtf8(datadir))};
    if (const auto recorded{node::ParseIdentityRecord(text, SETTINGS_RECORD_HEAD)}) {
        // The record follows the folder by its identity: a folder moved
        // elsewhere is recorded where it lies now, so that a new folder made
        // at its old path is another node's.
        if (recorded->first == *own) {
            if (recorded->second != fs::PathToUtf8(datadir))
                WriteSettingsRecord(lock, entry->identity, record);
            return true;
        }
        // The recorded folder lay at this very path: the folder there now
        // is another one by its identity, which the path alone cannot show.
        if (recorded->second == fs::PathToUtf8(datadir)) {
            return ReportInitError(BilingualFromText(tinyformat::FormatToString(
                "Cannot use the settings file '%s': its lock file '%s' records that it is the settings file "
                "of the node of the data folder that lay at '%s', and this node's data folder at that path "
                "is another folder (a copy restored there, or a folder made anew after that one was moved or "
                "removed); a start here would take that node's start-up wallets and settings and write its "
                "file. Give this node its own settings file with -settings=<file>, or remove the lock file "
                "'%s' if that node's folder is gone.",
                file, lock, recorded->second, lock)));
        }
        return ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use the settings file '%s': its lock file '%s' records that it is the settings file of "
            "the "
            "node of the data folder '%s', not of this node's data folder '%s'; a start here would take that "
            "node's start-up wallets and settings and write its file. Give this node its own settings file "
            "with -settings=<file>, or remove the lock file '%s' if that node's folder is gone.",
            file, lock, recorded->second, fs::PathToUtf8(datadir), lock)));
    }
    WriteSettingsRecord(lock, entry->identity, record);
    return true;
}

//! Whether another running program holds the settings file `reached` (a
//! running node marks the file it read or saved with a shared lock). This
//! node's own mark of the file it read is given up for the probe, which it
//! would keep from telling another's, and taken again.
bool SettingsFileHeldByAnother(const fs::path& reached)
{
    const std::string name{fs::PathToUtf8(reached)};
    const compat::UniqueDescriptor file{::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.Get() < 0) return false;
    const bool marked{util::MarkedHere(file.Get())};
    if (marked) util::ClearHeldMark("settings");
    const bool held{util::HeldByOthersLockOn(file.Get())};
    if (marked) util::MarkHeldFile("settings", reached);
    return held;
}
} // namespace

std::optional<fs::path> SettingsLockPath(const ArgsManager& args)
{
    std::optional<fs::path> lock_file{ReachedSettingsFile(args)};
    if (lock_file) *lock_file += SETTINGS_LOCK_SUFFIX;
    return lock_file;
}

namespace {

//! The refusal of an entry at the settings lock's name that is no file (a
//! folder of the user's, say): it is kept, and the way out moves it away.
bool SettingsLockNotRegular(const std::string& file, const std::string& lock, const std::string& kind)
{
    return ReportInitError(tinyformat::FormatBilingual(
        TranslatableFormat{"Cannot use the settings file '%s': its lock file '%s' is %s, not a regular file. "
                           "Move it away (it is not a lock file of the node, and is kept as it is); the lock "
                           "file is created again at the next start."},
        file, lock, kind));
}

} // namespace

bool AcquireSettingsFileLock(ArgsManager& args)
{
    const std::optional<fs::path> reached{ReachedSettingsFile(args)};
    if (!reached) return true;
    fs::path lock_file{*reached};
    lock_file += SETTINGS_LOCK_SUFFIX;
    fs::path settings;
    (void)args.ResolveSettingsPath(&settings);
    const std::string file{fs::PathToUtf8(settings)};
    const std::string lock{fs::PathToUtf8(lock_file)};
    // A link at the lock's name is not followed: the lock would be taken on
    // whatever it leads to (made there when missing), not beside the file.
    if (const auto entry{compat::LookAtEntry(lock, 0)}; entry && entry->kind == compat::EntryKind::Link) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "Cannot use the settings file '%s': its lock file '%s' is a symbolic link, not "
                "a regular file. Remove it; the lock file is created again at the next start."},
            file, lock));
    }
    switch (util::LockDirectory(lock_file.parent_path(), lock_file.filename())) {
    case util::LockResult::Success: {
        // A running node marks the settings file it read or saved with a
        // lock of its own: one whose lock file was removed while it runs is
        // still told, before anything here is written.
        if (SettingsFileHeldByAnother(*reached)) {
            return ReportInitError(BilingualFromText(tinyformat::FormatToString(
                "Cannot use the settings file '%s': another running node uses it (it holds the file itself; "
                "the lock file '%s' beside it is not that node's, as its own was removed or replaced while "
                "it runs). Give this node its own file with -settings=<file>, or stop the other node.",
                file, lock)));
        }
        if (!ClaimSettingsFile(args, *reached, lock_file, file)) return false;
        // Later saves go to the file reached now, beside its lock.
        // A link there leads nowhere (a reached file is no link): the save
        // refuses it by name, as it refuses it without a lock.
        const auto entry{compat::LookAtEntry(fs::PathToUtf8(*reached), 0)};
        if (!entry || entry->kind != compat::EntryKind::Link) args.PinSettingsFile(*reached);
        return true;
    }
    case util::LockResult::WriteFailed: {
        // A folder at the lock's name cannot be opened for writing: it is
        // told as such, as the folder where the file lies is not the cause.
        const int open_error{errno};
        if (const std::optional<std::string> kind{compat::NotRegularKindAt(lock)}) {
            return SettingsLockNotRegular(file, lock, *kind);
        }
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "Cannot use the settings file '%s': its lock file '%s' cannot be made or opened: "
                "%s. Give this node a settings file in a folder it can write to with "
                "-settings=<file>."},
            file, lock, SystemErrorText(open_error)));
    }
    // The settings file's folder itself is not locked (it may hold other
    // nodes' files): only its lock file tells.
    case util::LockResult::FolderLockFailed:
    case util::LockResult::LockFailed:
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "Cannot use the settings file '%s': another running node uses it (it holds '%s'). "
                "Give this node its own file with -settings=<file>, or stop the other node."},
            file, lock));
    case util::LockResult::NotRegularFile: {
        return SettingsLockNotRegular(file, lock,
                                      compat::NotRegularKindAt(lock).value_or("an entry of another kind"));
    }
    }
    return false;
}
