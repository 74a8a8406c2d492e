/*
 * Exercises the RPC command table, command execution, help text, the OpenRPC document and the
 * control commands without running a server. Helpers turn JSON text into requests and reduce an
 * execution to one line of text, so that success and failure can be compared the same way. Most
 * commands come from two sample methods or from bare handlers and are registered in tables local
 * to a test. The list of running commands, the warm-up status and the program options are shared
 * by the whole process, so tests that touch them depend on earlier work having ended or been
 * reset.
 */
#include <node/rpc/server.h>

#include <common/rpc/protocol.h>
#include <node/rpc/openrpc.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/server_commands.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/rpc_options.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using RType = RPCResult::Type;
using Type = RPCArg::Type;

// Records a failure for malformed text but still returns, because GoogleTest's ASSERT macros can't
// be used in a function that returns a value.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

// Parameters are JSON text: an array passes them by position, an object by name. The context stays
// unset, which the test of "stop" relies on.
JSONRPCRequest Request(const std::string& method, const std::string& params = "[]")
{
    JSONRPCRequest request;
    request.method_name = method;
    request.params = Json(params);
    return request;
}

//! "ok <compact result>" or "error <code> <message>".
std::string Outcome(const CRPCCommand& command, const JSONRPCRequest& request)
{
    // Only UniValue is caught. Any other exception type leaving ExecuteRPCCommand escapes and
    // fails the test, so the handler's own exceptions must have been converted by then.
    try {
        UniValue result;
        ExecuteRPCCommand(command, request, result, true);
        return "ok " + result.to_json();
    } catch (const UniValue& error) {
        return "error " + error["code"].to_json() + " " + error["message"].get_str();
    }
}

//! A command whose handler is the given function (no factory).
CRPCCommand Bare(const std::string& category, const std::string& name, RPCCommandHandler handler,
                 RPCArgNames names = {})
{
    // The handler gets the request and fills the result itself, with no RPCMethod to describe its
    // arguments or results.
    return CRPCCommand{category, name, std::move(handler), std::move(names), 0};
}

// Returns its parameters unchanged, so a test can read from the result what reached the handler.
// It has an argument with two aliases, a hidden argument and two conditional results, which the
// help and OpenRPC tests look for.
RPCMethod Sample()
{
    return RPCMethod{
        "sample",
        "  Sample command.\n",
        {
            {"first|alias_a|alias_b", Type::NUM, RPCArg::Presence::REQUIRED, "The first"},
            {"secret", Type::STR, RPCArg::Presence::OMITTABLE, "Hidden one", RPCArgOptions{.hidden = true}},
        },
        {
            RPCResult{"when first is 1", RType::STR, "", "A text"},
            RPCResult{"when first is 2", RType::NUM, "", "A number"},
        },
        RPCExamples{""},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue { return request.params; }};
}

// Nothing in the method itself hides it; the tests do that by registering it under the category
// "hidden".
RPCMethod Secret()
{
    return RPCMethod{"secretcmd",
                     "Not listed.\n",
                     {},
                     RPCResult{RType::ANY, "", ""},
                     RPCExamples{""},
                     [](const RPCMethod&, const JSONRPCRequest&) -> UniValue { return 1; }};
}

TEST(RPCTable, ServerCommandsAndRegistration)
{
    // A new table isn't empty: it already holds the six server commands, which is why the count at
    // the end must return to 6.
    CRPCTable table;
    EXPECT_EQ(table.listCommands(), (std::vector<std::string>{"getopenrpcinfo", "getrpcinfo", "help",
                                                              "rpc.discover", "stop", "uptime"}));
    // Two separate objects with the same name, since the table tells entries apart by address and
    // not by name.
    const CRPCCommand a{Bare("test", "x", [](const JSONRPCRequest&, UniValue&, bool) { return false; })};
    const CRPCCommand b{Bare("test", "x", [](const JSONRPCRequest&, UniValue&, bool) { return false; })};
    table.appendCommand("x", &a);
    table.appendCommand("x", &b);
    table.appendCommand("x", &a);
    // One removal leaves no entry for a, even though it was appended twice; b, in between, stays.
    // A second removal therefore reports false.
    EXPECT_TRUE(table.removeCommand("x", &a));
    ASSERT_EQ(table.Commands().at("x").size(), 1u);
    EXPECT_EQ(table.Commands().at("x")[0], &b);
    EXPECT_FALSE(table.removeCommand("x", &a));
    EXPECT_FALSE(table.removeCommand("nothere", &a));
    // Removing the last entry must drop the name as well, or "x" would still be listed and the
    // count would be 7.
    EXPECT_TRUE(table.removeCommand("x", &b));
    EXPECT_EQ(table.listCommands().size(), 6u);
}

TEST(RPCTable, FailuresBecomeErrorObjects)
{
    // A way for a handler to fail, with the line that Outcome must give for it.
    struct Case
    {
        std::function<void()> fail;
        std::string outcome;
    };
    // A wrong JSON type gives -3 and an ordinary exception -1 with its text. An error object that
    // is already built keeps its own code and message, here -42, and a help text is delivered as a
    // -1 error.
    const std::vector<Case> cases{
        {[] { UniValue{}.get_str(); }, "error -3 JSON value of type null is not of expected type string"},
        {[] { throw std::runtime_error("broken"); }, "error -1 broken"},
        {[] { throw BuildRPCErrorObject(-42, "own"); }, "error -42 own"},
        {[] { throw HelpResult("help text"); }, "error -1 help text"},
    };
    for (const Case& c : cases) {
        // Captures the case by reference, which is fine because the command lives and runs within
        // one pass of the loop.
        const CRPCCommand command{Bare("test", "f", [&](const JSONRPCRequest&, UniValue&, bool) -> bool {
            c.fail();
            return true;
        })};
        EXPECT_EQ(Outcome(command, Request("f")), c.outcome);
        // The list is shared between threads, so it is read under its mutex. It must be empty even
        // though the handler threw: a leftover entry would show up in getrpcinfo as a command that
        // never ends.
        std::lock_guard lock{g_active_rpc_commands_mutex};
        EXPECT_TRUE(g_active_rpc_commands.empty());
    }
}

TEST(RPCTable, NamedParametersReachTheHandlerByPosition)
{
    // Built from a factory, the command takes its name from the RPCMethod, so only the category is
    // given.
    const CRPCCommand command{"test", &Sample};
    EXPECT_EQ(command.name, "sample");
    EXPECT_EQ(command.method_factory, &Sample);
    // The alias stands for the first argument, so 5 lands at position 0. The omitted second
    // argument isn't padded with null, hence [5] and not [5,null].
    EXPECT_EQ(Outcome(command, Request("sample", R"({"alias_a": 5})")), "ok [5]");
    EXPECT_EQ(Outcome(command, Request("sample", R"({"nope": 5})")), "error -8 Unknown named parameter nope");
    // A wrong argument count brings the help text as a -1 error.
    EXPECT_TRUE(Outcome(command, Request("sample", "[]")).starts_with("error -1 sample first"))
        << Outcome(command, Request("sample", "[]"));
}

TEST(RPCTable, HelpListsByCategoryAndExplainsOne)
{
    CRPCTable table;
    const CRPCCommand sample{"rawtransactions", &Sample};
    const CRPCCommand secret{"hidden", &Secret};
    // Registration order doesn't decide the layout: the listing groups commands by category, with
    // a blank line between groups.
    table.appendCommand("sample", &sample);
    table.appendCommand("secretcmd", &secret);
    // The same command under a second name is listed once.
    table.appendCommand("sample2", &sample);

    const std::string listing{table.composeHelp("", JSONRPCRequest{})};
    // A required argument stands bare and optional ones go in parentheses, with strings quoted.
    // The hidden command is missing, and so is the hidden argument "secret" on the last line,
    // which has no line break after it.
    EXPECT_EQ(listing, "== Control ==\n"
                       "getopenrpcinfo ( show_hidden )\n"
                       "getrpcinfo\n"
                       "help ( \"command\" )\n"
                       "rpc.discover\n"
                       "stop\n"
                       "uptime\n"
                       "\n"
                       "== Rawtransactions ==\n"
                       "sample first");
    // One command's text comes whole, its final line break included.
    EXPECT_EQ(table.composeHelp("secretcmd", JSONRPCRequest{}), Secret().ToString());
    // Names match by exact case, so "help" is explained while "Help" is unknown.
    EXPECT_EQ(table.composeHelp("help", JSONRPCRequest{}), help().ToString());
    EXPECT_EQ(table.composeHelp("Help", JSONRPCRequest{}), "help: unknown command: Help");
    // A name of no command longer than 32 characters is named by its
    // length: it may be a private key pasted in its place.
    EXPECT_EQ(table.composeHelp("getinfo2", JSONRPCRequest{}), "help: unknown command: getinfo2");
    // Merely beginning with the name of a real command isn't enough for a match.
    EXPECT_EQ(table.composeHelp("secretcmd2", JSONRPCRequest{}), "help: unknown command: secretcmd2");
    // One character over the limit of 32, so the length replaces the name.
    EXPECT_EQ(table.composeHelp(std::string(33, 's'), JSONRPCRequest{}),
              "help: unknown command: <33 characters>");
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        const std::string text{table.composeHelp(pasted.text, JSONRPCRequest{})};
        EXPECT_EQ(text, "help: unknown command: " + test::NamedByLength(pasted.text)) << pasted.name;
        // Searches the reply for any part of the key as well, since an echo of only a piece would
        // already disclose something.
        EXPECT_EQ(test::LeakedPiece(text, pasted.key), "") << pasted.name;
    }
    // The "wait" argument of stop is hidden from its help.
    EXPECT_EQ(table.composeHelp("stop", JSONRPCRequest{}).find("wait"), std::string::npos);

    const UniValue conversions{table.collectArgConversions(JSONRPCRequest{})};
    bool found_alias{false};
    // Each row begins with the method and holds a parameter name in its third place. An alias
    // needs a row of its own, or a value passed under that alias would miss its conversion.
    for (const UniValue& row : conversions.element_values()) {
        if (row[0].get_str() == "sample" && row[2].get_str() == "alias_b") found_alias = true;
    }
    EXPECT_TRUE(found_alias) << conversions.to_json();
}

// Log lines name a method the server knows as written, and any other name
// (it may be anything pasted there) through QuoteInput.
TEST(RPCTable, LogLinesNameOnlyKnownMethodsWhole)
{
    EXPECT_TRUE(IsKnownRPCMethod("getrpcinfo"));
    // One letter short of a real name, so a prefix doesn't count as known.
    EXPECT_FALSE(IsKnownRPCMethod("getrpcinf"));
    EXPECT_EQ(MethodNameForLog("getopenrpcinfo"), "getopenrpcinfo");
    // Unknown names of up to 32 characters are still logged as written; from 33 on only the length
    // appears.
    EXPECT_EQ(MethodNameForLog("getinfo"), "getinfo");
    EXPECT_EQ(MethodNameForLog("getopenrpc"), "getopenrpc");
    EXPECT_EQ(MethodNameForLog(std::string(33, 'g')), "<33 characters>");
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        EXPECT_EQ(MethodNameForLog(pasted.text), test::NamedByLength(pasted.text)) << pasted.name;
    }
}

TEST(OpenRPC, DocumentShapeAndHiddenParts)
{
    CRPCTable table;
    const CRPCCommand sample{"rawtransactions", &Sample};
    const CRPCCommand secret{"hidden", &Secret};
    // Has no method description to build a schema from, so it appears in neither document below,
    // not even with hidden parts shown.
    const CRPCCommand bare{Bare("test", "bare", [](const JSONRPCRequest&, UniValue&, bool) { return true; })};
    table.appendCommand("sample", &sample);
    table.appendCommand("secretcmd", &secret);
    table.appendCommand("bare", &bare);

    const UniValue doc{OpenRPCDocument(table, false)};
    EXPECT_EQ(doc["openrpc"].get_str(), "1.4.1");
    EXPECT_EQ(
        doc["info"].to_json(),
        R"({"title":"Vornalith JSON-RPC","version":"v32.1.0","description":"Autogenerated from Vornalith RPC metadata."})");
    std::vector<std::string> names;
    for (const UniValue& m : doc["methods"].element_values())
        names.push_back(m["name"].get_str());
    // Methods come sorted by name. The fixed indexes used further down depend on this: 0 is
    // getopenrpcinfo, 3 rpc.discover, 4 sample and 5 stop.
    EXPECT_EQ(names, (std::vector<std::string>{"getopenrpcinfo", "getrpcinfo", "help", "rpc.discover",
                                               "sample", "stop", "uptime"}));
    const UniValue& own{doc["methods"][0]};
    EXPECT_EQ(own["description"].get_str(),
              "Returns an OpenRPC document for currently available RPC commands.");
    EXPECT_EQ(
        own["params"].to_json(),
        R"([{"name":"show_hidden","required":false,"schema":{"type":"boolean","default":false},"description":"Also include hidden RPC commands and arguments."}])");
    EXPECT_EQ(own["x-zarnock-category"].get_str(), "control");
    // Unlike getopenrpcinfo, rpc.discover takes no parameters, so it offers no way to ask for
    // hidden parts.
    EXPECT_EQ(doc["methods"][3]["params"].to_json(), "[]");
    EXPECT_EQ(doc["methods"][3]["description"].get_str(),
              "Returns an OpenRPC schema as a description of this service.");

    const UniValue& s{doc["methods"][4]};
    // The indent and line break around the method's own text are trimmed.
    EXPECT_EQ(s["description"].get_str(), "Sample command.");
    // An assertion that stops the test, because the lines below read element 0. Only "first" is
    // left, as "secret" is hidden.
    ASSERT_EQ(s["params"].size(), 1u);
    EXPECT_EQ(s["params"][0]["name"].get_str(), "first");
    EXPECT_EQ(s["params"][0]["x-zarnock-aliases"].to_json(), R"(["alias_a","alias_b"])");
    EXPECT_TRUE(s["params"][0]["required"].read_bool());
    // Several possible results become alternatives, with the condition of each kept as its
    // description.
    EXPECT_EQ(
        s["result"]["schema"].to_json(),
        R"({"oneOf":[{"type":"string","description":"when first is 1"},{"type":"number","description":"when first is 2"}]})");

    const UniValue all{OpenRPCDocument(table, true)};
    names.clear();
    for (const UniValue& m : all["methods"].element_values())
        names.push_back(m["name"].get_str());
    // The hidden command sorts in at index 5 and pushes stop from 5 to 6, so the two documents
    // need different indexes for it.
    EXPECT_EQ(names, (std::vector<std::string>{"getopenrpcinfo", "getrpcinfo", "help", "rpc.discover",
                                               "sample", "secretcmd", "stop", "uptime"}));
    // The hidden argument of sample is now included as well, giving 2 instead of 1.
    EXPECT_EQ(all["methods"][4]["params"].size(), 2u);
    EXPECT_EQ(all["methods"][5]["x-zarnock-category"].get_str(), "hidden");
    // The hidden "wait" of stop shows only with show_hidden.
    EXPECT_EQ(doc["methods"][5]["params"].size(), 0u);
    EXPECT_EQ(all["methods"][6]["params"].size(), 1u);
}

TEST(ControlCommands, GetRPCInfoListsRunningCommandsOldestFirst)
{
    std::promise<void> release;
    // The handler blocks on this future, which keeps the command listed as running until the test
    // lets it go.
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<bool> started{false};
    const CRPCCommand slow{Bare("test", "slow", [&](const JSONRPCRequest&, UniValue& result, bool) {
        // Set from inside the handler, so once it is seen the command is certain to be executing.
        started = true;
        released.wait();
        result = 0;
        return true;
    })};
    std::thread runner{[&] { Outcome(slow, Request("slow")); }};
    // Without this wait getrpcinfo could start first, and the order checked below would depend on
    // thread timing.
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds{1});

    const CRPCCommand info{"control", &getrpcinfo};
    std::vector<int64_t> durations;
    for (int i = 0; i < 2; ++i) {
        UniValue result;
        ExecuteRPCCommand(info, Request("getrpcinfo"), result, true);
        const UniValue& active{result["active_commands"]};
        // getrpcinfo is itself a running command and lists itself, last because it started last.
        ASSERT_EQ(active.size(), 2u) << result.to_json();
        EXPECT_EQ(active[0]["method"].get_str(), "slow");
        EXPECT_EQ(active[1]["method"].get_str(), "getrpcinfo");
        durations.push_back(active[0]["duration"].read_int<int64_t>());
        EXPECT_TRUE(result["logpath"].is_string());
        // The pause lets the slow command's duration grow between the two readings, so the second
        // can be required to be strictly greater.
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    EXPECT_GT(durations[1], durations[0]);
    // Must come before the join: the handler returns only after the release, and joining first
    // would wait forever.
    release.set_value();
    runner.join();
    UniValue result;
    ExecuteRPCCommand(info, Request("getrpcinfo"), result, true);
    // Only getrpcinfo itself is left, so the slow command was taken off the list when it finished.
    EXPECT_EQ(result["active_commands"].size(), 1u);
}

TEST(ControlCommands, UptimeCountsWholeSecondsFromProcessStart)
{
    const CRPCCommand command{"control", &uptime};
    UniValue first;
    ExecuteRPCCommand(command, Request("uptime"), first, true);
    UniValue second;
    ExecuteRPCCommand(command, Request("uptime"), second, true);
    EXPECT_GE(first.read_int<int64_t>(), 0);
    // Not strictly greater, as both calls can fall within the same second and read the same value.
    EXPECT_GE(second.read_int<int64_t>(), first.read_int<int64_t>());
}

TEST(ControlCommands, StopNeedsAShutdownRequest)
{
    const CRPCCommand command{"control", &stop};
    // Without a node context "stop" requests nothing.
    EXPECT_EQ(Outcome(command, Request("stop")), "error -32603 Node context not found");

    node::NodeContext node;
    // Attaches the node to each request by pointer, so a change to its shutdown_request takes
    // effect at the next call.
    const auto with_node{[&](const std::string& params) {
        JSONRPCRequest request{Request("stop", params)};
        request.context = &node;
        return Outcome(command, request);
    }};
    // The callback is still empty, which is reported as an internal error with code -1. Only the
    // beginning of the message is compared.
    EXPECT_TRUE(with_node("[]").starts_with(
        "error -1 Internal bug detected: EnsureAnyNodeContext(jsonRequest.context).shutdown_request"))
        << with_node("[]");
    int calls{0};
    // A callback that is present but returns false is an internal error too, raised after the call
    // has been made.
    node.shutdown_request = [&] {
        ++calls;
        return false;
    };
    EXPECT_TRUE(with_node("[]").starts_with("error -1 Internal bug detected: "
                                            "(CHECK_NONFATAL(EnsureAnyNodeContext(jsonRequest.context)."
                                            "shutdown_request))()"))
        << with_node("[]");
    // Exactly one call, because the text streamed into an expectation is evaluated only when the
    // expectation fails.
    EXPECT_EQ(calls, 1);
    node.shutdown_request = [&] {
        ++calls;
        return true;
    };
    // Second call of the callback, and the first to succeed.
    EXPECT_EQ(with_node("[]"), R"(ok "Vornalith stopping")");
    // A wait that is no whole number fails after the request was made; a
    // non-number is refused before.
    EXPECT_EQ(with_node("[1.5]"), "error -1 JSON integer out of range");
    // The count went from 2 to 3, so 1.5 passed the check for a number and failed only when read
    // as an integer, after the shutdown request.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(with_node(R"(["x"])").substr(0, 8), "error -3");
    // Still 3: the string was refused by the type check before the handler could reach the
    // callback.
    EXPECT_EQ(calls, 3);
}

TEST(ServerState, StatusTextAndInterruptionPointWhileNotRunning)
{
    // No server runs in this suite: the interruption point refuses.
    ASSERT_FALSE(IsRPCRunning());
    try {
        RPCInterruptionPoint();
        ADD_FAILURE() << "no throw";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.to_json(), R"({"code":-9,"message":"Shutting down"})");
    }
    std::string status;
    SetRPCWarmupStatus("Loading block index…");
    // Called for the text it stores in status; whether warm-up is still on is not checked. The
    // text set above stays for the rest of the process, so the initial text can't be checked in
    // this process afterwards.
    IsRPCInWarmup(&status);
    EXPECT_EQ(status, "Loading block index…");
}

TEST(ServerState, DeprecatedFeaturesMatchExactly)
{
    TempLogDir dir;
    // A repeated option adds up, so both features are on; keeping only the last value would lose
    // "warnings".
    SetRPCTestOptions(dir.Path(), {"-deprecatedrpc=warnings", "-deprecatedrpc=oldfield"});
    EXPECT_TRUE(IsDeprecatedRPCFeatureEnabled("warnings"));
    EXPECT_TRUE(IsDeprecatedRPCFeatureEnabled("oldfield"));
    // Neither a different case nor a shortened name matches.
    EXPECT_FALSE(IsDeprecatedRPCFeatureEnabled("Warnings"));
    EXPECT_FALSE(IsDeprecatedRPCFeatureEnabled("warning"));
    // Clears the options for later tests and shows that the answer follows the current options
    // instead of being remembered from the first query.
    SetRPCTestOptions(dir.Path(), {});
    EXPECT_FALSE(IsDeprecatedRPCFeatureEnabled("warnings"));
}

} // namespace
