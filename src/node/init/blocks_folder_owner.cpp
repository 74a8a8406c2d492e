#include <node/init/blocks_folder_owner.h>

#include <common/options/args.h>
#include <compat/held_folder.h>
#include <compat/unique_descriptor.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/init/blocks_folder_owner_index.h>
#include <node/init/identity_record.h>
#include <node/init/reindex_marker.h>
#include <node/init/startup_checks.h>
#include <node/kernel/ui_interface.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace node {

namespace {

//! The first word of the record: a lock file holding anything else is
//! treated as holding no record.
constexpr std::string_view RECORD_HEAD{"blocks of the node of data folder "};
//! The first words of the data folder's record of the blocks folder it uses.
constexpr std::string_view USED_HEAD{"blocks folder of this node "};
//! The first words of the data folder record's second line: the data
//! folder it was written for, which a copy of that folder does not match.
constexpr std::string_view WRITTEN_FOR_HEAD{"written for the data folder "};
//! The first words of the line that numbers the start that wrote a record.
constexpr std::string_view START_HEAD{"start number "};
//! The first words of the blocks folder record's line of what its node's
//! block index recorded of the files it writes into: "<head><file> <bytes>"
//! for each of them, one after the other.
constexpr std::string_view INDEXED_HEAD{"block index recorded up to file and byte "};

//! The descriptor of the file `name` in the folder open as `folder`, opened
//! for reading and writing without following a link; closed at the end of
//! its scope. Closing it releases no lock: the folder locks are taken on
//! their own open file descriptions.
compat::UniqueDescriptor OpenEntry(int folder, const char* name)
{
    return compat::UniqueDescriptor{::openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
}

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
    return now && PathLiesInFolder(std::filesystem::path{*now}, own);
}

std::string FormatRecord(std::string_view head, const compat::FileIdentity& identity, const std::string& path)
{
    return tinyformat::FormatToString("%s%u:%u %s\n", head, identity.device, identity.inode, path);
}

//! The text after the first `lines` lines of `text`; empty when it has fewer.
std::string AfterLines(const std::string& text, size_t lines)
{
    size_t at{0};
    for (size_t i{0}; i < lines; ++i) {
        const size_t end{text.find('\n', at)};
        if (end == std::string::npos) return {};
        at = end + 1;
    }
    return text.substr(at);
}

//! The start number of the line "<START_HEAD><number>\n" that begins
//! `text`; 0 when it does not begin with one.
uint64_t ParseStart(const std::string& text)
{
    const size_t line_end{text.find('\n')};
    if (line_end == std::string::npos || !text.starts_with(START_HEAD)) return 0;
    uint64_t start{0};
    const char* const end{text.data() + line_end};
    auto [after, error] = std::from_chars(text.data() + START_HEAD.size(), end, start);
    return error == std::errc{} && after == end ? start : 0;
}

std::string FormatStart(uint64_t start)
{
    return start == 0 ? std::string{} : tinyformat::FormatToString("%s%u\n", START_HEAD, start);
}

//! The number at the start of `text`, and the text after it; none when it
//! does not start with one.
template<typename Number>
std::optional<std::pair<Number, std::string_view>> LeadingNumber(std::string_view text)
{
    Number number{};
    auto [after, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || after == text.data()) return std::nullopt;
    return std::make_pair(number, text.substr(static_cast<size_t>(after - text.data())));
}

//! What the index recorded of the files, by the line "<INDEXED_HEAD><file>
//! <bytes>[ <file> <bytes>...]\n" right after the start's line (or the
//! first, in a record without a start number); empty without one, or when
//! it cannot be read. Only that line is read: a record written over a
//! longer one may keep the rest of the older one's.
std::vector<IndexedEnd> ParseIndexedEnds(const std::string& text)
{
    const std::string second{AfterLines(text, 1)};
    const std::string line_text{ParseStart(second) != 0 ? AfterLines(text, 2) : second};
    const size_t end{line_text.find('\n')};
    if (end == std::string::npos || !line_text.starts_with(INDEXED_HEAD)) return {};
    std::string_view words{
        std::string_view{line_text}.substr(INDEXED_HEAD.size(), end - INDEXED_HEAD.size())};
    std::vector<IndexedEnd> ends;
    while (true) {
        const auto file{LeadingNumber<int>(words)};
        if (!file || file->first < 0 || !file->second.starts_with(' ')) return {};
        const auto size{LeadingNumber<uint64_t>(file->second.substr(1))};
        if (!size) return {};
        ends.push_back(IndexedEnd{file->first, size->first});
        if (size->second.empty()) return ends;
        if (!size->second.starts_with(' ')) return {};
        words = size->second.substr(1);
    }
}

std::string FormatIndexedEnds(const std::vector<IndexedEnd>& indexed)
{
    if (indexed.empty()) return {};
    std::string line{INDEXED_HEAD};
    for (size_t i{0}; i < indexed.size(); ++i) {
        line += tinyformat::FormatToString("%s%d %u", i == 0 ? "" : " ", indexed[i].file, indexed[i].size);
    }
    return line + "\n";
}

} // namespace

std::optional<BlocksFolderOwner> ParseBlocksFolderOwner(const std::string& text)
{
    auto parsed{ParseIdentityRecord(text, RECORD_HEAD)};
    if (!parsed) return std::nullopt;
    return BlocksFolderOwner{parsed->first, std::move(parsed->second), ParseStart(AfterLines(text, 1)),
                             ParseIndexedEnds(text)};
}

std::string FormatBlocksFolderOwner(const BlocksFolderOwner& owner)
{
    return FormatRecord(RECORD_HEAD, owner.data_folder, owner.path) + FormatStart(owner.start) +
           FormatIndexedEnds(owner.indexed);
}

std::optional<UsedBlocksFolder> ParseUsedBlocksFolder(const std::string& text)
{
    auto parsed{ParseIdentityRecord(text, USED_HEAD)};
    if (!parsed) return std::nullopt;
    UsedBlocksFolder used{parsed->first, std::move(parsed->second), std::nullopt, 0};
    // The second line, when the record has one: an earlier build's record
    // (one line, and whatever a longer record left after it) has none.
    if (auto writer{ParseIdentityRecord(AfterLines(text, 1), WRITTEN_FOR_HEAD)}) {
        used.written_for = BlocksFolderOwner{writer->first, std::move(writer->second), 0};
        used.start = ParseStart(AfterLines(text, 2));
    }
    return used;
}

std::string FormatUsedBlocksFolder(const UsedBlocksFolder& used)
{
    std::string text{FormatRecord(USED_HEAD, used.blocks_folder, used.path)};
    if (used.written_for) {
        text += FormatRecord(WRITTEN_FOR_HEAD, used.written_for->data_folder, used.written_for->path) +
                FormatStart(used.start);
    }
    return text;
}

namespace {

std::optional<UsedBlocksFolder> DataFolderRecord(int data_folder);

//! Whether the data folder open as `data_folder`, of identity `own`, is the
//! one the record `recorded` of the blocks folder open as `folder` was
//! written for: its own lock file's record was written for it and names
//! that blocks folder. A folder's identity is given to a new folder once
//! the old one is removed (a data folder moved to another disk by a copy
//! and a removal): the new one holds no such record (a fresh one), one
//! written for another folder (a copy of another node's), or one naming the
//! blocks folder it started on since (one told to choose another).
bool WroteTheRecord(int data_folder, int folder, const compat::FileIdentity& own)
{
    const std::optional<UsedBlocksFolder> used{data_folder >= 0 ? DataFolderRecord(data_folder)
                                                                : std::nullopt};
    return used && used->written_for && used->written_for->data_folder == own &&
           compat::IdentityOfDescriptor(folder) == used->blocks_folder;
}

//! Whether this start rebuilds the block index: -reindex, or a rebuild the
//! data folder records.
bool RebuildAsked(const ArgsManager& args)
{
    return args.GetBoolOption("-reindex", false) || RebuildRecorded(args);
}

//! The way out of a refusal of block files that hold blocks this node's
//! block index does not record: a rebuild from every block in them, where
//! they start at the first file; a pruned node's cannot be rebuilt (a
//! -reindex with -prune removes them and downloads the chain anew).
std::string RebuildWayOut(const ArgsManager& args, int folder)
{
    struct stat facts
    {
    };
    const fs::path datadir{args.GetNetworkDataDir()};
    if (::fstatat(folder, "blk00000.dat", &facts, AT_SYMLINK_NOFOLLOW) == 0) {
        std::error_code error;
        // A rebuild drops a loaded snapshot's chain state, and builds the
        // chain from the blocks below its base alone.
        const bool snapshot{fs::exists(fs::symlink_status(datadir / "chainstate_snapshot", error))};
        return std::string{
                   "Start with -reindex to rebuild the block index from every block in these files, the "
                   "newer ones too."} +
               (snapshot
                    ? " This node loaded a UTXO snapshot: a -reindex drops the snapshot's chain state and "
                      "builds the chain from the blocks below its base only (the blocks above it are moved "
                      "aside); load the snapshot again after it, or download the chain's history first."
                    : "");
    }
    return tinyformat::FormatToString(
        "No block index can be rebuilt from these files (they do not start at 'blk00000.dat', as a pruned "
        "node's do; -reindex would remove them and download the whole chain again): to download the chain "
        "anew, move this node's block index '%s', its chain state '%s' and these block files away (keep them "
        "until the node has its chain again), and start again.",
        fs::PathToUtf8(BlockTreeDirectory(datadir)), fs::PathToUtf8(datadir / "chainstate"));
}

//! The first of the files `recorded` names in which the index records less
//! than the record says (its number in `recorded`, and what the index
//! records there as words); none when it records as much in each (a file it
//! pruned since is no judgment).
std::optional<std::pair<size_t, std::string>> FirstFileIndexedLess(const std::vector<IndexedEnd>& recorded,
                                                                   const IndexedFiles& files)
{
    for (size_t i{0}; i < recorded.size() && i < files.sizes.size(); ++i) {
        const std::optional<uint64_t>& size{files.sizes[i]};
        if (!size) return std::make_pair(i, std::string{"none"});
        if (*size != 0 && *size < recorded[i].size) {
            return std::make_pair(i, tinyformat::FormatToString("only %u bytes", *size));
        }
    }
    return std::nullopt;
}

//! The refusal of the blocks folder open as `folder`, whose lock file's
//! record `recorded` names this node's data folder (of identity `own`,
//! open as `data_folder`), when that folder's block index records less in
//! a file its node writes into than the record says it did at its last
//! write: the data folder, or its index, is an older copy of the one that
//! wrote it (a copy made while its node ran, put back at its path, where the
//! file system may give it the old folder's identity), and its next blocks
//! would be written over newer ones. A kill never leaves it so: the index
//! is written, synced, before the record. A blocks folder in the data
//! folder was copied along with it; a rebuild reads every block in the
//! files; neither is refused.
bool RefusedAsOlderIndex(const ArgsManager& args, int folder, const BlocksFolderOwner& recorded,
                         const compat::FileIdentity& own, int data_folder)
{
    if (recorded.indexed.empty() || LiesInFolder(folder, own) || RebuildAsked(args)) return false;
    // A data folder whose own record has an earlier start number is told
    // as an older copy by that.
    if (const std::optional<UsedBlocksFolder> used{DataFolderRecord(data_folder)};
        recorded.start != 0 && (used ? used->start : 0) < recorded.start) {
        return false;
    }
    const fs::path index{BlockTreeDirectory(args.GetNetworkDataDir())};
    // No index there, or one that cannot be read, is told by the start's
    // own checks and by its load.
    const std::optional<IndexedFiles> files{IndexedFilesOf(index, recorded.indexed)};
    if (!files || files->rebuilding) return false;
    const auto less{FirstFileIndexedLess(recorded.indexed, *files)};
    if (!less) return false;
    const IndexedEnd& file{recorded.indexed[less->first]};
    const fs::path blocks{args.BlocksDirPath()};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' records that this node's block index "
        "recorded %u bytes of blocks in 'blk%05u.dat', and this node's block index '%s' records %s there: "
        "this data folder '%s', or its block index, is an older copy of the one that wrote that record (a "
        "copy made while the node ran, or put back from one), and its next blocks would be written over "
        "newer ones; nothing was removed or written there. If the data folder that wrote it was moved "
        "elsewhere, start the node on that one instead. %s",
        fs::PathToUtf8(blocks), fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), file.size, file.file,
        fs::PathToUtf8(index), less->second, fs::PathToUtf8(args.GetNetworkDataDir()),
        RebuildWayOut(args, folder))));
    return true;
}

//! The refusal of the blocks folder open as `folder` by the record `text`
//! of its lock file, for the node of the network data folder of identity
//! `own` (none: that folder is not there yet), open as `data_folder` (-1:
//! not open).
bool RefusedByRecord(const ArgsManager& args, int folder, const std::string& text,
                     const std::optional<compat::FileIdentity>& own, int data_folder)
{
    const std::optional<BlocksFolderOwner> recorded{ParseBlocksFolderOwner(text)};
    if (!recorded) return false;
    if (recorded->data_folder == own && WroteTheRecord(data_folder, folder, *own)) {
        return RefusedAsOlderIndex(args, folder, *recorded, *own, data_folder);
    }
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
    const fs::path lock{blocks / DATA_DIR_LOCK_FILE};
    if (own && recorded->path == fs::PathToUtf8(datadir)) {
        // The record names this node's data folder by its path, but another
        // folder by identity: the folder there now is not the one that wrote
        // it. Only the user knows whether it is a copy of that same folder.
        ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "Cannot use the blocks directory '%s': its lock file '%s' records the node of the data folder "
            "'%s', which is this node's data folder by its path, but not this data folder: the data folder "
            "there was replaced, or restored from a copy, since it wrote the record; nothing is written "
            "there. If this data folder is a copy of that node's own, remove that lock file and start "
            "again (the block files are then checked against this node's block index). If that node's "
            "data folder is elsewhere now, choose another directory with -blocksdir=<dir>.",
            fs::PathToUtf8(blocks), fs::PathToUtf8(lock), recorded->path)));
        return true;
    }
    const bool there{compat::IdentityOf(recorded->path) == recorded->data_folder};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': it holds the blocks of the node of the data folder '%s'%s "
        "(its "
        "lock file '%s' records that node), and a blocks directory is never shared: both nodes would write "
        "into its block files; nothing is written there. Choose another directory with -blocksdir=<dir>. "
        "Only if that node is gone for good, or its blocks were copied there to be this node's own, remove "
        "that lock file and start again.",
        fs::PathToUtf8(blocks), recorded->path, there ? "" : " (moved or replaced since)",
        fs::PathToUtf8(lock))));
    return true;
}

//! Whether the folder open as `folder` holds a file named as a block file
//! ("blk", five digits or more, ".dat").
bool HoldsBlockFiles(int folder)
{
    const int listed{::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (listed < 0) return false;
    DIR* const dir{::fdopendir(listed)};
    if (!dir) {
        ::close(listed);
        return false;
    }
    bool found{false};
    while (const dirent * entry{::readdir(dir)}) {
        const std::string_view name{entry->d_name};
        if (!name.starts_with("blk") || !name.ends_with(".dat") || name.size() < 12) continue;
        const std::string_view digits{name.substr(3, name.size() - 7)};
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

//! Whether the data folder's record `used` was written for another data
//! folder at another path than this node's (of identity `own`): the data
//! folder is a copy of that one.
bool IsCopysRecord(const ArgsManager& args, const std::optional<UsedBlocksFolder>& used,
                   const std::optional<compat::FileIdentity>& own)
{
    if (!used || !used->written_for) return false;
    return !(own && used->written_for->data_folder == *own) &&
           used->written_for->path != fs::PathToUtf8(args.GetNetworkDataDir());
}

//! The refusal of the blocks folder open as `folder` that lacks some of the
//! block files this node's block index records while each one it holds
//! agrees with that index: the files are this node's, some moved away, and
//! the way out is to bring them together again; nothing of the node's is to
//! be removed or rebuilt for it. `used` is the data folder's record of the
//! blocks folder its node uses.
bool RefusedAsMissingOwnFiles(const ArgsManager& args, int folder,
                              const std::optional<UsedBlocksFolder>& used)
{
    const fs::path index{BlockTreeDirectory(args.GetNetworkDataDir())};
    const fs::path blocks{args.BlocksDirPath()};
    const bool elsewhere{used && used->path != fs::PathToUtf8(blocks)};
    // The folder the files came from: the one the data folder records, or
    // the one beside the index.
    const std::string source{elsewhere ? used->path : fs::PathToUtf8(index.parent_path())};
    const compat::UniqueDescriptor key_folder{::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const std::optional<std::string> missing{OwnBlockFilesMissing(index, folder, key_folder.Get())};
    if (!missing) return false;
    struct stat facts
    {
    };
    const std::string key{::fstatat(folder, "xor.dat", &facts, AT_SYMLINK_NOFOLLOW) == 0
                              ? std::string{}
                              : tinyformat::FormatToString(
                                    " (and the key file 'xor.dat' they are stored with, of '%s')", source)};
    const std::string way{
        elsewhere ? tinyformat::FormatToString(
                        "Move the block files of this directory back into the blocks directory '%s' that "
                        "this node's data folder records, and start without this -blocksdir",
                        used->path)
                  : tinyformat::FormatToString(
                        "Start with the blocks directory that holds all of them, or put the missing ones "
                        "into '%s' and start again",
                        fs::PathToUtf8(blocks))};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': it lacks %s, which this node's block index '%s' records%s, "
        "and the block files it holds agree with what that index records for them, so they are this node's; "
        "nothing was removed or written there. %s.",
        fs::PathToUtf8(blocks), *missing, fs::PathToUtf8(index), key, way)));
    return true;
}

//! The refusal of a blocks folder whose lock file names no node, and that
//! lies outside this node's data folder (of identity `own`), to a data
//! folder whose record (`used`) was written for another data folder at
//! another path: it is a copy of that folder, and the blocks are the node's
//! of the folder it was copied from, which may start on them again. (A
//! record written for this folder's path is this folder's, restored: it is
//! judged by its block index.)
bool RefusedAsCopysFolder(const ArgsManager& args, const std::optional<UsedBlocksFolder>& used,
                          const std::optional<compat::FileIdentity>& own)
{
    if (!IsCopysRecord(args, used, own)) return false;
    const fs::path datadir{args.GetNetworkDataDir()};
    const fs::path blocks{args.BlocksDirPath()};
    const fs::path data_lock{datadir / DATA_DIR_LOCK_FILE};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' names no node, and this node's data folder "
        "'%s' is a copy of the data folder '%s' (its lock file '%s' was written for that folder), so these "
        "blocks are that node's; a copy of a data folder never takes its blocks directory, as both nodes "
        "would write into its block files; nothing was removed or written there. Start that node on it, or "
        "give this node a blocks directory of its own with -blocksdir=<dir>. Only if that data folder is "
        "gone "
        "for good and this copy is to take its blocks, remove this data folder's lock file '%s' and start "
        "again.",
        fs::PathToUtf8(blocks), fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), fs::PathToUtf8(datadir),
        used->written_for->path, fs::PathToUtf8(data_lock), fs::PathToUtf8(data_lock))));
    return true;
}

//! Whether another process holds the lock on the folder open as `folder`
//! while this one holds none on it: a running node, whose lock file may
//! have been removed; the lock step refuses the start for that, by its text.
bool LockedByAnotherNode(const ArgsManager& args, int folder)
{
    if (util::HeldLockedFolder(args.GetBlocksDir())) return false;
    const compat::UniqueDescriptor again{::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (again.Get() < 0) return false;
    int result;
    do {
        result = ::flock(again.Get(), LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result != 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
}

//! The refusal of a blocks folder whose lock file names no node, that holds
//! block files and lies outside this node's data folder, to a data folder
//! with no block index of its own that does not record it as its blocks
//! folder: a new data folder (with -reindex too, which would rebuild an
//! index from another node's blocks and go on writing into its files).
//! Only blocks put into the node's own data folder are taken so.
bool RefusedAsNewDataFolder(const ArgsManager& args, int folder, const std::optional<UsedBlocksFolder>& used,
                            const std::optional<compat::FileIdentity>& here,
                            const std::optional<compat::FileIdentity>& own)
{
    const fs::path datadir{args.GetNetworkDataDir()};
    std::error_code error;
    if (fs::exists(fs::symlink_status(BlockTreeDirectory(datadir), error))) return false;
    if (LockedByAnotherNode(args, folder)) return false;
    // A node whose index was removed, and whose data folder records this
    // blocks folder as its own (written for it), rebuilds it there.
    if (used && here && used->blocks_folder == *here && used->written_for && own &&
        used->written_for->data_folder == *own) {
        return false;
    }
    const fs::path blocks{args.BlocksDirPath()};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' names no node, it holds block files, and "
        "this node's data folder '%s' has no block index of its own and does not record that directory, so "
        "the blocks are another node's (a -reindex would take them and write into their files); nothing was "
        "removed or written there. Choose another directory with -blocksdir=<dir>, or start their node on "
        "it. If they are to be this node's blocks, copy that directory into this node's data folder as '%s' "
        "(cp -a), and start without -blocksdir and with -reindex.",
        fs::PathToUtf8(blocks), fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), fs::PathToUtf8(datadir),
        fs::PathToUtf8(datadir / "blocks"))));
    return true;
}

//! The refusal of a blocks folder whose lock file names no node, whose
//! block files agree with this node's block index but hold blocks past what
//! it records (the index of an older copy of the data folder): a start on
//! the index would write its next blocks over them. -reindex reads every
//! block in the files, so it is the way out, and is let through.
bool RefusedForNewerBlocks(const ArgsManager& args, int folder)
{
    if (args.GetBoolOption("-reindex", false)) return false;
    const fs::path index{BlockTreeDirectory(args.GetNetworkDataDir())};
    const std::optional<std::string> newer{BlocksPastIndex(index, folder)};
    if (!newer) return false;
    const fs::path blocks{args.BlocksDirPath()};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' names no node, and its block files hold "
        "blocks that this node's block index '%s' does not record (%s): the data folder is an older copy of "
        "the one that wrote them, and its next blocks would be written over them; nothing was removed or "
        "written there. %s",
        fs::PathToUtf8(blocks), fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), fs::PathToUtf8(index), *newer,
        RebuildWayOut(args, folder))));
    return true;
}

//! The data folder's record in the lock file of the folder open as
//! `data_folder` (-1: none there yet); none when it holds none.
std::optional<UsedBlocksFolder> DataFolderRecord(int data_folder)
{
    const compat::UniqueDescriptor lock{OpenEntry(data_folder, DATA_DIR_LOCK_FILE)};
    if (lock.Get() < 0) return std::nullopt;
    return ParseUsedBlocksFolder(ReadSmallFile(lock.Get()));
}

//! The owner's record in the lock file of the blocks folder open as
//! `folder`; none when it holds none.
std::optional<BlocksFolderOwner> BlocksFolderRecord(int folder)
{
    const compat::UniqueDescriptor lock{OpenEntry(folder, DATA_DIR_LOCK_FILE)};
    if (lock.Get() < 0) return std::nullopt;
    return ParseBlocksFolderOwner(ReadSmallFile(lock.Get()));
}

//! The refusal of the blocks folder open as `folder`, whose lock file's
//! record `text` names this node's data folder (open as `data_folder`),
//! when that data folder's own record was written at an earlier start than
//! the blocks folder's: the data folder was put back from an older copy
//! (its identity the same again), and its block index may record fewer
//! blocks than the files hold. A kill never leaves it so: the data folder's
//! record is written first. Refused when the files hold blocks past what
//! the index records, but with -reindex, which reads them all.
bool RefusedAsOlderDataFolder(const ArgsManager& args, int folder, const std::string& text, int data_folder)
{
    const std::optional<BlocksFolderOwner> recorded{ParseBlocksFolderOwner(text)};
    if (!recorded || recorded->start == 0) return false;
    const std::optional<UsedBlocksFolder> used{DataFolderRecord(data_folder)};
    const uint64_t data_start{used ? used->start : 0};
    if (data_start >= recorded->start || args.GetBoolOption("-reindex", false)) return false;
    const fs::path datadir{args.GetNetworkDataDir()};
    const fs::path index{BlockTreeDirectory(datadir)};
    const std::optional<std::string> newer{BlocksPastIndex(index, folder)};
    if (!newer) return false;
    const fs::path blocks{args.BlocksDirPath()};
    ReportInitError(BilingualFromText(tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' records start %u of this node, and this "
        "node's data folder '%s' records start %u in its lock file '%s': the data folder was put back from "
        "an older copy, and its block files hold blocks that its block index '%s' does not record (%s); its "
        "next blocks would be written over them; nothing was removed or written there. %s",
        fs::PathToUtf8(blocks), fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), recorded->start,
        fs::PathToUtf8(datadir), data_start, fs::PathToUtf8(datadir / DATA_DIR_LOCK_FILE),
        fs::PathToUtf8(index), *newer, RebuildWayOut(args, folder))));
    return true;
}

//! The refusal of the blocks folder open as `folder`, whose lock file names
//! no node, by what this node's data folder (open as `data_folder`, -1 when
//! it is not there yet, of identity `own`) records: the blocks folder its
//! node uses (its lock file's record), and the block files its block index
//! records. A folder without block files holds nothing to lose.
bool RefusedAsUnrecordedFolderOfAnotherNode(const ArgsManager& args, int folder, int data_folder,
                                            const std::optional<compat::FileIdentity>& own)
{
    if (!HoldsBlockFiles(folder)) return false;
    const fs::path datadir{args.GetNetworkDataDir()};
    const fs::path blocks{args.BlocksDirPath()};
    const fs::path index{BlockTreeDirectory(datadir)};
    const fs::path chainstate{datadir / "chainstate"};
    const std::string head{tinyformat::FormatToString(
        "Cannot use the blocks directory '%s': its lock file '%s' names no node, and its block files are not "
        "the ones this node's block index '%s' records",
        fs::PathToUtf8(blocks), fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), fs::PathToUtf8(index))};
    constexpr std::string_view tail{
        ", so they are another node's; nothing was removed or written there. Choose another directory with "
        "-blocksdir=<dir>. If they are this node's, "};
    // A blocks folder in the node's own data folder is the one that folder
    // records, whatever has become of its identity (a copied data folder).
    const compat::UniqueDescriptor data_lock{OpenEntry(data_folder, DATA_DIR_LOCK_FILE)};
    const std::optional<UsedBlocksFolder> used{
        data_lock.Get() < 0 ? std::nullopt : ParseUsedBlocksFolder(ReadSmallFile(data_lock.Get()))};
    const std::optional<compat::FileIdentity> here{compat::IdentityOfDescriptor(folder)};
    if (used && here && used->blocks_folder != *here && !(own && LiesInFolder(folder, *own))) {
        const bool copys{IsCopysRecord(args, used, own)};
        if (!copys && RefusedAsMissingOwnFiles(args, folder, used)) return true;
        if (!BlockIndexDisagreement(index, folder)) {
            // This node's files, moved here or copied (along with a copy of
            // its data folder, say): not another node's.
            ReportInitError(BilingualFromText(tinyformat::FormatToString(
                "Cannot use the blocks directory '%s': its lock file '%s' names no node, and its block "
                "files are the ones this node's block index '%s' records, but this node's data folder "
                "%srecords its blocks in the blocks directory '%s', not this one; nothing was removed or "
                "written there. If %s, remove the lock file '%s' of this node's data folder, which records "
                "that directory, and start again; else start without this -blocksdir.",
                fs::PathToUtf8(blocks), fs::PathToUtf8(blocks / DATA_DIR_LOCK_FILE), fs::PathToUtf8(index),
                copys ? "is a copy of another data folder and " : "", used->path,
                copys ? "these block files were copied here to be this copy's own"
                      : "this node's block files were moved here from there",
                fs::PathToUtf8(datadir / DATA_DIR_LOCK_FILE))));
            return true;
        }
        ReportInitError(BilingualFromText(tinyformat::FormatToString(
            "%s (this node's data folder records its blocks in the blocks directory '%s', not this one)%s"
            "remove the lock file '%s' of this node's data folder, which records that directory, and start "
            "again.",
            head, used->path, tail, fs::PathToUtf8(datadir / DATA_DIR_LOCK_FILE))));
        return true;
    }
    const bool in_own_folder{own && LiesInFolder(folder, *own)};
    if (in_own_folder) {
        // Its own blocks folder, copied along with it: judged by its index.
    } else if (RefusedAsCopysFolder(args, used, own)) {
        return true;
    } else if (RefusedAsNewDataFolder(args, folder, used, here, own)) {
        return true;
    }
    const std::optional<std::string> differs{BlockIndexDisagreement(index, folder)};
    if (!differs) return RefusedForNewerBlocks(args, folder);
    // A copy's record names the blocks folder of the data folder it was
    // copied from, which is not where this folder's files belong.
    if (RefusedAsMissingOwnFiles(args, folder, IsCopysRecord(args, used, own) ? std::nullopt : used))
        return true;
    struct stat facts
    {
    };
    // Block files that do not start at the first one are a pruned node's:
    // no index can be rebuilt from them.
    const bool rebuildable{::fstatat(folder, "blk00000.dat", &facts, AT_SYMLINK_NOFOLLOW) == 0};
    // Moved away, not removed: the user may be wrong about whose they are.
    const std::string way_out{
        rebuildable
            ? tinyformat::FormatToString(
                  "move its block index '%s' and its chain state '%s' away (keep them until the node has "
                  "its chain again), and start with -reindex to rebuild them from these block files.",
                  fs::PathToUtf8(index), fs::PathToUtf8(chainstate))
            : tinyformat::FormatToString(
                  "no block index can be rebuilt from them (they do not start at 'blk00000.dat', as a pruned "
                  "node's do): to download the chain anew, move its block index '%s', its chain state '%s' "
                  "and these block files away (keep them until the node has its chain again), and start "
                  "again.",
                  fs::PathToUtf8(index), fs::PathToUtf8(chainstate))};
    ReportInitError(
        BilingualFromText(tinyformat::FormatToString("%s (%s)%s%s", head, *differs, tail, way_out)));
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
    const fs::path datadir{args.GetNetworkDataDir()};
    const int data_folder{::open(fs::PathToUtf8(datadir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const std::optional<compat::FileIdentity> own{compat::IdentityOf(fs::PathToUtf8(datadir))};
    const compat::UniqueDescriptor lock{OpenEntry(folder, DATA_DIR_LOCK_FILE)};
    const int open_error{errno};
    bool refused{false};
    if (lock.Get() >= 0) {
        const std::string text{ReadSmallFile(lock.Get())};
        refused = RefusedAsLinkedCopy(args, lock.Get()) ||
                  RefusedByRecord(args, folder, text, own, data_folder) ||
                  RefusedAsOlderDataFolder(args, folder, text, data_folder) ||
                  (!ParseBlocksFolderOwner(text) &&
                   RefusedAsUnrecordedFolderOfAnotherNode(args, folder, data_folder, own));
    } else {
        // No lock file at all names no node either; the lock probe would
        // make one there.
        refused =
            RefusedAsLink(args, folder) ||
            (open_error == ENOENT && RefusedAsUnrecordedFolderOfAnotherNode(args, folder, data_folder, own));
    }
    if (data_folder >= 0) ::close(data_folder);
    ::close(folder);
    return !refused;
}

bool ClaimBlocksFolder(const ArgsManager& args)
{
    const fs::path blocks{args.GetBlocksDir()};
    const fs::path datadir{args.GetNetworkDataDir()};
    const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(blocks)};
    const std::shared_ptr<const compat::HeldFolder> held_data{util::HeldLockedFolder(datadir)};
    const std::optional<compat::FileIdentity> own{util::LockedFolderIdentity(datadir)};
    // Without the held folders nothing can be told; the locks themselves
    // keep a running node out.
    if (!held || !own) return true;
    const compat::UniqueDescriptor lock{OpenEntry(held->Descriptor(), DATA_DIR_LOCK_FILE)};
    if (lock.Get() < 0 && RefusedAsLink(args, held->Descriptor())) return false;
    if (lock.Get() < 0) return true;
    // Again on the folder locked: another node's folder put under the
    // blocks folder's name after the check above is refused here.
    if (RefusedAsLinkedCopy(args, lock.Get())) return false;
    const std::string text{ReadSmallFile(lock.Get())};
    if (RefusedByRecord(args, held->Descriptor(), text, own, held_data ? held_data->Descriptor() : -1))
        return false;
    if (RefusedAsOlderDataFolder(args, held->Descriptor(), text, held_data ? held_data->Descriptor() : -1)) {
        return false;
    }
    return ParseBlocksFolderOwner(text) ||
           !RefusedAsUnrecordedFolderOfAnotherNode(args, held->Descriptor(),
                                                   held_data ? held_data->Descriptor() : -1, own);
}

namespace {

//! Held over each read and write of the blocks folder's record: the start
//! writes it while a flush of the block index may record how far it got.
Mutex g_record_mutex;

//! Writes `mine` into the lock file of the folder open as `folder` unless it
//! holds it already; a failure is a warning naming `shown`. Whether the
//! lock file holds it now.
bool RecordInLockFile(int folder, const fs::path& shown, const std::string& mine)
{
    const compat::UniqueDescriptor lock{OpenEntry(folder, DATA_DIR_LOCK_FILE)};
    if (lock.Get() < 0) {
        LogAtWarning("The lock file %s cannot be opened to record this node's blocks directory: %s\n",
                     fs::PathToUtf8(shown), SystemErrorText(errno));
        return false;
    }
    struct stat facts
    {
    };
    // A lock file with another name is another copy's too: never written.
    if (::fstat(lock.Get(), &facts) != 0 || facts.st_nlink > 1) return false;
    if (ReadSmallFile(lock.Get()) == mine) return true;
    if (!WriteIdentityRecord(lock.Get(), mine)) {
        LogAtWarning("This node's blocks directory could not be recorded in the lock file %s: %s\n",
                     fs::PathToUtf8(shown), SystemErrorText(errno));
        return false;
    }
    return true;
}

} // namespace

void RecordBlocksFolderOwner(const ArgsManager& args, bool rebuilding)
{
    LockGuard lock{g_record_mutex};
    const fs::path blocks{args.GetBlocksDir()};
    const fs::path datadir{args.GetNetworkDataDir()};
    const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(blocks)};
    const std::shared_ptr<const compat::HeldFolder> held_data{util::HeldLockedFolder(datadir)};
    const std::optional<compat::FileIdentity> own{util::LockedFolderIdentity(datadir)};
    const std::optional<compat::FileIdentity> used{util::LockedFolderIdentity(blocks)};
    if (!held || !own) return;
    // Each start is numbered past both records; the data folder's record is
    // written first, so that a kill between the two never leaves the data
    // folder's number below the blocks folder's (an older copy's sign).
    const std::optional<UsedBlocksFolder> data_record{held_data ? DataFolderRecord(held_data->Descriptor())
                                                                : std::nullopt};
    const std::optional<BlocksFolderOwner> blocks_record{BlocksFolderRecord(held->Descriptor())};
    const uint64_t start{
        std::max(data_record ? data_record->start : 0, blocks_record ? blocks_record->start : 0) + 1};
    const bool data_recorded{
        held_data && used &&
        RecordInLockFile(
            held_data->Descriptor(), datadir / DATA_DIR_LOCK_FILE,
            FormatUsedBlocksFolder({*used, fs::PathToUtf8(blocks),
                                    BlocksFolderOwner{*own, fs::PathToUtf8(datadir), 0}, start}))};
    // How far this node's index recorded the files stays until its next
    // write; a rebuild's index records them anew, and another node's
    // record told of another index.
    const std::vector<IndexedEnd> indexed{!rebuilding && blocks_record && blocks_record->data_folder == *own
                                              ? blocks_record->indexed
                                              : std::vector<IndexedEnd>{}};
    // Without the data folder's new number, the blocks folder's record keeps
    // to the data folder's old one: a later start is not taken for an older
    // copy's.
    RecordInLockFile(
        held->Descriptor(), blocks / DATA_DIR_LOCK_FILE,
        FormatBlocksFolderOwner({*own, fs::PathToUtf8(datadir),
                                 data_recorded ? start : (data_record ? data_record->start : 0), indexed}));
}

void RecordIndexedEnd(const ArgsManager& args, const std::vector<IndexedEnd>& indexed)
{
    LockGuard lock{g_record_mutex};
    const fs::path blocks{args.GetBlocksDir()};
    const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(blocks)};
    const std::optional<compat::FileIdentity> own{util::LockedFolderIdentity(args.GetNetworkDataDir())};
    if (!held || !own) return;
    std::optional<BlocksFolderOwner> record{BlocksFolderRecord(held->Descriptor())};
    // Only a record of this node's tells how far its index got; the start
    // writes it first.
    if (!record || record->data_folder != *own || record->indexed == indexed) return;
    record->indexed = indexed;
    RecordInLockFile(held->Descriptor(), blocks / DATA_DIR_LOCK_FILE, FormatBlocksFolderOwner(*record));
}

bool BlocksFolderRecordsIndexedBlocks(const ArgsManager& args)
{
    LockGuard lock{g_record_mutex};
    const std::shared_ptr<const compat::HeldFolder> held{util::HeldLockedFolder(args.GetBlocksDir())};
    if (!held) return false;
    const std::optional<BlocksFolderOwner> record{BlocksFolderRecord(held->Descriptor())};
    return record && std::any_of(record->indexed.begin(), record->indexed.end(),
                                 [](const IndexedEnd& end) { return end.size > 0; });
}

} // namespace node
