// The child of the chainstate crash tests: a library-level node over the
// given data directory.
//
//   run <datadir> <kind> <blocks>: loads, then extends the chain by that
//     many blocks, flushing as a node does (when needed, and fully every few
//     blocks); the parent kills it at a random moment. Kind 0: small
//     blocks; 1: large blocks in small files, pruned manually as it goes;
//     2: large blocks without pruning.
//     A fatal error ends it with status 1 after "fatal: <message>" on
//     standard error, as the node's fatal-error path does.
//   mine <datadir> <kind> <blocks>: as run, but each block goes the road
//     of a new block (ProcessNewBlock and best-chain activation) with
//     three script-check workers.
//   import <datadir> <kind> <file>: loads, then imports the block file as
//     the node's import thread does (store every block, then activate).
//   check <datadir> <kind>: loads, verifies every block at level 4 and
//     writes "<height> <utxo hash>" to <datadir>/check.txt.
#include <common/chainparams/chainparams.h>
#include <node/blockstorage/block_import.h>
#include <node/blockstorage/blockmanager_opts.h>
#include <test/fixtures/chainstate_node.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <span>
#include <string>

namespace {
test_chainstate::NodeSettings Settings(int kind, bool small_cache)
{
    test_chainstate::NodeSettings settings{test_chainstate::CrashNodeSettings(kind)};
    // A small cache makes the runs flush often; the check needs room for
    // its level-3 pass over the whole chain.
    if (small_cache) settings.coins_cache_bytes = 256 << 10;
    return settings;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: chainstate_crash_child run|check <datadir> <prune> [blocks]\n", stderr);
        return 2;
    }
    try {
        const std::string mode{argv[1]};
        const fs::path datadir{argv[2]};
        const int kind{std::stoi(argv[3])};
        const bool prune{kind == 1};
        const auto params{CChainParams::MakeRegTest({})};
        const bool mine{mode == "mine"};
        test_chainstate::NodeSettings settings{Settings(kind, mode != "check")};
        if (mine) settings.script_check_workers = 3;
        test_chainstate::Node node{datadir, *params, settings};
        const auto [status, message]{node.Load(mode == "check" ? 4 : 0, 0)};
        if (status != node::ChainstateLoadStatus::OK) {
            std::fprintf(stderr, "load failed: %s\n", message.untranslated.c_str());
            return 1;
        }
        if (mode == "check") {
            std::ofstream out{datadir / "check.txt"};
            MainLock lock{cs_main};
            out << node.Tip()->nHeight << " " << node.UtxoHash().HexText() << "\n";
            return out ? 0 : 1;
        }
        if (mode == "import") {
            if (argc < 5) return 2;
            const fs::path file{argv[4]};
            node::ImportBlocks(*node.chainman, std::span{&file, 1});
            if (!node.notifications.fatal.empty()) {
                std::fprintf(stderr, "fatal: %s\n", node.notifications.fatal.front().c_str());
                node.Close(/*flush=*/false);
                return 1;
            }
            node.Close();
            return 0;
        }
        const int blocks{argc > 4 ? std::stoi(argv[4]) : 0};
        for (int i = 1; i <= blocks; ++i) {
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
            if (!node.notifications.fatal.empty()) {
                // What the node's fatal-error path does: report and stop
                // with a failure status.
                std::fprintf(stderr, "fatal: %s\n", node.notifications.fatal.front().c_str());
                node.Close(/*flush=*/false);
                return 1;
            }
            MainLock lock{cs_main};
            if (i % 5 == 0) node.Current().ForceFlushStateToDisk(/*wipe_cache=*/false);
            if (prune && i % 3 == 0) PruneBlockFilesManual(node.Current(), node.Tip()->nHeight);
        }
        node.Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chainstate_crash_child: %s\n", e.what());
        return 1;
    }
    return 0;
}
