/*
 * Expands scan objects, given as a descriptor string or as an object with a range, and checks the
 * resulting scripts, the keys collected on the way and the errors. Expected scripts come from
 * ScriptsAt, which parses and expands the same text one position at a time. Errors are compared as
 * strings through RpcOutcome, which yields "ok" when nothing is thrown. The last test covers
 * CheckScanObjectsPositions, which bounds the sum of positions over an array of objects.
 */
#include <node/rpc/scan_object.h>

#include <common/script/descriptor.h>
#include <common/script/descriptor_checksum.h>
#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <node/rpc/server.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/rpc_outcome.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// XPUB and XPRV belong to the same key, so a text written with XPRV can be compared with its
// public form written with XPUB.
const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;
const std::string K1 = test::G_COMPRESSED;
const std::string OTHER_XPUB = test::VIP32_CHAIN_2[0].xpub;

using ScanObjectTest = test::KeyExpressionTest;

// Passed explicitly because the default check raises "Shutting down" while the RPC server is not
// running, which would end the expansions tested here.
const auto NO_INTERRUPTION = [] {};

std::string WithChecksum(const std::string& text) { return text + "#" + ComputeDescriptorChecksum(text); }

/** {"desc": text} with "range" parsed from range_json when given. */
UniValue Object(const std::string& text, const std::string& range_json = "")
{
    UniValue object{UniValue::JOBJ};
    object.set_member("desc", UniValue{text});
    // An empty range_json leaves the member out, while the text "null" stores a null member; the
    // range cases cover both and expect the default range.
    if (!range_json.empty()) object.set_member("range", JsonValue(range_json));
    return object;
}

std::vector<CScript> Scan(const UniValue& object, FlatSigningProvider& provider, bool expand_priv = false)
{
    return ExpandScanObjectScripts(object, provider, expand_priv, NO_INTERRUPTION);
}

/** The scripts of one descriptor text at pos, expanded on its own. */
std::vector<CScript> ScriptsAt(const std::string& text, int pos)
{
    // A provider of its own keeps this expansion independent of the keys gathered by the call
    // under test.
    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptorString(text, keys, error, false);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so do not
    // compile in a function that returns a vector.
    EXPECT_EQ(error, "");
    std::vector<CScript> all;
    // A multipath text parses into one descriptor per alternative, so the scripts of a position
    // are collected in the order of the alternatives.
    for (const auto& desc : descs) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(desc->Expand(pos, keys, scripts, out));
        all.insert(all.end(), scripts.begin(), scripts.end());
    }
    return all;
}

TEST_F(ScanObjectTest, RangesAndOrder)
{
    // The object is what gets scanned; text and positions say independently which expansions, in
    // which order, must come out.
    struct Case
    {
        UniValue object;
        std::string text;
        std::vector<int> positions;
    };
    std::vector<int> default_range;
    // The end is inclusive: without a range, positions 0 to 1000 are covered, 1001 in all.
    for (int i = 0; i <= 1000; ++i)
        default_range.push_back(i);
    const std::string ranged = "wpkh(" + XPUB + "/0/*)";
    const std::string multipath = "combo(" + XPUB + "/<0;1>/*)";
    // A descriptor without a wildcard is expanded once, at position 0, even when a range is given.
    // A single number is an inclusive end, so 3 means 0, 1, 2, 3. For the multipath case, combo
    // gives four scripts per compressed key, so two positions times two branches make 16 scripts,
    // with both branches of position 2 ahead of those of position 3.
    const std::vector<Case> cases{
        {UniValue{"pkh(" + K1 + ")"}, "pkh(" + K1 + ")", {0}},
        {Object("pkh(" + K1 + ")", "[5,7]"), "pkh(" + K1 + ")", {0}},
        {UniValue{ranged}, ranged, default_range},
        {Object(ranged, "[5,7]"), ranged, {5, 6, 7}},
        {Object(ranged, "3"), ranged, {0, 1, 2, 3}},
        {Object(ranged, "null"), ranged, default_range},
        // Position by position, then descriptor by descriptor, then script.
        {Object(multipath, "[2,3]"), multipath, {2, 3}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.object.to_json());
        // A fresh provider for each case, so that the pubkeys check below cannot pass on keys left
        // by an earlier one.
        FlatSigningProvider provider;
        const std::vector<CScript> got = Scan(tc.object, provider);
        std::vector<CScript> expected;
        for (const int pos : tc.positions) {
            const std::vector<CScript> at = ScriptsAt(tc.text, pos);
            expected.insert(expected.end(), at.begin(), at.end());
        }
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(provider.pubkeys.empty());
    }
}

TEST_F(ScanObjectTest, ErrorsWithCodes)
{
    const std::vector<std::pair<UniValue, std::string>> cases{
        {UniValue{5}, "error -8: Scan object needs to be either a string or an object"},
        {JsonValue("[]"), "error -8: Scan object needs to be either a string or an object"},
        {JsonValue("{}"), "error -8: Descriptor needs to be provided in scan object"},
        {JsonValue(R"({"desc":null})"), "error -8: Descriptor needs to be provided in scan object"},
        {UniValue{"foo(1)"}, "error -5: 'foo(1)' is not a valid descriptor function"},
        {UniValue{"pk(" + K1 + "),pk(" + K1 + ")"}, "error -5: Invalid characters after descriptor"},
        {UniValue{"wpkh(" + XPUB + "/1h/*)"},
         "error -5: Cannot derive script without private keys: '" + WithChecksum("wpkh(" + XPUB + "/1h/*)") +
             "'"},
        // A private key beside the key that cannot derive: the text quotes
        // the public form only.
        {UniValue{"wsh(multi(1," + XPRV + "/0," + OTHER_XPUB + "/1h/*))"},
         "error -5: Cannot derive script without private keys: '" +
             WithChecksum("wsh(multi(1," + XPUB + "/0," + OTHER_XPUB + "/1h/*))") + "'"},
    };
    for (const auto& [object, outcome] : cases) {
        FlatSigningProvider provider;
        EXPECT_EQ(RpcOutcome([&] { Scan(object, provider); }), outcome) << object.to_json();
    }
    FlatSigningProvider provider;
    // Only the prefix is compared: rfind with start 0 can match nowhere but at the beginning, so
    // the rest of the message is left open.
    EXPECT_EQ(RpcOutcome([&] { Scan(JsonValue(R"({"desc":1})"), provider); }).rfind("type: ", 0), 0u);
    // A range over more than a million positions is refused by the range parser.
    EXPECT_EQ(RpcOutcome([&] {
                  // Both ends count, so this range has 1000001 positions, one more than the widest
                  // range used elsewhere in these tests.
                  Scan(Object("wpkh(" + XPUB + "/0/*)", "[0,1000000]"), provider);
              }).rfind("error -8: ", 0),
              0u);
}

TEST_F(ScanObjectTest, PrivateKeysOnRequest)
{
    // The hardened step 1h cannot be derived from a public key, so getting three scripts even
    // without the flag shows that the parsed private key is used for derivation.
    const UniValue object = Object("wpkh(" + XPRV + "/1h/*)", "[0,2]");
    FlatSigningProvider without;
    EXPECT_EQ(Scan(object, without).size(), 3u);
    // The parser files the root's private key; nothing more without the flag.
    EXPECT_EQ(without.keys.size(), 1u);
    FlatSigningProvider with;
    EXPECT_EQ(Scan(object, with, /*expand_priv=*/true).size(), 3u);
    // The root key plus one derived key for each of the positions 0, 1 and 2.
    EXPECT_EQ(with.keys.size(), 1u + 3u);
}

TEST_F(ScanObjectTest, MillionPositionsCanBeInterrupted)
{
    const UniValue object = Object("wpkh(" + XPUB + "/0/*)", "[0,999999]");
    FlatSigningProvider provider;
    int checks = 0;
    const std::string outcome = RpcOutcome([&] {
        ExpandScanObjectScripts(object, provider, false, [&] {
            if (++checks > 10) throw BuildRPCErrorObject(RPC_SHUTTING_DOWN, "Shutting down");
        });
    });
    EXPECT_EQ(outcome, "error -9: Shutting down");
    // Checked before every position: ten positions ran, the eleventh stopped.
    EXPECT_EQ(checks, 11);
    // Without a check of its own the expansion stops when the server does.
    if (!IsRPCRunning()) {
        // Runs only while no server is running; with one, the default check would not stop the
        // call and the whole million positions would be expanded.
        EXPECT_EQ(RpcOutcome([&] { ExpandScanObjectScripts(object, provider, false); }), "error -9: Shutting down");
    }
}

TEST_F(ScanObjectTest, PositionsOfAllObjectsAreBoundedTogether)
{
    const std::string ranged = "wpkh(" + XPUB + "/0/*)";
    // Builds the alternatives 0 to 255, 256 in all; the closing bracket is added where the path is
    // used.
    std::string wide_path = "<0";
    for (int i = 1; i < 256; ++i)
        wide_path += ";" + std::to_string(i);
    const std::string wide_multipath = "wpkh(" + XPUB + "/" + wide_path + ">/*)";
    const std::string wide_fixed = "wpkh(" + XPUB + "/" + wide_path + ">)";
    const auto array = [](const std::vector<UniValue>& objects) {
        UniValue all{UniValue::JARR};
        for (const UniValue& object : objects)
            all.append(object);
        return all;
    };
    // The message states the full sum, not the value at which the limit was first passed: twenty
    // ranges of a million report 20000000.
    const auto refusal = [](uint64_t total) {
        return "error -8: Descriptors cover " + std::to_string(total) +
               " positions in total, more than the limit of 2000000";
    };
    const std::string two_way = "wpkh(" + XPUB + "/<0;1>/*)";
    const std::string three_way = "wpkh(" + XPUB + "/<0;1;2>/*)";
    // The limit itself is allowed. 7812 * 256 is 1999872 and passes, while 7813 * 256 is 2000128
    // and does not. With the default range, 1001 + 1000000 + 998999 is exactly 2000000, and one
    // more position is refused.
    const std::vector<std::pair<UniValue, std::string>> cases{
        {array({}), "ok"},
        {array({UniValue{"pkh(" + K1 + ")"}}), "ok"},
        {array({Object(ranged, "[0,999999]")}), "ok"},
        // A receiving and a change branch over the widest range fit; a third
        // branch does not.
        {array({Object(two_way, "[0,999999]")}), "ok"},
        {array({Object(three_way, "[0,999999]")}), refusal(3000000)},
        {array({Object(two_way, "[0,999999]"), UniValue{"pkh(" + K1 + ")"}}), refusal(2000001)},
        // An unranged multipath text counts its alternatives only.
        {array(std::vector<UniValue>(7812, UniValue{wide_fixed})), "ok"},
        {array(std::vector<UniValue>(7813, UniValue{wide_fixed})), refusal(7813 * 256)},
        // A range times its alternatives.
        {array({Object(wide_multipath, "[0,7811]")}), "ok"},
        {array({Object(wide_multipath, "[0,7812]")}), refusal(7813 * 256)},
        {array({Object(wide_multipath, "19999")}), refusal(20000 * 256)},
        // A text alone takes the default range of 1001 positions.
        {array({UniValue{ranged}, Object(ranged, "[0,999999]"), Object(ranged, "[0,998998]")}), "ok"},
        {array({UniValue{ranged}, Object(ranged, "[0,999999]"), Object(ranged, "[0,998999]")}),
         refusal(2000001)},
        {array(std::vector<UniValue>(20, Object(ranged, "[0,999999]"))), refusal(20000000)},
        // The objects are read before the total is known.
        {array({Object(ranged, "[0,999999]"), UniValue{"foo(1)"}}),
         "error -5: 'foo(1)' is not a valid descriptor function"},
    };
    // A failure prints the number of objects instead of the array, which can hold thousands of
    // long descriptors.
    for (const auto& [objects, outcome] : cases)
        EXPECT_EQ(RpcOutcome([&] { CheckScanObjectsPositions(objects); }), outcome) << objects.size();
}

} // namespace
