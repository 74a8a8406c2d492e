// The directory of a chainstate loaded from a UTXO snapshot: its name beside
// the normal chainstate directory, and the file in it that records the
// snapshot's base block hash (32 raw bytes, nothing else).
#ifndef ZARNOCK_NODE_VALIDATION_SNAPSHOT_DIR_H
#define ZARNOCK_NODE_VALIDATION_SNAPSHOT_DIR_H

#include <consensus/arith/uint256.h>
#include <util/files/fs.h>

#include <optional>

class Chainstate;

namespace node {

inline constexpr const char* SNAPSHOT_DIR_SUFFIX{"_snapshot"};
inline constexpr const char* SNAPSHOT_BASE_BLOCKHASH_FILE{"base_blockhash"};

/** The data directory's "chainstate_snapshot", when something exists there. */
std::optional<fs::path> SnapshotChainstateDir(const fs::path& data_dir);

/** The base block hash recorded in `chaindir`; nothing (after a warning)
 *  when the directory or the file is missing or cannot be opened. A file
 *  shorter than 32 bytes throws the stream's error; trailing bytes are
 *  warned about and ignored. */
std::optional<uint256> ReadSnapshotBaseBlockhash(fs::path chaindir);

/** Records the chainstate's snapshot base hash in its directory. The bytes
 *  go to a temporary file that is forced to disk and then renamed over the
 *  file, so a crash never leaves a truncated record. */
bool WriteSnapshotBaseBlockhash(Chainstate& snapshot_chainstate);

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_SNAPSHOT_DIR_H
