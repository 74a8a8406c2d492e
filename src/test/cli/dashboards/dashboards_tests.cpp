/*
 * Pins the text that the getinfo and netinfo dashboards print and the argument errors they raise.
 * The getinfo tests parse literal JSON, let the formatter replace it in place and compare the
 * resulting string exactly. The netinfo tests call the small formatters directly, then feed
 * argument words to a fresh request handler and check either its state and request batch or the
 * message it throws. No node is contacted.
 */
#include <cli/dashboards/getinfo.h>
#include <cli/dashboards/netinfo.h>
#include <common/options/args.h>
#include <test/fixtures/private_key_texts.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Builds the expected bar: filled cells, then unfilled ones, each a three-byte UTF-8 character,
// then one space. The space is there even when both counts are 0.
std::string Cells(int complete, int incomplete)
{
    std::string bar;
    for (int i{0}; i < complete; ++i)
        bar += "\xe2\x96\x92";
    for (int i{0}; i < incomplete; ++i)
        bar += "\xe2\x96\x91";
    return bar + " ";
}

TEST(GetinfoDashboard, ProgressBar)
{
    EXPECT_EQ(VerificationProgressBar(0.5), Cells(10, 10));
    // The number of cells is not fixed at 20: 0.123 expects 3 + 18 = 21, which fits 2.46 and 17.54
    // both being rounded up.
    EXPECT_EQ(VerificationProgressBar(0.123), Cells(3, 18));
    EXPECT_EQ(VerificationProgressBar(0), Cells(0, 20));
    // A negative progress keeps the trailing space but has no cells, whereas 0.99 and 1 yield an
    // entirely empty string.
    EXPECT_EQ(VerificationProgressBar(-0.5), " ");
    EXPECT_EQ(VerificationProgressBar(0.99), "");
    EXPECT_EQ(VerificationProgressBar(1), "");
}

// Uses EXPECT because the ASSERT macros of GoogleTest cannot be used in a function that returns a
// value. After a parse failure the test therefore goes on with whatever the value holds, and the
// offending text is in the failure message.
UniValue Parse(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

TEST(GetinfoDashboard, BalancesColumnAndUnnamedWallets)
{
    // Colour is forced off so that the exact comparison below doesn't depend on where the test
    // runs.
    gArgs.ForceSetOption("-color", "never");
    // The first two balances differ in length on purpose: 12345678.912 has 12 characters and sets
    // the column width, so 1234567.891 gets one leading space and 1 gets eleven. The empty wallet
    // name must show as a pair of quotes, and the empty network list as "n/a".
    UniValue result{Parse(R"({"version":1,"blocks":2,"headers":3,"verificationprogress":1,"timeoffset":0,
        "connections":{"in":0,"out":0,"total":0},"networks":[],"difficulty":1,"chain":"main",
        "has_wallet":true,"keypoolsize":5,"walletname":"",
        "relayfee":0.00001000,"warnings":"careful",
        "balances":{"":1234567.891,"b":12345678.912,"c":1}})")};
    FormatGetinfoResult(result);
    // The formatter turns the object into a string in place; the ASSERT ends the test here if it
    // did not, before the text is read.
    ASSERT_TRUE(result.is_string());
    EXPECT_EQ(result.get_str(),
              "Chain: main\nBlocks: 2\nHeaders: 3\nVerification progress: 100.0000%\nDifficulty: 1\n\n"
              "Network: in 0, out 0, total 0\nVersion: 1\nTime offset (s): 0\nProxies: n/a\n"
              "Min tx relay fee rate (KZQ/kvB): 0.00001000\n\n"
              "Wallet: \"\"\nKeypool size: 5\n"
              "Balances\n"
              " 1234567.891 \"\"\n"
              "12345678.912 b\n"
              "           1 c\n\n"
              "Warnings: careful");
    // Short texts are padded to ten columns.
    UniValue short_texts{Parse(R"({"verificationprogress":1,"networks":[],"balances":{"x":1.5}})")};
    FormatGetinfoResult(short_texts);
    // 1.5 has three characters, so seven spaces precede it. This input also leaves out most
    // fields, which the formatter has to tolerate.
    EXPECT_NE(short_texts.get_str().find("Balances\n       1.5 x\n\n"), std::string::npos);
    // A value that carries an error stays as it is.
    UniValue error{Parse(R"({"error":{"code":-1}})")};
    FormatGetinfoResult(error);
    EXPECT_TRUE(error.is_object());
}

TEST(NetinfoDashboard, Formatters)
{
    const UniValue names{Parse(R"(["NETWORK","WITNESS","NETWORK_LIMITED","P2P_V2","bloom"])")};
    // Known services map to fixed characters, such as "l" for the limited one and "2" for the v2
    // transport.
    EXPECT_EQ(ServiceLetters(names), "nwl2b");
    EXPECT_EQ(LocalServicesText(names), "network, witness, network limited, p2p v2, bloom");
    EXPECT_EQ(LocalServicesText(Parse("[]")), "");
    // Both "inbound" and a type that is not known must give an empty label.
    const std::pair<const char*, const char*> types[]{{"outbound-full-relay", "full"},
                                                      {"block-relay-only", "block"},
                                                      {"manual", "manual"},
                                                      {"feeler", "feeler"},
                                                      {"addr-fetch", "addr"},
                                                      {"private-broadcast", "priv"},
                                                      {"inbound", ""},
                                                      {"other", ""}};
    for (const auto& [type, label] : types)
        EXPECT_EQ(ShortConnectionType(type), label) << type;
    // Pings come in as seconds and go out as whole milliseconds: 0.0125 is 12.5 and rounds to 13,
    // 0.0124 is 12.4 and rounds to 12. A ping of -1 shows nothing.
    EXPECT_EQ(PingText(-1), "");
    EXPECT_EQ(PingText(0.0125), "13");
    EXPECT_EQ(PingText(0.0124), "12");
    EXPECT_EQ(PingText(999.999), "999999");
    // 999999.5 milliseconds would round to seven digits, so a dash stands in its place.
    EXPECT_EQ(PingText(999.9995), "-");
}

TEST(NetinfoDashboard, LevelWords)
{
    // No word at all means level 0. Numbers up to 255 are accepted but capped at 4, while 256 is
    // refused below.
    const std::pair<std::vector<std::string>, int> levels[]{
        {{}, 0}, {{"0"}, 0}, {{"3"}, 3}, {{"7"}, 4}, {{"255"}, 4}};
    for (const auto& [words, level] : levels) {
        // A new handler for each case keeps the level of one from hiding a missing assignment in
        // the next.
        NetinfoRequestHandler handler;
        const UniValue batch{handler.BuildRequest("", words)};
        // The batch is the same at every level; the ids 0 and 1 tell the two replies apart.
        EXPECT_EQ(handler.m_level, level);
        EXPECT_EQ(batch.to_json(), R"([{"method":"getpeerinfo","params":null,"id":0,"jsonrpc":"2.0"},)"
                                   R"({"method":"getnetworkinfo","params":null,"id":1,"jsonrpc":"2.0"}])");
    }
    // Signs, a leading space, trailing characters and an empty word are all refused, so the whole
    // word has to be digits.
    for (const std::string bad : {"256", "-1", "+1", " 1", "1x", ""}) {
        NetinfoRequestHandler handler;
        EXPECT_THROW(handler.BuildRequest("", {bad}), std::runtime_error) << bad;
    }
    NetinfoRequestHandler outonly;
    // "o" is the short form of the second word. The level must be above 0 for it to be accepted.
    outonly.BuildRequest("", {"1", "o", "third word ignored"});
    EXPECT_TRUE(outonly.m_outbound_only);
}

//! The message of the error BuildRequest throws for `words`.
std::string LevelWordsError(const std::vector<std::string>& words)
{
    try {
        // Only std::runtime_error is turned into text; another exception type would escape and
        // fail the test. "no error" equals none of the expected messages, so a missing throw fails
        // too.
        NetinfoRequestHandler{}.BuildRequest("", words);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// A level is a number and the second word one of two: a word of more than
// eight characters that is neither, a private key pasted there say, is
// named by its length.
TEST(NetinfoDashboard, LongWordsAreNamedByTheirLength)
{
    const std::string help{"\nFor more information, run: zarnock-cli -netinfo help"};
    const std::string level_zero{
        "\nThe outonly argument is only valid for a level greater than 0 (the first argument). "
        "For more information, run: zarnock-cli -netinfo help"};
    // Words of 8 and 9 characters are expected back as typed, while those of 33 characters appear
    // only as their length.
    EXPECT_EQ(LevelWordsError({"12345678x"}), "invalid -netinfo level argument: 12345678x" + help);
    EXPECT_EQ(LevelWordsError({std::string(33, '1')}),
              "invalid -netinfo level argument: <33 characters>" + help);
    EXPECT_EQ(LevelWordsError({"1234567x"}), "invalid -netinfo level argument: 1234567x" + help);
    EXPECT_EQ(LevelWordsError({"1", "outonly2"}), "invalid -netinfo outonly argument: outonly2" + help);
    EXPECT_EQ(LevelWordsError({"1", "outonlyxx"}), "invalid -netinfo outonly argument: outonlyxx" + help);
    EXPECT_EQ(LevelWordsError({"1", "outonly" + std::string(26, 'x')}),
              "invalid -netinfo outonly argument: <33 characters>" + help);
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        const std::string named{test::NamedByLength(pasted.text)};
        // The same pasted text is tried as the level, as the second word at level 0 and as the
        // second word at level 2. Level 0 matters because its message carries an extra sentence
        // about the level.
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {LevelWordsError({pasted.text}), "invalid -netinfo level argument: " + named + help},
            {LevelWordsError({"0", pasted.text}), "invalid -netinfo outonly argument: " + named + level_zero},
            {LevelWordsError({"2", pasted.text}), "invalid -netinfo outonly argument: " + named + help},
        };
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "");
    }
}

} // namespace
