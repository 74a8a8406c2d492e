/*
 * Judges what lies at a path before the node writes a small file there, words the answer for a
 * refusal, and removes such files again. One look at the entry yields a place and, for a regular
 * file whose bytes pass the caller's form, an identity. Removal takes that identity and looks
 * again, so that a file exchanged between the two steps is told apart. The two sweeps for leftover
 * temporaries share one folder walk and differ only in the callback that reads a name's suffix.
 * Nothing is remembered between calls: path, size limit and form come from the caller each time.
 */
#include <util/files/own_file.h>

#include <compat/held_folder.h>
#include <compat/sysinfo.h>
#include <util/base/syserror.h>
#include <util/files/wallet_file_heads.h>
#include <util/logging/logging.h>
#include <util/strings/parse_integral.h>

#include <util/files/path_text.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

OwnFileCheck CheckOwnFilePlace(const fs::path& path, size_t max_size, const OwnFileForm& form)
{
    const std::optional<compat::EntryView> entry{compat::LookAtEntry(fs::PathToUtf8(path), max_size)};
    // errno is taken at once, since a later library call could overwrite the cause that
    // DescribeOwnFilePlace turns into text.
    if (!entry) return {OwnFilePlace::Unreadable, errno};
    switch (entry->kind) {
    case compat::EntryKind::Absent:
        return {OwnFilePlace::Free};
    case compat::EntryKind::Regular:
        // Content is tested before it is dereferenced: a regular file may come without it, as one
        // longer than max_size does, and then counts as another file without form being called.
        if (entry->content && form(*entry->content)) {
            return {.place = OwnFilePlace::OwnForm, .identity = entry->identity};
        }
        return {OwnFilePlace::OtherFile};
    case compat::EntryKind::Directory:
        return {OwnFilePlace::Directory};
    case compat::EntryKind::Link:
        return {OwnFilePlace::Link};
    case compat::EntryKind::Other:
        return {OwnFilePlace::OtherKind};
    }
    // Reached only by a kind outside the cases above; it gets a place that MayReplace refuses.
    return {OwnFilePlace::OtherKind};
}

std::string DescribeOwnFilePlace(const OwnFileCheck& check)
{
    switch (check.place) {
    case OwnFilePlace::Free:
    case OwnFilePlace::OwnForm:
        return {};
    case OwnFilePlace::OtherFile:
        return "a file of other content";
    case OwnFilePlace::Directory:
        return "a directory";
    case OwnFilePlace::Link:
        return "a symbolic link";
    case OwnFilePlace::OtherKind:
        return "a pipe, a socket or a device";
    case OwnFilePlace::Unreadable:
        // The system's text for EAGAIN ("temporarily unavailable") hides
        // what happened: the entry was another file each time it was read.
        if (check.error == EAGAIN) {
            return "it was replaced by another file each time it was read: another program keeps exchanging "
                   "what is there";
        }
        return "it cannot be read: " + SystemErrorText(check.error);
    }
    return {};
}

std::string DescribeOwnFilePlaceAt(const fs::path& path, const OwnFileCheck& check)
{
    if (check.place == OwnFilePlace::OtherFile) {
        // A bare file name such as "node.pid" has an empty parent path, so the current folder is
        // opened instead.
        const compat::HeldFolder folder{compat::HeldFolder::Reach(
            fs::PathToUtf8(path.parent_path().empty() ? fs::path{"."} : path.parent_path()))};
        // The head pairs the file's size (first) with its leading bytes (second). Both signatures
        // need 16 bytes, so 16 are asked for. When the folder does not open or no head comes back,
        // the general wording below is used.
        const auto head{folder.IsOpen() ? folder.ReadHead(fs::PathToUtf8(path.filename()),
                                                          std::max(util::SQLITE_FILE_HEADER.size(),
                                                                   util::LEGACY_WALLET_HEAD_SIZE))
                                        : std::nullopt};
        if (head && (head->second.starts_with(util::SQLITE_FILE_HEADER) ||
                     util::IsLegacyWalletHead(head->second, head->first))) {
            return "a database (a wallet's, perhaps)";
        }
    }
    return DescribeOwnFilePlace(check);
}

std::string OwnFileWayOut(const OwnFileCheck& check, const std::string& option)
{
    // Removing a file of other content would destroy what someone keeps
    // there: the wallet of another node, a user's notes.
    if (check.place == OwnFilePlace::OtherFile) {
        return tinyformat::FormatToString(
            "it is left as it is. Choose another path with %s, or move the file away", option);
    }
    return "remove it or choose another path with " + option;
}

OwnFileRemoval RemoveOwnFile(const fs::path& path, const compat::FileIdentity& identity, size_t max_size,
                             const OwnFileForm& written, int& error)
{
    const std::optional<compat::EntryView> entry{compat::LookAtEntry(fs::PathToUtf8(path), max_size)};
    if (!entry) {
        error = errno;
        return OwnFileRemoval::Failed;
    }
    // Absence is answered before the identity comparison, which would otherwise report a vanished
    // file as NotOurs.
    if (entry->kind == compat::EntryKind::Absent) return OwnFileRemoval::Gone;
    // Another file under the name, or this one with other bytes (a file
    // that took over the freed number of ours has its own content).
    if (entry->kind != compat::EntryKind::Regular || entry->identity != identity || !entry->content ||
        !written(*entry->content)) {
        return OwnFileRemoval::NotOurs;
    }
    std::string left_at;
    switch (compat::RemoveEntryOfIdentity(fs::PathToUtf8(path), identity, left_at)) {
    case compat::HeldFileRemoval::Removed:
        return OwnFileRemoval::Removed;
    case compat::HeldFileRemoval::Gone:
        return OwnFileRemoval::Gone;
    case compat::HeldFileRemoval::NotOurs:
        return OwnFileRemoval::NotOurs;
    case compat::HeldFileRemoval::RemovedOther:
        return OwnFileRemoval::RemovedOther;
    case compat::HeldFileRemoval::Failed:
        break;
    }
    // Only the Failed case breaks out of the switch, so errno is read for that result alone; the
    // other results leave the caller's error untouched.
    error = errno;
    return OwnFileRemoval::Failed;
}

std::optional<uint64_t> TemporaryNamePid(std::string_view digits)
{
    // Without a leading zero each process id has one spelling: "1234" is accepted, while "01234"
    // and "0" are refused as names the node would not have written.
    if (!IsDigits(digits) || digits.starts_with('0')) return std::nullopt;
    return ParseIntegral<uint64_t>(digits, 10);
}

namespace {

//! Says, for the part of a name after the file name, which ended run left
//! the temporary ("an ended run (process <n>)"); none when the name is no
//! temporary to remove.
using LeftByRun = std::function<std::optional<std::string>(std::string_view suffix)>;

// The tests run from cheap to costly: first the name, then type and owner, and only then is the
// content read. An entry that fails one is passed over and the walk goes on.
void RemoveLeftTemporaries(const fs::path& path, const LeftByRun& left_by, size_t max_size,
                           const OwnFileForm& written)
{
    const std::string prefix{fs::PathToUtf8(path.filename())};
    const fs::path folder{path.parent_path().empty() ? fs::path{"."} : path.parent_path()};
    std::error_code error;
    fs::directory_iterator entries{folder, error};
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        // A name that is not text is none this node gives its files.
        const std::string name{fs::PathText(entry.path().filename()).value_or("")};
        // The file itself, whose name equals the prefix, is skipped here; only longer names go on.
        // For "node.pid", the entry "node.pid.tmpAb12Cd" hands ".tmpAb12Cd" to left_by.
        if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
        const std::optional<std::string> run{left_by(std::string_view{name}.substr(prefix.size()))};
        if (!run) continue;
        const std::string file{fs::PathToUtf8(entry.path())};
        struct stat seen
        {
        };
        // lstat looks at the entry itself, so a symbolic link fails S_ISREG even when it leads to
        // a regular file of this user.
        if (lstat(file.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != geteuid()) continue;
        const OwnFileCheck found{CheckOwnFilePlace(entry.path(), max_size, written)};
        if (found.place == OwnFilePlace::OtherFile) {
            LogAtInfo("Left %s as it is: it is named like a temporary file of this node, but holds something "
                      "else.",
                      file);
            continue;
        }
        if (found.place != OwnFilePlace::OwnForm) continue;
        int error{0};
        // The identity just found ties the removal to the file that was judged. Results other than
        // Removed are not logged here, and the error number is dropped.
        if (RemoveOwnFile(entry.path(), found.identity, max_size, written, error) ==
            OwnFileRemoval::Removed) {
            LogAtInfo("Removed %s, a temporary file that %s of this node left.", file, *run);
        }
    }
}

} // namespace

void RemoveTemporariesOfEndedRuns(const fs::path& path, const TemporaryPidOf& pid_of, size_t max_size,
                                  const OwnFileForm& written)
{
    RemoveLeftTemporaries(
        path,
        [&](std::string_view suffix) -> std::optional<std::string> {
            const std::optional<uint64_t> pid{pid_of(suffix)};
            // This process is ruled out as well as other running ones, so a temporary it is still
            // writing is not swept away.
            if (!pid || *pid == compat::CurrentProcessId() || compat::ProcessIsRunning(*pid))
                return std::nullopt;
            return tinyformat::FormatToString("an ended run (process %u)", *pid);
        },
        max_size, written);
}

bool IsSaveTemporarySuffix(std::string_view suffix)
{
    constexpr std::string_view START{".tmp"};
    // The suffix must be exactly 10 characters: ".tmpA1b2C3" passes, ".tmpA1b2C" and ".tmpA1b2C3x"
    // do not. The exact length keeps longer names that merely begin alike out of the sweep.
    if (!suffix.starts_with(START) || suffix.size() != START.size() + 6) return false;
    suffix.remove_prefix(START.size());
    // Explicit ASCII ranges keep the answer independent of the locale, which std::isalnum would
    // consult.
    return std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

void RemoveTemporariesOfSaves(const fs::path& path, size_t max_size, const OwnFileForm& written)
{
    RemoveLeftTemporaries(
        path,
        [](std::string_view suffix) -> std::optional<std::string> {
            if (!IsSaveTemporarySuffix(suffix)) return std::nullopt;
            return std::string{"an earlier run"};
        },
        max_size, written);
}

OwnFileForm BeginsWithForm(std::vector<std::string> headers)
{
    // The closure owns the headers, so the form stays usable after the caller's vector is gone. A
    // file shorter than a header does not match it, and an empty list accepts no file.
    return [headers = std::move(headers)](std::string_view bytes) {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const std::string& header) { return bytes.starts_with(header); });
    };
}
