#include <wallet/wallet/restore_source.h>

#include <compat/filelock.h>
#include <compat/files.h>
#include <node/rpc/export_destination.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>

#include <filesystem>

namespace wallet {

namespace {
/** The folder the file open as `fd` lies in now, as the system names it,
 *  with the file's name there; none when the file has no name that leads
 *  to it (moved or removed since it was opened). */
std::optional<std::filesystem::path> FolderOfOpenedFile(int fd, std::string& name)
{
    const std::optional<std::string> path{compat::PathOfDescriptor(fd)};
    if (!path) return std::nullopt;
    // The system's own spelling, taken as bytes.
    const std::filesystem::path file{*path};
    if (compat::IdentityOf(file.native()) != compat::IdentityOfDescriptor(fd)) return std::nullopt;
    name = file.filename().native();
    return file.parent_path();
}

//! The reason of a file that another description holds locked itself.
constexpr const char* HELD_FILE_REASON{
    "a program holds the lock on it that a node holds on the database of a wallet it has loaded"};
} // namespace

std::optional<std::string> BackupInUseReason(int fd, const std::vector<interfaces::NodeFile>& node_files)
{
    if (compat::ProbeDescriptorRecords(fd) == compat::RecordLockProbe::Held) return HELD_FILE_REASON;
    // Told by the mark a running node puts on its wallets folder, not by
    // what the folders hold: this read's own descriptor would count as a
    // database in use, and a user's copy named as a wallet's file is a
    // backup too.
    std::string name;
    const std::optional<std::filesystem::path> folder{FolderOfOpenedFile(fd, name)};
    if (!folder) return std::nullopt;
    const std::optional<node::WalletFolderFinding> found{
        node::MarkedWalletsFolderOnPath(fs::path{*folder}, name, node::OwnFolderIdentities(node_files))};
    if (!found) return std::nullopt;
    // The mark's owner is not told: another program may take the same lock.
    return tinyformat::FormatToString("it lies in the folder '%s', which a running node holds as its wallets "
                                      "folder, or another program holds with the same lock",
                                      found->folder);
}

std::string BackupInUseText(const std::string& backup_file, const std::string& why)
{
    // A file held locked itself is a loaded wallet's database; one in a
    // marked folder may as well be a plain copy kept there, or lie in a
    // folder no node uses, and a copy of it outside that folder is a backup.
    const std::string way_out{
        why == HELD_FILE_REASON
            ? "Run backupwallet on the node that has this wallet, and restore that backup."
            : "If it is the wallet of a node that uses that folder, run backupwallet on that node and "
              "restore that backup; otherwise (a copy kept there, or a folder no node uses) copy the file "
              "out of that folder and restore the copy."};
    return tinyformat::FormatToString(
        "Failed to restore wallet. The file '%s' is no backup: %s. A backup is a file that no node has in "
        "use; nothing was read from it. %s",
        backup_file, why, way_out);
}

} // namespace wallet
