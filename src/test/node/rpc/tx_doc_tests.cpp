#include <node/rpc/tx_doc.h>

#include <node/rpc/examples.h>
#include <test/fixtures/rpc_outcome.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

//! The help text of a transaction object documented by `opts`, one entry per
//! line: the left column, then " | " and the right column when there is one.
std::vector<std::string> Rendered(const TxDocOptions& opts)
{
    const std::string text{RPCResults{RPCResult{RPCResult::Type::OBJ, "", "", TxDoc(opts)}}.ToHelpText()};
    const std::string title{"\nResult:\n"};
    EXPECT_TRUE(text.starts_with(title)) << text;
    std::vector<std::string> lines;
    size_t begin{title.size()};
    while (begin < text.size()) {
        const size_t end{text.find('\n', begin)};
        const std::string line{text.substr(begin, end - begin)};
        begin = end + 1;
        const size_t content{line.find_first_not_of(' ')};
        const size_t pad{line.find("    ", content)};
        if (pad == std::string::npos) {
            lines.push_back(line);
        } else {
            lines.push_back(line.substr(0, pad) + " | " + line.substr(line.find_first_not_of(' ', pad)));
        }
    }
    return lines;
}

std::vector<std::string> Keys(const std::vector<RPCResult>& nodes)
{
    std::vector<std::string> keys;
    for (const RPCResult& node : nodes)
        keys.push_back(node.m_key_name);
    return keys;
}

const std::vector<RPCResult>& InputMembers(const std::vector<RPCResult>& top)
{
    return top.at(7).m_inner.at(0).m_inner;
}

const std::string SCRIPT_TYPES{
    "nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
    "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown"};

TEST(TxDoc, DefaultRendering)
{
    EXPECT_EQ(JoinScriptTypeNames(), SCRIPT_TYPES);
    const std::vector<std::string> expected{
        "{ | (json object)",
        "  \"txid\" : \"hex\", | (string) The transaction id",
        "  \"hash\" : \"hex\", | (string) The transaction hash (differs from txid for witness transactions)",
        "  \"size\" : n, | (numeric) The serialized transaction size",
        "  \"vsize\" : n, | (numeric) The virtual transaction size (differs from size for witness "
        "transactions)",
        "  \"weight\" : n, | (numeric) The transaction's weight (between vsize*4-3 and vsize*4)",
        "  \"version\" : n, | (numeric) The version",
        "  \"locktime\" : xxx, | (numeric) The lock time",
        "  \"vin\" : [ | (json array)",
        "    { | (json object)",
        "      \"coinbase\" : \"hex\", | (string, optional) The coinbase value (only if coinbase "
        "transaction)",
        "      \"txid\" : \"hex\", | (string, optional) The transaction id (if not coinbase transaction)",
        "      \"vout\" : n, | (numeric, optional) The output number (if not coinbase transaction)",
        "      \"scriptSig\" : { | (json object, optional) The script (if not coinbase transaction)",
        "        \"asm\" : \"str\", | (string) Disassembly of the signature script",
        "        \"hex\" : \"hex\" | (string) The raw signature script bytes, hex-encoded",
        "      },",
        "      \"txinwitness\" : [ | (json array, optional)",
        "        \"hex\", | (string) hex-encoded witness data (if any)",
        "        ...",
        "      ],",
        "      \"sequence\" : n | (numeric) The script sequence number",
        "    },",
        "    ...",
        "  ],",
        "  \"vout\" : [ | (json array)",
        "    { | (json object)",
        "      \"value\" : n, | (numeric) The value in KZQ",
        "      \"n\" : n, | (numeric) index",
        "      \"scriptPubKey\" : { | (json object)",
        "        \"asm\" : \"str\", | (string) Disassembly of the output script",
        "        \"desc\" : \"str\", | (string) Inferred descriptor for the output",
        "        \"hex\" : \"hex\", | (string) The raw output script bytes, hex-encoded",
        "        \"address\" : \"str\", | (string, optional) The Zarnock address (only if a well-defined "
        "address "
        "exists)",
        "        \"type\" : \"str\" | (string) The type (one of: " + SCRIPT_TYPES + ")",
        "      }",
        "    },",
        "    ...",
        "  ]",
        "}",
    };
    EXPECT_EQ(Rendered(TxDocOptions{.txid_doc = "The transaction id"}), expected);
}

TEST(TxDoc, DefaultTree)
{
    const std::vector<RPCResult> top{TxDoc(TxDocOptions{.txid_doc = "The transaction id"})};
    EXPECT_EQ(Keys(top), (std::vector<std::string>{"txid", "hash", "size", "vsize", "weight", "version",
                                                   "locktime", "vin", "vout"}));
    EXPECT_EQ(Keys(InputMembers(top)),
              (std::vector<std::string>{"coinbase", "txid", "vout", "scriptSig", "txinwitness", "sequence"}));
    EXPECT_EQ(top[7].m_inner[0].m_description, "");
    for (const RPCResult& node : top)
        EXPECT_TRUE(std::holds_alternative<NoElision>(node.m_opts.elision));
    EXPECT_EQ(top[6].m_type, RPCResult::Type::NUM_TIMESTAMP);
}

TEST(TxDoc, OptionalMembers)
{
    const std::vector<RPCResult> top{
        TxDoc(TxDocOptions{.txid_doc = "id", .ischange = true, .prevout = true, .fee = true, .hex = true})};
    EXPECT_EQ(Keys(top), (std::vector<std::string>{"txid", "hash", "size", "vsize", "weight", "version",
                                                   "locktime", "vin", "vout", "fee", "hex"}));
    EXPECT_EQ(top[9].m_description, "transaction fee in KZQ, omitted if block undo data is not available");
    EXPECT_TRUE(top[9].m_optional);
    EXPECT_FALSE(top[10].m_optional);
    EXPECT_EQ(top[10].m_description, "The hex-encoded transaction data");

    const std::vector<RPCResult>& input{InputMembers(top)};
    EXPECT_EQ(Keys(input), (std::vector<std::string>{"coinbase", "txid", "vout", "scriptSig", "txinwitness",
                                                     "prevout", "sequence"}));
    const RPCResult& prevout{input[5]};
    EXPECT_FALSE(prevout.m_optional);
    EXPECT_EQ(prevout.m_description, "The previous output, omitted if block undo data is not available");
    EXPECT_EQ(Keys(prevout.m_inner),
              (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));
    EXPECT_EQ(prevout.m_inner[2].m_description, "The value in KZQ");
    EXPECT_EQ(Keys(prevout.m_inner[3].m_inner),
              (std::vector<std::string>{"asm", "desc", "hex", "address", "type"}));

    const std::vector<RPCResult>& output{top[8].m_inner[0].m_inner};
    EXPECT_EQ(Keys(output), (std::vector<std::string>{"value", "n", "scriptPubKey", "ischange"}));
    EXPECT_TRUE(output[3].m_optional);
    EXPECT_EQ(output[3].m_description, "Output script is change (only present if true)");

    const std::vector<RPCResult> replaced{TxDoc(TxDocOptions{.prevout = true,
                                                             .prevout_optional = true,
                                                             .fee = true,
                                                             .prevout_doc = "spent output",
                                                             .fee_doc = "paid"})};
    EXPECT_TRUE(InputMembers(replaced)[5].m_optional);
    EXPECT_EQ(InputMembers(replaced)[5].m_description, "spent output");
    EXPECT_EQ(replaced[9].m_description, "paid");
}

TEST(TxDoc, ContradictoryOptions)
{
    struct Row
    {
        TxDocOptions opts;
        std::string check;
    };
    const std::vector<Row> rows{
        {TxDocOptions{.fee_doc = "x"}, "!opts.fee_doc || opts.fee"},
        {TxDocOptions{.prevout_doc = "x"}, "!opts.prevout_doc || opts.prevout"},
        {TxDocOptions{.vin_item_doc = "x"}, "!opts.vin_item_doc || opts.vin_inner_elision"},
        {TxDocOptions{.elision_mode = ElisionMode::WithSummary},
         "opts.elision_mode != ElisionMode::WithSummary || opts.elision_summary.has_value()"},
        // The first failing check is reported.
        {TxDocOptions{.elision_mode = ElisionMode::WithSummary, .fee_doc = "x"}, "!opts.fee_doc || opts.fee"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RpcOutcome([&] { TxDoc(row.opts); }), "check: Internal bug detected: " + row.check);
    }
}

TEST(TxDoc, InputObjectDescription)
{
    EXPECT_EQ(TxDoc(TxDocOptions{.vin_inner_elision = "see x"})[7].m_inner[0].m_description,
              "utxo being spent");
    EXPECT_EQ(TxDoc(TxDocOptions{.vin_item_doc = "spent", .vin_inner_elision = "see x"})[7]
                  .m_inner[0]
                  .m_description,
              "spent");
}

TEST(TxDoc, WithSummary)
{
    const TxDocOptions opts{.txid_doc = "id",
                            .elision_mode = ElisionMode::WithSummary,
                            .elision_summary = "Same as the other command",
                            .fee = true,
                            .hex = true};
    EXPECT_EQ(Rendered(opts),
              (std::vector<std::string>{
                  "{ | (json object)",
                  "  ..., | Same as the other command",
                  "  \"fee\" : n | (numeric, optional) transaction fee in KZQ, omitted if block undo "
                  "data is not available",
                  "}",
              }));
}

TEST(TxDoc, WithSummaryKeepsVinUnderInnerElision)
{
    const TxDocOptions opts{.txid_doc = "id",
                            .elision_mode = ElisionMode::WithSummary,
                            .elision_summary = "Like the other",
                            .prevout = true,
                            .vin_inner_elision = "Inputs as there"};
    EXPECT_EQ(Rendered(opts),
              (std::vector<std::string>{
                  "{ | (json object)",
                  "  ..., | Like the other",
                  "  \"vin\" : [ | (json array)",
                  "    { | (json object) utxo being spent",
                  "      ..., | Inputs as there",
                  "      \"prevout\" : { | (json object) The previous output, omitted if block undo "
                  "data is not available",
                  "        \"generated\" : true|false, | (boolean) Coinbase or not",
                  "        \"height\" : n, | (numeric) The height of the prevout",
                  "        \"value\" : n, | (numeric) The value in KZQ",
                  "        \"scriptPubKey\" : { | (json object)",
                  "          \"asm\" : \"str\", | (string) Disassembly of the output script",
                  "          \"desc\" : \"str\", | (string) Inferred descriptor for the output",
                  "          \"hex\" : \"hex\", | (string) The raw output script bytes, hex-encoded",
                  "          \"address\" : \"str\", | (string, optional) The Zarnock address (only if "
                  "a well-defined address exists)",
                  "          \"type\" : \"str\" | (string) The type (one of: " + SCRIPT_TYPES + ")",
                  "        }",
                  "      }",
                  "    },",
                  "    ...",
                  "  ]",
                  "}",
              }));
}

TEST(TxDoc, WithoutSummary)
{
    const std::vector<RPCResult> top{TxDoc(TxDocOptions{.txid_doc = "id",
                                                        .elision_mode = ElisionMode::WithoutSummary,
                                                        .prevout = true,
                                                        .fee = true,
                                                        .vin_inner_elision = "Inputs as there"})};
    for (const RPCResult& node : top) {
        EXPECT_EQ(std::holds_alternative<NoElision>(node.m_opts.elision), node.m_key_name == "vin")
            << node.m_key_name;
        EXPECT_EQ(std::holds_alternative<SilentElision>(node.m_opts.elision), node.m_key_name != "vin")
            << node.m_key_name;
    }
    const std::vector<RPCResult>& input{InputMembers(top)};
    EXPECT_EQ(std::get<std::string>(input[0].m_opts.elision), "Inputs as there");
    for (size_t i = 1; i < input.size(); ++i) {
        EXPECT_EQ(std::holds_alternative<NoElision>(input[i].m_opts.elision),
                  input[i].m_key_name == "prevout")
            << input[i].m_key_name;
    }
    const std::vector<std::string> lines{Rendered(TxDocOptions{.elision_mode = ElisionMode::WithoutSummary,
                                                               .prevout = true,
                                                               .vin_inner_elision = "Inputs as there"})};
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "  \"vin\" : [ | (json array)");
    EXPECT_EQ(lines[3], "      ..., | Inputs as there");
    EXPECT_TRUE(lines[4].starts_with("      \"prevout\" : {")) << lines[4];
    EXPECT_EQ(lines[lines.size() - 2], "  ]");
}

TEST(TxDoc, WithoutSummaryAndNoInnerElisionDrawsNothing)
{
    const std::vector<RPCResult> top{
        TxDoc(TxDocOptions{.elision_mode = ElisionMode::WithoutSummary, .fee = true})};
    for (const RPCResult& node : top) {
        EXPECT_TRUE(std::holds_alternative<SilentElision>(node.m_opts.elision)) << node.m_key_name;
    }
    EXPECT_EQ(Keys(top).back(), "fee");
}

} // namespace
