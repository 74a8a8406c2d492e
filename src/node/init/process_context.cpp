#include <node/init/process_context.h>

#include <common/options/args.h>
#include <common/startup/logging_init.h>
#include <common/startup/system.h>
#include <compat/files.h>
#include <compat/process_signals.h>
#include <node/http/httpserver.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/daemon_defaults.h>
#include <node/kernel/ui_interface.h>
#include <node/rest/rest.h>
#include <node/rpc/httprpc.h>
#include <node/rpc/server.h>
#include <util/base/check.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>
#include <util/logging/options.h>
#include <util/strings/translation.h>
#include <util/threads/threadnames.h>

#include <any>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <thread>

std::optional<util::SignalInterrupt> g_shutdown;

namespace {

std::thread g_signal_thread;
std::atomic<bool> g_signal_thread_stop{false};

//! Takes the process signals until told to stop. A stop or termination
//! signal that arrives while the node already shuts down raises the signal
//! again, which changes nothing.
void SignalThreadMain()
{
    util::SetInternalThreadName("sigwait");
    for (;;) {
        const compat::ProcessSignal sig{compat::WaitForProcessSignal()};
        if (g_signal_thread_stop.load()) return;
        switch (sig) {
        case compat::ProcessSignal::INTERRUPT:
        case compat::ProcessSignal::TERMINATE:
            Assert(g_shutdown);
            if (!g_shutdown->Raise()) LogAtError("Failed to send shutdown signal on Ctrl-C\n");
            break;
        case compat::ProcessSignal::HANGUP:
            // At once, so that the line telling where the log goes on is
            // written now rather than with the next message.
            GetGlobalLogger().RequestReopen();
            GetGlobalLogger().ReopenIfRequested();
            break;
        }
    }
}

[[noreturn]] void new_handler_terminate()
{
    // The logging below may allocate; a second failure must not loop back
    // here but end the process at once.
    std::set_new_handler(std::terminate);
    LogAtError("Out of memory. Terminating.\n");
    std::terminate();
}

} // namespace

void InitContext(node::NodeContext& node)
{
    Assert(!g_shutdown);
    g_shutdown.emplace();
    node.args = &gArgs;
    node.shutdown_signal = &*g_shutdown;
    node.shutdown_request = [&node] {
        Assert(node.shutdown_signal);
        return node.shutdown_signal->Raise();
    };
}

bool ShutdownRequested(node::NodeContext& node) { return Assert(node.shutdown_signal)->IsSet(); }

bool AppInitPlatformSetup(ArgsManager& /*args*/, std::atomic<int32_t>& /*exit_status*/)
{
    // The data directory holds keys, the cookie and the peers' records:
    // nothing the node creates is for other users.
    compat::RestrictNewFilesToOwner();
    if (!StartWindowsSockets()) {
        return ReportInitError(BilingualFromText("Initializing networking failed."));
    }
    // A node keeps many sockets and database files open; the hard limit is
    // what the administrator allows, the soft one only a conservative start.
    RaiseFileDescriptorLimit(std::numeric_limits<int>::max());
    Assert(g_shutdown);
    if (!g_signal_thread.joinable()) {
        g_signal_thread_stop = false;
        g_signal_thread = std::thread{SignalThreadMain};
    }
    std::set_new_handler(new_handler_terminate);
    return true;
}

void StopProcessSignalThread()
{
    if (!g_signal_thread.joinable()) return;
    g_signal_thread_stop = true;
    compat::WakeProcessSignalWaiter(g_signal_thread);
    g_signal_thread.join();
}

void InitLoggingAndReportVersion(const ArgsManager& args)
{
    init::ApplyLoggingOptions(args);
    init::LogPackageVersion();
}

bool AppInitServers(node::NodeContext& node, std::string* reason)
{
    const ArgsManager& args{*Assert(node.args)};
    if (!InitHTTPServer(args, [](const bilingual_str& message) { ReportInitError(message); })) return false;
    StartRPC();
    node.rpc_interruption_point = RPCInterruptionPoint;
    if (!StartHTTPRPC(std::any{&node}, reason)) return false;
    if (args.GetBoolOption("-rest", node::DEFAULT_REST_ENABLE)) StartREST(std::any{&node});
    StartHTTPServer();
    return true;
}
