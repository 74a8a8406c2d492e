// The child of the chainstate crash tests: a library-level node over the
// given data directory. It logs to standard output (no timestamps), so that
// the parent can follow what it does.
//
//   run <datadir> <kind> <blocks> [<crash ratio> <batch bytes>]: loads,
//     then extends the chain by that many blocks, flushing as a node does
//     (when needed, and fully every few blocks); the parent kills it at a
//     random moment. The kinds are those of the crash harness. With a crash
//     ratio the coins database ends the process itself at random partial
//     batches of at most the given size.
//     A fatal error ends it through the node's fatal-error path, with
//     status 1 after "fatal: <message>" and the error the user is shown
//     on standard error.
//   prune <datadir> <kind> <blocks>: loads, extends the chain by that many
//     blocks without a flush, then prunes by hand up to the tip (the flush
//     that writes the coins for it); under the io fault library the parent
//     stops it at a known write of that flush.
//   mine <datadir> <kind> <blocks>: as run, but each block goes the road
//     of a new block (ProcessNewBlock and best-chain activation) with
//     three script-check workers.
//   import <datadir> <kind> <file>: loads, then imports the block file as
//     the node's import thread does (store every block, then activate).
//   reindex <datadir> <kind> <wipe> [<crash ratio> <batch bytes>]: with
//     wipe 1 starts a reindex (the block tree and the coins are wiped);
//     with 0 loads what is there, so that an unfinished reindex resumes.
//     Then runs the import thread's work (reindex when pending, activate).
//   rebuild <datadir> <kind> <rounds>: loads, flushes, then rebuilds the
//     coins database's recycle index that many times.
//   check <datadir> <kind>: loads, verifies every block at level 4 and
//     writes "<height> <utxo hash> <recycle index>" to <datadir>/check.txt,
//     the last field "clean", "unclean" or "none" (no recycle index).
//
// A last argument "pause-at-header=<height>" stops the child's work once
// its header tip reaches that height, so that the parent can kill it at a
// known place: it prints "chainstate_crash_child: paused" and waits.
//
// Under the io fault library, its faults are armed once the chainstate is
// loaded, so that they hit the node's work rather than its start.
#include <common/chainparams/chainparams.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <node/coins/recycle_scan.h>
#include <node/init/noui.h>
#include <node/kernel/abort.h>
#include <node/validation/block_import.h>
#include <test/fixtures/chainstate_crash_harness.h>
#include <test/fixtures/chainstate_node.h>
#include <util/logging/logging.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace {
test_chainstate::NodeSettings Settings(int kind, bool small_cache)
{
    test_chainstate::NodeSettings settings{crash_harness::KindSettings(kind)};
    // A small cache makes the runs flush often; the check needs room for
    // its level-3 pass over the whole chain.
    if (small_cache) settings.coins_cache_bytes = 256 << 10;
    return settings;
}

void ArmIoFaults()
{
    using Arm = void (*)();
    if (auto arm{reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "zarnock_io_fault_arm"))}) arm();
}

/** Stops through the node's fatal-error path (the user sees the error on
 *  standard error, the exit status becomes 1), after a "fatal: <message>"
 *  line of its own. */
int StopOnFatal(test_chainstate::Node& node)
{
    const std::string message{node.notifications.fatal.front()};
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::atomic<int> exit_status{0};
    bool shutdown_requested{false};
    node::AbortNode([&] { return shutdown_requested = true; }, exit_status, BilingualFromText(message),
                    nullptr);
    node.Close(/*flush=*/false);
    return shutdown_requested ? exit_status.load() : 2;
}

/** Takes a last "pause-at-header=<height>" argument off the list. */
std::optional<int> TakePauseHeight(int& argc, char** argv)
{
    if (argc <= 4) return std::nullopt;
    const std::string_view last{argv[argc - 1]};
    const std::string_view prefix{crash_harness::PAUSE_AT_HEADER};
    if (!last.starts_with(prefix)) return std::nullopt;
    --argc;
    return std::stoi(std::string{last.substr(prefix.size())});
}

/** From the header tip at `height` on, the reporting thread says so and
 *  sleeps until the parent kills the process. */
void PauseAtHeader(test_chainstate::Node& node, int height)
{
    node.notifications.on_header_tip = [height](int64_t tip) {
        if (tip < height) return;
        std::printf("%s\n", crash_harness::PAUSED);
        std::fflush(stdout);
        while (true)
            std::this_thread::sleep_for(std::chrono::hours{1});
    };
}

std::string RecycleIndexState(test_chainstate::Node& node, int kind)
{
    if (kind != 4) return "none";
    const auto scan{node.Current().CoinsDB().StartRecycleIndexScan()};
    if (!scan) return "unclean";
    const auto result{scan->Check([](const std::string&, const RecycleIndexCheckResult&) { return true; })};
    return result.IsClean() ? "clean" : "unclean";
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: chainstate_crash_child run|prune|mine|import|reindex|rebuild|check <datadir> "
                   "<kind> ...\n",
                   stderr);
        return 2;
    }
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.m_to_console = true;
    logger.m_timestamps = false;
    logger.StartLogging();
    noui_connect();
    try {
        const std::optional<int> pause_height{TakePauseHeight(argc, argv)};
        const std::string mode{argv[1]};
        const fs::path datadir{argv[2]};
        // Named in the fatal error's text; the lines go to standard output.
        logger.m_file_path = datadir / "debug.log";
        const int kind{std::stoi(argv[3])};
        const bool prune{kind == 1};
        const auto params{crash_harness::KindParams(kind)};
        const bool mine{mode == "mine"};
        test_chainstate::NodeSettings settings{Settings(kind, mode != "check" && mode != "prune")};
        if (mine) settings.script_check_workers = 3;
        // The crash ratio and batch size follow the mode's own argument.
        if (argc > 6 && (mode == "run" || mode == "reindex")) {
            settings.coins_view.crash_ratio = std::stoi(argv[5]);
            settings.coins_view.max_batch_bytes = std::stoul(argv[6]);
        }
        if (mode == "reindex") settings.reindex = argc > 4 && std::string{argv[4]} == "1";
        test_chainstate::Node node{datadir, *params, settings};
        const auto [status, message]{node.Load(mode == "check" ? 4 : 0, 0)};
        if (status != node::ChainstateLoadStatus::OK) {
            std::fprintf(stderr, "load failed: %s\n", message.untranslated.c_str());
            return 1;
        }
        // From here on a requested reindex is recorded and both databases
        // are wiped.
        std::printf("%s\n", crash_harness::LOADED);
        std::fflush(stdout);
        ArmIoFaults();
        if (pause_height) PauseAtHeader(node, *pause_height);
        if (mode == "check") {
            std::ofstream out{datadir / "check.txt"};
            const std::string recycle{RecycleIndexState(node, kind)};
            MainLock lock{cs_main};
            out << node.Tip()->nHeight << " " << node.UtxoHash().HexText() << " " << recycle << "\n";
            return out ? 0 : 1;
        }
        if (mode == "import" || mode == "reindex") {
            std::vector<fs::path> files;
            if (mode == "import") {
                if (argc < 5) return 2;
                files.emplace_back(argv[4]);
            }
            node::ImportBlocks(*node.chainman, files);
            if (!node.notifications.fatal.empty()) return StopOnFatal(node);
            node.Close();
            return 0;
        }
        if (mode == "rebuild") {
            const int rounds{argc > 4 ? std::stoi(argv[4]) : 1};
            MainLock lock{cs_main};
            node.Current().ForceFlushStateToDisk(/*wipe_cache=*/false);
            for (int i = 0; i < rounds; ++i) {
                if (!node.Current().CoinsDB().RebuildRecycleIndex([] { return false; })) return 1;
            }
            return 0;
        }
        const int blocks{argc > 4 ? std::stoi(argv[4]) : 0};
        if (mode == "prune") {
            node.Extend(blocks);
            MainLock lock{cs_main};
            PruneBlockFilesManual(node.Current(), node.Tip()->nHeight);
            if (!node.notifications.fatal.empty()) return StopOnFatal(node);
            node.Close();
            return 0;
        }
        for (int i = 1; i <= blocks; ++i) {
            if (!node.notifications.fatal.empty()) return StopOnFatal(node);
            if (mine) {
                const auto block{std::make_shared<const CBlock>(node.Make(*node.Tip()))};
                if (!node.chainman->ProcessNewBlock(block, /*force_accept=*/true, /*work_checked=*/true,
                                                    nullptr) &&
                    node.notifications.fatal.empty()) {
                    std::fputs("chainstate_crash_child: a mined block was refused\n", stderr);
                    return 1;
                }
            } else {
                node.Extend(1);
            }
            if (!node.notifications.fatal.empty()) return StopOnFatal(node);
            MainLock lock{cs_main};
            if (i % 5 == 0) node.Current().ForceFlushStateToDisk(/*wipe_cache=*/false);
            if (prune && i % 3 == 0) PruneBlockFilesManual(node.Current(), node.Tip()->nHeight);
        }
        // A fatal error of the last flush counts too.
        if (!node.notifications.fatal.empty()) return StopOnFatal(node);
        node.Close();
        if (!node.notifications.fatal.empty()) return StopOnFatal(node);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chainstate_crash_child: %s\n", e.what());
        return 1;
    }
    return 0;
}
