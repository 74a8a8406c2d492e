#include <node/rpc/export_destination.h>

#include <compat/files.h>
#include <consensus/serialize/streams.h>
#include <node/interfaces/node_context.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/link_target.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace node {

namespace {

//! What the entry of `mode` is, in a refusal.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

//! The identity of the file or folder at `path`, links followed.
std::optional<compat::FileIdentity> IdentityAt(const fs::path& path)
{
    return compat::IdentityOf(fs::PathToUtf8(path));
}

//! Whether `path`, or a folder above it, is the folder `folder`, with the
//! path spelled as given and with its links followed.
bool LiesIn(const fs::path& path, const compat::FileIdentity& folder)
{
    for (const fs::path& form : {path, CanonicalPath(path)}) {
        for (fs::path up{form};; up = up.parent_path()) {
            if (IdentityAt(up) == folder) return true;
            if (!up.has_relative_path()) break;
        }
    }
    return false;
}

/** Whether `destination` (whose file, if there, has the identity `file_id`
 *  and whose folder has `folder_id`) is the kept file `file`: the same file,
 *  or the same name in the same folder, at the listed path or where its
 *  links lead. */
bool IsKeptFile(const fs::path& destination, const std::optional<compat::FileIdentity>& file_id,
                const std::optional<compat::FileIdentity>& folder_id, const fs::path& file)
{
    for (const fs::path& path : {file, LinkTarget(file)}) {
        if (file_id && file_id == IdentityAt(path)) return true;
        if (folder_id && path.filename() == destination.filename() &&
            folder_id == IdentityAt(path.parent_path())) {
            return true;
        }
    }
    return false;
}

std::runtime_error OpenError(const fs::path& target, const std::string& why)
{
    return std::runtime_error{"Failed to open asmap file: " + fs::PathToUtf8(target) + ": " + why};
}

std::runtime_error CloseError(const fs::path& target, int err)
{
    return std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) + ": " +
                              SystemErrorText(err)};
}

/** Gives the complete file `temp` the name `target`: a free name as it is;
 *  a taken one by exchanging the two entries, so that what stood there
 *  comes back under `temp` and is looked at before it goes: a regular file
 *  (the earlier export the check passed) is removed, anything else put at
 *  the name since the check is exchanged back and left as it was. Exchanging
 *  only ever unlinks the one name, so even another hard link of a kept file
 *  loses nothing but that name. Where the file system cannot exchange, the
 *  entry is looked at once more just before a plain rename. The system's
 *  reason, or why the name was left, when the file did not get the name;
 *  `temp_is_ours` tells whether `temp` still names the map's file then. */
std::optional<std::string> PlaceExport(const fs::path& temp, const fs::path& target, bool& temp_is_ours)
{
    temp_is_ours = true;
    const std::string from{fs::PathToUtf8(temp)};
    const std::string to{fs::PathToUtf8(target)};
    const std::string not_regular{"something that is not a regular file was put at that name while the map "
                                  "was written, and was left as it is"};
#if defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
    // A name freed between the two tries is tried once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return std::nullopt;
        if (errno == EINVAL || errno == ENOSYS) break;
        if (errno != EEXIST) return SystemErrorText(errno);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == ENOENT) continue;
            if (errno == EINVAL || errno == ENOSYS) break;
            return SystemErrorText(errno);
        }
        if (IsRegularFileEntry(temp)) {
            if (::unlink(from.c_str()) != 0) {
                LogAtInfo(
                    "The earlier file %s, now at %s after the map took its name, could not be removed: %s\n",
                    to, from, SystemErrorText(errno));
            }
            return std::nullopt;
        }
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
            temp_is_ours = false;
            return tinyformat::FormatToString("something that is not a regular file was put at that name "
                                              "while the map was written; it now lies at %s (%s)",
                                              from, SystemErrorText(errno));
        }
        return not_regular;
    }
#endif
    if (!IsRegularFileEntry(target) && errno != ENOENT) return not_regular;
    if (!RenameReplacing(temp, target)) return SystemErrorText(errno);
    return std::nullopt;
}

} // namespace

std::vector<interfaces::NodeFile> FilesNoExportMayReplace(const NodeContext& node)
{
    if (!node.chain) return {};
    return node.chain->getFilesNoExportMayReplace();
}

bool IsRegularFileEntry(const fs::path& path)
{
    struct stat entry;
    if (::lstat(fs::PathToUtf8(path).c_str(), &entry) != 0) return false;
    if (S_ISREG(entry.st_mode)) return true;
    errno = 0;
    return false;
}

std::optional<std::string> ExportDestinationRefusal(const fs::path& destination,
                                                    const std::vector<interfaces::NodeFile>& kept)
{
    // The entry is looked at, never opened: opening a named pipe waits for
    // a reader, and a device would take the bytes.
    struct stat entry;
    const bool exists{::lstat(fs::PathToUtf8(destination).c_str(), &entry) == 0};
    if (!exists && errno != ENOENT) {
        return tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno));
    }
    if (exists && !S_ISREG(entry.st_mode)) {
        return tinyformat::FormatToString("it is %s, not a regular file", KindOf(entry.st_mode));
    }
    const std::optional<compat::FileIdentity> file_id{exists ? IdentityAt(destination) : std::nullopt};
    const std::optional<compat::FileIdentity> folder_id{IdentityAt(destination.parent_path())};
    for (const interfaces::NodeFile& node_file : kept) {
        if (node_file.whole_folder) {
            const std::optional<compat::FileIdentity> folder{IdentityAt(node_file.path)};
            if (folder && LiesIn(destination.parent_path(), *folder)) {
                return tinyformat::FormatToString("it lies in the node's own folder '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
        } else if (IsKeptFile(destination, file_id, folder_id, node_file.path)) {
            return tinyformat::FormatToString("it is the node's own file '%s'",
                                              fs::PathToUtf8(node_file.path));
        }
    }
    return std::nullopt;
}

void WriteAsmapExport(const fs::path& target, std::span<const std::byte> data,
                      const std::vector<interfaces::NodeFile>& kept)
{
    if (const std::optional<std::string> why{ExportDestinationRefusal(target, kept)}) {
        throw OpenError(target, *why + ". Choose another path");
    }
    fs::path temp{target};
    temp += tinyformat::FormatToString(".%u-%016x.tmp", static_cast<unsigned>(getpid()),
                                       FastRandomContext{}.Next64());
    // Made exclusively: a name that is taken, by anything, is not used.
    std::FILE* file{fs::OpenFile(temp, "wbx")};
    if (!file) throw OpenError(target, SystemErrorText(errno));
    const auto discard{[&] {
        std::error_code ec;
        fs::remove(temp, ec);
    }};
    try {
        AutoFile out{file};
        out.write(data);
        if (!out.FlushToDisk()) throw CloseError(target, errno);
        if (out.Close() != 0) throw CloseError(target, errno);
    } catch (...) {
        discard();
        throw;
    }
    bool temp_is_ours{true};
    if (const std::optional<std::string> why{PlaceExport(temp, target, temp_is_ours)}) {
        if (temp_is_ours) discard();
        throw std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) + ": " + *why +
                                 ". Choose another path"};
    }
    CommitDirectory(target.parent_path());
}

} // namespace node
