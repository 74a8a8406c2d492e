// Bodies that start-up hands to other components: the node scheduler's
// thread and its periodic tasks, the raw block reader of the block
// notifiers, and the loop of the "recyclecheck" thread.
#ifndef ZARNOCK_NODE_INIT_PERIODIC_TASKS_H
#define ZARNOCK_NODE_INIT_PERIODIC_TASKS_H

#include <util/files/fs.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class CBlockIndex;
class ChainstateManager;

namespace node {

struct NodeContext;

//! Period of the entropy task.
inline constexpr std::chrono::milliseconds ENTROPY_TASK_PERIOD{60000};
//! Period of the disk-space task.
inline constexpr std::chrono::milliseconds DISK_SPACE_TASK_PERIOD{300000};
//! Period of the ban-list dump.
inline constexpr std::chrono::milliseconds BANLIST_DUMP_PERIOD{900000};
//! Period of the fee-estimate flush.
inline constexpr std::chrono::milliseconds FEE_FLUSH_PERIOD{3600000};
//! Free space the disk-space task asks for beyond the fixed margin.
inline constexpr uint64_t DISK_SPACE_TASK_BYTES{52428800};

/** Creates the node scheduler and starts its "scheduler" thread. The
 *  context must have no scheduler yet. */
void StartNodeScheduler(NodeContext& node);

/** Installs the entropy task, the disk-space task on `blocks_dir` and, when
 *  the context has a ban manager, the ban-list dump. Needs the scheduler. */
void ScheduleNodeTasks(NodeContext& node, const fs::path& blocks_dir);

/** When the volume of `blocks_dir` lacks the task's space: logs, sets the
 *  exit status to 1 (a stop for want of space is a failure) and asks for
 *  shutdown. Needs node.shutdown_request. */
void CheckDiskSpaceTask(NodeContext& node, const fs::path& blocks_dir);

/** Reads the stored bytes of `index`'s block into `out`; false (and `out`
 *  untouched) when the block's data is missing or unreadable. Takes
 *  cs_main only to read the position. */
bool ReadRawBlockFromIndex(ChainstateManager& chainman, std::vector<std::byte>& out,
                           const CBlockIndex& index);

/** The outcome codes of the automatic recycle index check: 0 done (or not
 *  applicable), 1 could not run now, 2 interrupted, 3 inconsistent or
 *  failed (the failure has been recorded). */
using RecycleIndexCheck = std::function<int32_t()>;

/** The pause after a check that took `duration`: the minimum interval, or
 *  a thousand times the duration when that is longer, so that checks take
 *  at most about 0.1 % of the time. */
std::chrono::milliseconds NextRecycleCheckWait(std::chrono::seconds min_interval,
                                               std::chrono::milliseconds duration);

/** The loop of the "recyclecheck" thread: waits, runs `check`, and again,
 *  until node.recycle_check_stop is set under node.recycle_check_mutex,
 *  the check is interrupted, or the manager's interrupt is raised. When a
 *  check has flagged the recycle index as failed it asks for shutdown and
 *  ends. The check runs without the mutex held. */
void RecycleCheckLoop(NodeContext& node, ChainstateManager& chainman, const RecycleIndexCheck& check);

/** Starts RecycleCheckLoop on the "recyclecheck" thread in
 *  node.recycle_check_thread. */
void StartRecycleCheckThread(NodeContext& node, ChainstateManager& chainman, RecycleIndexCheck check);

} // namespace node

#endif // ZARNOCK_NODE_INIT_PERIODIC_TASKS_H
