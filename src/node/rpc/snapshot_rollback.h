// Snapshots of an older block of the active chain: the current UTXO set is
// copied into a temporary coins database and the blocks above the target
// are undone on that copy, so the node's own chainstate is only read.
#ifndef ZARNOCK_NODE_RPC_SNAPSHOT_ROLLBACK_H
#define ZARNOCK_NODE_RPC_SNAPSHOT_ROLLBACK_H

#include <compat/held_folder.h>
#include <util/files/fs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class AutoFile;
class CBlockIndex;
class CCoinsViewCursor;
class CCoinsViewDB;
class Chainstate;
class ChainstateManager;
class UniValue;
class uint256;
namespace node {
struct NodeContext;
} // namespace node

//! The file inside a temporary database directory that says a rollback
//! made it; only such directories are wiped and reused.
inline constexpr const char* TEMP_UTXO_MARKER{"dumptxoutset.marker"};

/** Owns an on-disk temporary database folder that carries the marker,
 *  held open for its whole life: the database is opened through the
 *  descriptor where the system allows, so it writes into this folder
 *  whatever happens to its name. The destructor removes, through the
 *  descriptor, the database's files and the marker, and then the name
 *  only while it is still this folder and the folder is empty. Nothing is
 *  ever removed by name: a folder of the user's moved under the name, or a
 *  link put there, loses nothing. */
class TemporaryUTXODatabase
{
public:
    TemporaryUTXODatabase(fs::path path, compat::HeldFolder folder)
        : m_path{std::move(path)}, m_folder{std::move(folder)}
    {}
    ~TemporaryUTXODatabase();
    TemporaryUTXODatabase(const TemporaryUTXODatabase&) = delete;
    TemporaryUTXODatabase& operator=(const TemporaryUTXODatabase&) = delete;

    //! The path the database is opened at: the held folder through the
    //! process's view of its descriptors, or, on a system without one, the
    //! folder's name.
    fs::path DatabasePath() const;

private:
    fs::path m_path;
    compat::HeldFolder m_folder;
};

/** Makes the folder `path` exclusively (never through a link or anything
 *  else at the name, nor with missing parents) and writes the marker in it,
 *  or takes the folder there when it is one an earlier rollback marked, or
 *  an empty one; returns it held open. Anything else at `path` is refused
 *  with -8 "<path> exists and was not created by dumptxoutset"; a folder
 *  that cannot be made, opened or marked is -1, with the folder, the cause
 *  and the way out. */
compat::HeldFolder PrepareTemporaryUTXODirectory(const fs::path& path);

/** Held for the whole of a rollback dump, prune lock included: the prune
 *  lock has one name and the temporary directory is named by height only,
 *  so two rollbacks at once would share both. A second slot taken while one
 *  is held fails with -8 "Another rollback dump is in progress". */
class RollbackDumpSlot
{
public:
    RollbackDumpSlot();
    ~RollbackDumpSlot();
    RollbackDumpSlot(const RollbackDumpSlot&) = delete;
    RollbackDumpSlot& operator=(const RollbackDumpSlot&) = delete;
};

/** The temporary coins database of a rollback at `path` (or in memory):
 *  no cache budget, wiped on open, no obfuscation, a Bloom filter, 32 MiB
 *  table files and write batches, no recycle height index. */
std::unique_ptr<CCoinsViewDB> OpenTemporaryUTXODatabase(const fs::path& path, bool in_memory);

/** Copies every coin `cursor` yields into `db` through a cache flushed every
 *  100,000 coins, with `best_block` as the copy's best block; returns the
 *  number of coins copied. */
uint64_t CopyCoinsInto(CCoinsViewCursor& cursor, CCoinsViewDB& db, const uint256& best_block,
                       const std::function<void()>& interruption_point);

/** The snapshot of the UTXO set as of `target`, an ancestor of the tip;
 *  the temporary database lives beside `path` ("temp_utxo_<height>") or,
 *  with `in_memory`, in memory. The caller holds the RollbackDumpSlot and
 *  must not hold cs_main. */
UniValue CreateRolledBackUTXOSnapshot(node::NodeContext& node, Chainstate& chainstate,
                                      const CBlockIndex* target, AutoFile&& afile, const fs::path& path,
                                      const fs::path& tmppath, bool in_memory);

/** Why a rollback to `target` cannot be made yet: on a node whose current
 *  chainstate comes from a loaded UTXO snapshot not validated yet, the
 *  blocks from the snapshot's base down to a target below it were never
 *  connected there and have no undo data until the background validation
 *  has connected them all; the text names the base, how far that
 *  validation has come and the ways out. Nothing for any other target.
 *  Takes cs_main. */
std::optional<std::string> RollbackNeedsBackgroundValidation(ChainstateManager& chainman,
                                                             const CBlockIndex& target);

#endif // ZARNOCK_NODE_RPC_SNAPSHOT_ROLLBACK_H
