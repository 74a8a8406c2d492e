// The directory of a chainstate loaded from a UTXO snapshot: its name beside
// the normal chainstate directory, and the file in it that records the
// snapshot's base block hash (32 raw bytes, nothing else).
#ifndef ZARNOCK_NODE_VALIDATION_SNAPSHOT_DIR_H
#define ZARNOCK_NODE_VALIDATION_SNAPSHOT_DIR_H

#include <consensus/arith/uint256.h>
#include <node/kvstore/held_store.h>
#include <util/base/result.h>
#include <util/files/fs.h>

#include <optional>
#include <string>

class Chainstate;

namespace node {

inline constexpr const char* SNAPSHOT_DIR_SUFFIX{"_snapshot"};
inline constexpr const char* SNAPSHOT_BASE_BLOCKHASH_FILE{"base_blockhash"};

/** A chainstate folder of the data folder (or a file in one), as its file
 *  operations reach it: through the data folder as this process locked and
 *  holds it, so that a move of the data folder's name, or another node's
 *  folder put at the old name, never leads them into another node's files.
 *  Where no locked folder holds it, by its path. */
class ChainstateFolderPlace
{
public:
    explicit ChainstateFolderPlace(const fs::path& path);

    //! The path the file operations go by.
    const fs::path& Through() const { return m_through; }

    //! The path as the system names it now (where the held data folder lies
    //! after any move), for every text a user sees.
    fs::path Shown() const;

private:
    fs::path m_path;
    std::optional<HeldStorePlace> m_place;
    fs::path m_through;
};

/** The data directory's "chainstate_snapshot", when something exists there
 *  (looked at through the held data folder). */
std::optional<fs::path> SnapshotChainstateDir(const fs::path& data_dir);

/** The base block hash recorded in `chaindir`; nothing (after a warning)
 *  when the directory or the file is missing or cannot be opened. A file
 *  shorter than 32 bytes throws the stream's error; trailing bytes are
 *  warned about and ignored. */
std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chaindir);

/** Records the chainstate's snapshot base hash in its directory. The bytes
 *  go to a temporary file that is forced to disk and then renamed over the
 *  file, so a crash never leaves a truncated record. The error names the
 *  file and the cause. */
util::Result<void> WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate);

/** Completes the retirement of the background chainstate after a validated
 *  snapshot when a stop (a kill, a power loss) ended it part way, so that
 *  every layout it can leave starts as the finished one would:
 *  "chainstate_todelete" and "chainstate_snapshot" without "chainstate"
 *  (stopped between the two renames) gets the snapshot folder renamed to
 *  "chainstate"; a "chainstate_todelete" beside "chainstate" alone is
 *  removed. Any other layout is left as it is. The steps go through the
 *  held data folder, and each rename is forced to disk before the next
 *  step. The error names both folders and the cause. */
util::Result<void> FinishInterruptedSnapshotCleanup(const fs::path& data_dir);

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_SNAPSHOT_DIR_H
