// dumptxoutset: writes a UTXO snapshot of the tip, or of an older block of
// the active chain through a rolled-back copy, under a temporary name that
// is renamed into place once the file is complete and on disk.
#include <node/rpc/blockchain_commands.h>

#include <common/chainparams/chainparams.h>
#include <common/options/args.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/script/quoted_input.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <compat/output_file.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/other_node_folder.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/export_destination.h>
#include <node/rpc/snapshot_file.h>
#include <node/rpc/snapshot_rollback.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/base/syserror.h>
#include <util/files/fs.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <cerrno>
#include <ios>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* PRUNE_LOCK_NAME{"dumptxoutset-rollback"};
//! Block data and undo data are both stored.
constexpr uint32_t HAVE_BLOCK_AND_UNDO{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};

/** Keeps pruning away from the blocks a rollback undoes while it lives. */
class TemporaryPruneLock
{
public:
    TemporaryPruneLock(node::BlockManager& blockman, int height) : m_blockman{blockman}
    {
        MainLock lock{cs_main};
        m_blockman.SetPruneLock(PRUNE_LOCK_NAME, PruneLockInfo{height});
        LogAtDebug(KzLog::PRUNE, "dumptxoutset: registered prune lock at height %d", height);
    }
    ~TemporaryPruneLock()
    {
        MainLock lock{cs_main};
        m_blockman.RemovePruneLock(PRUNE_LOCK_NAME);
        LogAtDebug(KzLog::PRUNE, "dumptxoutset: released prune lock");
    }
    TemporaryPruneLock(const TemporaryPruneLock&) = delete;
    TemporaryPruneLock& operator=(const TemporaryPruneLock&) = delete;

private:
    node::BlockManager& m_blockman;
};

/** The named temporary files the dumps of this process are writing: only
 *  for those can the node tell that a file under a temporary name is being
 *  written by a dump still running (a lock on a file may be anyone's). */
Mutex g_named_temporaries_mutex;
std::set<compat::FileIdentity> g_named_temporaries GUARDED_BY(g_named_temporaries_mutex);

std::optional<compat::FileIdentity> RegisterNamedTemporary(int fd)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfDescriptor(fd)};
    if (identity) {
        LockGuard lock{g_named_temporaries_mutex};
        g_named_temporaries.insert(*identity);
    }
    return identity;
}

void UnregisterNamedTemporary(const compat::FileIdentity& identity)
{
    LockGuard lock{g_named_temporaries_mutex};
    g_named_temporaries.erase(identity);
}

//! Whether the entry at `path` is a file a dump of this process is writing.
bool WrittenByARunningDump(const fs::path& path)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOfEntry(fs::PathToUtf8(path))};
    LockGuard lock{g_named_temporaries_mutex};
    return identity && g_named_temporaries.contains(*identity);
}

/** Takes the temporary name `named_at` of a dump's file open as `fd` away
 *  while it is that file (compat::RemoveNameOfHeldFile: moved to a name
 *  drawn at random, checked there against the descriptor, removed, and the
 *  removal checked by the file's link count). False, with anything else
 *  left as it is, otherwise. */
bool RemoveNameOfOpenFile(int fd, const fs::path& named_at)
{
    const std::string name{fs::PathToUtf8(named_at)};
    std::string left_at;
    switch (compat::RemoveNameOfHeldFile(fd, name, left_at)) {
    case compat::HeldFileRemoval::Removed:
        return true;
    case compat::HeldFileRemoval::Gone:
    case compat::HeldFileRemoval::NotOurs:
        if (!left_at.empty()) {
            LogAtWarning(
                "dumptxoutset: an entry put under %s while the dump's incomplete file was taken away "
                "is at %s now; move it back if it is yours.",
                name, left_at);
        }
        return false;
    case compat::HeldFileRemoval::RemovedOther:
        // Told in the log by the removal itself; the emptied file is
        // wherever the other program's exchange put it.
        return false;
    case compat::HeldFileRemoval::Failed:
        break;
    }
    LogAtWarning("dumptxoutset: the emptied incomplete file %s could not be removed and is at %s; remove it.",
                 name, left_at.empty() ? name : left_at);
    return false;
}

/**
 * The file a dump to a regular file writes, until it has its final name.
 * Where the file system allows, the file has no name at all while it is
 * written: the finished file gets the final name from its descriptor,
 * exclusively, and a dump that ends early (a stop, a failed flush of the
 * chainstate, block data already pruned, a failed write) or is killed
 * leaves nothing on disk. Elsewhere it is written under the temporary name
 * and moved to the final name only while that entry is still this file,
 * never over anything; a dump that ends early (a refusal after the file was
 * made included) empties it through its descriptor and takes its name away
 * only while that name is still this file: no system call removes a name
 * only while it is a given file, so the entry is first moved, in one step
 * and only while it is this file, to a name of this dump's own beside it,
 * and removed there once seen to be this file. Anything else found under
 * the temporary name is left as it is, and no later dump takes a file it
 * finds under that name.
 */
class SnapshotFileInProgress
{
public:
    //! Holds the file open as `fd` (not taken over) through a descriptor of
    //! its own that no program the node starts gets (a notification
    //! command could otherwise write into the snapshot, or hold its lock);
    //! `named_at` is its temporary name, none for an unnamed file, and
    //! `reached_at` the same name reached through the destination's held
    //! folder, by which every step takes it. `Held()` tells whether the
    //! descriptor could be had.
    SnapshotFileInProgress(int fd, std::optional<fs::path> named_at, std::string reached_at)
        : m_fd{fcntl(fd, F_DUPFD_CLOEXEC, 0)}, m_named_at{std::move(named_at)}, m_reached_at{
                                                                                    std::move(reached_at)}
    {
        if (m_fd >= 0 && m_named_at) m_registered = RegisterNamedTemporary(m_fd);
    }
    ~SnapshotFileInProgress()
    {
        if (m_fd < 0) return;
        if (!m_done) EndEarly();
        if (m_registered) UnregisterNamedTemporary(*m_registered);
        close(m_fd);
    }
    SnapshotFileInProgress(const SnapshotFileInProgress&) = delete;
    SnapshotFileInProgress& operator=(const SnapshotFileInProgress&) = delete;

    bool Held() const { return m_fd >= 0; }

    //! The dump cannot complete: says, in a sentence for the caller's
    //! message, what is left of its file.
    std::string EndEarly()
    {
        m_done = true;
        if (!m_named_at) return "Nothing of it is left on disk.";
        const std::string name{fs::PathToUtf8(*m_named_at)};
        // Through the descriptor: the dump's own file, wherever its name is.
        if (ftruncate(m_fd, 0) != 0) {
            return "The incomplete file " + name + " could not be emptied: " + SystemErrorText(errno) + ".";
        }
        if (!IsUnderItsName())
            return "The file now at " + name + " is not this dump's and was left as it is.";
        if (RemoveNameOfOpenFile(m_fd, fs::path(m_reached_at))) return "Nothing of it is left on disk.";
        return "The incomplete file " + name +
               " was emptied and left in place; remove it before the next dump to the same path.";
    }

    //! Gives the finished file the name `path`, never replacing anything
    //! there; an RPC error says why not and where the snapshot is. An
    //! unnamed file is named `at`: the name reached through the folder held
    //! since the destination was judged (`path` only names it for the user).
    void PlaceAt(const fs::path& path, const std::string& at)
    {
        m_done = true;
        const std::string final_name{fs::PathToUtf8(path)};
        if (!m_named_at) {
            if (compat::NameOpenFileExclusively(m_fd, at)) return;
            const int err{errno};
            throw BuildRPCErrorObject(RPC_MISC_ERROR,
                                      NotPlacedText(path, err) + " " + KeepUnplaced(path, at));
        }
        std::string left_at;
        switch (compat::MoveOpenFileExclusively(m_fd, m_reached_at, at, left_at)) {
        case compat::OpenFileMove::Moved:
            return;
        case compat::OpenFileMove::Taken:
            throw BuildRPCErrorObject(RPC_MISC_ERROR, NotPlacedText(path, EEXIST) + " " + KeptAt());
        case compat::OpenFileMove::Replaced:
            throw BuildRPCErrorObject(
                RPC_MISC_ERROR,
                "The snapshot was not given the name " + final_name + ": " + fs::PathToUtf8(*m_named_at) +
                    " was replaced or removed while the snapshot was written, and what is there was left as "
                    "it "
                    "is" +
                    (left_at.empty() ? std::string{"."} : " (it is at " + left_at + " now).") +
                    " Dump the snapshot again.");
        case compat::OpenFileMove::Failed:
            break;
        }
        const int err{errno};
        throw BuildRPCErrorObject(RPC_MISC_ERROR, NotPlacedText(path, err) + " " + KeptAt());
    }

    //! Takes the placed file's name `at` away again while it is this file;
    //! says, in a sentence for the caller's message, what is left of it.
    std::string TakeAwayPlaced(const std::string& at) const
    {
        if (RemoveNameOfOpenFile(m_fd, fs::path(at))) return "Nothing of it is left on disk.";
        return "The snapshot could not be taken away again from where it lies now; remove it.";
    }

private:
    static std::string NotPlacedText(const fs::path& path, int err)
    {
        if (err == EEXIST) {
            return fs::PathToUtf8(path) + " was made while the snapshot was written, and is left as it is; "
                                          "the snapshot was not given "
                                          "that name.";
        }
        return "The snapshot was not given the name " + fs::PathToUtf8(path) + ": " + SystemErrorText(err) +
               ".";
    }
    //! Whether the temporary name is still this file's.
    bool IsUnderItsName() const
    {
        const auto own{compat::IdentityOfDescriptor(m_fd)};
        const auto there{compat::IdentityOfEntry(m_reached_at)};
        return own && there && *own == *there;
    }
    //! Where the complete snapshot that has a temporary name is.
    std::string KeptAt() const
    {
        if (IsUnderItsName()) {
            return "The complete snapshot is at " + fs::PathToUtf8(*m_named_at) +
                   ": move it where you want it.";
        }
        return "The complete snapshot has no name left: dump it again.";
    }
    //! Keeps the complete unnamed snapshot beside `path` (reached as `at`),
    //! where nothing is.
    std::string KeepUnplaced(const fs::path& path, const std::string& at) const
    {
        const std::string kept{fs::PathToUtf8(path) + ".incomplete"};
        if (compat::NameOpenFileExclusively(m_fd, at + ".incomplete")) {
            return "The complete snapshot is at " + kept + ": move it where you want it.";
        }
        return "The complete snapshot could not be kept: dump it again.";
    }

    const int m_fd;
    const std::optional<fs::path> m_named_at;
    const std::string m_reached_at;
    //! The identity this dump's named file is known by while it is written.
    std::optional<compat::FileIdentity> m_registered;
    bool m_done{false};
};

//! The refusal of a temporary name CreateFreshFile would not take.
std::string RefusedTemporaryText(compat::FreshFileRefusal refused, const fs::path& temppath,
                                 const std::string& reached)
{
    const std::string name{fs::PathToUtf8(temppath)};
    switch (refused) {
    case compat::FreshFileRefusal::InUse:
        // A lock is claimed as a dump's only for a file this node's own
        // running dump writes; anyone may lock a file.
        if (WrittenByARunningDump(fs::path(reached))) {
            return "A snapshot is being written to " + name +
                   " by a dump that is still running; wait for it to end or choose another path.";
        }
        break;
    case compat::FreshFileRefusal::NotAFile:
        return name + " is not a regular file (a symbolic link, a directory or a device is never followed or "
                      "replaced); remove it or choose another path.";
    case compat::FreshFileRefusal::Exists:
    case compat::FreshFileRefusal::None:
        break;
    }
    return "The file " + name +
           " already exists and is left as it is: it may be a finished snapshot, what a dump that was killed "
           "left, or a file of someone else's. Move or remove it, or choose another path.";
}

/** A new file without a name in the held folder, for writing: null with
 *  errno EOPNOTSUPP where the file system makes no such files. */
std::FILE* CreateUnnamedFileIn(const compat::HeldFolder& folder)
{
#ifdef O_TMPFILE
    // Naming the file later goes through the process's view of its open
    // files; without it an unnamed file could never be kept.
    if (access("/proc/self/fd", X_OK) != 0) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    const int fd{openat(folder.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (fd < 0) {
        if (errno == EISDIR || errno == EINVAL || errno == ENOSYS) errno = EOPNOTSUPP;
        return nullptr;
    }
    std::FILE* file{fdopen(fd, "wb")};
    if (!file) {
        const int error{errno};
        close(fd);
        errno = error;
    }
    return file;
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return nullptr;
#endif
}

/** Opens the temporary name of a dump where the file system has no unnamed
 *  files: only where nothing is under the name. Null, with errno set, when
 *  it cannot open one; an RPC error for anything found there, which is
 *  never taken. */
std::FILE* OpenNamedTemporary(const fs::path& temppath, const std::string& reached)
{
    const compat::FreshFile fresh{compat::CreateFreshFile(reached)};
    if (fresh.refused != compat::FreshFileRefusal::None) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                  RefusedTemporaryText(fresh.refused, temppath, reached));
    }
    return fresh.file;
}

//! The refusal of an output that could not be opened, with the system's
//! reason, and the file the user asked for when that is another.
std::string NotOpenedText(const fs::path& path, bool is_pipe, const std::optional<fs::path>& named_at,
                          int open_errno, bool folder_removed)
{
    if (is_pipe)
        return "Couldn't open file " + fs::PathToUtf8(path) + " for writing. " + SystemErrorText(open_errno) +
               ".";
    const std::string where{named_at ? "file " + fs::PathToUtf8(*named_at)
                                     : "a new file in the folder " + fs::PathToUtf8(path.parent_path())};
    // The system's reason for a file made in a removed folder (a permission
    // error for an unnamed one) would point the user the wrong way.
    if (folder_removed) {
        return "Couldn't open " + where + " for writing: the folder " + fs::PathToUtf8(path.parent_path()) +
               " was removed while the snapshot was written. The snapshot file " + fs::PathToUtf8(path) +
               " was not written.";
    }
    return "Couldn't open " + where + " for writing. " + SystemErrorText(open_errno) +
           ". The snapshot file " + fs::PathToUtf8(path) + " was not written.";
}

//! Whether the held folder was removed since it was opened: no name leads
//! to it any more.
bool HeldFolderRemoved(const compat::HeldFolder& folder)
{
    struct stat status;
    return fstat(folder.Descriptor(), &status) == 0 && status.st_nlink == 0;
}

bool HasMember(const UniValue& object, const std::string& key)
{
    size_t index{0};
    return object.find_key_index(key, index);
}

//! Whether the interruption point lets the command go on; for waits that
//! must not throw through the C library.
bool StillRunning(const node::NodeContext& node)
{
    try {
        node.rpc_interruption_point();
        return true;
    } catch (...) {
        return false;
    }
}

const CBlockIndex* ChooseTarget(ChainstateManager& chainman, const CBlockIndex* tip,
                                std::string_view snapshot_type, const UniValue& options)
{
    if (HasMember(options, "rollback")) {
        if (!snapshot_type.empty() && snapshot_type != "rollback") {
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      "Invalid snapshot type " +
                                          QuoteWord(snapshot_type, InputQuotes::Double) +
                                          " specified with rollback option");
        }
        return ParseHashOrHeight(options["rollback"], chainman);
    }
    if (snapshot_type == "rollback") {
        const std::vector<int> snapshot_heights{chainman.GetParams().SnapshotHeights()};
        CheckNonFatal(snapshot_heights.size() > 0, std::source_location::current(),
                      "snapshot_heights.size() > 0");
        const int max_height{*std::max_element(snapshot_heights.begin(), snapshot_heights.end())};
        return ParseHashOrHeight(UniValue{max_height}, chainman);
    }
    if (snapshot_type == "latest") return tip;
    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                              "Invalid snapshot type " + QuoteWord(snapshot_type, InputQuotes::Double) +
                                  " specified. Please specify \"rollback\" or \"latest\"");
}

} // namespace

RPCMethod dumptxoutset()
{
    return RPCMethod{
        "dumptxoutset",
        "Write the serialized UTXO set to a file. This can be used in loadtxoutset afterwards if this "
        "snapshot "
        "height is supported in the chainparams as well.\n\n"
        "Unless the \"latest\" type is requested, the node will roll back to the requested height and "
        "network "
        "activity will be suspended during this process. The rollback is done on a temporary UTXO database, "
        "so "
        "the main chain stays intact. After an unclean shutdown that temporary database may have to be "
        "removed "
        "from the data directory by hand.\n\n"
        "This call may take several minutes. Make sure to use no RPC timeout (zarnock-cli "
        "-rpcclienttimeout=0)",
        {
            {"path", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "Path to the output file. If relative, will be prefixed by datadir."},
            {"type", RPCArg::Type::STR, RPCArg::Default{""},
             "The type of snapshot to create. Can be \"latest\" to create a snapshot of the current UTXO set "
             "or "
             "\"rollback\" to temporarily roll back the state of the node to a historical block before "
             "creating "
             "the snapshot of a historical UTXO set. This parameter can be omitted if a separate "
             "\"rollback\" "
             "named parameter is specified indicating the height or hash of a specific historical block. If "
             "\"rollback\" is specified and separate \"rollback\" named parameter is not specified, this "
             "will "
             "roll back to the latest valid snapshot block that can currently be loaded with loadtxoutset."},
            {"options",
             RPCArg::Type::OBJ_NAMED_PARAMS,
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"rollback", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                  "Height or hash of the block to roll back to before creating the snapshot. Note: The "
                  "further "
                  "this number is from the tip, the longer this process will take. Consider setting a higher "
                  "-rpcclienttimeout value in this case.",
                  RPCArgOptions{.skip_type_check = true, .type_text = {"", "string or numeric"}}},
                 {"in_memory", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, the temporary UTXO-set database used during rollback is kept entirely in memory. "
                  "This "
                  "can significantly speed up the process but requires sufficient free RAM (over 10 GB on "
                  "the main "
                  "network)."},
             }},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::NUM, "coins_written", "the number of coins written in the snapshot"},
                      {RPCResult::Type::STR_HEX, "base_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was written to"},
                      {RPCResult::Type::STR_HEX, "txoutset_hash", "the hash of the UTXO set contents"},
                      {RPCResult::Type::NUM, "nchaintx",
                       "the number of transactions in the chain up to and including the base block"},
                  }},
        RPCExamples{
            HelpExampleCommandLine("-rpcclienttimeout=0 dumptxoutset", "utxo.dat latest") +
            HelpExampleCommandLine("-rpcclienttimeout=0 dumptxoutset", "utxo.dat rollback") +
            HelpExampleCommandLine("-rpcclienttimeout=0 -named dumptxoutset", R"(utxo.dat rollback=853456)") +
            HelpExampleCommandLine("-rpcclienttimeout=0 -named dumptxoutset",
                                   R"(utxo.dat rollback=853456 in_memory=true)")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            const CBlockIndex* tip{nullptr};
            {
                MainLock lock{cs_main};
                tip = chainman.CurrentChainstate().m_chain.Tip();
            }
            const std::string_view snapshot_type{self.ArgValue<std::string_view>(1)};
            const UniValue options{request.params[2].is_null() ? UniValue{UniValue::JOBJ}
                                                               : request.params[2]};
            const CBlockIndex* target{ChooseTarget(chainman, tip, snapshot_type, options)};
            // Refused before any file is made.
            if (target != tip) {
                if (std::optional<std::string> why{RollbackNeedsBackgroundValidation(chainman, *target)}) {
                    throw BuildRPCErrorObject(RPC_MISC_ERROR, *why);
                }
            }

            const ArgsManager& args{EnsureAnyArgs(request.context)};
            const fs::path path{
                node::ExportPath(args.GetNetworkDataDir(), request.params[0].get_str(), "Snapshot path")};
            const bool is_pipe{compat::IsNamedPipe(fs::PathToUtf8(path))};
            fs::path temppath{path};
            // The destination's folder, held from its check on: the snapshot
            // is made and named in that folder, whatever its path leads to
            // by then.
            compat::HeldFolder folder;
            std::string through;
            //! The stamps of the folder and the free name, taken before the
            //! refusals; they must still hold just before the install.
            std::optional<node::ExportJudgement> judged;
            std::vector<interfaces::NodeFile> kept;
            if (!is_pipe) {
                temppath = fs::path{fs::PathToUtf8(path) + ".incomplete"};
                folder = compat::HeldFolder::Reach(fs::PathToUtf8(path.parent_path()));
                if (!folder.IsOpen()) {
                    throw BuildRPCErrorObject(
                        RPC_INVALID_PARAMETER,
                        tinyformat::FormatToString(
                            "Cannot write %s: its folder '%s' cannot be opened: %s. Choose "
                            "another path.",
                            fs::PathToUtf8(path), fs::PathToUtf8(path.parent_path()),
                            SystemErrorText(errno)));
                }
                through = folder.PathThroughDescriptor().value_or(fs::PathToUtf8(path.parent_path())) + "/" +
                          fs::PathToUtf8(path.filename());
                // The folder and the entry at the name are stamped before any
                // refusal is looked for, and every refusal is made on the held
                // folder: a look by the path could find another folder.
                // A new name in one of the node's folders, or one the node
                // writes itself, is no place for a snapshot, nor is a folder
                // of another node's data, whose files (the ones it writes at
                // its stop included) no list here names.
                kept = node::FilesNoExportMayReplace(node);
                node::ExportVerdict verdict{node::JudgeExportPlace(folder, fs::PathToUtf8(path.filename()),
                                                                   kept, true, path.parent_path())};
                if (verdict.taken) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              fs::PathToUtf8(path) +
                                                  " already exists. If you are sure this is what you want, "
                                                  "move it out of the way first");
                }
                if (verdict.wallet_folder) {
                    throw BuildRPCErrorObject(
                        RPC_INVALID_PARAMETER,
                        node::WalletFolderRefusalText(fs::PathToUtf8(path), *verdict.wallet_folder));
                }
                if (!verdict.refusal && !verdict.judgement) {
                    verdict.refusal = "its folder changed while it was looked at";
                }
                if (verdict.refusal) {
                    throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                              "The snapshot is not written to " + fs::PathToUtf8(path) +
                                                  ": " + *verdict.refusal + ". Choose another path");
                }
                judged = verdict.judgement;
            }

            std::FILE* raw_file{nullptr};
            // The temporary name, for a file written under one.
            std::optional<fs::path> named_at;
            if (is_pipe) {
                raw_file = compat::OpenPipeForWriting(fs::PathToUtf8(temppath),
                                                      [&node] { return StillRunning(node); });
            } else {
                raw_file = CreateUnnamedFileIn(folder);
                if (raw_file) {
                    temppath = fs::path{"an unnamed file in " + fs::PathToUtf8(path.parent_path())};
                } else if (errno == EOPNOTSUPP) {
                    named_at = temppath;
                    raw_file = OpenNamedTemporary(temppath, through + ".incomplete");
                }
            }
            if (!raw_file) {
                const int open_errno{errno};
                // A wait for a pipe's reader ended by a stop reports the stop.
                if (is_pipe && open_errno == EINTR) node.rpc_interruption_point();
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                          NotOpenedText(path, is_pipe, named_at, open_errno,
                                                        !is_pipe && HeldFolderRemoved(folder)));
            }
            std::optional<SnapshotFileInProgress> in_progress;
            if (!is_pipe) {
                in_progress.emplace(fileno(raw_file), named_at, through + ".incomplete");
                if (!in_progress->Held()) {
                    const std::string cause{SystemErrorText(errno)};
                    // Emptied through the descriptor still open; an unnamed
                    // file goes with it.
                    if (ftruncate(fileno(raw_file), 0) != 0) {
                        LogAtWarning("dumptxoutset: could not empty %s", fs::PathToUtf8(temppath));
                    } else if (named_at) {
                        RemoveNameOfOpenFile(fileno(raw_file), fs::path(through + ".incomplete"));
                    }
                    std::fclose(raw_file);
                    throw BuildRPCErrorObject(RPC_MISC_ERROR, "Couldn't keep " + fs::PathToUtf8(temppath) +
                                                                  " open: " + cause + ". The snapshot file " +
                                                                  fs::PathToUtf8(path) + " was not written.");
                }
            }
            AutoFile afile{raw_file};

            Chainstate& chainstate{chainman.GetCurrentChainstate()};
            UniValue result;
            try {
                if (target == tip) {
                    result = CreateLatestUTXOSnapshot(node, chainstate, std::move(afile), path, temppath);
                } else {
                    const RollbackDumpSlot slot;
                    std::optional<TemporaryPruneLock> prune_lock;
                    if (node::BlockManager & blockman{chainstate.m_blockman}; blockman.IsPruneMode()) {
                        MainLock lock{cs_main};
                        const CBlockIndex* current_tip{CHECK_NONFATAL(chainstate.m_chain.Tip())};
                        const CBlockIndex& first_block{
                            blockman.FindLowestBlockWithStatus(*current_tip, HAVE_BLOCK_AND_UNDO, nullptr)};
                        if (first_block.nHeight > target->nHeight) {
                            throw BuildRPCErrorObject(RPC_MISC_ERROR,
                                                      "Could not roll back to requested height since "
                                                      "necessary block data is already pruned.");
                        }
                        prune_lock.emplace(blockman, target->nHeight);
                    }
                    const bool in_memory{HasMember(options, "in_memory") && options["in_memory"].read_bool()};
                    result = CreateRolledBackUTXOSnapshot(node, chainstate, target, std::move(afile), path,
                                                          temppath, in_memory);
                }
            } catch (const std::ios_base::failure& e) {
                // The cause of a failed write, before anything else can
                // change it.
                const int write_errno{errno};
                // A pipe write given up because the server stops is a stop.
                if (is_pipe) {
                    node.rpc_interruption_point();
                    throw;
                }
                // The file can never be completed: no half snapshot stays
                // beside the finished ones.
                const std::string removal{in_progress->EndEarly()};
                const std::string cause{write_errno != 0 ? SystemErrorText(write_errno) + "; " + e.what()
                                                         : std::string{e.what()}};
                throw BuildRPCErrorObject(
                    RPC_MISC_ERROR, tinyformat::FormatToString("Unable to write the snapshot file %s: %s. %s",
                                                               fs::PathToUtf8(path), cause, removal));
            }

            if (!is_pipe) {
                node::RunExportStepHook("written");
                // The folder must be the one judged, where it was judged (not
                // moved, nor exchanged with another), up to the install, which
                // then takes the name only while it is free. A folder moved or
                // changed since (a rollback makes its temporary folder beside
                // the snapshot, a named temporary file is an entry of its own)
                // is judged again where it is now: a folder that lies in
                // another node's data by now gets nothing.
                const std::string name{fs::PathToUtf8(path.filename())};
                // A folder above the held one may have been moved (into
                // another node's data folder, say) without any change to the
                // held folder's stamps: where it lies now is judged always.
                std::optional<std::string> moved_into{
                    node::HeldFolderRefusal(folder, name, kept, path.parent_path())};
                if (moved_into) {
                    const std::string removal{in_progress->EndEarly()};
                    throw BuildRPCErrorObject(RPC_MISC_ERROR, "The snapshot is not written to " +
                                                                  fs::PathToUtf8(path) + ": " + *moved_into +
                                                                  ". " + removal);
                }
                if (named_at || !judged->Holds(folder, name, true)) {
                    const node::ExportVerdict again{node::JudgeExportPlace(folder, name, kept, true)};
                    if (again.refusal) {
                        const std::string removal{in_progress->EndEarly()};
                        throw BuildRPCErrorObject(RPC_MISC_ERROR, "The snapshot is not written to " +
                                                                      fs::PathToUtf8(path) + ": " +
                                                                      *again.refusal + ". " + removal);
                    }
                    if (!again.taken && !again.judgement) {
                        const std::string removal{in_progress->EndEarly()};
                        throw BuildRPCErrorObject(
                            RPC_MISC_ERROR, compat::InstallChangedText(fs::PathToUtf8(path)) + " " + removal);
                    }
                }
                in_progress->PlaceAt(path, through);
                // The folder may be carried away at the very naming, after
                // the last look: the snapshot goes again from where it went.
                if (std::optional<std::string> why{
                        node::HeldFolderRefusal(folder, name, kept, path.parent_path())}) {
                    const std::optional<std::string> now{folder.PathThroughDescriptor()};
                    const std::string removal{now ? in_progress->TakeAwayPlaced(*now + "/" + name)
                                                  : in_progress->TakeAwayPlaced(through)};
                    throw BuildRPCErrorObject(RPC_MISC_ERROR, "The snapshot is not written to " +
                                                                  fs::PathToUtf8(path) + ": " + *why + ". " +
                                                                  removal);
                }
                if (fsync(folder.Descriptor()) != 0) {
                    LogAtWarning("dumptxoutset: the folder of %s could not be forced to disk: %s",
                                 fs::PathToUtf8(path), SystemErrorText(errno));
                }
            }
            return result;
        }};
}
