/*
 * Runs start-up as a fixed chain of stages that share one NodeContext and one AppInitState, and
 * stops at the first stage that returns false. The first stage turns options into settings, then
 * puts the log, the scheduler, the validation signals, the kernel notifications and the RPC
 * commands in place, in that order, since later steps use what earlier ones leave in the context.
 * The network, chainstate and connection stages follow. The last one ends the RPC warm-up and
 * hands the recurring jobs to the scheduler.
 */
#include <node/init/app_init_main.h>

#include <common/options/args.h>
#include <common/script/quoted_input.h>
#include <common/startup/logging_init.h>
#include <node/init/hostport_checks.h>
#include <node/init/parameter_validation.h>
#include <node/init/periodic_tasks.h>
#include <node/init/pidfile.h>
#include <node/init/process_context.h>
#include <node/init/wallet_hooks.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/init.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/notify_commands.h>
#include <node/kernel/signals.h>
#include <node/kernel/ui_interface.h>
#include <node/net/banman.h>
#include <node/net/local_addresses.h>
#include <node/p2p/peerman.h>
#include <node/rpc/register.h>
#include <node/rpc/server.h>
#include <util/base/check.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/strings/strencodings.h>
#include <util/strings/translation.h>
#include <util/threads/scheduler.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

//! Bare numbers of -maxuploadtarget count in MiB.
constexpr uint64_t UPLOAD_TARGET_UNIT{1024 * 1024};

// Warns but does not stop start-up. The text goes to the log, so the call has to come after
// StartLogging. An unset, empty or absolute -datadir stays silent, while a value such as "data" is
// reported together with the current directory.
void WarnOfRelativeDataDir(const ArgsManager& args)
{
    if (!args.IsOptionSet("-datadir")) return;
    const fs::path datadir{args.GetPathOption("-datadir")};
    if (datadir.empty() || datadir.is_absolute()) return;
    LogAtWarning(
        "Relative datadir option '%s' specified, which will be interpreted relative to the current "
        "working directory '%s'. This is fragile, because if zarnock is started in the future from a "
        "different location, it will be unable to locate the current data files. There could also be "
        "data loss if zarnock is started while in a temporary directory.",
        args.GetStringOption("-datadir", ""), fs::PathToUtf8(fs::current_path()));
}

} // namespace

bool AppInitServicesAndServers(node::NodeContext& node, AppInitState& state)
{
    const ArgsManager& args{*Assert(node.args)};
    const std::string upload_target{
        args.GetStringOption("-maxuploadtarget", node::DEFAULT_MAX_UPLOAD_TARGET)};
    // A bare "5" becomes 5 * 1048576 = 5242880 bytes. Text that does not parse gives no value,
    // which keeps it apart from a parsed 0, the setting for no target.
    const std::optional<uint64_t> upload_bytes{ParseByteSize(upload_target, UPLOAD_TARGET_UNIT)};
    if (!upload_bytes) {
        return ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Unable to parse -maxuploadtarget: %s"}, QuoteWord(upload_target)));
    }
    state.max_upload_target = *upload_bytes;

    if (!CreatePidFile(args)) return false;
    if (!init::StartLogging(args, init::InitReporter{ReportInitError, ReportInitWarning})) return false;
    LogAtInfo("Using at most %i automatic connections (%i file descriptors available)", g_max_connections,
              g_available_fds);
    WarnOfRelativeDataDir(args);

    // The entropy and disk-space tasks; the ban-list dump waits for the
    // ban manager and is scheduled at the end of start-up.
    node::StartNodeScheduler(node);
    node::ScheduleNodeTasks(node, args.GetBlocksDir());
    init::SetupLogRateLimiter(args, *node.scheduler);

    Assert(!node.validation_signals);
    // The task runner is built on the context's scheduler, so this cannot move above
    // StartNodeScheduler.
    node.validation_signals =
        std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

    Assert(!node.notifications);
    Assert(node.shutdown_request);
    // The notifications keep a reference to the context's own request.
    node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status,
                                                                     *Assert(node.warnings));
    node::ApplyStopAtHeightOption(args, *node.notifications);
    node::WalletInitHooks().Construct(node);

    // The notifications' command exists whether or not a notifier is
    // configured, so that a client can ask which ones run.
    if (interfaces::ZmqSteps* zmq{node.init ? node.init->zmqSteps() : nullptr}) {
        zmq->registerRpcCommands(g_rpc_table);
    }
    if (!ValidateHostPortOptions(args)) return false;
    if (!InitReachableNetworks(args)) return false;

    // The node's and the clients' commands go into the table before the servers start below, so it
    // is filled by the time a request can arrive.
    AppendNodeRPCCommands(g_rpc_table);
    for (const auto& client : node.chain_clients) client->registerRpcs();

    if (args.GetBoolOption("-server", false)) {
        // Attached before AppInitServers, so that clients who connect early get a status that
        // follows the init messages.
        g_ui_signals.InitMessage.attach_slot(SetRPCWarmupStatus);
        std::string reason;
        if (!AppInitServers(node, &reason)) {
            // What failed, when it is known (the cookie file, its cause and
            // the way out), is the whole message: nothing is left to look
            // up in the debug log.
            if (!reason.empty()) return ReportInitError(BilingualFromText(reason));
            return ReportInitError(BilingualFromLiteral(
                TranslatableLiteral{"Unable to start HTTP server. See debug log for details."}));
        }
    }
    // Checked in the first stage, ahead of the chain load, so a wallet file that fails ends
    // start-up before the long work begins.
    for (const auto& client : node.chain_clients) {
        if (!client->verifyWalletFiles()) return false;
    }

    g_listen = args.GetBoolOption("-listen", node::DEFAULT_LISTEN);
    g_discover = args.GetBoolOption("-discover", true);
    return true;
}

bool AppInitFinish(node::NodeContext& node)
{
    const ArgsManager& args{*Assert(node.args)};
    // The condition and its default have to match those in AppInitServicesAndServers: without
    // -server no RPC server was started there and there is no warm-up to end.
    if (args.GetBoolOption("-server", false)) SetRPCWarmupFinished();
    g_ui_signals.InitMessage("Done loading");
    CScheduler& scheduler{*Assert(node.scheduler)};
    for (const auto& client : node.chain_clients) client->startWalletTasks(scheduler);
    if (node.banman) {
        // The job holds a plain pointer and does not keep the ban manager alive, so the scheduler
        // must have stopped running jobs before node.banman is reset.
        scheduler.scheduleEvery([banman = node.banman.get()] { banman->DumpBanlist(); },
                                node::BANLIST_DUMP_PERIOD);
    }
    if (node.peerman) node.peerman->StartScheduledTasks(scheduler);
    node::StartStartupNotify(args);
    return true;
}

bool AppInitMain(node::NodeContext& node, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    // Lives for the length of start-up only. Whatever must outlast it has to be copied into the
    // context or a global by a stage.
    AppInitState state;
    if (!AppInitServicesAndServers(node, state)) return false;
    if (!AppInitNetworkComponents(node, state)) return false;
    if (!AppInitChainstate(node, state, tip_info)) return false;
    // A shutdown that came while the chain loaded ends start-up here; the
    // caller's wait on the shutdown signal then returns at once.
    if (state.ended_early) return true;
    if (!AppInitConnections(node, state)) return false;
    return AppInitFinish(node);
}
