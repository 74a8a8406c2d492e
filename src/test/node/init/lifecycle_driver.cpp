// A node without networking or servers, started and stopped through the
// node's own start-up and shutdown steps, for the lifecycle tests:
//
//   lifecycle_driver mkchain <file> <blocks> [recycle] [split=<n>]
//     mines a regtest chain in a scratch directory beside <file> and writes
//     its blocks as an importable block file; with a split, blocks after
//     <n> go to "<file>.rest" instead.
//   lifecycle_driver disktask <dir>
//     runs the disk-space task once on <dir> and exits with the node's
//     status, after "driver: shutdown requested" when it asked for a stop.
//   lifecycle_driver <daemon options...>
//     loads the chainstate, imports the -loadblock files on the "initload"
//     thread, waits for the first tip, runs the periodic tasks and waits
//     for SIGTERM (or a shutdown request of the node itself), then
//     interrupts and shuts the node down. The log goes to standard output;
//     the exit status is the node's.
//
// With LIFECYCLE_FEED=<file> in the environment, the driver connects the
// blocks of that file once the import thread has loaded the mempool, as a
// peer would deliver them, and logs "driver: fed". With LIFECYCLE_SPEND set
// it then submits a transaction spending the oldest unspent mature coinbase
// of the chain and logs "driver: submitted <result>".
//
// Driver lines on the log: "driver: load <status> <message>", "driver: tip
// <height> <hash>" once the first tip is known, "driver: running", and
// "driver: exit <status>".
#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <consensus/primitives/block.h>
#include <consensus/serialize/streams.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/storage_options.h>
#include <node/coins/txdb.h>
#include <node/init/chainstate_startup.h>
#include <node/init/daemon_options.h>
#include <node/init/import_thread.h>
#include <node/init/periodic_tasks.h>
#include <node/init/shutdown.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/notify_commands.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/validation/chainstate.h>
#include <node/validation/mempool_accept.h>
#include <node/validation/recycle_check.h>
#include <test/fixtures/chainstate_node.h>
#include <util/logging/logging.h>
#include <util/threads/scheduler.h>
#include <util/threads/signalinterrupt.h>
#include <util/time/time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

bool WriteBlocks(const fs::path& file, test_chainstate::Node& source, const CChainParams& params, int from,
                 int to)
{
    AutoFile out{fs::OpenFile(file, "wb")};
    if (out.IsNull()) return false;
    for (int h = from; h <= to; ++h) {
        CBlock block;
        const CBlockIndex* index;
        {
            MainLock lock{cs_main};
            index = source.Current().m_chain[h];
        }
        if (!source.blockman->ReadBlock(block, *index)) return false;
        DataStream data;
        data << TX_FORM_WITNESS(block);
        out.write(std::as_bytes(std::span{params.MessageStart()}));
        out << static_cast<uint32_t>(data.size());
        out.write(std::span<const std::byte>{data.data(), data.size()});
    }
    return out.Close() == 0;
}

int MakeChain(const fs::path& file, int blocks, bool recycle, int split)
{
    const auto params{CChainParams::MakeRegTest({.recycle = recycle, .assumeutxo_entries = {}, .deployment_options = {}})};
    const fs::path scratch{file.parent_path() / (fs::PathToUtf8(file.filename()) + ".src")};
    test_chainstate::Node source{scratch, *params};
    if (std::get<0>(source.Load()) != node::ChainstateLoadStatus::OK) return 1;
    source.Extend(blocks);
    if (!WriteBlocks(file, source, *params, 1, split)) return 1;
    if (split < blocks && !WriteBlocks(fs::PathToUtf8(file) + ".rest", source, *params, split + 1, blocks))
        return 1;
    MainLock lock{cs_main};
    std::printf("%s\n", source.Tip()->GetBlockHash().HexText().c_str());
    return 0;
}

/** Waits until the import thread has tried the mempool load; false when
 *  the node stops first. */
bool WaitForMempoolLoad(node::NodeContext& node, util::SignalInterrupt& shutdown)
{
    while (!node.mempool->InitialLoadFinished() && !shutdown.IsSet())
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    return !shutdown.IsSet();
}

/** The chain's coinbases pay an anyone-can-spend script and each block
 *  spends the coinbase 100 blocks below it: the one 99 below the tip is
 *  unspent and mature for the next block. */
void SubmitSpend(node::NodeContext& node)
{
    MainLock lock{cs_main};
    Chainstate& chainstate{node.chainman->CurrentChainstate()};
    const CBlockIndex* origin{chainstate.m_chain[chainstate.m_chain.Height() - 99]};
    CBlock block;
    if (origin == nullptr || !node.blockman->ReadBlock(block, *origin)) return;
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{block.vtx[0]->GetHash(), 0});
    spend.vout.emplace_back(block.vtx[0]->vout[0].nValue - 10000, test_chainstate::AnyoneScript());
    // A data output brings the transaction above the smallest relayed size.
    spend.vout.emplace_back(0, CScript{} << OP_RETURN << std::vector<unsigned char>(20, 0x5a));
    const MempoolAcceptResult result{AcceptToMemoryPool(chainstate, MakeTransactionRef(std::move(spend)),
                                                        GetTimeSeconds(), /*bypass_limits=*/false,
                                                        /*test_accept=*/false)};
    LogAtInfo("driver: submitted %s", result.m_state.Describe());
}

/** Connects the blocks of `file` once the mempool load has been tried. */
void FeedBlocks(node::NodeContext& node, const fs::path& file, util::SignalInterrupt& shutdown)
{
    if (!WaitForMempoolLoad(node, shutdown)) return;
    AutoFile in{fs::OpenFile(file, "rb")};
    if (in.IsNull()) return;
    node.chainman->LoadExternalBlockFile(in);
    if (!node.chainman->ActivateEveryChainstate()) return;
    LogAtInfo("driver: fed");
}

const char* StatusName(node::ChainstateLoadStatus status)
{
    switch (status) {
    case node::ChainstateLoadStatus::OK:
        return "ok";
    case node::ChainstateLoadStatus::FAILED:
        return "failed";
    case node::ChainstateLoadStatus::FAILED_FATAL:
        return "fatal";
    case node::ChainstateLoadStatus::INCOMPATIBLE_DATA:
        return "incompatible";
    case node::ChainstateLoadStatus::CACHE_TOO_SMALL:
        return "cache";
    case node::ChainstateLoadStatus::INTERRUPTED:
        return "interrupted";
    }
    return "?";
}

/** The start-up steps the driver runs; false ends it as a failed start. */
bool Start(node::NodeContext& node, const ArgsManager& args, util::SignalInterrupt& shutdown)
{
    node::StartNodeScheduler(node);
    node.validation_signals =
        std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
    node::ScheduleNodeTasks(node, args.GetBlocksDir());

    const fs::path datadir{args.GetNetworkDataDir()};
    const bool recycling{GetChainParams().GetConsensus().recycling_enabled};
    bool do_reindex{args.GetBoolOption("-reindex", false)};
    if (!do_reindex && recycling && fs::exists(datadir / node::RECYCLE_CORRUPT_MARKER_FILE)) do_reindex = true;
    const bool do_reindex_chainstate{args.GetBoolOption("-reindex-chainstate", false)};
    const kernel::CacheSizes sizes{
        .block_index_db_bytes = 1 << 20, .coins_db_bytes = 2 << 20, .coins_cache_bytes = 8 << 20};
    node::RecycleIndexCheck check{
        [&node] { return static_cast<int32_t>(node.chainman->CheckRecycleIndexAutomatically()); }};
    const auto [status, message]{
        node::InitAndLoadChainstate(node, do_reindex, do_reindex_chainstate, sizes, args, check)};
    LogAtInfo("driver: load %s %s", StatusName(status), message.untranslated);
    if (status != node::ChainstateLoadStatus::OK && status != node::ChainstateLoadStatus::INTERRUPTED)
        return false;
    if (shutdown.IsSet()) return true;
    node.chainstate_ready = true;

    const std::string block_notify{args.GetStringOption("-blocknotify", "")};
    kzqsignals::connection block_notify_connection;
    if (!block_notify.empty()) block_notify_connection = node::ConnectBlockNotify(block_notify);
    std::vector<fs::path> imports;
    for (const std::string& path : args.GetStringOptionList("-loadblock"))
        imports.push_back(fs::path{path});
    node::StartInitLoadThread(node, std::move(imports), do_reindex, do_reindex_chainstate);
    {
        UniqueLock lock{node.notifications->m_tip_block_mutex};
        while (!node.notifications->ReadNotifiedTip() && !shutdown.IsSet()) {
            node.notifications->m_tip_block_cv.wait_for(lock, std::chrono::milliseconds{100});
        }
    }
    if (shutdown.IsSet()) return true;
    {
        MainLock lock{cs_main};
        const CBlockIndex* tip{node.chainman->ActiveTip()};
        LogAtInfo("driver: tip %d %s", tip->nHeight, tip->GetBlockHash().HexText());
    }
    if (recycling && node.chainman->m_options.recycle_mode == RecycleMode::INDEX) {
        node::StartRecycleCheckThread(node, *node.chainman, check);
    }
    node::StartStartupNotify(args);
    LogAtInfo("driver: running");
    if (const char* feed{std::getenv("LIFECYCLE_FEED")}) FeedBlocks(node, fs::path{feed}, shutdown);
    if (std::getenv("LIFECYCLE_SPEND") && WaitForMempoolLoad(node, shutdown)) SubmitSpend(node);
    return true;
}

int RunDiskTask(const fs::path& dir)
{
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.m_to_console = true;
    logger.StartLogging();
    node::NodeContext node;
    node.shutdown_request = [] {
        LogAtInfo("driver: shutdown requested");
        return true;
    };
    node::CheckDiskSpaceTask(node, dir);
    return node.exit_status.load();
}

int RunNode(int argc, char** argv)
{
    // The signals of a stop request go to one waiting thread; every other
    // thread (and so every thread started later) has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    RegisterDaemonOptions(gArgs, /*can_listen_ipc=*/false);
    std::string error;
    if (!gArgs.ParseCommandLine(argc, argv, error)) {
        std::fprintf(stderr, "driver: %s\n", error.c_str());
        return 2;
    }
    SelectChainParams(gArgs.GetChainTypeOrThrow());
    if (const fs::path base{gArgs.GetPathOption("-datadir")}; !base.empty()) fs::create_directories(base);
    gArgs.ResetDataDirCache();
    fs::create_directories(gArgs.GetNetworkDataDir());
    KzLog::Logger& logger{GetGlobalLogger()};
    logger.m_to_console = true;
    logger.m_to_file = false;
    logger.m_thread_names = true;
    logger.StartLogging();

    util::SignalInterrupt shutdown;
    node::NodeContext node;
    node.args = &gArgs;
    node.shutdown_signal = &shutdown;
    node.shutdown_request = [&shutdown] { return shutdown.Raise(); };
    node.warnings = std::make_unique<node::Warnings>();
    node.notifications =
        std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);

    std::thread signal_thread{[&] {
        int signal_number{0};
        sigwait(&stop_signals, &signal_number);
        shutdown.Raise();
    }};
    signal_thread.detach();

    if (!Start(node, gArgs, shutdown))
        node.exit_status.store(1);
    else
        shutdown.Wait();
    node::InterruptNode(node);
    node::Shutdown(node);
    const int status{node.exit_status.load()};
    LogAtInfo("driver: exit %d", status);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc >= 4 && std::string{argv[1]} == "mkchain") {
            bool recycle{false};
            int split{std::stoi(argv[3])};
            for (int i = 4; i < argc; ++i) {
                const std::string word{argv[i]};
                if (word == "recycle") recycle = true;
                if (word.starts_with("split=")) split = std::stoi(word.substr(6));
            }
            return MakeChain(fs::path{argv[2]}, std::stoi(argv[3]), recycle, split);
        }
        if (argc == 3 && std::string{argv[1]} == "disktask") return RunDiskTask(fs::path{argv[2]});
        return RunNode(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "driver: %s\n", e.what());
        return 3;
    }
}
