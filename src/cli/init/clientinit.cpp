/*
 * Registers the client's options and takes start-up from the raw command line to a selected
 * network, stopping with an exit code when something is refused. AppInitRPC drives the rest: it
 * installs the check for private keys, parses the words, answers help and version, and then reads
 * the configuration file and picks the network. Each stage relies on the ones before it, and the
 * options they read are kept in the global gArgs, which the request handlers use later. Errors go
 * to standard error, while the help or version text goes to standard output.
 */
#include <cli/init/clientinit.h>

#include <cli/dashboards/getinfo.h>
#include <cli/dashboards/netinfo.h>
#include <cli/handlers/handlers.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <common/options/path_values.h>
#include <common/rpc/keyplaces.h>
#include <util/base/version.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

//! The width of the wrapped licence text of -version.
constexpr size_t VERSION_TEXT_WIDTH{79};

// The version line printed before this text ends with a line end of its own, so the one at the
// start here leaves an empty line between them.
const char* const USAGE_TEXT{
    "\n"
    "The zarnock-cli utility provides a command line interface to interact with a Vornalith RPC server.\n"
    "\n"
    "It can be used to query network information, manage wallets, create or broadcast transactions, and "
    "control "
    "the Vornalith server.\n"
    "\n"
    "Use the \"help\" command to list all commands. Use \"help <command>\" to show help for that command.\n"
    "The -named option allows you to specify parameters using the key=value format, eliminating the need to "
    "pass "
    "unused positional parameters.\n"
    "\n"
    "Usage: zarnock-cli [options] <command> [params]\n"
    "or:    zarnock-cli [options] -named <command> [name=value]...\n"
    "or:    zarnock-cli [options] help\n"
    "or:    zarnock-cli [options] help <command>\n"
    "\n"};

} // namespace

std::unique_ptr<interfaces::Init> MakeClientInit(const char* /*exe_name*/, const char* /*process_argv0*/)
{
    // The IPC support factory of this system yields nothing, so the member
    // stays empty.
    return std::make_unique<ZarnockBasicInit>();
}

// Has to run before the command line is parsed, as AppInitRPC does. The flags given here also
// steer later checks: KeyInOptionValueRefusal, for one, looks at SENSITIVE_VALUE. A new option
// that takes a secret therefore needs that flag if its value may look like a private key.
void RegisterClientOptions(ArgsManager& args)
{
    using Flags = ArgsManager::Flags;
    using Cat = OptionsCategory;
    RegisterHelpOptions(args);
    // The five ports are only needed for the help of -rpcport. They are read from the parameters
    // of each network, so the text follows them when they change, and no network has to be
    // selected yet; that happens at the end of AppInitRPC.
    const auto main_port{MakeBaseChainParams(ChainType::Main)->rpc_port};
    const auto test_port{MakeBaseChainParams(ChainType::Testnet)->rpc_port};
    const auto testnet4_port{MakeBaseChainParams(ChainType::Testnet4)->rpc_port};
    const auto signet_port{MakeBaseChainParams(ChainType::Signet)->rpc_port};
    const auto regtest_port{MakeBaseChainParams(ChainType::Regtest)->rpc_port};

    args.AddArg("-version", "Print version and exit", Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg(
        "-conf=<file>",
        tinyformat::FormatToString("Specify configuration file. Relative paths will be prefixed by datadir "
                                   "location. (default: %s)",
                                   "zarnock.conf"),
        Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg("-datadir=<dir>", "Specify data directory", Flags::ANY_VALUE | Flags::NO_NEGATION,
                Cat::OPTIONS);
    // The block count shown is the same constant that GenerateWords inserts when no word is given,
    // so the help and the behaviour change together. The number of tries is different: it is
    // written out here for the text only, and without a second word GenerateWords adds none to the
    // call.
    args.AddArg(
        "-generate",
        tinyformat::FormatToString(
            "Generate blocks, equivalent to RPC getnewaddress followed by RPC generatetoaddress. Optional "
            "positional integer arguments are number of blocks to generate (default: %s) and maximum "
            "iterations to try (default: %s), equivalent to RPC generatetoaddress nblocks and maxtries "
            "arguments. Example: zarnock-cli -generate 4 1000",
            GENERATE_DEFAULT_BLOCKS, 1000000),
        Flags::ANY_VALUE, Cat::CLI_COMMANDS);
    args.AddArg("-addrinfo", "Get the number of addresses known to the node, per network and total.",
                Flags::ANY_VALUE, Cat::CLI_COMMANDS);
    args.AddArg(
        "-getinfo",
        "Get general information from the remote server. Note that unlike server-side RPC calls, the output "
        "of -getinfo is the result of multiple non-atomic requests. Some entries in the output may represent "
        "results from different states (e.g. wallet balance may be as of a different block from the chain "
        "state reported)",
        Flags::ANY_VALUE, Cat::CLI_COMMANDS);
    args.AddArg(
        "-netinfo",
        tinyformat::FormatToString(
            "Get network peer connection information from the remote server. An optional argument from 0 to "
            "%d can be passed for different peers listings (default: 0). If a non-zero value is passed, an "
            "additional \"outonly\" (or \"o\") argument can be passed to see outbound peers only. Pass "
            "\"help\" (or \"h\") for detailed help documentation.",
            NETINFO_MAX_LEVEL),
        Flags::ANY_VALUE, Cat::CLI_COMMANDS);
    RegisterChainOptions(args);
    args.AddArg(
        "-color=<when>",
        tinyformat::FormatToString(
            "Color setting for CLI output (default: %s). Valid values: always, auto (add color codes when "
            "standard output is connected to a terminal and OS is not WIN32), never. Only applies to the "
            "output of -getinfo.",
            COLOR_SETTING_DEFAULT),
        Flags::ANY_VALUE | Flags::NO_NEGATION, Cat::OPTIONS);
    args.AddArg(
        "-named",
        tinyformat::FormatToString("Pass named instead of positional arguments (default: %s)", "false"),
        Flags::ANY_VALUE, Cat::OPTIONS);
    // DefaultRequestHandler sends this value as a JSON string, "1" when the option is not given.
    // The handlers of -addrinfo and -generate do not read it and use the number 1 as their id.
    args.AddArg("-rpcid=<id>",
                tinyformat::FormatToString("Set a custom JSON-RPC request ID string (default: %s)", "1"),
                Flags::ANY_VALUE | Flags::NO_NEGATION | Flags::VALUE_REQUIRED, Cat::OPTIONS);
    args.AddArg(
        "-rpcclienttimeout=<n>",
        tinyformat::FormatToString("Timeout in seconds during HTTP requests, or 0 for no timeout. Not "
                                   "implemented for IPC connections (see -ipcconnect). (default: %d)",
                                   DEFAULT_HTTP_CLIENT_TIMEOUT),
        Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg(
        "-rpcconnect=<ip>",
        tinyformat::FormatToString("Send commands to node running on <ip> (default: %s)", "127.0.0.1"),
        Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg(
        "-rpccookiefile=<loc>",
        "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. "
        "(default: data dir)",
        Flags::ANY_VALUE, Cat::OPTIONS);
    // SENSITIVE_VALUE exempts the password from the private key check, so a password that happens
    // to have the form of a key is still accepted.
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections",
                Flags::ANY_VALUE | Flags::SENSITIVE_VALUE, Cat::OPTIONS);
    args.AddArg(
        "-rpcport=<port>",
        tinyformat::FormatToString("Connect to JSON-RPC on <port> (default: %u, testnet: %u, testnet4: %u, "
                                   "signet: %u, regtest: %u)",
                                   main_port, test_port, testnet4_port, signet_port, regtest_port),
        Flags::ANY_VALUE | Flags::NETWORK_SECTION_ONLY, Cat::OPTIONS);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg("-rpcwait", "Wait for RPC server to start", Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg(
        "-rpcwaittimeout=<n>",
        tinyformat::FormatToString("Timeout in seconds to wait for the RPC server to start, or 0 for no "
                                   "timeout. (default: %d)",
                                   0),
        Flags::ANY_VALUE | Flags::NO_NEGATION, Cat::OPTIONS);
    // Negation is not excluded here, because a negated option has a meaning of its own:
    // SelectedWalletName then gives no wallet, whereas "-rpcwallet=" names the wallet whose name
    // is empty.
    args.AddArg(
        "-rpcwallet=<walletname>",
        "Send RPC for non-default wallet on RPC server (needs to exactly match corresponding -wallet option "
        "passed to zarnockd). This changes the RPC endpoint used, e.g. "
        "http://127.0.0.1:18443/wallet/<walletname>",
        Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg(
        "-stdin",
        "Read extra arguments from standard input, one per line until EOF/Ctrl-D (recommended for sensitive "
        "information such as passphrases). When combined with -stdinrpcpass, the first line from standard "
        "input is used for the RPC password.",
        Flags::ANY_VALUE, Cat::OPTIONS);
    // The order on standard input is fixed: the RPC password, then the wallet passphrase, then the
    // extra words of -stdin. Each line is present only when its option is given, so "-stdinrpcpass
    // -stdin" takes line one as the password and the rest as words.
    args.AddArg(
        "-stdinrpcpass",
        "Read RPC password from standard input as a single line. When combined with -stdin, the first line "
        "from standard input is used for the RPC password. When combined with -stdinwalletpassphrase, "
        "-stdinrpcpass consumes the first line, and -stdinwalletpassphrase consumes the second.",
        Flags::ANY_VALUE, Cat::OPTIONS);
    // The passphrase becomes the first word of the call. DefaultRequestHandler depends on this
    // when it marks word 0 as one that must not be split at "=" under -named.
    args.AddArg(
        "-stdinwalletpassphrase",
        "Read wallet passphrase from standard input as a single line. When combined with -stdin, the first "
        "line from standard input is used for the wallet passphrase.",
        Flags::ANY_VALUE, Cat::OPTIONS);
    args.AddArg(
        "-ipcconnect=<address>",
        "Connect to zarnock-node through IPC socket instead of TCP socket to execute requests. Valid "
        "<address> values are 'auto' to try to connect to default socket path at <datadir>/node.sock but "
        "fall back to TCP if it is not available, 'unix' to connect to the default socket and fail if it "
        "isn't available, or 'unix:<socket path>' to connect to a socket at a nonstandard path. "
        "-noipcconnect can be specified to avoid attempting to use IPC at all. Default value: auto",
        Flags::ANY_VALUE, Cat::IPC);
}

namespace {

//! Whether an option word before the method is -rpcpassword with no value
//! (or an empty one after its "="). A password written after a space is no
//! value of the option: the option would be read as empty (the cookie used
//! instead) and the password taken as the method's name, sent to the node
//! and written to its log.
bool HasPasswordOptionWithoutValue(int argc, char* argv[])
{
    // The scan stops at the first word that does not begin like an option, which is the method;
    // what follows belongs to the call and may look like anything. An empty word has the
    // terminating zero as its first character and stops the scan too.
    for (int i{1}; i < argc && (argv[i][0] == '-' || argv[i][0] == '/'); ++i) {
        std::string word{argv[i]};
        // One or two leading dashes, or a slash, are removed, so "--rpcpassword", "-rpcpassword"
        // and "/rpcpassword" all become "rpcpassword".
        word.erase(0, word.starts_with("--") ? 2 : 1);
        // Options are read whatever their letters' case.
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The whole word is compared, not its beginning. "-rpcpassword=abc" becomes
        // "rpcpassword=abc" and matches neither form, so a password that was given properly goes
        // through.
        if (word == "rpcpassword" || word == "rpcpassword=") return true;
    }
    return false;
}

} // namespace

// Returns the text of the refusal, or nothing when the value may be used. AppInitRPC installs it
// in gArgs as the check for option values. The text names the option and where it was written but
// never includes the value, since the text is meant to be shown and would otherwise reveal the
// key.
std::optional<std::string> KeyInOptionValueRefusal(const std::string& name, unsigned int flags,
                                                   std::string_view value, bool in_config_file)
{
    if ((flags & ArgsManager::SENSITIVE_VALUE) || !HoldsPrivateKey(value)) return std::nullopt;
    // The wording differs by source so that the user can find the key. For the name "rpcconnect"
    // the text says "-rpcconnect" when it came from the command line, and "rpcconnect=" with "the
    // rpcconnect= line of the configuration file" when it came from there.
    const std::string place{in_config_file
                                ? tinyformat::FormatToString("the %s= line of the configuration file", name)
                                : tinyformat::FormatToString("-%s", name)};
    return tinyformat::FormatToString(
        "The value of the option %s holds a private key, which no option of zarnock-cli takes; the value is "
        "not shown, and nothing was read or sent. Remove the key from %s: a key is never sent or shown as a "
        "host, a path, a wallet's name, an id or any other option's value. Import it into a wallet with "
        "importdescriptors (a descriptor holding it, as the request's \"desc\"), add an extended private key "
        "with addhdkey, or sign with signrawtransactionwithkey or signmessagewithprivkey.",
        in_config_file ? name + "=" : "-" + name, place);
}

// Returns CONTINUE_EXECUTION when the client may go on to its call, and otherwise the exit code of
// the process: 0 after help or version was asked for, 1 for an error. Nothing is sent to the node
// in here. The steps must keep their order, as the configuration file can only be found and read
// once the command line is known.
int AppInitRPC(int argc, char* argv[])
{
    RegisterClientOptions(gArgs);
    // Before any value is read: the first file the client opens is named by
    // one (-conf, -datadir), and every later error may show one.
    gArgs.SetOptionValueCheck(KeyInOptionValueRefusal);
    std::string error;
    if (!gArgs.ParseCommandLine(argc, argv, error)) {
        std::fprintf(stderr, "Error parsing command line arguments: %s\n", error.c_str());
        return 1;
    }
    // This looks at argv itself, because once parsed, a missing value and an empty one can no
    // longer be told from the wish to use none. It runs before help and before any file is read,
    // and it needs argv as it was given: CommandLineRPC overwrites words there later.
    if (HasPasswordOptionWithoutValue(argc, argv)) {
        std::fputs(
            "Error: -rpcpassword is given without a value; write it as -rpcpassword=<password> (a "
            "password written after a space would be taken as the method's name and sent to the node). "
            "Nothing was sent. Better still, give it with -stdinrpcpass.\n",
            stderr);
        return 1;
    }
    // Only the command line counts here, as the configuration file has not been read yet. Help and
    // version therefore work even when that file is missing or broken.
    if (argc < 2 || IsHelpRequested(gArgs) || gArgs.GetBoolOption("-version", false)) {
        std::string text{"Vornalith RPC client version " + FormatVersionString() + "\n"};
        // When both are asked for, -version wins and the option help is left out.
        if (gArgs.GetBoolOption("-version", false)) {
            text += WrapParagraph(VersionLicenseText(), VERSION_TEXT_WIDTH, 0);
        } else {
            text += USAGE_TEXT;
            text += "\n";
            text += gArgs.BuildHelpText();
        }
        std::fputs(text.c_str(), stdout);
        // A run without any word gets the same help text as -help, but it is an error: the message
        // goes to standard error and the exit code is 1 instead of 0.
        if (argc < 2) {
            std::fputs("Error: too few parameters\n", stderr);
            return 1;
        }
        return 0;
    }
    // Before the first path is read, as the node does.
    if (const auto refusal{common::FindNonTextPathValue(gArgs, common::CLIENT_PATH_OPTIONS)}) {
        std::fprintf(stderr, "Error: %s\n", refusal->c_str());
        return 1;
    }
    // A relative -conf path is looked up under the data directory, so the directory is checked
    // before the configuration file is searched for. A wrong -datadir is then reported as such.
    if (!DataDirOptionIsValid(gArgs)) {
        std::fprintf(stderr, "Error: %s\n", DataDirOptionError(gArgs).untranslated.c_str());
        return 1;
    }
    try {
        // Reading the included files asks for the network, which the
        // configuration file may make a conflicting choice of.
        if (!gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) {
            std::fprintf(stderr, "Error reading configuration file: %s\n", error.c_str());
            return 1;
        }
        // The network can be named in the configuration file as well as on the command line, so it
        // is selected only after the file is read. A conflicting choice throws, and the handler
        // below turns that into a message and exit code 1.
        SelectBaseChainParams(gArgs.GetChainTypeOrThrow());
        // The chosen network's section may name a network as well.
        (void)gArgs.GetChainChoice();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    // Every other way out of this function returns 0 or 1, so the caller has to compare with this
    // value before it treats the result as an exit code.
    return CONTINUE_EXECUTION;
}
