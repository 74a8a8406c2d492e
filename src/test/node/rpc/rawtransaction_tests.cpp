#include <node/rpc/rawtransaction.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/base58.h>
#include <common/keys/key_io.h>
#include <common/script/psbt_transaction.h>
#include <node/rpc/server.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/secp256k1_signer.h>
#include <test/fixtures/signing_context.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

UniValue Call(RPCMethod (*factory)(), const std::string& params_json)
{
    JSONRPCRequest request;
    request.params = JsonValue(params_json);
    return factory().HandleRequest(request);
}

//! The (category, name) of every entry the builder adds, in the order added.
std::vector<std::pair<std::string, std::string>> Registered(void (*append)(CRPCTable&))
{
    CRPCTable table;
    const std::vector<std::string> before{table.listCommands()};
    append(table);
    std::vector<const CRPCCommand*> added;
    for (const auto& [name, entries] : table.Commands()) {
        if (std::find(before.begin(), before.end(), name) != before.end()) continue;
        added.insert(added.end(), entries.begin(), entries.end());
    }
    // The entries live in one static array, so their addresses give the
    // order in which the builder holds them.
    std::sort(added.begin(), added.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (const CRPCCommand* entry : added)
        out.emplace_back(entry->category, entry->name);
    return out;
}

TEST(RawTransactionTables, RegisterEachCommandOnceInOrderAndCategory)
{
    // The message examples name an address of the selected network.
    SelectChainParams(ChainType::Regtest);
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Registered(AppendRawTransactionRPCCommands),
              (Rows{{"rawtransactions", "getrawtransaction"},
                    {"rawtransactions", "createrawtransaction"},
                    {"rawtransactions", "decoderawtransaction"},
                    {"rawtransactions", "decodescript"},
                    {"rawtransactions", "combinerawtransaction"},
                    {"rawtransactions", "signrawtransactionwithkey"},
                    {"rawtransactions", "combinepsbt"},
                    {"rawtransactions", "finalizepsbt"},
                    {"rawtransactions", "createpsbt"},
                    {"rawtransactions", "analyzepsbt"}}));
    EXPECT_EQ(Registered(AppendSignMessageRPCCommands),
              (Rows{{"util", "verifymessage"}, {"util", "signmessagewithprivkey"}}));
    EXPECT_EQ(Registered(AppendTxoutProofRPCCommands),
              (Rows{{"blockchain", "gettxoutproof"}, {"blockchain", "verifytxoutproof"}}));
}

TEST(RawTransactionCommands, CreatePsbtWritesTheAskedVersionAfterTheConstructionChecks)
{
    SelectChainParams(ChainType::Regtest);
    const std::string inputs{R"([{"txid":")" + std::string(64, 'a') + R"(","vout":2}])"};
    for (const auto& [version_arg, version] :
         std::vector<std::pair<std::string, uint32_t>>{{"", 2}, {",0", 0}}) {
        const UniValue text{Call(createpsbt, "[" + inputs + ",{},0,null,2" + version_arg + "]")};
        const util::Result<PartiallySignedTransaction> psbt{DecodePSBTFromBase64(text.get_str())};
        ASSERT_TRUE(psbt) << version_arg;
        EXPECT_EQ(psbt->GetVersion(), version);
    }
    EXPECT_EQ(RpcOutcome([&] { Call(createpsbt, "[" + inputs + ",{},0,null,2,1]"); }),
              "error -8: The PSBT version can only be 2 or 0");
    EXPECT_EQ(RpcOutcome([&] { Call(createpsbt, "[" + inputs + ",{},0,null,4,3]"); }),
              "error -8: Invalid parameter, version out of range(1~3)");
}

TEST(RawTransactionCommands, MessageRoundTripWithoutANode)
{
    test::EnsureSigningContext();
    SelectChainParams(ChainType::Regtest);
    const test::TestSigner signer{7};
    // The network's secret-key text of a compressed key, written here.
    std::vector<unsigned char> payload{GetChainParams().Prefixes().Base58VersionBytes(Base58Kind::WifSecret)};
    payload.insert(payload.end(), signer.Secret().begin(), signer.Secret().end());
    payload.push_back(1);
    const std::string secret{Base58CheckEncode(payload)};
    const std::vector<unsigned char> pubkey{signer.PubKey(true)};
    const std::string address{FormatDestination(PKHash{CPubKey{std::span<const unsigned char>{pubkey}}})};
    const UniValue signature{Call(signmessagewithprivkey, R"([")" + secret + R"(","hi"])")};
    EXPECT_TRUE(
        Call(verifymessage, R"([")" + address + R"(",")" + signature.get_str() + R"(","hi"])").read_bool());
    EXPECT_FALSE(
        Call(verifymessage, R"([")" + address + R"(",")" + signature.get_str() + R"(","ho"])").read_bool());
    // The rejected key text stays out of the error.
    const std::string near_miss{secret.substr(0, secret.size() - 1) + (secret.back() == '2' ? "3" : "2")};
    const std::string outcome{
        RpcOutcome([&] { Call(signmessagewithprivkey, R"([")" + near_miss + R"(","hi"])"); })};
    EXPECT_EQ(outcome, "error -5: Invalid private key");
}

} // namespace
