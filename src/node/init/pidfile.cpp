#include <node/init/pidfile.h>

#include <common/options/args.h>
#include <common/options/config.h>
#include <compat/files.h>
#include <compat/held_folder.h>
#include <compat/sysinfo.h>
#include <node/kernel/ui_interface.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/own_file.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>
#include <util/logging/logging.h>
#include <util/strings/parse_integral.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

//! The longest PID file this node writes: ten digits and the line end.
constexpr size_t MAX_PID_FILE_SIZE{11};

//! The longest record read back; a record holds two paths and a few numbers.
constexpr size_t MAX_RECORD_SIZE{1 << 16};

//! The record is the node's own: readable and writable by its owner only.
constexpr unsigned RECORD_FILE_MODE{0600};

//! The PID file this process wrote: the file itself and its text. Set once
//! this process wrote the PID file; only that file is removed.
struct WrittenPidFile
{
    compat::FileIdentity identity;
    std::string text;
};
std::optional<WrittenPidFile> g_written_pid;

//! The record this process saved, by identity; only that file is removed.
std::optional<compat::FileIdentity> g_written_record;

//! See SetPidFileStepHook.
std::function<void(PidFileStep)> g_step_hook;

void ReachStep(PidFileStep step)
{
    if (g_step_hook) g_step_hook(step);
}

//! What the node knows of the PID file it wrote last: the file (its path,
//! the name it was written under first, its identity) and its text. The
//! content alone (a number) cannot tell the node's file from anyone else's;
//! the record, kept in the network data directory that this node holds
//! locked, can.
struct PidFileRecord
{
    fs::path path;
    fs::path temporary;
    compat::FileIdentity identity;
    std::string text;
    //! The network data directory the record was saved in: a record copied
    //! with the folder (a clone) names another folder than the one it is
    //! found in, a record moved with it the same one. None in a record that
    //! does not tell.
    std::optional<compat::FileIdentity> folder;
};

fs::path RecordPath(const ArgsManager& args) { return args.GetNetworkDataDir() / PID_FILE_RECORD_FILENAME; }

std::string RecordText(const PidFileRecord& record)
{
    UniValue value{UniValue::JOBJ};
    value.append_pair("path", fs::PathToUtf8(record.path));
    value.append_pair("temporary", fs::PathToUtf8(record.temporary));
    // As text: a device number may not fit a JSON number's usual range.
    value.append_pair("device", std::to_string(record.identity.device));
    value.append_pair("inode", std::to_string(record.identity.inode));
    value.append_pair("text", record.text);
    if (record.folder) {
        value.append_pair("folder_device", std::to_string(record.folder->device));
        value.append_pair("folder_inode", std::to_string(record.folder->inode));
    }
    return value.to_json(/*indent_width=*/4) + "\n";
}

//! The record an earlier run of the node saved; none when there is none or
//! it cannot be read as one, so that nothing at the PID path counts as the
//! node's own.
std::optional<PidFileRecord> ReadRecord(const fs::path& file)
{
    std::string text;
    if (ReadRegularFile(file, text, MAX_RECORD_SIZE) != RegularFileRead::Ok) return std::nullopt;
    UniValue value;
    if (!value.parse_json(text) || !value.is_object()) return std::nullopt;
    const auto str = [&](const char* name) -> std::optional<std::string> {
        const UniValue& member{value[name]};
        if (!member.is_string()) return std::nullopt;
        return member.get_str();
    };
    const std::optional<std::string> path{str("path")}, temporary{str("temporary")}, device{str("device")},
        inode{str("inode")}, pid_text{str("text")};
    if (!path || !temporary || !device || !inode || !pid_text) return std::nullopt;
    const std::optional<uint64_t> device_number{ParseIntegral<uint64_t>(*device, 10)};
    const std::optional<uint64_t> inode_number{ParseIntegral<uint64_t>(*inode, 10)};
    if (!device_number || !inode_number) return std::nullopt;
    std::optional<compat::FileIdentity> folder;
    if (const std::optional<std::string> folder_device{str("folder_device")},
        folder_inode{str("folder_inode")};
        folder_device && folder_inode) {
        const std::optional<uint64_t> folder_device_number{ParseIntegral<uint64_t>(*folder_device, 10)};
        const std::optional<uint64_t> folder_inode_number{ParseIntegral<uint64_t>(*folder_inode, 10)};
        if (!folder_device_number || !folder_inode_number) return std::nullopt;
        folder = compat::FileIdentity{*folder_device_number, *folder_inode_number};
    }
    try {
        return PidFileRecord{fs::path{*path}, fs::path{*temporary},
                             compat::FileIdentity{*device_number, *inode_number}, *pid_text, folder};
    } catch (const std::exception&) {
        // Not a path this node could have written.
        return std::nullopt;
    }
}

//! Removes the record this process saved, in the data folder it holds, and
//! only while it is that very file: a record another node saved under the
//! name (after this node's folder was moved, or by a node started while
//! this one's lock files were gone) stays.
void RemoveRecord(const ArgsManager& args)
{
    if (!g_written_record) return;
    const fs::path file{RecordPath(args)};
    const fs::path through{util::ThroughLockedFolder(file)};
    std::string left_at;
    const compat::HeldFileRemoval removal{
        compat::RemoveEntryOfIdentity(fs::PathToUtf8(through), *g_written_record, left_at)};
    g_written_record.reset();
    switch (removal) {
    case compat::HeldFileRemoval::Removed:
        CommitDirectory(through.parent_path());
        break;
    case compat::HeldFileRemoval::Gone:
    case compat::HeldFileRemoval::RemovedOther:
        break;
    case compat::HeldFileRemoval::NotOurs:
        LogAtInfo("The PID record %s is no longer the one this node saved; it is left in place.\n",
                  fs::PathToUtf8(file));
        break;
    case compat::HeldFileRemoval::Failed:
        LogAtWarning("Unable to remove %s: %s\n", fs::PathToUtf8(file), SystemErrorText(errno));
        break;
    }
}

//! Exactly what CreatePidFile writes: a process id in decimal, without
//! leading zeros, and a line end.
bool IsPidText(std::string_view text)
{
    if (!text.ends_with('\n') || text.starts_with('0')) return false;
    text.remove_suffix(1);
    return IsDigits(text);
}

//! The running process other than this one that a PID file's text names,
//! for the words of a refusal.
std::optional<uint64_t> RunningProcessNamed(std::string_view text)
{
    if (!IsPidText(text)) return std::nullopt;
    text.remove_suffix(1);
    const std::optional<uint64_t> pid{ParseIntegral<uint64_t>(text, 10)};
    if (!pid || *pid == compat::CurrentProcessId() || !compat::ProcessIsRunning(*pid)) return std::nullopt;
    return pid;
}

bool ReportPidFileError(const fs::path& path, int error)
{
    return ReportInitError(
        tinyformat::FormatBilingual(TranslatableFormat{"Unable to create the PID file '%s': %s"},
                                    fs::PathToUtf8(path), SystemErrorText(error)));
}

//! What is at the PID path, as the start judges it.
struct PidPlace
{
    OwnFileCheck found;
    //! The file there is the one the record names, with the recorded text.
    bool recorded{false};
    //! It holds a number and a line end, or nothing: what a PID file holds.
    bool pid_form{false};
    //! The running process its number names, other than this one.
    std::optional<uint64_t> running;
};

PidPlace LookAtPidPath(const fs::path& path, const std::optional<PidFileRecord>& record)
{
    PidPlace place;
    // Judged by the file itself (its identity and text), not by the path it
    // was written at: a data folder moved since keeps its files.
    place.found = CheckOwnFilePlace(path, MAX_PID_FILE_SIZE, [&](std::string_view text) {
        place.pid_form = text.empty() || IsPidText(text);
        place.running = RunningProcessNamed(text);
        return record && text == record->text;
    });
    place.recorded = place.found.place == OwnFilePlace::OwnForm && place.found.identity == record->identity;
    return place;
}

//! Refuses what is at the PID path: anything but the file the record names.
//! Whatever its content, a file the node did not write is never replaced:
//! a number in it says nothing of who wrote it.
bool ReportNotWritten(const fs::path& path, const PidPlace& place)
{
    if (place.running) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "The file '%s' is not a PID file this node wrote: it names the running process %d, and won't "
                "be replaced; stop that process or choose another path with -pid (remove the file only if "
                "process %d does not use it)."},
            fs::PathToUtf8(path), *place.running, *place.running));
    }
    const bool regular{place.found.place == OwnFilePlace::OwnForm ||
                       place.found.place == OwnFilePlace::OtherFile};
    if (regular && place.pid_form) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "The file '%s' is not a PID file this node wrote, and won't be replaced; remove it if it is "
                "a PID file a killed earlier run of this node left, or choose another path with -pid."},
            fs::PathToUtf8(path)));
    }
    OwnFileCheck found{place.found};
    if (regular) found.place = OwnFilePlace::OtherFile;
    // Looked at again after the name was found taken, it may be gone by then.
    const std::string what{found.place == OwnFilePlace::Free
                               ? "a file put there while this node wrote its PID file"
                               : DescribeOwnFilePlaceAt(path, found)};
    return ReportInitError(tinyformat::FormatBilingual(
        TranslatableFormat{"The file '%s' is not a PID file this node wrote (%s) and won't be replaced; %s."},
        fs::PathToUtf8(path), what, OwnFileWayOut(found, "-pid")));
}

//! Removes the temporary name of the recorded file, which a run killed
//! while the file was being named can leave beside it; only while it is
//! still that file with that text.
void RemoveRecordedTemporary(const PidFileRecord& record, const fs::path& path)
{
    if (record.temporary.empty() || record.temporary == record.path) return;
    // Beside the file where it is now, when its folder was moved since.
    const fs::path temporary{
        record.path == path ? record.temporary : fs::path{path.parent_path() / record.temporary.filename()}};
    int error{0};
    RemoveOwnFile(
        temporary, record.identity, MAX_PID_FILE_SIZE,
        [&](std::string_view text) { return text == record.text; }, error);
}

//! Removes the temporaries of the PID file that runs killed before they
//! recorded them left beside it ("<file>.tmp" and six letters or digits,
//! holding a PID file's text or nothing yet): only in a folder this node
//! holds locked, where no other run writes its PID file at the same time.
void RemoveUnrecordedTemporaries(const fs::path& path)
{
    if (!util::HeldLockedFolder(path.parent_path())) return;
    RemoveTemporariesOfSaves(path, MAX_PID_FILE_SIZE,
                             [](std::string_view text) { return text.empty() || IsPidText(text); });
}

//! Removes a file put at `file` by this call, and only that one.
void RemoveIfStill(const fs::path& file, const compat::FileIdentity& identity)
{
    std::string left_at;
    (void)compat::RemoveEntryOfIdentity(fs::PathToUtf8(file), identity, left_at);
}

//! Whether the file at `path` is marked as held by another running program.
bool RecordedFileIsHeld(const fs::path& path)
{
    const compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(path.parent_path()))};
    return folder.IsOpen() && util::HeldByOthersLock(folder.Descriptor(), fs::PathToUtf8(path.filename()));
}

//! The network data directory as this node locked it, wherever it is now.
std::optional<compat::FileIdentity> DataFolderIdentity(const ArgsManager& args)
{
    const fs::path folder{args.GetNetworkDataDir()};
    if (const auto locked{util::LockedFolderIdentity(folder)}) return locked;
    return compat::IdentityOf(fs::PathToUtf8(folder));
}

//! Whether the record was copied from another data folder: it names
//! another folder than `folder`, or (a record that names none) another PID
//! path and a file not at this one.
bool IsCopiedRecord(const PidFileRecord& record, const std::optional<compat::FileIdentity>& folder,
                    const fs::path& path, const PidPlace& place)
{
    if (record.folder) return folder && *record.folder != *folder;
    return record.path != path && !place.recorded;
}

//! What ExchangeForRecorded did.
enum class PidExchange {
    Installed,   //!< the new file is at the path; the recorded file is gone
    NotRecorded, //!< what was at the path is not the recorded file, and is back there
    Absent,      //!< nothing is at the path any more; nothing was exchanged
    Unsupported, //!< the file system cannot exchange two entries
    Failed,      //!< `error` tells why
};

//! Whether the entry `name` in the folder open as `folder` is the recorded
//! file with the recorded text, looked at by the folder and the opened
//! file themselves, so that no path is resolved anew.
bool IsRecordedEntry(int folder, const std::string& name, const PidFileRecord& record)
{
    struct stat seen
    {
    };
    if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        compat::FileIdentity{uint64_t(seen.st_dev), uint64_t(seen.st_ino)} != record.identity) {
        return false;
    }
    const int fd{openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) return false;
    std::string text(MAX_PID_FILE_SIZE + 1, '\0');
    const std::optional<size_t> read{compat::ReadUpTo(fd, text.data(), text.size())};
    const bool same{compat::IdentityOfDescriptor(fd) == record.identity};
    close(fd);
    if (!read || !same) return false;
    text.resize(*read);
    return text == record.text;
}

//! Puts the new PID file `temp` at `path` in place of the earlier run's
//! file in one exchange of the two entries, and removes what came back
//! under `temp` only when it is the recorded file with the recorded text;
//! anything else (a file put at the path since it was judged) goes back.
//! The removal moves it to a name drawn at random first; one window stays
//! that no system call closes: an entry exchanged in at that drawn name in
//! the instant between its check and its removal, which the removal then
//! tells in the log.
PidExchange ExchangeForRecorded(const fs::path& temp, const fs::path& path, const PidFileRecord& record,
                                int& error)
{
#if defined(RENAME_EXCHANGE)
    const int folder{open(fs::PathToUtf8(path.parent_path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder < 0) {
        error = errno;
        return PidExchange::Failed;
    }
    const std::string temp_name{fs::PathToUtf8(temp.filename())};
    const std::string name{fs::PathToUtf8(path.filename())};
    ReachStep(PidFileStep::Replacing);
    if (renameat2(folder, temp_name.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
        error = errno;
        close(folder);
        if (error == ENOENT) return PidExchange::Absent;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return PidExchange::Unsupported;
        return PidExchange::Failed;
    }
    if (IsRecordedEntry(folder, temp_name, record)) {
        close(folder);
        // Never removed by the name, which another program can find in the
        // folder: only while it is still the recorded file.
        std::string left_at;
        const compat::HeldFileRemoval removal{
            compat::RemoveEntryOfIdentity(fs::PathToUtf8(temp), record.identity, left_at)};
        // The new file is in place either way; only the earlier one stays.
        if (removal == compat::HeldFileRemoval::Failed) {
            LogAtWarning("Unable to remove %s: %s\n", left_at.empty() ? fs::PathToUtf8(temp) : left_at,
                         SystemErrorText(errno));
        }
        return PidExchange::Installed;
    }
    if (renameat2(folder, temp_name.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
        LogAtWarning("Unable to put back the file found at %s, now at %s: %s\n", fs::PathToUtf8(path),
                     fs::PathToUtf8(temp), SystemErrorText(errno));
    }
    close(folder);
    return PidExchange::NotRecorded;
#else
    error = EOPNOTSUPP;
    return PidExchange::Unsupported;
#endif
}

} // namespace

void SetPidFileStepHook(std::function<void(PidFileStep)> hook) { g_step_hook = std::move(hook); }

fs::path GetPidFile(const ArgsManager& args)
{
    return ResolveConfigPath(args, args.GetPathOption("-pid", ZARNOCK_PID_FILENAME), /*net_specific=*/true);
}

bool CreatePidFile(const ArgsManager& args)
{
    if (args.IsOptionNegated("-pid")) return true;
    const fs::path path{GetPidFile(args)};
    const fs::path record_file{RecordPath(args)};
    const std::optional<compat::FileIdentity> folder{DataFolderIdentity(args)};
    std::optional<PidFileRecord> earlier{ReadRecord(record_file)};
    PidPlace place{LookAtPidPath(path, earlier)};
    // A record copied from another data folder (a clone of it) is no record
    // of this one: nothing it names is this node's.
    if (earlier && IsCopiedRecord(*earlier, folder, path, place)) {
        const fs::path copied_from{earlier->path};
        earlier.reset();
        place = LookAtPidPath(path, std::nullopt);
        if (place.found.place != OwnFilePlace::Free) {
            // The very file the record names is the other node's own, not a
            // copy: refused as any file the node did not write.
            if (copied_from == path) return ReportNotWritten(path, place);
            return ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{
                    "The file '%s' is not a PID file this node wrote: it and the PID record '%s' were copied "
                    "from another data directory, whose node wrote them as '%s', and won't be replaced; "
                    "remove both copies (that node's own files stay where they are), or choose another "
                    "path with -pid."},
                fs::PathToUtf8(path), fs::PathToUtf8(record_file), fs::PathToUtf8(copied_from)));
        }
        LogAtInfo("The PID record %s was copied from another data directory (it names %s); it is replaced by "
                  "this node's own.\n",
                  fs::PathToUtf8(record_file), fs::PathToUtf8(copied_from));
    }
    if (earlier) {
        // The recorded file where it is now: at the PID path when the data
        // folder was moved with it since.
        const fs::path recorded_at{place.recorded ? path : earlier->path};
        // The recorded file is a killed run's only while no running node
        // marks it as its own: a node whose lock files were removed or
        // replaced while it runs still does, and its file and record stay.
        if (RecordedFileIsHeld(recorded_at)) {
            return ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{
                    "The PID file '%s' is the one of a node that still runs on this data directory (its "
                    "lock files were removed or replaced while it runs), and won't be replaced; stop that "
                    "node, or start this one on another data directory."},
                fs::PathToUtf8(recorded_at)));
        }
        RemoveRecordedTemporary(*earlier, recorded_at);
    }
    RemoveUnrecordedTemporaries(path);

    if (place.found.place != OwnFilePlace::Free && !place.recorded) return ReportNotWritten(path, place);
    if (place.recorded) {
        LogAtInfo("The PID file %s is the one a killed earlier run of this node left; it is replaced.\n",
                  fs::PathToUtf8(path));
    }
    // The earlier run's file is replaced once the new one is written, by
    // exchange; only where the file system cannot exchange is it removed
    // first.
    const auto remove_earlier = [&]() -> std::optional<bool> {
        // Only the very file judged goes: one put under the name since
        // stays, and is refused as found now.
        int error{0};
        switch (RemoveOwnFile(
            path, earlier->identity, MAX_PID_FILE_SIZE,
            [&](std::string_view text) { return text == earlier->text; }, error)) {
        case OwnFileRemoval::Removed:
        case OwnFileRemoval::Gone:
            break;
        case OwnFileRemoval::NotOurs:
        case OwnFileRemoval::RemovedOther:
            return ReportNotWritten(path, LookAtPidPath(path, std::nullopt));
        case OwnFileRemoval::Failed:
            return std::optional{ReportInitError(tinyformat::FormatBilingual(
                TranslatableFormat{
                    "Unable to remove the PID file '%s' that an earlier run of this node left: "
                    "%s; remove it or choose another path with -pid."},
                fs::PathToUtf8(path), SystemErrorText(error)))};
        }
        return std::nullopt;
    };

    // A folder where the earlier run's file cannot be replaced is named
    // with that file, before anything is written there.
    if (place.recorded && !compat::MayWriteInDirectory(fs::PathToUtf8(path.parent_path()))) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Unable to remove the PID file '%s' that an earlier run of this node left: "
                               "%s; remove it or choose another path with -pid."},
            fs::PathToUtf8(path), SystemErrorText(errno)));
    }

    // The file is written under a new name beside the path, then recorded,
    // and only then given its name: a run killed at any step leaves no PID
    // file, or the one the record names, which the next start replaces.
    const std::string text{tinyformat::FormatToString("%d\n", compat::CurrentProcessId())};
    fs::path temp;
    std::FILE* file{CreateTemporaryFileBeside(path, temp)};
    if (!file) return ReportPidFileError(path, errno);
    const std::optional<compat::FileIdentity> written_identity{compat::IdentityOfDescriptor(fileno(file))};
    // A short write or a failed sync leaves no usable PID file: report it
    // instead of starting as if the file were there.
    const bool written{written_identity && std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                       std::fflush(file) == 0 && compat::SyncFileData(file)};
    const int write_error{errno};
    const bool closed{std::fclose(file) == 0};
    if (!written || !closed) {
        const int error{!written ? write_error : errno};
        std::error_code ignored;
        fs::remove(temp, ignored);
        return ReportPidFileError(path, error);
    }
    compat::FileIdentity identity{*written_identity};
    ReachStep(PidFileStep::Written);

    const auto save_record = [&] {
        // Saved in the data folder this node holds, whatever is under its name.
        const std::string record_at{fs::PathToUtf8(util::ThroughLockedFolder(record_file))};
        if (compat::ReplaceFileContents(record_at, RecordText({path, temp, identity, text, folder}),
                                        RECORD_FILE_MODE)) {
            // The record just saved, so that this run removes it and no other.
            g_written_record = compat::IdentityOfEntry(record_at);
            return true;
        }
        const int error{errno};
        ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Unable to create the PID file '%s': its record '%s' cannot be saved: %s"},
            fs::PathToUtf8(path), fs::PathToUtf8(record_file), SystemErrorText(error)));
        return false;
    };
    if (!save_record()) {
        RemoveIfStill(temp, identity);
        return false;
    }
    ReachStep(PidFileStep::Recorded);

    // Given its name by exchange with the earlier run's file, which goes
    // only when what came back is that very file.
    bool installed{false};
    if (place.recorded) {
        int error{0};
        switch (ExchangeForRecorded(temp, path, *earlier, error)) {
        case PidExchange::Installed:
            installed = true;
            break;
        case PidExchange::NotRecorded:
            RemoveIfStill(temp, identity);
            RemoveRecord(args);
            return ReportNotWritten(path, LookAtPidPath(path, std::nullopt));
        case PidExchange::Absent:
            break;
        case PidExchange::Unsupported:
            if (const auto refused{remove_earlier()}) {
                RemoveIfStill(temp, identity);
                RemoveRecord(args);
                return *refused;
            }
            break;
        case PidExchange::Failed:
            RemoveIfStill(temp, identity);
            RemoveRecord(args);
            return ReportPidFileError(path, error);
        }
    }

    // The name is given exclusively, never by a rename that replaces what
    // is there by then: a file saved under the name since the look (a
    // user's, another node's) is kept and refused.
    if (!installed && !compat::MoveFileExclusively(fs::PathToUtf8(temp), fs::PathToUtf8(path))) {
        const int error{errno};
        RemoveIfStill(temp, identity);
        RemoveRecord(args);
        if (error == EEXIST) return ReportNotWritten(path, LookAtPidPath(path, std::nullopt));
        return ReportPidFileError(path, error);
    }
    CommitDirectory(path.parent_path());
    // A file system that gives no file a second name gets a copy, another
    // file: the record and the shutdown must know that one.
    if (const auto named{compat::IdentityOfEntry(fs::PathToUtf8(path))}; named && *named != identity) {
        identity = *named;
        if (!save_record()) {
            RemoveIfStill(path, identity);
            RemoveRecord(args);
            return false;
        }
    }
    ReachStep(PidFileStep::Named);
    g_written_pid = WrittenPidFile{identity, text};
    // Marked, so that another program can tell a running node's PID file.
    util::MarkHeldFile("pid", path);
    return true;
}

void RemovePidFile(const ArgsManager& args)
{
    if (!g_written_pid) return;
    const fs::path path{GetPidFile(args)};
    const std::string& text{g_written_pid->text};
    int error{0};
    util::ClearHeldMark("pid");
    // In the held folder when the file lies in one: this node's own file
    // goes wherever its folder was moved, and nothing under the old name.
    const OwnFileRemoval removal{RemoveOwnFile(
        util::ThroughLockedFolder(path), g_written_pid->identity, MAX_PID_FILE_SIZE,
        [&](std::string_view bytes) { return bytes == text; }, error)};
    switch (removal) {
    case OwnFileRemoval::Removed:
        break;
    case OwnFileRemoval::Gone:
        LogAtWarning("Unable to remove PID file (%s): File does not exist\n", fs::PathToUtf8(path));
        break;
    case OwnFileRemoval::NotOurs:
        LogAtInfo("The PID file %s is no longer the one this node wrote; it is left in place.\n",
                  fs::PathToUtf8(path));
        break;
    case OwnFileRemoval::RemovedOther:
        // Told in the log by the removal.
        break;
    case OwnFileRemoval::Failed:
        LogAtWarning("Unable to remove PID file (%s): %s\n", fs::PathToUtf8(path), SystemErrorText(error));
        break;
    }
    // The record goes once the file it names is gone or no longer the
    // node's; a file that could not be removed keeps it, so that the next
    // start may replace that file.
    if (removal != OwnFileRemoval::Failed) RemoveRecord(args);
    g_written_pid.reset();
}
