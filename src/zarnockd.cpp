// The entry point of zarnockd: registers and parses the options, answers
// -help and -version, starts the node, waits until it is asked to stop,
// interrupts and shuts it down and returns the exit status.
#include <common/keys/key.h>
#include <common/options/args.h>
#include <common/script/quoted_input.h>
#include <common/startup/init.h>
#include <common/startup/system.h>
#include <compat/files.h>
#include <compat/process_signals.h>
#include <node/init/app_init_main.h>
#include <node/init/create_interfaces.h>
#include <node/init/daemon_init.h>
#include <node/init/daemon_options.h>
#include <node/init/kernel_context.h>
#include <node/init/noui.h>
#include <node/init/parameter_interaction.h>
#include <node/init/parameter_validation.h>
#include <node/init/process_context.h>
#include <node/init/shutdown.h>
#include <node/init/startup_checks.h>
#include <node/init/wallet_hooks.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/zmq_steps.h>
#include <node/kernel/signals.h>
#include <node/kernel/ui_interface.h>
#include <node/kernel/warnings.h>
#include <util/base/check.h>
#include <util/base/exception.h>
#include <util/base/version.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>
#include <util/strings/translation.h>
#include <util/threads/threadnames.h>
#include <wallet/interfaces/init.h>
#include <wallet/interfaces/wallet_loader.h>
#include <wallet/rpc/wallet.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqrpc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace {

constexpr size_t VERSION_TEXT_WIDTH{79};

//! The text of -help and -version; -version decides when both are given.
std::string HelpOrVersionText(const ArgsManager& args, interfaces::Init& init)
{
    std::string text{"Vornalith daemon version " + FormatVersionString()};
    if (const char* exe{init.exeName()}) text += std::string{" "} + exe;
    text += "\n";
    if (args.GetBoolOption("-version", false)) {
        text += WrapParagraph(VersionLicenseText(), VERSION_TEXT_WIDTH, 0);
    } else {
        text +=
            "\nThe Vornalith daemon (zarnockd) is a headless program that connects to the Vornalith network "
            "to validate and relay transactions and blocks, as well as relaying addresses.\n\n"
            "It provides the backbone of the Zarnock network and its RPC, REST and ZMQ services can "
            "provide various transaction, block and address-related services.\n\n"
            "There is an optional wallet component which provides transaction services.\n\n"
            "It can be used in a headless environment or as part of a server setup.\n\n"
            "Usage: zarnockd [options]\n\n";
        text += args.BuildHelpText();
    }
    return text;
}

/** The ZeroMQ steps of start-up and shutdown over the process-wide
 *  notification interface. */
class ZmqNotificationSteps final : public interfaces::ZmqSteps
{
public:
    void registerRpcCommands(CRPCTable& table) override { AddZMQRPCCommands(table); }

    void start(interfaces::BlockBytesReader read_block_bytes, ValidationSignals& signals,
               node::Warnings& warnings) override
    {
        g_zmq_interface = CZMQNotificationInterface::Create(
            std::move(read_block_bytes), gArgs, [&warnings](const std::string& message) {
                warnings.SetWarning(node::Warning::ZmqNotificationsUnavailable, BilingualFromText(message));
            });
        if (g_zmq_interface) signals.RegisterValidationInterface(g_zmq_interface.get());
    }

    void stop(ValidationSignals* signals) override
    {
        if (!g_zmq_interface) return;
        if (signals) signals->RemoveValidationInterface(g_zmq_interface.get());
        g_zmq_interface.reset();
    }
};

//! The first argument that is no option, as its error shows it; empty when
//! there is none.
std::string FindStrayToken(const ArgsManager& args, int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string word{argv[i]};
        if (!word.starts_with("-") && !word.starts_with("/")) return args.ShownStrayWord(word, argv[i - 1]);
    }
    return {};
}

/** Writes the settings read at start-up back, now that the lock keeps every
 *  other node process away from the data directory. */
bool WriteSettingsBack(ArgsManager& args)
{
    if (const auto error{common::WriteSettingsFile(args)}) {
        return ReportInitErrorWithDetails(error->message, error->details);
    }
    return true;
}

bool AppInit(node::NodeContext& node)
{
    try {
        ArgsManager& args{*Assert(node.args)};
        args.SetDefaultBoolOption("-server", true);
        InitLoggingAndReportVersion(args);
        InitParameterInteraction(args);
        if (!AppInitPlatformSetup(args, node.exit_status)) return false;
        if (!AppInitParameterInteraction(args)) return false;
        node.warnings = std::make_unique<node::Warnings>();
        node.kernel = std::make_unique<kernel::Context>();
        node.signing_context = std::make_unique<SigningContextScope>();
        if (!RunStartupSanityChecks(*node.kernel)) return false;
        if (args.GetBoolOption("-daemon", false) || args.GetBoolOption("-daemonwait", false)) {
            return ReportInitError(BilingualFromText("-daemon is not supported on this operating system"));
        }
        if (!AcquireDataDirectoryLocks()) return false;
        if (!AcquireSettingsFileLock(args)) return false;
        if (!WriteSettingsBack(args)) return false;
        if (!CreateNodeInterfaces(node)) return false;
        return AppInitMain(node);
    } catch (const fs::filesystem_error& e) {
        // The folders the node creates are refused where they are made, with
        // their names and causes; any other file-system error of the start
        // is shown with the path and the system's reason it carries.
        return ReportInitError(BilingualFromText(e.what()));
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInit()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInit()");
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // The command line as started; `argv` itself has had its password values
    // blanked before the program's initialisation ran.
    char** const start_argv{StartArguments(argc, argv)};
    // Before any thread exists, so that every thread inherits the mask and
    // only the signal thread ever takes these signals.
    compat::BlockProcessSignals();
    // Reading the configuration already creates the network's data
    // directory, before the platform set-up runs: the owner-only mask is in
    // force from the start.
    compat::RestrictNewFilesToOwner();

    // Start-up reaches the wallet only through these hooks.
    node::InstallWalletHooks(g_wallet_init, [](interfaces::Chain& chain, ArgsManager& args) {
        return interfaces::MakeWalletLoader(chain, args, wallet::WalletRpcCommands());
    });

    node::NodeContext node;
    std::unique_ptr<interfaces::Init> init{
        interfaces::MakeNodeInit(node, argc, start_argv, std::make_unique<ZmqNotificationSteps>())};
    SetupUtf8Console();
    noui_connect();
    util::SetInternalThreadName("init");
    ArgsManager& args{*Assert(node.args)};
    RegisterDaemonOptions(args, init->canListenIpc());

    std::string error;
    const bool parsed{args.ParseCommandLine(argc, start_argv, error)};
    // Already done at the start unless the copy could not be made then.
    BlankPasswordArguments(argc, argv);
    if (!parsed) {
        ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{"Error parsing command line arguments: %s"}, error));
        return 1;
    }
    if (const auto config_error{common::InitConfig(args)}) {
        ReportInitErrorWithDetails(config_error->message, config_error->details);
        return 1;
    }
    if (const std::string token{FindStrayToken(args, argc, start_argv)}; !token.empty()) {
        ReportInitError(tinyformat::FormatBilingual(
            TranslatableFormat{
                "Command line contains unexpected token %s, see zarnockd -h for a list of options."},
            token));
        return 1;
    }
    if (IsHelpRequested(args) || args.GetBoolOption("-version", false)) {
        std::fputs(HelpOrVersionText(args, *init).c_str(), stdout);
        return 0;
    }

    const bool started{AppInit(node)};
    if (started) {
        Assert(node.shutdown_signal)->Wait();
    } else {
        node.exit_status.store(1);
        // The threads a failed start-up already runs (the block import
        // above all) end at the shutdown signal, not at the interrupt of
        // the servers and the network; without it the shutdown below would
        // wait for a whole import.
        if (node.shutdown_request) node.shutdown_request();
    }
    node::InterruptNode(node);
    node::Shutdown(node);
    StopProcessSignalThread();
    return node.exit_status.load();
}
