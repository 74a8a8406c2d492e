#include <common/startup/logging_init.h>

#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <common/options/config.h>
#include <common/script/quoted_input.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <compat/mounts.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/logging/mounted_folder.h>
#include <util/logging/ratelimit.h>
#include <util/threads/scheduler.h>
#include <util/time/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace init {

namespace {
// -printtoconsole defaults to the negation of -daemon.
constexpr bool DEFAULT_DAEMON_MODE{false};
} // namespace

void RegisterLoggingOptions(ArgsManager& args)
{
    const KzLog::Logger& logger{GetGlobalLogger()};
    const std::string categories{logger.LogCategoriesText()};

    args.AddArg(
        "-debuglogfile=<file>",
        tinyformat::FormatToString(
            "Specify location of debug log file (default: %s). Relative paths will be prefixed by a "
            "net-specific datadir location. Pass -nodebuglogfile to disable writing the log to a file.",
            DEFAULT_DEBUGLOGFILE),
        ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.AddArg("-debug=<category>",
                "Output debug and trace logging (default: -nodebug, supplying <category> is optional). If "
                "<category> is not supplied or if <category> is 1 or \"all\", output all debug logging. If "
                "<category> is 0 or \"none\", any other categories are ignored. Other valid values for "
                "<category> are: " +
                    categories +
                    ". This option can be specified multiple times to output multiple categories.",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-debugexclude=<category>",
        "Exclude debug and trace logging for a category. Can be used in conjunction with -debug=1 to "
        "output debug and trace logging for all categories except the specified category. This option "
        "can be specified multiple times to exclude multiple categories. This takes priority over "
        "\"-debug\"",
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-logips",
        tinyformat::FormatToString("Include IP addresses in log output (default: %u)", DEFAULT_LOGIPS),
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-loglevel=<level>|<category>:<level>",
        tinyformat::FormatToString(
            "Set the global or per-category severity level for logging categories enabled with the "
            "-debug configuration option or the logging RPC. Possible values are %s (default=%s). The "
            "following levels are always logged: error, warning, info. If <category>:<level> is "
            "supplied, the setting will override the global one and may be specified multiple times to "
            "set multiple category-specific levels. <category> can be: %s.",
            KzLog::Logger::LogLevelsText(), KzLog::LogLevelName(KzLog::Level::Debug), categories),
        ArgsManager::DEBUG_HELP | ArgsManager::NO_NEGATION | ArgsManager::VALUE_REQUIRED,
        OptionsCategory::DEBUG_TEST);
    args.AddArg("-logtimestamps",
                tinyformat::FormatToString("Prepend debug output with timestamp (default: %u)",
                                           DEFAULT_LOGTIMESTAMPS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-logthreadnames",
        tinyformat::FormatToString("Prepend debug output with name of the originating thread (default: %u)",
                                   DEFAULT_LOGTHREADNAMES),
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-logsourcelocations",
        tinyformat::FormatToString("Prepend debug output with name of the originating source location "
                                   "(source file, line number and function name) (default: %u)",
                                   DEFAULT_LOGSOURCELOCATIONS),
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-logtimemicros",
                tinyformat::FormatToString("Add microsecond precision to debug timestamps (default: %u)",
                                           DEFAULT_LOGTIMEMICROS),
                ArgsManager::DEBUG_HELP | ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-loglevelalways",
                tinyformat::FormatToString("Always prepend a category and level (default: %u)",
                                           DEFAULT_LOGLEVELALWAYS),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-logratelimit",
                tinyformat::FormatToString("Apply rate limiting to unconditional logging to mitigate "
                                           "disk-filling attacks (default: %u)",
                                           DEFAULT_LOGRATELIMIT),
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg(
        "-printtoconsole",
        "Send trace/debug info to console (default: 1 when no -daemon. To disable logging to file, set "
        "-nodebuglogfile)",
        ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
    args.AddArg("-shrinkdebugfile", "Shrink debug log file on client startup (default: 1 when no -debug)",
                ArgsManager::ANY_VALUE, OptionsCategory::DEBUG_TEST);
}

fs::path DebugLogFilePath(const ArgsManager& args)
{
    return ResolveConfigPath(args, args.GetPathOption("-debuglogfile", DEFAULT_DEBUGLOGFILE),
                             /*net_specific=*/true);
}

void ApplyLoggingOptions(const ArgsManager& args)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.m_to_file = !args.IsOptionNegated("-debuglogfile");
    // Computed also with file output off; a negated option gives the empty
    // path, which stays empty.
    logger.m_file_path = DebugLogFilePath(args);
    logger.m_to_console =
        args.GetBoolOption("-printtoconsole", !args.GetBoolOption("-daemon", DEFAULT_DAEMON_MODE));
    logger.m_timestamps = args.GetBoolOption("-logtimestamps", DEFAULT_LOGTIMESTAMPS);
    logger.m_time_micros = args.GetBoolOption("-logtimemicros", DEFAULT_LOGTIMEMICROS);
    logger.m_thread_names = args.GetBoolOption("-logthreadnames", DEFAULT_LOGTHREADNAMES);
    logger.m_source_locations = args.GetBoolOption("-logsourcelocations", DEFAULT_LOGSOURCELOCATIONS);
    logger.m_always_category_level = args.GetBoolOption("-loglevelalways", DEFAULT_LOGLEVELALWAYS);
    g_log_ips = args.GetBoolOption("-logips", DEFAULT_LOGIPS);
}

namespace {
//! A refused -debug, -debugexclude or -loglevel value as its error shows it.
std::string ShownLoggingValue(const std::string& value) { return QuoteWord(value, InputQuotes::Bare); }
} // namespace

util::Result<void> SetLoggingCategories(const ArgsManager& args)
{
    return SetLoggingCategories(args.GetStringOptionList("-debug"), args.GetStringOptionList("-debugexclude"),
                                ShownLoggingValue);
}

util::Result<void> ApplyLoggingLevels(const ArgsManager& args)
{
    return ApplyLoggingLevels(args.GetStringOptionList("-loglevel"), ShownLoggingValue);
}

namespace {
/** Writes the one line about the configuration file, or reports a -conf
 *  file that does not exist. */
void LogConfigFile(const ArgsManager& args, const InitReporter& reporter)
{
    const fs::path config_path{args.GetConfigFilePath()};
    const std::string text{fs::PathToUtf8(config_path)};
    std::error_code ec;
    if (args.IsOptionNegated("-conf")) {
        LogAtInfo("Config file: <disabled>");
    } else if (fs::is_directory(config_path, ec)) {
        LogAtWarning("Config file: %s (is directory, not file)", text);
    } else if (fs::exists(config_path, ec)) {
        LogAtInfo("Config file: %s", text);
    } else if (args.IsOptionSet("-conf")) {
        reporter.warning(tinyformat::FormatBilingual(
            TranslatableFormat{"The specified config file %s does not exist"}, text));
    } else {
        LogAtInfo("Config file: %s (not found, skipping)", text);
    }
}
} // namespace

namespace {
//! A file of this node's that its log must never be written into, with the
//! reason a refusal gives.
struct OwnFile
{
    fs::path path;
    std::string why;
};

//! Folders of the node's own in its network data folder, whose files are
//! its stores, never its log.
constexpr std::array<const char*, 5> OWN_FOLDER_NAMES{"blocks", "chainstate", "wallets", "fees", "indexes"};

//! `path` with its links resolved, as far as it exists; itself when that fails.
fs::path Resolved(const fs::path& path)
{
    std::error_code error;
    fs::path resolved{fs::weakly_canonical(path, error)};
    return error || resolved.empty() ? path : resolved;
}

//! Whether `path` lies below the folder `folder` (both resolved).
bool LiesBelow(const fs::path& path, const fs::path& folder)
{
    const auto [end, unused]{std::mismatch(folder.begin(), folder.end(), path.begin(), path.end())};
    return end == folder.end() && path != folder;
}

/** The files the node names by option (-conf and the files it includes,
 *  -pid, -rpccookiefile, -settings), each as its option's users find it:
 *  a relative path lies in the network data folder. */
std::vector<OwnFile> OwnOptionFiles(const ArgsManager& args)
{
    std::vector<OwnFile> files;
    const auto add{[&](const std::string& option, const char* def, const char* what) {
        if (args.IsOptionNegated(option)) return;
        const fs::path file{args.GetPathOption(option, def)};
        if (file.empty()) return;
        files.push_back({ResolveConfigPath(args, file, /*net_specific=*/true),
                         tinyformat::FormatToString("it is this node's %s (%s)", what, option)});
    }};
    add("-pid", "zarnockd.pid", "PID file");
    add("-rpccookiefile", ".cookie", "cookie file");
    if (fs::path settings; args.ResolveSettingsPath(&settings)) {
        files.push_back({settings, "it is this node's settings file (-settings)"});
    }
    if (const fs::path config{args.GetConfigFilePath()}; !config.empty() && !args.IsOptionNegated("-conf")) {
        files.push_back({config, "it is this node's configuration file (-conf)"});
    }
    for (const fs::path& included : args.IncludedConfigFilePaths()) {
        files.push_back({included, "it is a configuration file this node reads (includeconf)"});
    }
    return files;
}

/**
 * Why the file open as `fd`, which the debug log file's name reached, is
 * one of this node's own: a file it names by option (compared by identity,
 * or by resolved path for one not made yet), a lock file, or a file of one
 * of the folders it keeps its stores in. The log is appended to whatever
 * it opens, so any of them would be damaged.
 */
std::optional<std::string> OwnFileRefusal(const std::vector<OwnFile>& own,
                                          const std::vector<fs::path>& folders, int fd)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(fd)};
    const std::optional<std::string> place{compat::PathOfDescriptor(fd)};
    const std::optional<fs::path> reached{place ? std::optional<fs::path>{fs::path{*place}} : std::nullopt};
    for (const OwnFile& file : own) {
        const std::optional<compat::FileIdentity> own_identity{compat::IdentityOf(fs::PathToUtf8(file.path))};
        if (identity && own_identity && *identity == *own_identity) return file.why;
        if (!own_identity && reached && Resolved(file.path) == *reached) return file.why;
    }
    if (!reached) return std::nullopt;
    if (fs::PathToUtf8(reached->filename()).ends_with(".lock")) return "it is a lock file";
    for (const fs::path& folder : folders) {
        if (LiesBelow(*reached, folder)) {
            return tinyformat::FormatToString("it lies in this node's folder '%s'",
                                              KzLog::EscapePathText(fs::PathToUtf8(folder)));
        }
    }
    return std::nullopt;
}

//! The lock file each node keeps in its data folders.
constexpr const char* NODE_LOCK_FILE{".lock"};

//! How the cause of a refused file with more than one name ends; its way
//! out differs from the other refusals'.
constexpr std::string_view HARD_LINKS_CAUSE_END{
    "(hard links), so another program or node may write or read it under another name"};

//! The first symbolic link on the way of `path` (one of its folders, or
//! itself); empty when there is none.
fs::path FirstLinkOn(const fs::path& path)
{
    fs::path done;
    for (const auto& part : path) {
        done = part == ".." ? done.parent_path() : done / part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(done, error))) return done;
    }
    return {};
}

//! What tells a data folder of a node, running or stopped, by what it
//! holds: its lock file, and, where that is gone (a copy made without it,
//! never started), its record of the debug log files or its chain state.
struct FolderMark
{
    const char* name;
    const char* what;
};
constexpr std::array<FolderMark, 3> DATA_FOLDER_MARKS{{
    {NODE_LOCK_FILE, "file"},
    {DEBUG_LOG_RECORD_FILE, "record of the debug log files"},
    {"chainstate", "chain state folder"},
}};

/**
 * Why the file open as `fd` lies in the data folder of another node,
 * running or stopped: the nearest folder up from the one the file lies in
 * that holds a node's lock file, record or chain state (or whose network
 * subfolder does) is none of this node's own folders `own` (the network
 * data folder first); also where that folder shows the file's disk, which
 * is mounted here as a whole, and `lists_own` (this node's record) does
 * not list the file. Judged where the name `named` led, so
 * that a link in the user's folder to another node's log is refused as the
 * log's own path is; the refusal then names the link.
 */
std::optional<std::string>
OtherNodeFolderRefusal(const fs::path& named, const std::vector<fs::path>& own,
                       const std::optional<std::string>& mount_table,
                       const std::function<bool(const KzLog::MadeFile&)>& lists_own, int fd)
{
    const std::optional<std::string> place{compat::PathOfDescriptor(fd)};
    if (!place) return std::nullopt;
    // A folder this process locked is known by its identity at the locking,
    // wherever it was moved since.
    std::vector<compat::FileIdentity> own_ids;
    for (const fs::path& dir : own) {
        std::optional<compat::FileIdentity> id{util::LockedFolderIdentity(dir)};
        if (!id) id = compat::IdentityOf(fs::PathToUtf8(dir));
        if (id) own_ids.push_back(*id);
    }
    // The nearest folder that holds any mark decides: a deeper path is a
    // nearer folder, each walk going up from one place.
    const FolderMark* mark{nullptr};
    const auto other_at{[&](const std::string& file) -> std::optional<compat::OtherDataFolder> {
        const compat::HeldFolder folder{
            compat::HeldFolder::Reach(fs::PathToUtf8(fs::path{file}.parent_path()))};
        if (!folder.IsOpen()) return std::nullopt;
        std::optional<compat::OtherDataFolder> nearest;
        for (const FolderMark& each : DATA_FOLDER_MARKS) {
            std::optional<compat::OtherDataFolder> found{
                compat::OtherProgramsDataFolder(folder, each.name, NetworkDataSubdirectories(), own_ids)};
            if (found && (!nearest || found->path.size() > nearest->path.size())) {
                nearest = std::move(found);
                mark = &each;
            }
        }
        return nearest;
    }};
    std::optional<compat::OtherDataFolder> other{other_at(*place)};
    // A bind mount shows a folder (or file) of another place here: the
    // file lies where that place keeps it, perhaps in another node's data
    // folder, whose own node writes it. The folders above a mount's root
    // are those of its mount point, which never tell that place.
    std::string bound_from;
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(fd)};
    if (!other && identity && mount_table) {
        for (const std::string& at :
             KzLog::BoundPlaces(*place, identity->device, compat::ParseMountTable(*mount_table))) {
            other = other_at(at);
            if (other) {
                bound_from = at;
                break;
            }
        }
    }
    // A file on a disk of its own (not the data folder's) mounted here as a
    // whole, whose disk is shown in another node's data folder too (a second
    // mount of the disk, or a bind of the mount's root): it may be that
    // node's log, unless this node's record lists it as its own.
    std::string shared_at;
    if (!other && identity && mount_table && !own.empty()) {
        const std::vector<compat::MountEntry> mounts{compat::ParseMountTable(*mount_table)};
        const compat::MountEntry* file_mount{KzLog::MountHolding(*place, identity->device, mounts)};
        const std::optional<compat::FileIdentity> folder_id{compat::IdentityOf(fs::PathToUtf8(own.front()))};
        const compat::MountEntry* folder_mount{
            folder_id ? KzLog::MountHolding(fs::PathToUtf8(Resolved(own.front())), folder_id->device, mounts)
                      : nullptr};
        const KzLog::MadeFile file{*identity, compat::BirthTimeOfDescriptor(fd).value_or(0)};
        if (file_mount && !(folder_mount && *file_mount == *folder_mount) && !lists_own(file)) {
            for (const std::string& at : KzLog::SharedMountPlaces(*place, identity->device, mounts)) {
                other = other_at(at);
                if (other) {
                    shared_at = at;
                    break;
                }
            }
        }
    }
    if (!other || !mark) return std::nullopt;
    // Escaped as the other paths of the message are.
    const std::string where{
        other->lock_in.empty()
            ? tinyformat::FormatToString("the data folder '%s' of another node (the folder holds its %s %s)",
                                         KzLog::EscapePathText(other->path), mark->name, mark->what)
            : tinyformat::FormatToString(
                  "the data folder '%s' of another node (its subfolder '%s' holds its %s %s)",
                  KzLog::EscapePathText(other->path), KzLog::EscapePathText(other->lock_in), mark->name,
                  mark->what)};
    if (!bound_from.empty()) {
        return tinyformat::FormatToString("it is reached through a bind mount of '%s', which lies in %s",
                                          KzLog::EscapePathText(bound_from), where);
    }
    if (!shared_at.empty()) {
        return tinyformat::FormatToString(
            "its disk (mounted here as a whole) is shown at '%s' as well, which lies in %s, and this "
            "node's record of the debug log files does not list the file",
            KzLog::EscapePathText(shared_at), where);
    }
    const fs::path link{FirstLinkOn(named)};
    if (link.empty()) return "it lies in " + where;
    return tinyformat::FormatToString("it leads (through the link '%s') into %s",
                                      KzLog::EscapePathText(fs::PathToUtf8(link)), where);
}

//! The mount table the logger judges its files by (its hook, which tests
//! set), read as each open is judged.
std::optional<std::string> ReadLogMountTable()
{
    const auto& table{GetGlobalLogger().m_mount_table};
    return table ? table() : std::nullopt;
}

//! Why the file open as `fd` is refused for having more than one name: a
//! hard link elsewhere (in another node's data folder, perhaps) reaches it
//! too, and nothing tells where.
std::optional<std::string> HardLinksRefusal(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_nlink <= 1) return std::nullopt;
    return tinyformat::FormatToString("it has %u names %s", static_cast<unsigned>(status.st_nlink),
                                      std::string{HARD_LINKS_CAUSE_END});
}

//! How many bytes of the record of the debug log files are read at most:
//! a longer file is no such record.
constexpr size_t RECORD_LOOK_SIZE{64 * 1024};

//! Whether the record of the debug log files in the network data folder
//! `netdir`, written for that folder, lists the file given (its identity
//! and birth time): a file this node made or took.
std::function<bool(const KzLog::MadeFile&)> RecordListsOwn(const fs::path& netdir)
{
    return [netdir](const KzLog::MadeFile& file) {
        const std::string folder{fs::PathToUtf8(netdir)};
        std::optional<compat::FileIdentity> id{util::LockedFolderIdentity(netdir)};
        if (!id) id = compat::IdentityOf(folder);
        if (!id) return false;
        const std::optional<compat::EntryView> view{
            compat::LookAtEntry(fs::PathToUtf8(netdir / DEBUG_LOG_RECORD_FILE), RECORD_LOOK_SIZE)};
        if (!view || view->kind != compat::EntryKind::Regular || !view->content) return false;
        const int64_t birth{compat::BirthTimeOfEntry(folder).value_or(0)};
        return KzLog::RecordListsFileOfFolder(*view->content, KzLog::MadeFile{*id, birth}, file);
    };
}

//! The node's own data folders as their names lead now: the network data
//! folder and the blocks folder.
std::vector<fs::path> OwnDataFolderPaths(const ArgsManager& args)
{
    std::vector<fs::path> folders{args.GetNetworkDataDir()};
    if (args.IsOptionSet("-blocksdir") && !args.IsOptionNegated("-blocksdir")) {
        std::error_code error;
        const fs::path blocks{fs::absolute(args.GetPathOption("-blocksdir"), error)};
        if (!error) folders.push_back(blocks / fs::path{GetBaseChainParams().data_dir} / "blocks");
    } else {
        folders.push_back(args.GetNetworkDataDir() / "blocks");
    }
    return folders;
}

//! The folders of the node's stores, resolved, as they are now.
std::vector<fs::path> OwnStoreFolders(const ArgsManager& args)
{
    std::vector<fs::path> folders;
    const fs::path netdir{Resolved(args.GetNetworkDataDir())};
    for (const char* name : OWN_FOLDER_NAMES)
        folders.push_back(netdir / name);
    if (args.IsOptionSet("-blocksdir") && !args.IsOptionNegated("-blocksdir")) {
        std::error_code error;
        const fs::path blocks{fs::absolute(args.GetPathOption("-blocksdir"), error)};
        if (!error) folders.push_back(Resolved(blocks / fs::path{GetBaseChainParams().data_dir} / "blocks"));
    }
    return folders;
}
} // namespace

void JudgeDebugLogFileBy(const ArgsManager& args)
{
    // Each open of the file (the start, each reopen) is judged by where the
    // name led: its own files, another node's data folder, other names.
    GetGlobalLogger().m_file_refusal = [own{OwnOptionFiles(args)}, folders{OwnStoreFolders(args)},
                                        data_folders{OwnDataFolderPaths(args)}, named{DebugLogFilePath(args)},
                                        netdir{args.GetNetworkDataDir()}](int fd) {
        std::optional<std::string> why{OwnFileRefusal(own, folders, fd)};
        if (!why)
            why =
                OtherNodeFolderRefusal(named, data_folders, ReadLogMountTable(), RecordListsOwn(netdir), fd);
        if (!why) why = HardLinksRefusal(fd);
        return why;
    };
}

bool StartLogging(const ArgsManager& args, const InitReporter& reporter)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    JudgeDebugLogFileBy(args);
    // The node's own log is told by the record in its network data folder,
    // which is written only while this node holds that folder's lock (the
    // start locks it before logging starts); without the lock, or with
    // -nodebuglogfile, no record is kept.
    logger.m_made_files_record.clear();
    const fs::path netdir{args.GetNetworkDataDir()};
    if (const std::optional<compat::FileIdentity> folder{util::LockedFolderIdentity(netdir)};
        logger.m_to_file && folder) {
        logger.m_made_files_record = netdir / DEBUG_LOG_RECORD_FILE;
        logger.m_data_folder = Resolved(netdir);
        logger.m_data_folder_text = fs::PathToUtf8(netdir);
        // Named in the record, so that a copy of the folder (or one restored
        // from a backup), which is another folder, is told from it.
        logger.m_data_folder_identity =
            KzLog::MadeFile{*folder, compat::BirthTimeOfEntry(fs::PathToUtf8(netdir)).value_or(0)};
        logger.m_default_log = netdir / DEFAULT_DEBUGLOGFILE;
        // A log beside the network folder is copied and restored with the
        // data folder as one in it is.
        logger.m_data_folder_root = Resolved(args.GetBaseDataDir());
        // The record itself is never the log; told before anything is made
        // or written there.
        if (Resolved(logger.m_file_path) == Resolved(logger.m_made_files_record)) {
            reporter.error(BilingualFromText(tinyformat::FormatToString(
                "Cannot use the debug log file '%s': it is this node's record of the debug log files it "
                "made; "
                "nothing is written there. Choose another path with -debuglogfile=<file>.",
                KzLog::EscapePathText(fs::PathToUtf8(logger.m_file_path)))));
            return false;
        }
    }
    // Before anything is written to the file. The default is read only now,
    // after the categories have been applied.
    if (logger.m_to_file && args.GetBoolOption("-shrinkdebugfile", logger.DefaultShrinkDebugFile())) {
        logger.ShrinkDebugFile();
    }
    if (!logger.StartLogging()) {
        // The path, then the system's reason the failed open left in errno;
        // the message has no translation.
        const int error{errno};
        if (const std::string & why{logger.LogFileRefusal()}; !why.empty()) {
            // A fault of the record refuses any other log path alike: the way
            // out mends the record. A record that cannot be read is moved
            // aside; one that cannot be saved (it is saved for any new log
            // file) is made writable again.
            const auto cause{logger.LogFileRefusalCause()};
            if (cause == KzLog::LogFileRefusalKind::RecordFault ||
                cause == KzLog::LogFileRefusalKind::RecordNotSaved) {
                // Beside a folder of this one's very identity, a log outside
                // on another disk may be that folder's: without a record the
                // next start would have nothing to prove it this one's, so
                // the way out is a new log as well.
                const std::string& twin{logger.RecordFaultTwin()};
                const std::string record_way_out{
                    cause == KzLog::LogFileRefusalKind::RecordNotSaved
                        ? "Every other log path needs the record saved as well: make the record writable (an "
                          "immutable flag removed, room made on its disk) and start again."
                    : twin.empty()
                        ? "Move the record aside or remove it: the next start then judges the log as in a "
                          "folder an earlier build used, and makes a new record."
                        : tinyformat::FormatToString(
                              "Move the record aside or remove it, and choose a new path (where no file is "
                              "yet) "
                              "with -debuglogfile=<file>: a folder with this data folder's very identity "
                              "(its "
                              "disk cloned) is mounted at '%s' as well, and without a record no log outside "
                              "this folder on another disk than its own is this one's.",
                              KzLog::EscapePathText(twin))};
                reporter.error(BilingualFromText(tinyformat::FormatToString(
                    "Cannot use the debug log file '%s': %s; nothing is written there. %s",
                    KzLog::EscapePathText(fs::PathToUtf8(logger.m_file_path)), why, record_way_out)));
                return false;
            }
            const bool copied_outside{logger.LogFileRefusalCause() ==
                                      KzLog::LogFileRefusalKind::CopiedFromFolderOutside};
            const char* const way_out{
                why.ends_with(HARD_LINKS_CAUSE_END) ? "Remove its other names, or choose"
                : logger.LogFileRefusalCause() == KzLog::LogFileRefusalKind::NotRecordedInside
                    ? "Move it aside (the node then makes a new log at that name), or choose"
                : logger.LogFileRefusalCause() == KzLog::LogFileRefusalKind::BesideMountedClone
                    ? "Detach the clone's disk, or choose on this data folder's own disk"
                    : "Choose"};
            // An existing file there would be judged as this one is.
            const char* const other_path{logger.LogFileRefusalCause() ==
                                                 KzLog::LogFileRefusalKind::BesideTwinWithoutRecord
                                             ? "a new path (where no file is yet)"
                                             : "another path"};
            // The log of the folder this one was copied from is still that
            // folder's while it is used: moved aside, its own node would be
            // refused it. Only a restore in its place may move it.
            const char* const after{
                copied_outside
                    ? " The log is still that folder's while it is used: only where that folder is "
                      "gone (this one restored in its place), move the log aside, and the node then "
                      "makes a new log at that name."
                    : ""};
            reporter.error(BilingualFromText(tinyformat::FormatToString(
                "Cannot use the debug log file '%s': %s; nothing is written there. %s %s with "
                "-debuglogfile=<file>.%s",
                KzLog::EscapePathText(fs::PathToUtf8(logger.m_file_path)), why, way_out, other_path, after)));
            return false;
        }
        if (logger.LogFileNotRegular()) {
            reporter.error(BilingualFromText(
                tinyformat::FormatToString("Debug log file %s is %s, not a regular file; give a file with "
                                           "-debuglogfile=<file>, or log to no file with -nodebuglogfile.",
                                           KzLog::EscapePathText(fs::PathToUtf8(logger.m_file_path)),
                                           compat::NotRegularKindAt(fs::PathToUtf8(logger.m_file_path))
                                               .value_or("no longer a regular file"))));
            return false;
        }
        reporter.error(BilingualFromText(tinyformat::FormatToString(
            "Could not open debug log file %s: %s", KzLog::EscapePathText(fs::PathToUtf8(logger.m_file_path)),
            SystemErrorText(error))));
        return false;
    }

    // With timestamps every line already carries the time.
    if (!logger.m_timestamps) LogAtInfo("Startup time: %s", FormatUtcTimestamp(GetTimeSeconds()));
    std::string no_default;
    const fs::path default_datadir{DefaultDataDirectory(&no_default)};
    LogAtInfo("Default data directory %s",
              default_datadir.empty() ? "(none: " + no_default + ")" : fs::PathToUtf8(default_datadir));
    // Escaped, so that a name with a line break stays on the line the record's
    // reader looks at: the log's head names its folder by it.
    LogAtInfo("Using data directory %s", KzLog::EscapePathText(fs::PathToUtf8(args.GetNetworkDataDir())));
    // The head now holds the start's first lines, up to the one that names
    // the data folder, which is all the fingerprint covers: recorded at once,
    // so that a kill leaves as short a time as it can with a named log and
    // no fingerprint. A copy of the log is known by them.
    logger.RecordLogHead();
    LogConfigFile(args, reporter);
    args.LogArgs();
    return true;
}

void SetupLogRateLimiter(const ArgsManager& args, CScheduler& scheduler)
{
    if (!args.GetBoolOption("-logratelimit", DEFAULT_LOGRATELIMIT)) {
        LogAtInfo("Log rate limiting disabled");
        return;
    }
    // Create hands the reset task over at once, so the reference to the
    // scheduler is not kept.
    auto limiter{KzLog::LogRateLimiter::Create(
        [&scheduler](std::function<void()> reset, std::chrono::milliseconds interval) {
            scheduler.scheduleEvery(std::move(reset), interval);
        },
        LOG_RATE_LIMIT_BYTES, LOG_RATE_LIMIT_WINDOW)};
    GetGlobalLogger().SetRateLimiter(std::move(limiter));
}

} // namespace init
