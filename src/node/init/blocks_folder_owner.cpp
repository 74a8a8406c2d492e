#include <node/init/blocks_folder_owner.h>

#include <common/options/args.h>
#include <compat/held_folder.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/init/startup_checks.h>
#include <node/kernel/ui_interface.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace node {

namespace {

//! The first word of the record: a lock file holding anything else is
//! treated as holding no record.
constexpr std::string_view RECORD_HEAD{"blocks of the node of data folder "};

//! The descriptor of the file `name` in the folder open as `folder`, opened
//! for reading and writing without following a link; closed at the end of
//! its scope. Closing it releases no lock: the folder locks are taken on
//! their own open file descriptions.
class EntryDescriptor
{
public:
    EntryDescriptor(int folder, const char* name)
        : m_fd{::openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)}
    {}
    EntryDescriptor(const EntryDescriptor&) = delete;
    EntryDescriptor& operator=(const EntryDescriptor&) = delete;
    ~EntryDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

std::string ReadSmallFile(int fd)
{
    std::string text;
    std::array<char, 4096> buffer;
    for (off_t at{0}; text.size() < 16 * buffer.size();) {
        const ssize_t got{::pread(fd, buffer.data(), buffer.size(), at)};
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer.data(), static_cast<size_t>(got));
        at += got;
    }
    return text;
}

//! Whether the folder open as `folder` lies in the folder of `own` (is it,
//! or a folder below it), going up from where the system says it lies now.
bool LiesInFolder(int folder, const compat::FileIdentity& own)
{
    const std::optional<std::string> now{compat::PathOfDescriptor(folder)};
    if (!now) return false;
    // The system's own bytes, which need not be UTF-8 text.
    for (std::filesystem::path up{*now};; up = up.parent_path()) {
        if (compat::IdentityOf(up.native()) == own) return true;
        if (!up.has_relative_path()) return false;
    }
}

bool WriteRecord(int fd, const std::string& text)
{
    // The record is written in place: the lock file cannot be replaced by a
    // new one without giving up the lock on it. A record torn by a crash is
    // one that does not parse, which counts as none and is written again.
    if (::ftruncate(fd, 0) != 0) return false;
    for (size_t done{0}; done < text.size();) {
        const ssize_t wrote{::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done))};
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return ::fsync(fd) == 0;
}

} // namespace

std::optional<BlocksFolderOwner> ParseBlocksFolderOwner(const std::string& text)
{
    // "<head><device>:<inode> <path>\n"
    if (!text.starts_with(RECORD_HEAD) || !text.ends_with('\n')) return std::nullopt;
    const std::string_view rest{std::string_view{text}.substr(RECORD_HEAD.size())};
    BlocksFolderOwner owner;
    const char* const end{rest.data() + rest.size()};
    auto [after_device, device_error] = std::from_chars(rest.data(), end, owner.data_folder.device);
    if (device_error != std::errc{} || after_device == end || *after_device != ':') return std::nullopt;
    auto [after_inode, inode_error] = std::from_chars(after_device + 1, end, owner.data_folder.inode);
    if (inode_error != std::errc{} || after_inode == end || *after_inode != ' ') return std::nullopt;
    owner.path.assign(after_inode + 1, end - 1);
    if (owner.path.empty() || owner.path.find('\n') != std::string::npos) return std::nullopt;
    return owner;
}

std::string FormatBlocksFolderOwner(const BlocksFolderOwner& owner)
{
    return tinyformat::FormatToString("%s%u:%u %s\n", RECORD_HEAD, owner.data_folder.device,
                                      owner.data_folder.inode, owner.path);
}

namespace {

//! The refusal of the blocks folder open as `folder` by the record `text`
//! of its lock file, for the node of the network data folder of identity
//! `own` (none: that folder is not there yet).
bool RefusedByRecord(const ArgsManager& args, int folder, const std::string& text,
                     const std::optional<compat::FileIdentity>& own)
{
    const std::optional<BlocksFolderOwner> recorded{ParseBlocksFolderOwner(text)};
    if (!recorded || recorded->data_folder == own) return false;
    // Whatever has become of the recorded folder since (moved, restored
    // from a copy, its name now another folder's), the blocks are that
    // node's: only the user, who knows it is gone for good, frees them.
    // A blocks folder in the node's own data folder, beside the node's own
    // block index, is its own whatever its record says: a data folder
    // copied as a whole carries its record along. Without an index there,
    // it is another node's folder named as this one's data folder.
    std::error_code error;
    const fs::path datadir{args.GetNetworkDataDir()};
    if (own && LiesInFolder(folder, *own) &&
        fs::exists(fs::symlink_status(BlockTreeDirectory(datadir), error))) {
        return false;
    }
    const fs::path blocks{args.BlocksDirPath()};
    const bool there{compat::IdentityOf(recorded->path) == recorded->data_folder};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': it holds the blocks of the node of the data folder '%s'%s "
        "(its "
        "lock file '%s' records that node), and a blocks directory is never shared: both nodes would write "
        "into its block files; nothing is written there. Choose another directory with -blocksdir=<dir>. "
        "Only if that node is gone for good, or its blocks were copied there to be this node's own, remove "
        "that lock file and start again.",
        fs::PathToUtf8(blocks), recorded->path, there ? "" : " (moved or replaced since)",
        fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE))));
    return true;
}

//! Refuses (reported) a lock file of the blocks folder open as `folder`
//! that is a link: its record would be another file's, and no record of
//! this node's could be written in it; false when it is none.
bool RefusedAsLink(const ArgsManager& args, int folder)
{
    std::array<char, 4096> target{};
    const ssize_t length{::readlinkat(folder, DATA_DIR_LOCK_FILE, target.data(), target.size() - 1)};
    if (length < 0) return false;
    const fs::path lock{args.BlocksDirPath() / DATA_DIR_LOCK_FILE};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' is a link (to '%s'); the node keeps its "
        "lock file there as a file of its own, and nothing is written there. Remove the link, and start "
        "again.",
        fs::PathToUtf8(args.BlocksDirPath()), fs::PathToUtf8(lock),
        std::string(target.data(), static_cast<size_t>(length)))));
    return true;
}

//! Refuses (reported) a lock file, open as `lock`, that has more than one
//! name: the blocks folder was copied with its files linked, and its block
//! files are then one with the other copy's; false when it has one.
bool RefusedAsLinkedCopy(const ArgsManager& args, int lock)
{
    struct stat facts
    {
    };
    if (::fstat(lock, &facts) != 0 || facts.st_nlink <= 1) return false;
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' has %u names (hard links): the folder was "
        "copied with its files linked (as cp -al does), so its block files are the other copy's too, and "
        "what one node writes changes the other's; nothing is written there. Copy the folder again without "
        "linking (cp -a), or remove the linked copy, and start again.",
        fs::PathToUtf8(args.BlocksDirPath()), fs::PathToUtf8(args.BlocksDirPath() / DATA_DIR_LOCK_FILE),
        static_cast<unsigned>(facts.st_nlink))));
    return true;
}

} // namespace

bool RefuseBlocksFolderOfAnotherNode(const ArgsManager& args)
{
    // Before anything is made (the lock probe makes the lock files): by the
    // folder's name, links on it followed, as the start will reach it.
    const int folder{
        ::open(fs::PathToUtf8(args.BlocksDirPath()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder < 0) return true;
    const EntryDescriptor lock{folder, DATA_DIR_LOCK_FILE};
    const bool refused{
        lock.Get() < 0 ? RefusedAsLink(args, folder)
                       : RefusedAsLinkedCopy(args, lock.Get()) ||
                             RefusedByRecord(args, folder, ReadSmallFile(lock.Get()),
                                             compat::IdentityOf(fs::PathToUtf8(args.GetNetworkDataDir())))};
    ::close(folder);
    return !refused;
}

bool ClaimBlocksFolder(const ArgsManager& args)
{
    const fs::path blocks{args.GetBlocksDir()};
    const fs::path datadir{args.GetNetworkDataDir()};
    const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(blocks)};
    const std::optional<compat::FileIdentity> own{util::LockedFolderIdentity(datadir)};
    // Without the held folders nothing can be told or recorded; the locks
    // themselves keep a running node out.
    if (!held || !own) return true;
    const EntryDescriptor lock{held->Descriptor(), DATA_DIR_LOCK_FILE};
    if (lock.Get() < 0 && RefusedAsLink(args, held->Descriptor())) return false;
    if (lock.Get() < 0) {
        LogAtWarning("The blocks directory's lock file %s cannot be opened to record this node: %s\n",
                     fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), SystemErrorText(errno));
        return true;
    }
    // Again on the folder locked: another node's folder put under the
    // blocks folder's name after the check above is refused here.
    if (RefusedAsLinkedCopy(args, lock.Get())) return false;
    const std::string text{ReadSmallFile(lock.Get())};
    if (RefusedByRecord(args, held->Descriptor(), text, own)) return false;
    const std::string mine{FormatBlocksFolderOwner({*own, fs::PathToUtf8(datadir)})};
    if (text != mine && !WriteRecord(lock.Get(), mine)) {
        LogAtWarning("This node could not be recorded in the blocks directory's lock file %s: %s\n",
                     fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), SystemErrorText(errno));
    }
    return true;
}

} // namespace node
