/*
 * Pins down what the RPC result helpers produce: destination descriptions, documentation nodes,
 * warnings, error objects, joined lists and proof-of-work targets. Many checks compare serialised
 * JSON or exact text, so member order, codes and wording are part of what is tested. Where a
 * helper is expected to fail, RpcOutcome turns the failure into a string that is compared the same
 * way. Tests that format addresses or read a proof-of-work limit call SelectChainParams first,
 * because those values come from the chain selected for the whole process.
 */
#include <node/rpc/result_helpers.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/key_io.h>
#include <consensus/chain/chain.h>
#include <test/fixtures/rpc_outcome.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(const std::string& hex) { return HexToBytes(hex); }

// The bytes differ from their reverse, and the witness_program expectations reuse these strings as
// they stand, so a helper that printed a program in reversed byte order would fail.
const std::string HASH20{"00112233445566778899aabbccddeeff00112233"};
const std::string HASH32{"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
// An x-only key: the generator point's x coordinate.
const std::string XONLY{"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};

struct DestinationCase
{
    const char* name;
    CTxDestination dest;
    std::string json;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name for a
// parameter instead of its generic dump.
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class Describe : public ::testing::TestWithParam<DestinationCase>
{
};

TEST_P(Describe, Members) { EXPECT_EQ(DescribeDestination(GetParam().dest).to_json(), GetParam().json); }

// Comparing whole objects also fixes which members are absent: the first two cases give an empty
// object, the anchor has neither version nor program, and the unknown witness version has no
// isscript.
INSTANTIATE_TEST_SUITE_P(
    DescribeDestination, Describe,
    ::testing::Values(
        DestinationCase{"none", CNoDestination{}, "{}"},
        DestinationCase{"pubkey", PubKeyDestination{CPubKey{}}, "{}"},
        DestinationCase{"pkhash", PKHash{uint160{Bytes(HASH20)}}, R"({"isscript":false,"iswitness":false})"},
        DestinationCase{"scripthash", ScriptHash{uint160{Bytes(HASH20)}},
                        R"({"isscript":true,"iswitness":false})"},
        DestinationCase{"wsh", WitnessV0ScriptHash{uint256{Bytes(HASH32)}},
                        R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" +
                            HASH32 + R"("})"},
        DestinationCase{"wpkh", WitnessV0KeyHash{uint160{Bytes(HASH20)}},
                        R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" +
                            HASH20 + R"("})"},
        DestinationCase{"taproot", WitnessV1Taproot{XOnlyPubKey{Bytes(XONLY)}},
                        R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" +
                            XONLY + R"("})"},
        DestinationCase{"anchor", PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        DestinationCase{"unknown_v2", WitnessUnknown{2, Bytes("abcd")},
                        R"({"iswitness":true,"witness_version":2,"witness_program":"abcd"})"}));

TEST(DescribeDestination, FromAddressText)
{
    // Address text depends on the selected network, so the chain has to be chosen before the
    // destination is formatted and parsed back.
    SelectChainParams(ChainType::Main);
    const CTxDestination dest{PKHash{uint160{Bytes(HASH20)}}};
    EXPECT_EQ(DescribeDestination(ParseDestination(FormatDestination(dest))).to_json(),
              R"({"isscript":false,"iswitness":false})");
}

TEST(ScriptPubKeyResultDoc, FiveNodes)
{
    const std::vector<RPCResult> doc{ScriptPubKeyResultDoc()};
    // Ends the test on a wrong size, since the loop and the fixed indexes below could otherwise
    // read past the end of keys or doc.
    ASSERT_EQ(doc.size(), 5u);
    const std::vector<std::string> keys{"asm", "desc", "hex", "address", "type"};
    for (size_t i = 0; i < doc.size(); ++i) {
        EXPECT_EQ(doc[i].m_key_name, keys[i]);
        // Checks both directions: address must be optional, and the other four must not be.
        EXPECT_EQ(doc[i].m_optional, keys[i] == "address") << keys[i];
        EXPECT_TRUE(doc[i].m_inner.empty());
    }
    EXPECT_EQ(doc[2].m_type, RPCResult::Type::STR_HEX);
    EXPECT_EQ(doc[3].m_description, "The Zarnock address (only if a well-defined address exists)");
    EXPECT_EQ(doc[4].m_description,
              "The type (one of: nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
              "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown)");
}

TEST(ElideResultsWithSummary, FirstCarriesSummaryRestSilent)
{
    // The third node is optional and already has an elision text of its own. It shows that the
    // helper overwrites an earlier elision while key name, optional flag and description survive.
    const std::vector<RPCResult> nodes{
        {RPCResult::Type::NUM, "a", "first"},
        {RPCResult::Type::STR, "b", "second"},
        {RPCResult::Type::STR, "c", true, "third", {}, RPCResultOptions{.elision = std::string{"earlier"}}},
    };
    const std::vector<RPCResult> elided{ElideResultsWithSummary(nodes, "see other")};
    ASSERT_EQ(elided.size(), 3u);
    // std::get throws if the variant holds another alternative, so this also proves that the first
    // node received a text and not a SilentElision.
    EXPECT_EQ(std::get<std::string>(elided[0].m_opts.elision), "see other");
    EXPECT_TRUE(std::holds_alternative<SilentElision>(elided[1].m_opts.elision));
    EXPECT_TRUE(std::holds_alternative<SilentElision>(elided[2].m_opts.elision));
    EXPECT_EQ(elided[2].m_key_name, "c");
    EXPECT_TRUE(elided[2].m_optional);
    EXPECT_EQ(elided[2].m_description, "third");
    EXPECT_TRUE(ElideResultsWithSummary({}, "x").empty());
    // Help shows one "..." row with the summary in place of the group.
    const std::string help{RPCResults{RPCResult{RPCResult::Type::OBJ, "", "", elided}}.ToHelpText()};
    EXPECT_NE(help.find("see other"), std::string::npos) << help;
    EXPECT_EQ(help.find("second"), std::string::npos) << help;
    EXPECT_EQ(help.find("earlier"), std::string::npos) << help;
}

TEST(Warnings, AddedOnlyWhenPresent)
{
    UniValue obj{UniValue::JOBJ};
    // With nothing to report, both overloads must leave the member out altogether, not add an
    // empty array.
    AddWarningsField(std::vector<bilingual_str>{}, obj);
    AddWarningsField(UniValue{UniValue::JARR}, obj);
    EXPECT_EQ(obj.to_json(), "{}");

    // An old value goes in first, with another member after it, to show that the field is replaced
    // where it stands: warnings stays ahead of x and does not appear twice. Of each bilingual
    // pair, the untranslated string is the one expected in the output.
    obj.append_pair("warnings", "old");
    obj.append_pair("x", 1);
    AddWarningsField(std::vector<bilingual_str>{{"one", "eins"}, {"two", "zwei"}}, obj);
    EXPECT_EQ(obj.to_json(), R"({"warnings":["one","two"],"x":1})");

    UniValue list{UniValue::JARR};
    list.append("three");
    AddWarningsField(list, obj);
    EXPECT_EQ(obj.to_json(), R"({"warnings":["three"],"x":1})");

    // Unlike AddWarningsField, the converter treats an empty list as a broken precondition. The
    // expected text quotes the checked expression, so renaming that variable in the helper changes
    // this result.
    EXPECT_EQ(RpcOutcome([] { BilingualStringsToUniValue({}); }),
              "check: Internal bug detected: !bilingual_strings.empty()");
}

TEST(ErrorObjects, TransactionErrors)
{
    using TE = node::TransactionError;
    // An empty text asks for the default message of the kind; a non-empty one replaces it and
    // leaves the code alone, as the two MempoolRejected rows show with -26.
    struct Row
    {
        TE kind;
        std::string text;
        std::string json;
    };
    // Two rows use the raw string delimiter x because their messages have a closing parenthesis
    // directly before a quote, which would end a plain raw string early.
    const std::vector<Row> rows{
        {TE::NoError, "", R"({"code":-25,"message":"No error"})"},
        {TE::InputsMissingOrSpent, "", R"({"code":-25,"message":"Inputs missing or spent"})"},
        {TE::AlreadyInUtxoSet, "", R"({"code":-27,"message":"Transaction outputs already in utxo set"})"},
        {TE::MempoolRejected, "", R"({"code":-26,"message":"Transaction rejected by mempool"})"},
        {TE::MempoolRejected, "min relay fee not met", R"({"code":-26,"message":"min relay fee not met"})"},
        {TE::MempoolInternalError, "", R"({"code":-25,"message":"Mempool internal error"})"},
        {TE::MaxFeeExceeded, "",
         R"x({"code":-25,"message":"Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"})x"},
        {TE::MaxBurnExceeded, "",
         R"x({"code":-25,"message":"Unspendable output exceeds maximum configured by user (maxburnamount)"})x"},
        {TE::InvalidPackage, "", R"({"code":-25,"message":"Transaction rejected due to invalid package"})"},
        {TE::PrivateBroadcastQueueFull, "", R"({"code":-37,"message":"Private broadcast queue is full"})"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TransactionErrorToRPCError(row.kind, row.text).to_json(), row.json)
            << static_cast<int>(row.kind);
    }
}

TEST(ErrorObjects, PSBTErrors)
{
    using PE = common::PSBTError;
    // Five of the seven kinds share code -25, so the sighash mismatch with -22 and the unsupported
    // signer with -8 are the rows that show the code is chosen by kind.
    const std::vector<std::pair<PE, std::string>> rows{
        {PE::INPUTS_MISSING, R"({"code":-25,"message":"Inputs missing or spent"})"},
        {PE::SIGHASH_MISMATCH,
         R"({"code":-22,"message":"Specified sighash value does not match value stored in PSBT"})"},
        {PE::SIGNER_NOT_FOUND, R"({"code":-25,"message":"External signer not found"})"},
        {PE::SIGNER_FAILED, R"({"code":-25,"message":"External signer failed to sign"})"},
        {PE::SIGNER_UNSUPPORTED, R"({"code":-8,"message":"Signer does not support PSBT"})"},
        {PE::NEEDS_MORE_DATA, R"({"code":-25,"message":"Input needs additional signatures or other data"})"},
        {PE::TX_CANNOT_BE_VALID, R"({"code":-25,"message":"The transaction cannot be valid"})"},
    };
    for (const auto& [kind, json] : rows)
        EXPECT_EQ(PSBTErrorToRPCError(kind).to_json(), json);
}

TEST(Concat, KeepsOrder)
{
    // Lists of unequal length and distinct names make a swapped order, a dropped element or a
    // repeated one visible.
    const std::vector<RPCArg> first{{"a", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, ""}};
    const std::vector<RPCArg> second{{"b", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, ""},
                                     {"c", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, ""}};
    const std::vector<RPCArg> args{ConcatRPCArgs(first, second)};
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].m_names, "a");
    EXPECT_EQ(args[1].m_names, "b");
    EXPECT_EQ(args[2].m_names, "c");
    EXPECT_EQ(ConcatRPCArgs({}, second).size(), 2u);

    const std::vector<RPCResult> results{
        ConcatRPCResults({{RPCResult::Type::NUM, "x", ""}}, {{RPCResult::Type::STR, "y", ""}})};
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].m_key_name, "x");
    EXPECT_EQ(results[1].m_key_name, "y");
}

//! The target of a compact encoding with a positive mantissa below 2^23,
//! written byte by byte.
uint256 TargetOfCompact(uint32_t bits)
{
    // The top byte is the length of the number in bytes, and the low 23 bits supply its three
    // leading bytes. For 0x1d00ffff the exponent is 29 and the mantissa 0x00ffff, so bytes 26 and
    // 27 become 0xff and byte 28 becomes 0, with index 0 the least significant byte.
    const unsigned int exponent{bits >> 24};
    const uint32_t mantissa{bits & 0x007fffff};
    uint256 target;
    for (unsigned int i = 0; i < 3; ++i) {
        // Signed arithmetic is needed because an exponent below 3 puts low mantissa bytes at
        // negative positions: exponent 1 gives -2 for i = 0, where an unsigned value would wrap.
        const int pos{static_cast<int>(exponent) - 3 + static_cast<int>(i)};
        const auto byte{static_cast<uint8_t>(mantissa >> (8 * i))};
        if (pos >= 0 && pos < 32) {
            target.data()[pos] = byte;
        } else {
            // A byte outside the 32 may be dropped only when it is zero; otherwise the expected
            // value would itself be wrong, and the test reports that here.
            EXPECT_EQ(byte, 0);
        }
    }
    return target;
}

TEST(GetTarget, GenesisOfEachNetwork)
{
    for (const ChainType chain : {ChainType::Main, ChainType::Testnet, ChainType::Regtest}) {
        SelectChainParams(chain);
        // Fetched inside the loop, after the selection, so that the genesis block and the limit
        // belong to the same network.
        const CChainParams& params{GetChainParams()};
        const CBlockIndex genesis{params.GenesisBlock()};
        EXPECT_EQ(GetTarget(genesis, params.GetConsensus().pow_limit), TargetOfCompact(genesis.nBits));
    }
}

TEST(GetTarget, InvalidEncodingFailsCheck)
{
    SelectChainParams(ChainType::Main);
    const uint256 limit{GetChainParams().GetConsensus().pow_limit};
    CBlockIndex entry;
    // The first two have a zero mantissa, and the next two reach past 256 bits: 0x21010000 is
    // 0x010000 * 2^240, which is 2^256. The last, 0xffff * 2^240, still fits in 256 bits, which
    // leaves the comparison with limit to refuse it.
    for (const uint32_t bits : {0u, 0x01800000u, 0xff123456u, 0x21010000u, 0x2100ffffu}) {
        entry.nBits = bits;
        // The message contains the source text of the checked expression, so renaming a variable
        // in it means updating this string.
        EXPECT_EQ(RpcOutcome([&] { GetTarget(entry, limit); }),
                  "check: Internal bug detected: DeriveTarget(blockindex.nBits, pow_limit)")
            << bits;
    }
}

} // namespace
