// Which node a blocks folder belongs to. A node's blocks folder lies in its
// data folder, or where -blocksdir names it; in the second case nothing in
// the folder itself tells whose blocks these are, and a second node given
// the same folder (or reaching it through a link, or finding it put under
// its own blocks folder's name) would take it as its own: it would rebuild
// its index from the other node's blocks, prune or remove them, and append
// its own to the same block files. So the node records, in the lock file of
// the blocks folder it locked, which data folder it is the node of, and
// refuses a blocks folder whose record names another node's data folder,
// wherever that folder is now: only the user can tell that node is gone.
// The data folder's own lock file records in turn which blocks folder the
// node uses, and which data folder that record was written for: a copy of
// the data folder carries the record along, and finds another folder named
// there. A blocks folder whose lock file names no node (an earlier build's,
// or one whose lock file was removed) is judged by that record and by its
// block files against this node's block index before anything is removed
// or written there: it is not taken by a copy of another data folder, nor
// by a data folder without a block index of its own (-reindex neither),
// nor on an index that records fewer blocks than its files hold. Both records are written only once the
// start has loaded its block index on that folder (or begun to rebuild it
// there): a start that is refused or fails leaves the records as they were.
#ifndef ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_H
#define ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_H

#include <compat/files.h>
#include <node/init/blocks_folder_owner_index.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace node {

//! The owner's record in a blocks folder's lock file.
struct BlocksFolderOwner
{
    compat::FileIdentity data_folder; //!< the identity of that node's network data folder
    std::string path;                 //!< where that data folder lay when it was recorded
    //! The number of the start that wrote it, counted over both records
    //! (its second line); 0 when it has none (an earlier build's record).
    uint64_t start{0};
    //! What that node's block index recorded of the files its node writes
    //! into when it last wrote them (a line after the start's): a block index
    //! of that data folder that records less in one of them is an older
    //! copy of it, whatever its folder's identity and records say (a copy
    //! made while the node ran). Empty in an earlier build's record, or
    //! before the index's first write.
    std::vector<IndexedEnd> indexed{};
};

//! The data folder's record of the blocks folder its node uses.
struct UsedBlocksFolder
{
    compat::FileIdentity blocks_folder; //!< the identity of that blocks folder
    std::string path;                   //!< where it lay when it was recorded
    //! The data folder the record was written for (its second line): a
    //! data folder that finds another one named there is a copy of it (or
    //! that folder restored). None in an earlier build's record.
    std::optional<BlocksFolderOwner> written_for;
    //! The number of the start that wrote it (its third line, after the
    //! second): a data folder whose number is below the blocks folder's
    //! record's is an older copy of the one that started on it since.
    uint64_t start{0};
};

//! The record `text` holds (its first line); none when it holds none (an empty lock file, or
//! one of a node that kept no record) or one that cannot be read.
std::optional<BlocksFolderOwner> ParseBlocksFolderOwner(const std::string& text);

//! The record's text for `owner`.
std::string FormatBlocksFolderOwner(const BlocksFolderOwner& owner);

//! The data folder's record `text` holds (its first line, and the data
//! folder it was written for from its second); none when it holds none (an
//! earlier build's lock file) or one that cannot be read.
std::optional<UsedBlocksFolder> ParseUsedBlocksFolder(const std::string& text);

//! The data folder record's text for `used`.
std::string FormatUsedBlocksFolder(const UsedBlocksFolder& used);

//! The same refusal before the folders are locked and anything is made
//! there, by the blocks folder's name; false (reported) when refused.
bool RefuseBlocksFolderOfAnotherNode(const ArgsManager& args);

//! Checks the blocks folder this node locked against the record in its lock
//! file; reports the init error and returns false when the record names
//! another node's data folder (by identity) and the blocks folder does not
//! lie in this node's own data folder beside its own block index, when it
//! names this node and lies outside its data folder but this node's block
//! index records less of the files than the record says it did (but with a
//! rebuild), when the
//! lock file is a link, or when it names no node, the folder holds block
//! files, and this node's data folder records another blocks folder, is a
//! copy of another data folder, has no block index (outside its data
//! folder), or its block index records other block files, or fewer blocks
//! than they hold (but with -reindex). Writes nothing. Needs the data
//! and blocks folders locked (AcquireDataDirectoryLocks).
bool ClaimBlocksFolder(const ArgsManager& args);

//! Records this node in the lock file of the blocks folder it locked, and
//! that blocks folder in the lock file of its data folder (each only when
//! it records something else), synced; a record that cannot be written is
//! a warning in the log. Called once the block index is loaded on the
//! folder (or its rebuild there has begun, `rebuilding`: how far the wiped
//! index recorded the files is then dropped), after ClaimBlocksFolder.
void RecordBlocksFolderOwner(const ArgsManager& args, bool rebuilding);

//! Records in the lock file of the blocks folder this node locked what its
//! block index now records of the files it writes into (`indexed`), synced, when
//! that lock file's record names this node. Called after each write of the
//! block index, which is synced before; a record that cannot be written is
//! a warning in the log, and leaves the earlier one (less), which refuses
//! nothing of this node's.
void RecordIndexedEnd(const ArgsManager& args, const std::vector<IndexedEnd>& indexed);

//! Whether the lock file of the blocks folder this node locked records that
//! a block index recorded blocks in its files (RecordIndexedEnd's line,
//! whichever node's data folder the record names: a data folder copied as a
//! whole carries its blocks folder's record along).
bool BlocksFolderRecordsIndexedBlocks(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_INIT_BLOCKS_FOLDER_OWNER_H
