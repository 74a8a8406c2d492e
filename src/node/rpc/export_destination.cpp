#include <node/rpc/export_destination.h>

#include <compat/files.h>
#include <compat/held_folder.h>
#include <consensus/serialize/streams.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/other_node_folder.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/held_marks.h>
#include <util/files/link_target.h>
#include <util/files/wallet_file_heads.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace node {

namespace {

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

/** Why the entry `name` of the held folder must not be replaced by an
 *  export, looked at through the folder's descriptor: anything but a
 *  regular file, and a database file (a wallet's, wherever it lies, as a
 *  wallet loaded from any path or another node's is not in the lists the
 *  node keeps), a legacy wallet file, or a file named as a wallet's
 *  database files are. */
std::optional<std::string> EntryRefusal(const compat::HeldFolder& folder, const std::string& name)
{
    if (util::IsWalletDatabaseFileName(name)) return "it bears the name of a wallet's database file";
    struct stat entry;
    if (::fstatat(folder.Descriptor(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return tinyformat::FormatToString("it cannot be looked at: %s", SystemErrorText(errno));
    }
    if (!S_ISREG(entry.st_mode))
        return tinyformat::FormatToString("it is %s, not a regular file",
                                          compat::NotRegularKind(entry.st_mode));
    // A regular file is read, without waiting on anything put there since.
    const int fd{::openat(folder.Descriptor(), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd < 0) return tinyformat::FormatToString("it cannot be read: %s", SystemErrorText(errno));
    char head[util::LEGACY_WALLET_HEAD_SIZE];
    struct stat opened;
    const bool regular{::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)};
    const ssize_t got{regular ? ::pread(fd, head, sizeof(head), 0) : -1};
    ::close(fd);
    if (!regular) return "it is not a regular file";
    if (got != static_cast<ssize_t>(sizeof(head))) {
        if (util::HeldByOthersLock(folder.Descriptor(), name)) return util::HeldByOthersLockText();
        return std::nullopt;
    }
    const std::string_view start{head, sizeof(head)};
    if (start.substr(0, util::SQLITE_FILE_HEADER.size()) == util::SQLITE_FILE_HEADER) {
        return "it is a database file (a wallet's, perhaps), which an export never replaces";
    }
    if (util::IsLegacyWalletHead(start, static_cast<uint64_t>(opened.st_size))) {
        return "it is a legacy wallet file, which an export never replaces";
    }
    // A running node's log, PID, cookie, settings or configuration file
    // outside its data folders: told by the lock it holds on it.
    if (util::HeldByOthersLock(folder.Descriptor(), name)) return util::HeldByOthersLockText();
    return std::nullopt;
}

/** Why the held folder is no place for an export: it lies in the data
 *  folder of another node (the nearest folder up that holds a lock file is
 *  not one of this node's), the name is a lock file's, or names a file the
 *  node keeps in its moved data folder (UserFileFolderRefusal), it is one of the folders of `kept` that are
 *  kept whole, or lies in one, followed up from the descriptor itself (not
 *  by the path, which may lead elsewhere by now), or it holds a kept file of
 *  the name `name`. */
std::optional<std::string> FolderRefusal(const compat::HeldFolder& folder, const std::string& name,
                                         const std::vector<interfaces::NodeFile>& kept)
{
    const std::vector<compat::FileIdentity> chain{compat::HeldFolderChain(folder)};
    if (chain.empty())
        return tinyformat::FormatToString("its folder cannot be looked at: %s", SystemErrorText(errno));
    if (std::optional<std::string> why{interfaces::UserFileFolderRefusal(folder, name, kept)}) return why;
    for (const interfaces::NodeFile& node_file : kept) {
        if (node_file.lock_file) continue;
        if (node_file.whole_folder) {
            const std::optional<compat::FileIdentity> kept_folder{IdentityAt(node_file.path)};
            if (kept_folder && std::find(chain.begin(), chain.end(), *kept_folder) != chain.end()) {
                return tinyformat::FormatToString("it lies in the node's own folder '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
            continue;
        }
        for (const fs::path& path : {node_file.path, LinkTarget(node_file.path)}) {
            if (fs::PathToUtf8(path.filename()) == name && IdentityAt(path.parent_path()) == chain.front()) {
                return tinyformat::FormatToString("it is the node's own file '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
        }
    }
    return std::nullopt;
}

/** Why the entry `name` of the held folder, a link there not followed, is
 *  one of the files of `kept` itself (another hard link of it, whatever its
 *  name): what an exchange of names brought back under the map's temporary
 *  name is looked at this way, as its name says nothing. */
std::optional<std::string> KeptEntryRefusal(const compat::HeldFolder& folder, const std::string& name,
                                            const std::vector<interfaces::NodeFile>& kept)
{
    struct stat entry;
    if (::fstatat(folder.Descriptor(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const compat::FileIdentity id{static_cast<uint64_t>(entry.st_dev), static_cast<uint64_t>(entry.st_ino)};
    for (const interfaces::NodeFile& node_file : kept) {
        if (node_file.whole_folder || node_file.lock_file) continue;
        for (const fs::path& path : {node_file.path, LinkTarget(node_file.path)}) {
            if (IdentityAt(path) == id) {
                return tinyformat::FormatToString("it is the node's own file '%s'",
                                                  fs::PathToUtf8(node_file.path));
            }
        }
    }
    return std::nullopt;
}

/** Gives the complete file `temp` of the held folder the name `name`, all
 *  relative to the folder's descriptor: a free name as it is; a taken one by
 *  exchanging the two entries, so that what stood there comes back under
 *  `temp` and is looked at before it goes: a regular file the export may
 *  replace is removed, anything else put at the name since the check is
 *  exchanged back and left as it was. Where the file system cannot exchange,
 *  the entry is looked at once more just before a plain rename. The reason,
 *  when the file did not get the name; `temp_is_ours` tells whether `temp`
 *  still names the map's file then. */
std::optional<std::string> PlaceExport(const compat::HeldFolder& folder, const std::string& temp,
                                       const std::string& name, const std::vector<interfaces::NodeFile>& kept,
                                       bool& temp_is_ours)
{
    temp_is_ours = true;
    const int dir{folder.Descriptor()};
    for (int attempt = 0; attempt < 3; ++attempt) {
        compat::FolderRename moved{folder.Rename(temp, name, compat::FolderRenameKind::NoReplace)};
        if (moved == compat::FolderRename::Done) return std::nullopt;
        if (moved == compat::FolderRename::Unsupported) break;
        if (errno != EEXIST) return SystemErrorText(errno);
        moved = folder.Rename(temp, name, compat::FolderRenameKind::Exchange);
        if (moved == compat::FolderRename::Unsupported) break;
        if (moved == compat::FolderRename::Failed) {
            if (errno == ENOENT) continue;
            return SystemErrorText(errno);
        }
        std::optional<std::string> why{EntryRefusal(folder, temp)};
        if (!why) why = KeptEntryRefusal(folder, temp, kept);
        if (!why) {
            if (!folder.RemoveEntry(temp)) {
                LogAtInfo(
                    "The earlier file %s, now at %s after the map took its name, could not be removed: %s\n",
                    name, temp, SystemErrorText(errno));
            }
            return std::nullopt;
        }
        if (folder.Rename(temp, name, compat::FolderRenameKind::Exchange) != compat::FolderRename::Done) {
            temp_is_ours = false;
            return tinyformat::FormatToString(
                "what was put at that name while the map was written (%s) now lies "
                "at %s (%s)",
                *why, temp, SystemErrorText(errno));
        }
        return tinyformat::FormatToString(
            "what was put at that name while the map was written was left as it "
            "is: %s",
            *why);
    }
    if (const std::optional<std::string> why{EntryRefusal(folder, name)}) return *why;
    if (const std::optional<std::string> why{KeptEntryRefusal(folder, name, kept)}) return *why;
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return SystemErrorText(errno);
    return std::nullopt;
}

} // namespace

std::vector<interfaces::NodeFile> FilesNoExportMayReplace(const NodeContext& node)
{
    if (!node.chain) return {};
    return node.chain->getFilesNoExportMayReplace();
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
        return tinyformat::FormatToString("it is %s, not a regular file",
                                          compat::NotRegularKind(entry.st_mode));
    }
    const std::optional<compat::FileIdentity> file_id{exists ? IdentityAt(destination) : std::nullopt};
    const std::optional<compat::FileIdentity> folder_id{IdentityAt(destination.parent_path())};
    for (const interfaces::NodeFile& node_file : kept) {
        if (node_file.lock_file) continue;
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

std::optional<std::string> OtherNodeDestinationRefusal(const fs::path& destination,
                                                       const std::vector<interfaces::NodeFile>& kept)
{
    const compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(destination.parent_path()))};
    // A folder that cannot be opened holds nothing of anyone's; the write
    // itself then tells why it fails.
    if (!folder.IsOpen()) return std::nullopt;
    return interfaces::UserFileFolderRefusal(folder, fs::PathToUtf8(destination.filename()), kept);
}

void WriteAsmapExport(const fs::path& target, std::span<const std::byte> data,
                      const std::vector<interfaces::NodeFile>& kept)
{
    if (const std::optional<std::string> why{ExportDestinationRefusal(target, kept)}) {
        throw OpenError(target, *why + ". Choose another path");
    }
    // From here on everything is done relative to the folder, held by its
    // descriptor: a folder swapped for a link after the check above can
    // lead no step into another folder.
    const compat::HeldFolder folder{compat::HeldFolder::Reach(fs::PathToUtf8(target.parent_path()))};
    if (!folder.IsOpen()) throw OpenError(target, SystemErrorText(errno));
    const std::string name{fs::PathToUtf8(target.filename())};
    if (const std::optional<std::string> why{FolderRefusal(folder, name, kept)}) {
        throw OpenError(target, *why + ". Choose another path");
    }
    if (const std::optional<std::string> why{EntryRefusal(folder, name)}) {
        throw OpenError(target, *why + ". Choose another path");
    }
    const std::string temp{name + tinyformat::FormatToString(".%u-%016x.tmp", static_cast<unsigned>(getpid()),
                                                             FastRandomContext{}.Next64())};
    // Made exclusively: a name that is taken, by anything, is not used.
    const int fd{::openat(folder.Descriptor(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (fd < 0) throw OpenError(target, SystemErrorText(errno));
    const auto discard{[&] { folder.RemoveEntry(temp); }};
    try {
        AutoFile out{::fdopen(fd, "wb")};
        if (out.IsNull()) {
            ::close(fd);
            throw CloseError(target, errno);
        }
        out.write(data);
        if (!out.FlushToDisk()) throw CloseError(target, errno);
        if (out.Close() != 0) throw CloseError(target, errno);
    } catch (...) {
        discard();
        throw;
    }
    bool temp_is_ours{true};
    if (const std::optional<std::string> why{PlaceExport(folder, temp, name, kept, temp_is_ours)}) {
        if (temp_is_ours) discard();
        throw std::runtime_error{"Failed to close asmap file: " + fs::PathToUtf8(target) + ": " + *why +
                                 ". Choose another path"};
    }
    ::fsync(folder.Descriptor());
}

} // namespace node
