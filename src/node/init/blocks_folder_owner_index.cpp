#include <node/init/blocks_folder_owner_index.h>

#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/block_tree_db.h>
#include <node/kvstore/dbwrapper.h>
#include <util/files/obfuscation.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <map>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace node {
namespace {

constexpr size_t INDEX_PROBE_CACHE_BYTES{1 << 20};
constexpr uint8_t BLOCK_ENTRY_PREFIX{'b'};
constexpr size_t HEADER_BYTES{80};

std::string BlockFileName(int number) { return tinyformat::FormatToString("blk%05u.dat", number); }

//! Reads up to `size` bytes at `at` of the file `name` in `folder` (no link
//! followed, never waiting on a pipe); the count read, or -1.
ssize_t ReadAt(int folder, const std::string& name, std::span<std::byte> into, off_t at)
{
    const int fd{::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd < 0) return -1;
    size_t done{0};
    while (done < into.size()) {
        const ssize_t got{::pread(fd, into.data() + done, into.size() - done, at + static_cast<off_t>(done))};
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    return static_cast<ssize_t>(done);
}

//! The folder's block file key as stored in its "xor.dat"; the inactive key
//! when there is none (the files of a folder without one are stored as is).
Obfuscation FolderKey(int folder)
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key{};
    if (ReadAt(folder, "xor.dat", key, 0) != static_cast<ssize_t>(key.size())) return Obfuscation{};
    return Obfuscation{key};
}

//! Calls `visit` with each stored entry whose block data is in a block
//! file, in the store's order.
template<typename Visit> void ForEachStoredBlock(const kernel::BlockTreeDB& tree, Visit visit)
{
    const std::unique_ptr<CDBIterator> cursor{tree.CreateIterator()};
    cursor->Seek(std::make_pair(BLOCK_ENTRY_PREFIX, uint256{}));
    for (; cursor->IsValid(); cursor->Advance()) {
        std::pair<uint8_t, uint256> key;
        if (!cursor->GetKey(key) || key.first != BLOCK_ENTRY_PREFIX) break;
        CDiskBlockIndex entry;
        if (!cursor->GetValue(entry) || !(entry.nStatus & BLOCK_HAVE_DATA)) continue;
        visit(entry);
    }
}

//! The stored entry of greatest height whose block data is in a block file.
std::optional<CDiskBlockIndex> HighestStoredBlock(const kernel::BlockTreeDB& tree)
{
    std::optional<CDiskBlockIndex> highest;
    ForEachStoredBlock(tree, [&](const CDiskBlockIndex& entry) {
        if (!highest || entry.nHeight > highest->nHeight) highest = entry;
    });
    return highest;
}

std::optional<std::string> FileDisagreement(const kernel::BlockTreeDB& tree, int folder, int last)
{
    for (int number{0}; number <= last; ++number) {
        CBlockFileInfo info;
        // A pruned file's record is emptied: it holds nothing to compare.
        if (!tree.ReadFileInfo(number, info) || info.nSize == 0) continue;
        const std::string name{BlockFileName(number)};
        struct stat facts
        {
        };
        if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
            return tinyformat::FormatToString("it records %u bytes of blocks in '%s', which this directory "
                                              "does not hold",
                                              info.nSize, name);
        }
        if (static_cast<uint64_t>(facts.st_size) < info.nSize) {
            return tinyformat::FormatToString("it records %u bytes of blocks in '%s', which holds %u",
                                              info.nSize, name, static_cast<uint64_t>(facts.st_size));
        }
    }
    return std::nullopt;
}

//! The hash of the block header stored where `entry` records its block in
//! the folder's file; none when the file holds no whole header there.
std::optional<uint256> HeaderHashAt(int folder, const CDiskBlockIndex& entry, const Obfuscation& key)
{
    std::array<std::byte, HEADER_BYTES> bytes{};
    if (ReadAt(folder, BlockFileName(entry.nFile), bytes, static_cast<off_t>(entry.nDataPos)) !=
        static_cast<ssize_t>(bytes.size())) {
        return std::nullopt;
    }
    key.Apply(bytes, entry.nDataPos);
    CBlockHeader header;
    SpanReader{std::span<const std::byte>{bytes}} >> header;
    return header.GetHash();
}

std::optional<std::string> TipDisagreement(const kernel::BlockTreeDB& tree, int folder)
{
    const std::optional<CDiskBlockIndex> tip{HighestStoredBlock(tree)};
    if (!tip) return std::nullopt;
    const std::string name{BlockFileName(tip->nFile)};
    const std::optional<uint256> found{HeaderHashAt(folder, *tip, FolderKey(folder))};
    const uint256 recorded{tip->ConstructBlockHash()};
    if (found == recorded) return std::nullopt;
    return tinyformat::FormatToString("its block %s at height %d is recorded at byte %u of '%s', which holds "
                                      "%s there",
                                      recorded.HexText(), tip->nHeight, tip->nDataPos, name,
                                      found ? "another block" : "no block");
}

//! The stored entry of greatest height of each block file that holds
//! block data, by file number.
std::map<int, CDiskBlockIndex> HighestStoredBlockOfEachFile(const kernel::BlockTreeDB& tree)
{
    std::map<int, CDiskBlockIndex> highest;
    ForEachStoredBlock(tree, [&](const CDiskBlockIndex& entry) {
        const auto found{highest.find(entry.nFile)};
        if (found == highest.end()) {
            highest.emplace(entry.nFile, entry);
        } else if (entry.nHeight > found->second.nHeight) {
            found->second = entry;
        }
    });
    return highest;
}

std::optional<std::string> MissingOfOwnFiles(const kernel::BlockTreeDB& tree, int folder, int key_folder,
                                             int last)
{
    const std::map<int, CDiskBlockIndex> highest{HighestStoredBlockOfEachFile(tree)};
    // Block files moved without their folder's key file are read with the
    // key of the folder they came from.
    struct stat key_facts
    {
    };
    const bool own_key{::fstatat(folder, "xor.dat", &key_facts, AT_SYMLINK_NOFOLLOW) == 0};
    const Obfuscation key{FolderKey(own_key ? folder : key_folder)};
    std::vector<std::string> missing;
    int held{0};
    for (int number{0}; number <= last; ++number) {
        CBlockFileInfo info;
        if (!tree.ReadFileInfo(number, info) || info.nSize == 0) continue;
        const std::string name{BlockFileName(number)};
        struct stat facts
        {
        };
        if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
            missing.push_back(name);
            continue;
        }
        // A file held is this node's when it is as long as recorded and its
        // highest recorded block is where the index records it.
        if (static_cast<uint64_t>(facts.st_size) < info.nSize) return std::nullopt;
        if (const auto entry{highest.find(number)};
            entry != highest.end() &&
            HeaderHashAt(folder, entry->second, key) != entry->second.ConstructBlockHash()) {
            return std::nullopt;
        }
        ++held;
    }
    if (held == 0 || missing.empty()) return std::nullopt;
    std::string names;
    for (const std::string& name : missing) {
        names += (names.empty() ? "'" : ", '") + name + "'";
    }
    return names;
}

//! Whether the file `name` of `folder` holds data at `at`: a record there
//! starts with the network's message start and its length, never all zeros
//! as stored (obfuscated or not).
bool HoldsDataAt(int folder, const std::string& name, off_t at)
{
    std::array<std::byte, 8> bytes{};
    if (ReadAt(folder, name, bytes, at) <= 0) return false;
    for (const std::byte b : bytes) {
        if (b != std::byte{0}) return true;
    }
    return false;
}

//! Where the record after the first one of the file `name` of `folder`
//! begins (its message start and length, then the block); none when the
//! file holds no whole record head there.
std::optional<off_t> AfterFirstRecord(int folder, const std::string& name)
{
    std::array<std::byte, 8> head{};
    if (ReadAt(folder, name, head, 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
    FolderKey(folder).Apply(head, 0);
    uint32_t length{0};
    for (size_t i{0}; i < 4; ++i) {
        length |= static_cast<uint32_t>(std::to_integer<uint8_t>(head[4 + i])) << (8 * i);
    }
    return static_cast<off_t>(head.size()) + static_cast<off_t>(length);
}

//! What the folder holds, for an index that records no block file: the
//! first block of the first file is a node's genesis block, stored before
//! its index was first written (a first start stopped then), and no other
//! node's blocks are lost when it is written there again.
std::optional<std::string> DataPastNoFile(int folder)
{
    const std::string first{BlockFileName(0)};
    if (const std::optional<off_t> after{AfterFirstRecord(folder, first)};
        HoldsDataAt(folder, first, 0) && (!after || HoldsDataAt(folder, first, *after))) {
        return tinyformat::FormatToString("it records no block file, and '%s' holds blocks past its first",
                                          first);
    }
    const std::string second{BlockFileName(1)};
    if (HoldsDataAt(folder, second, 0)) {
        return tinyformat::FormatToString("it records no block file, and '%s' holds blocks", second);
    }
    return std::nullopt;
}

std::optional<std::string> DataPastIndex(const kernel::BlockTreeDB& tree, int folder, int last)
{
    for (int number{0}; number <= last; ++number) {
        CBlockFileInfo info;
        if (!tree.ReadFileInfo(number, info) || info.nSize == 0) continue;
        const std::string name{BlockFileName(number)};
        if (HoldsDataAt(folder, name, static_cast<off_t>(info.nSize))) {
            return tinyformat::FormatToString("'%s' holds blocks past the %u bytes it records there", name,
                                              info.nSize);
        }
    }
    const std::string next{BlockFileName(last + 1)};
    if (HoldsDataAt(folder, next, 0)) {
        return tinyformat::FormatToString("it records no blocks in '%s', which holds blocks", next);
    }
    return std::nullopt;
}

//! `judge` over the block index store at `index_dir`; none when there is no
//! store there or it cannot be read.
template<typename Judge>
auto WithStore(const fs::path& index_dir, Judge judge)
    -> decltype(judge(std::declval<const kernel::BlockTreeDB&>()))
{
    std::error_code error;
    if (!fs::is_regular_file(index_dir / "CURRENT", error)) return std::nullopt;
    try {
        const kernel::BlockTreeDB tree{DBParams{.path = index_dir,
                                                .cache_size = INDEX_PROBE_CACHE_BYTES,
                                                .open_existing_only = true,
                                                .locked_folder = index_dir.parent_path()}};
        return judge(tree);
    } catch (const std::exception& e) {
        // An index that cannot be read is no judgment: loading it names
        // what is wrong with it, and nothing is written before that.
        LogAtWarning("The block index %s could not be compared with the blocks directory: %s\n",
                     fs::PathToUtf8(index_dir), e.what());
        return std::nullopt;
    }
}

//! `judge` over the block index store at `index_dir` and its last block
//! file's number; none when there is no store or it records no block file.
template<typename Judge> std::optional<std::string> WithIndex(const fs::path& index_dir, Judge judge)
{
    return WithStore(index_dir, [&](const kernel::BlockTreeDB& tree) -> std::optional<std::string> {
        int last{0};
        if (!tree.ReadLastBlockFile(last)) return std::nullopt;
        return judge(tree, last);
    });
}

} // namespace

std::optional<std::string> BlocksPastIndex(const fs::path& index_dir, int blocks_folder)
{
    return WithStore(index_dir, [&](const kernel::BlockTreeDB& tree) -> std::optional<std::string> {
        int last{0};
        if (!tree.ReadLastBlockFile(last)) return DataPastNoFile(blocks_folder);
        return DataPastIndex(tree, blocks_folder, last);
    });
}

std::optional<IndexedFiles> IndexedFilesOf(const fs::path& index_dir, const std::vector<IndexedEnd>& files)
{
    return WithStore(index_dir, [&](const kernel::BlockTreeDB& tree) -> std::optional<IndexedFiles> {
        IndexedFiles found{.sizes = {}, .rebuilding = tree.ReadReindexing()};
        for (const IndexedEnd& file : files) {
            CBlockFileInfo info;
            found.sizes.push_back(tree.ReadFileInfo(file.file, info) ? std::optional<uint64_t>{info.nSize}
                                                                     : std::nullopt);
        }
        return found;
    });
}

std::optional<std::string> OwnBlockFilesMissing(const fs::path& index_dir, int blocks_folder, int key_folder)
{
    return WithIndex(index_dir, [&](const kernel::BlockTreeDB& tree, int last) {
        return MissingOfOwnFiles(tree, blocks_folder, key_folder, last);
    });
}

std::optional<std::string> BlockIndexDisagreement(const fs::path& index_dir, int blocks_folder)
{
    return WithIndex(index_dir, [&](const kernel::BlockTreeDB& tree, int last) -> std::optional<std::string> {
        if (std::optional<std::string> files{FileDisagreement(tree, blocks_folder, last)}) return files;
        return TipDisagreement(tree, blocks_folder);
    });
}

} // namespace node
