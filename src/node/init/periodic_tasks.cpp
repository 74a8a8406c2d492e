/*
 * Runs the node's recurring background work on two threads. The scheduler thread must be started
 * first, because the periodic tasks are queued on it; the recycle check has a thread of its own
 * and paces itself by how long each check took. Both reach the shared node context by reference,
 * and a task that finds the node cannot go on asks for shutdown through it.
 */
#include <node/init/periodic_tasks.h>

#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/net/banman.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/threads/scheduler.h>
#include <util/threads/signalinterrupt.h>
#include <util/threads/sync.h>
#include <util/threads/thread.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace node {

void StartNodeScheduler(NodeContext& node)
{
    Assert(!node.scheduler);
    node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*node.scheduler};
    // The thread works on the scheduler by reference, so it must be joined before node.scheduler
    // is destroyed.
    scheduler.m_service_thread =
        std::thread{util::TraceThread, "scheduler", [&scheduler] { scheduler.ServiceLoop(); }};
}

void ScheduleNodeTasks(NodeContext& node, const fs::path& blocks_dir)
{
    CScheduler& scheduler{*Assert(node.scheduler)};
    scheduler.scheduleEvery([] { ReseedPeriodically(); }, ENTROPY_TASK_PERIOD);
    // The path is copied into the task, which outlives this call; the context is only referenced.
    scheduler.scheduleEvery([&node, blocks_dir] { CheckDiskSpaceTask(node, blocks_dir); },
                            DISK_SPACE_TASK_PERIOD);
    if (node.banman) {
        scheduler.scheduleEvery([banman = node.banman.get()] { banman->DumpBanlist(); }, BANLIST_DUMP_PERIOD);
    }
}

void CheckDiskSpaceTask(NodeContext& node, const fs::path& blocks_dir)
{
    // The blocks folder the node locked, wherever it has been moved; only a
    // real shortage stops the node.
    if (RunningNodeHasFreeDiskSpace(blocks_dir, DISK_SPACE_TASK_BYTES)) return;
    LogAtError("Shutting down due to lack of disk space!\n");
    // The node stops because it cannot go on, not because it was asked to.
    node.exit_status.store(1);
    // The exit status is stored before this request, so whoever acts on the shutdown already finds
    // 1.
    Assert(node.shutdown_request);
    if (!node.shutdown_request()) LogAtError("Failed to send shutdown signal after disk space check\n");
}

bool ReadRawBlockFromIndex(ChainstateManager& chainman, std::vector<std::byte>& out, const CBlockIndex& index)
{
    FlatFilePos pos;
    {
        MainLock lock{cs_main};
        // Without stored data the position keeps its default value, and the read below yields
        // nothing.
        if (index.nStatus & BLOCK_HAVE_DATA) pos = FlatFilePos{index.nFile, index.nDataPos};
    }
    auto bytes{chainman.m_blockman.ReadRawBlock(pos)};
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
}

// Milliseconds are compared with seconds as bare counts on purpose. With a minimum of 600 s, a 250
// ms check gives 600000 ms, while a 2000 ms check gives 2000000 ms.
std::chrono::milliseconds NextRecycleCheckWait(std::chrono::seconds min_interval,
                                               std::chrono::milliseconds duration)
{
    // A check of d milliseconds is followed by at least d seconds of pause.
    return std::chrono::milliseconds{1000 * std::max<int64_t>(min_interval.count(), duration.count())};
}

void RecycleCheckLoop(NodeContext& node, ChainstateManager& chainman, const RecycleIndexCheck& check)
{
    // A zero duration makes the first check wait the full minimum interval.
    std::chrono::milliseconds wait{NextRecycleCheckWait(chainman.m_options.recycle_check_interval, {})};
    UniqueLock lock{node.recycle_check_mutex};
    while (true) {
        const auto deadline{std::chrono::steady_clock::now() + wait};
        // The stop flag is tested before sleeping, so a stop set during a check is noticed here
        // without a further wait.
        node.recycle_check_cv.wait_until(
            lock, deadline,
            [&]() EXCLUSIVE_LOCKS_REQUIRED(node.recycle_check_mutex) { return node.recycle_check_stop; });
        if (node.recycle_check_stop) break;

        lock.unlock();
        const auto start{std::chrono::steady_clock::now()};
        const int32_t result{check()};
        if (result == 2) break;
        if (result == 1) LogAtInfo("Automatic recycle index check postponed; it will be retried\n");
        const auto took{
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
        // A postponed check comes through here too, so its retry waits at least the minimum
        // interval.
        wait = NextRecycleCheckWait(chainman.m_options.recycle_check_interval, took);

        lock.lock();
        // Result 3 has no branch of its own; this flag decides.
        if (chainman.m_recycle_corrupted.load()) {
            Assert(node.shutdown_request);
            node.shutdown_request();
            break;
        }
        if (chainman.GetInterrupt().IsSet()) break;
    }
}

void StartRecycleCheckThread(NodeContext& node, ChainstateManager& chainman, RecycleIndexCheck check)
{
    // Assigning over a thread still joinable would terminate the process, so an earlier one must
    // be joined first.
    node.recycle_check_thread =
        std::thread{util::TraceThread, "recyclecheck", [&node, &chainman, check = std::move(check)] {
                        RecycleCheckLoop(node, chainman, check);
                    }};
}

} // namespace node
