/*
 * Pins the exact text of the help examples, as command lines and as JSON-RPC calls, each with
 * positional and with named arguments. The remaining tests cover the examples block, the list of
 * script type names and the example addresses.
 */
#include <node/rpc/examples.h>

#include <node/rpc/util.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/key_io.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Ends inside the quotes of the method name, and the tail begins with the brace that closes the
// request. A test supplies the name, its closing quote and the params between them.
const std::string CURL_HEAD{
    R"(> curl --user myusername --data-binary '{"jsonrpc": "2.0", "id": "curltest", "method": ")"};
const std::string CURL_TAIL{R"(}' -H 'content-type: application/json' http://127.0.0.1:8332/)"
                            "\n"};

TEST(HelpExamples, PositionalLines)
{
    EXPECT_EQ(HelpExampleCommandLine("getblock", "\"hash\" 2"), "> zarnock-cli getblock \"hash\" 2\n");
    // The separating space stays even when there are no arguments.
    EXPECT_EQ(HelpExampleCommandLine("uptime", ""), "> zarnock-cli uptime \n");
    EXPECT_EQ(HelpExampleJsonRpc("getblock", "\"hash\", 2"),
              CURL_HEAD + R"(getblock", "params": ["hash", 2])" + CURL_TAIL);
    EXPECT_EQ(HelpExampleJsonRpc("uptime", ""), CURL_HEAD + R"(uptime", "params": [])" + CURL_TAIL);
}

TEST(HelpExamples, NamedLines)
{
    UniValue list{UniValue::JARR};
    list.append("a");
    list.append("b");
    // The number 6 and the text "6" look alike on the command line but differ in JSON. `conf` is
    // given twice on purpose.
    const RPCNamedArgs args{{"label", UniValue{"two words"}},
                            {"conf", UniValue{6}},
                            {"text", UniValue{"6"}},
                            {"flag", UniValue{true}},
                            {"list", list},
                            {"note", UniValue{"it's"}},
                            {"conf", UniValue{7}}};
    // Values with spaces or quotes are wrapped in single quotes for the shell. An inner quote
    // closes the string, adds an escaped quote and opens it again. Both `conf` values are printed.
    EXPECT_EQ(HelpExampleCommandLineNamed("send", args),
              R"(> zarnock-cli -named send label='two words' conf=6 text=6 flag=true list='["a","b"]' )"
              R"(note='it'\''s' conf=7)"
              "\n");
    // A name given twice keeps one member with the later value.
    EXPECT_EQ(
        HelpExampleJsonRpcNamed("send", args),
        CURL_HEAD +
            R"(send", "params": {"label":"two words","conf":7,"text":"6","flag":true,"list":["a","b"],"note":"it's"})" +
            CURL_TAIL);
    EXPECT_EQ(HelpExampleCommandLineNamed("uptime", {}), "> zarnock-cli -named uptime\n");
    EXPECT_EQ(HelpExampleJsonRpcNamed("uptime", {}), CURL_HEAD + R"(uptime", "params": {})" + CURL_TAIL);
}

TEST(HelpExamples, ExamplesBlock)
{
    // An empty text gives no heading either.
    EXPECT_EQ(RPCExamples{""}.ToHelpText(), "");
    EXPECT_EQ(RPCExamples{"> x\n"}.ToHelpText(), "\nExamples:\n> x\n");
}

TEST(HelpExamples, ScriptTypeNames)
{
    EXPECT_EQ(JoinScriptTypeNames(),
              "nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
              "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown");
}

TEST(HelpExamples, AddressesAreMainNetworkAddresses)
{
    const auto main{CChainParams::MakeMain({})};
    for (const std::string& address : HELP_EXAMPLE_ADDRESSES) {
        EXPECT_TRUE(IsValidDestinationText(address, main->Prefixes())) << address;
    }
}

} // namespace
