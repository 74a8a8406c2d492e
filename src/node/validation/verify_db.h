#include <node/kernel/validation_lock.h>
// Start-up and on-demand verification of the newest blocks of the active
// chain against the UTXO set, on a throw-away coins cache.
#ifndef ZARNOCK_NODE_VALIDATION_VERIFY_DB_H
#define ZARNOCK_NODE_VALIDATION_VERIFY_DB_H

#include <cstdint>
#include <string>
#include <vector>

class CCoinsView;
class Chainstate;

namespace Consensus {
struct Params;
} // namespace Consensus

namespace kernel {
class Notifications;
} // namespace kernel

/** What each check level adds, in level order; the help texts of the
 *  start-up option and of the verification command list it. */
inline const std::vector<std::string> CHECKLEVEL_DOC{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

enum class VerifyDBResult : int32_t {
    OK = 0,
    CORRUPTED = 1,
    INTERRUPTED = 2,
    SKIPPED_LEVEL3 = 3,
    SKIPPED_MISSING_DATA = 4,
};

/** One verification; it reports progress from construction (0 %) to
 *  destruction (100 %). */
class CVerifyDB
{
public:
    explicit CVerifyDB(kernel::Notifications& notifications);
    ~CVerifyDB();
    CVerifyDB(const CVerifyDB&) = delete;
    CVerifyDB& operator=(const CVerifyDB&) = delete;

    /** Level 0 reads each block, 1 checks it, 2 reads its undo data, 3
     *  disconnects it in memory, 4 connects the disconnected blocks again.
     *  Caller holds cs_main; `coinsview`'s best block is the chain tip. */
    VerifyDBResult VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                            CCoinsView& coinsview, int check_level, int check_depth)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Where the last VerifyDB found a block or its undo data unreadable
     *  (the height, the file and the place the block index records), for
     *  the user; empty when it found none so. */
    const std::string& UnreadableRecord() const { return m_unreadable; }
    //! Whether that record is a block's data (not its undo data).
    bool UnreadableIsBlock() const { return m_unreadable_block; }

private:
    kernel::Notifications& m_notifications;
    std::string m_unreadable;
    bool m_unreadable_block{false};
};

#endif // ZARNOCK_NODE_VALIDATION_VERIFY_DB_H
