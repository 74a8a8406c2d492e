// Whether a blocks folder's block files are the ones a block index records.
// A blocks folder whose lock file names no node (an earlier build's, one
// whose lock file was removed) tells by its content alone whose blocks it
// holds: a node whose own block index records other block files than the
// folder holds is not that folder's node, and a -reindex (which wipes the
// index first) or a prune would destroy the other node's blocks.
#ifndef ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_INDEX_H
#define ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_INDEX_H

#include <util/files/fs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node {

//! A block file and the bytes of blocks a block index records in it. The
//! index records more in the files its node writes into (one for the chain,
//! one more for a snapshot's history below its base) as the node runs; a
//! rebuild starts them anew.
struct IndexedEnd
{
    int file{0};
    uint64_t size{0};
    bool operator==(const IndexedEnd&) const = default;
};

//! What the block index store at `index_dir` holds of some block files.
struct IndexedFiles
{
    //! For each file asked for, in order: the bytes of blocks it records
    //! there (0 for a file it pruned), none when it has no record of it.
    std::vector<std::optional<uint64_t>> sizes;
    //! Whether it is being rebuilt (a -reindex begun and not finished).
    bool rebuilding{false};
};

//! What the block index store at `index_dir` records of the block files
//! `files` names; none when there is no store there, or it cannot be read
//! (its load names what is wrong with it). Opened as an existing store:
//! nothing is made.
std::optional<IndexedFiles> IndexedFilesOf(const fs::path& index_dir, const std::vector<IndexedEnd>& files);

//! What the block index store at `index_dir` records that the blocks folder
//! open as the descriptor `blocks_folder` does not hold (a block file
//! missing or shorter than its recorded use, or the index's highest stored
//! block not at its recorded file and position), as words for a text;
//! none when they agree, or when there is no index there or it records no
//! block file. Reads the folder's files only; the index store is opened
//! as an existing one, so nothing is made when it is not there.
std::optional<std::string> BlockIndexDisagreement(const fs::path& index_dir, int blocks_folder);

//! The block files the block index store at `index_dir` records that the
//! blocks folder open as `blocks_folder` lacks ("'blk00000.dat', ..."), when
//! it holds at least one of the others and each one it holds agrees with
//! the index (as long as recorded, its highest recorded block at its
//! recorded place): the folder holds this node's own files, some moved
//! away. None when it lacks none, or holds one that disagrees. A folder
//! without its key file "xor.dat" is read with the key of the folder open
//! as `key_folder` (the one the files came from).
std::optional<std::string> OwnBlockFilesMissing(const fs::path& index_dir, int blocks_folder, int key_folder);

//! What the blocks folder open as `blocks_folder` holds past what the block
//! index store at `index_dir` records (data after the recorded use of a
//! block file, or a block file after the last one it records), as words for
//! a text; none when it holds nothing more, or when there is no index there.
//! An index that records no block file is judged so too, but for the first
//! block of the first file: a node stopped on its first start, before its
//! index was first written, has stored its genesis block there. The space a
//! block file keeps ready past its use is zeros on disk, and is no data.
std::optional<std::string> BlocksPastIndex(const fs::path& index_dir, int blocks_folder);

} // namespace node

#endif // ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_INDEX_H
