// Every registered RPC command with any parameters, against a regtest node in
// the process: its chain, mempool, address, ban, connection and peer
// managers sit in the node context that each request carries, as the HTTP
// endpoint hands it. A call either answers (a value that writes as JSON) or
// fails with a JSON-RPC error object (an integer code and a message text);
// it never crashes, never lets another exception out of the command table,
// and never reports an internal bug (a failed non-fatal check, or, with
// "-rpcdoccheck" on, an answer that its command's documentation does not
// describe).
//
// The commands are those of the process-wide table: the server's own, and
// every family the node registers at start (AppendNodeRPCCommands), so a new
// family runs here as soon as it is registered there. Commands whose effect
// would end the fuzz process, whose run time the input can make unbounded,
// that start programs or write files, or that report an internal bug on
// purpose, are left out (RPC_EXCLUDED, with the reason).
//
// Input, as lines: the method (a registered name, or any text, which picks
// a command by its bytes); "named" for named parameters, anything else for
// positional ones; then one parameter a line: JSON text (a line that does not
// read as JSON is passed as a string), for named parameters "<name>=<JSON>".
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/regtest_node.h>

#include <common/options/args.h>
#include <common/rpc/request.h>
#include <common/interfaces/echo.h>
#include <node/interfaces/init.h>
#include <node/kernel/signals.h>
#include <node/rpc/register.h>
#include <node/rpc/server.h>
#include <node/rpc/util.h>
#include <util/json/univalue.h>
#include <util/threads/scheduler.h>
#include <util/threads/task_runner.h>

#include <any>
#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

//! Left out, with the reason.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> RPC_EXCLUDED{{
    {"stop", "asks the node to shut down, and sleeps for the wait it is given"},
    {"generatetoaddress", "mines as many blocks, with as many tries, as the input asks"},
    {"generatetodescriptor", "mines as many blocks, with as many tries, as the input asks"},
    {"getblocktemplate", "a long poll waits for a new tip or its minute-long timeout"},
    {"addnode", "\"onetry\" opens a real connection to whatever address the input names"},
    {"addconnection", "opens a real connection to whatever address the input names"},
    {"exportasmap", "writes a file at whatever path the input names"},
    {"dumptxoutset", "writes a file at whatever path the input names"},
    {"loadtxoutset", "reads a file at whatever path the input names"},
    {"enumeratesigners", "starts the -signer program"},
    {"echo", "reports an internal bug on purpose when arg9 is \"trigger_internal_bug\""},
    {"echojson", "reports an internal bug on purpose when arg9 is \"trigger_internal_bug\""},
    {"deriveaddresses", "expands as many positions, up to a million, as the input asks"},
    {"scantxoutset",
     "expands the input's descriptors to up to ten million scripts, a million positions each"},
    {"getdescriptoractivity",
     "expands the input's descriptors over a million positions each, any number of them"},
    {"utxoupdatepsbt", "expands the input's descriptors over a million positions each, any number of them"},
    {"descriptorprocesspsbt",
     "expands the input's descriptors over a million positions each, any number of them"},
    {"savemempool", "writes the mempool file into the data directory"},
    {"importmempool", "reads a file at whatever path the input names into the mempool"},
}};

bool Excluded(const std::string& name)
{
    for (const auto& [excluded, reason] : RPC_EXCLUDED) {
        if (name == excluded) return true;
    }
    return false;
}

std::vector<std::string> g_commands;

//! Runs each validation-signal task as it is posted: nothing listens here,
//! and a command that waits for the queue returns at once, as it does on an
//! idle node.
class ImmediateTaskRunner : public util::TaskRunnerInterface
{
public:
    void Post(std::function<void()> func) override { func(); }
    void RunPending() override {}
    size_t PendingCount() override { return 0; }
};

//! The init object of a program with an echo and nothing else.
class EchoInit : public interfaces::Init
{
public:
    std::unique_ptr<interfaces::Echo> makeEcho() override { return CreateEchoInterface(); }
};

UniValue ReadValue(const std::string& text)
{
    UniValue value;
    if (value.parse_json(text)) return value;
    return UniValue{text};
}

void CheckError(const UniValue& error)
{
    FUZZ_CHECK(error.is_object());
    const UniValue& code{error.lookup_key("code")};
    const UniValue& message{error.lookup_key("message")};
    FUZZ_CHECK(code.is_number());
    (void)code.read_int<int>();
    FUZZ_CHECK(message.is_string());
    if (message.get_str().starts_with("Internal bug detected")) {
        std::fprintf(stderr, "%s\n", message.get_str().c_str());
        FUZZ_CHECK(!"an internal bug was reported");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::RegtestChain& chain{fuzz::RegtestChain::Get()};
    node::NodeContext& context{chain.context};
    // The context takes the parts over; their directory stays here.
    static fuzz::PeerNetwork network{chain, *context.mempool, PeerManager::Options{}};
    context.netgroupman = std::move(network.netgroup);
    context.addrman = std::move(network.addrman);
    context.banman = std::move(network.banman);
    context.connman = std::move(network.connman);
    context.warnings = std::move(network.warnings);
    context.peerman = std::move(network.peerman);
    // A running node always has its validation signals.
    context.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateTaskRunner>());
    // And its scheduler (mockscheduler moves its queue; no thread serves it
    // here) and its init object (echoipc asks it for an echo).
    context.scheduler = std::make_unique<CScheduler>();
    static EchoInit init;
    context.init = &init;
    CConnman::Options options;
    options.message_processor = context.peerman.get();
    options.ban_manager = context.banman.get();
    options.use_address_manager = false;
    context.connman->ApplyOptions(options);

    // Every answer is checked against the command's documented results too.
    if (!gArgs.LookupOptionFlags("-rpcdoccheck")) {
        gArgs.AddArg("-rpcdoccheck=<v>", "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN);
    }
    gArgs.ForceSetOption("-rpcdoccheck", "1");
    ReloadRPCDocCheck();

    AppendNodeRPCCommands(g_rpc_table);
    for (const auto& [name, commands] : g_rpc_table.Commands()) {
        if (!Excluded(name)) g_commands.push_back(name);
    }
    FUZZ_CHECK(!g_commands.empty());
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    StartRPC();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::RegtestChain& chain{fuzz::RegtestChain::Get()};
    chain.ResetClock();
    fuzz::Input in{data, size};

    JSONRPCRequest request;
    const std::string method{in.Line()};
    if (std::ranges::find(g_commands, method) != g_commands.end()) {
        request.method_name = method;
    } else {
        const size_t pick{std::accumulate(method.begin(), method.end(), size_t{0}, [](size_t sum, char c) {
            return sum + static_cast<unsigned char>(c);
        })};
        request.method_name = g_commands[pick % g_commands.size()];
    }
    const bool named{in.Line() == "named"};
    request.params = UniValue{named ? UniValue::JOBJ : UniValue::JARR};
    while (!in.Empty()) {
        const std::string line{in.Line()};
        if (!named) {
            request.params.append(ReadValue(line));
            continue;
        }
        const size_t equals{line.find('=')};
        if (equals == std::string::npos) continue;
        request.params.append_pair(line.substr(0, equals), ReadValue(line.substr(equals + 1)));
    }
    request.id = UniValue{1};
    request.uri = "/";
    request.auth_user = "fuzz";
    request.peer_addr = "127.0.0.1:18443";
    request.context = &chain.context;

    try {
        const UniValue result{g_rpc_table.dispatchRequest(request)};
        (void)result.to_json();
    } catch (const UniValue& error) {
        CheckError(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: exception out of the command table: %s\n", request.method_name.c_str(),
                     e.what());
        FUZZ_CHECK(!"an exception left the command table");
    }
    // A command that connected blocks leaves the next input the same chain.
    chain.RestoreTip();
    return 0;
}
