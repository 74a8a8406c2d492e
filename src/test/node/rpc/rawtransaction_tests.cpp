/*
 * Exercises the raw transaction, PSBT and message commands in process: a factory builds the
 * command, JSON text becomes its parameters, and the result or the error text is compared. Tests
 * whose commands deal with addresses, keys or new transactions select a network first, and those
 * that construct inputs or outputs also need StartRPC, since construction refuses to go on while
 * no server runs. InterruptRPC then turns the same calls into errors. Other tests compare the
 * registered command tables, the documentation of a decoded PSBT and the exact sizes of serialized
 * transactions.
 */
#include <node/rpc/rawtransaction.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/keys/base58.h>
#include <common/keys/key_io.h>
#include <common/script/psbt_transaction.h>
#include <common/textforms/core_io.h>
#include <crypto/bytes/hex_base.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/psbt_args.h>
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

// The request carries no context, so this helper suits commands that work from their parameters
// alone. Errors are thrown to the caller; tests that expect one wrap the call in RpcOutcome to get
// it as text.
UniValue Call(RPCMethod (*factory)(), const std::string& params_json)
{
    JSONRPCRequest request;
    request.params = JsonValue(params_json);
    return factory().HandleRequest(request);
}

//! The (category, name) of every entry the builder adds, in the order added.
std::vector<std::pair<std::string, std::string>> Registered(void (*append)(CRPCTable&))
{
    // A fresh table may already hold commands of its own, so their names are noted before the
    // builder runs and skipped afterwards. An entry appended under one of those names would be
    // skipped as well.
    CRPCTable table;
    const std::vector<std::string> before{table.listCommands()};
    append(table);
    std::vector<const CRPCCommand*> added;
    // The table is walked by name, so the order found here says nothing about the order of
    // registration; the sort below restores it.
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

// The lists are compared whole, so a missing, extra, moved or recategorized command fails the
// test. A new command has to be added here at the same position as in its builder.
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
                    {"rawtransactions", "decodepsbt"},
                    {"rawtransactions", "combinepsbt"},
                    {"rawtransactions", "finalizepsbt"},
                    {"rawtransactions", "createpsbt"},
                    {"rawtransactions", "converttopsbt"},
                    {"rawtransactions", "utxoupdatepsbt"},
                    {"rawtransactions", "descriptorprocesspsbt"},
                    {"rawtransactions", "joinpsbts"},
                    {"rawtransactions", "analyzepsbt"}}));
    EXPECT_EQ(Registered(AppendSignMessageRPCCommands),
              (Rows{{"util", "verifymessage"}, {"util", "signmessagewithprivkey"}}));
    EXPECT_EQ(Registered(AppendTxoutProofRPCCommands),
              (Rows{{"blockchain", "gettxoutproof"}, {"blockchain", "verifytxoutproof"}}));
}

TEST(RawTransactionCommands, CreatePsbtWritesTheAskedVersionAfterTheConstructionChecks)
{
    SelectChainParams(ChainType::Regtest);
    // The construction runs the server's interruption point before each
    // input and output, which refuses while no server runs.
    StartRPC();
    // One input spending output 2 of a made-up transaction. The id needs to be 64 hex digits but
    // need not exist, as no chain is looked up.
    const std::string inputs{R"([{"txid":")" + std::string(64, 'a') + R"(","vout":2}])"};
    for (const auto& [version_arg, version] :
         std::vector<std::pair<std::string, uint32_t>>{{"", 2}, {",0", 0}}) {
        // The suffix fills the sixth parameter. With "" the call ends at the transaction version 2
        // and the PSBT version falls back to 2; with ",0" the PSBT version is 0.
        const UniValue text{Call(createpsbt, "[" + inputs + ",{},0,null,2" + version_arg + "]")};
        const util::Result<PartiallySignedTransaction> psbt{DecodePSBTFromBase64(text.get_str())};
        ASSERT_TRUE(psbt) << version_arg;
        EXPECT_EQ(psbt->GetVersion(), version);
    }
    EXPECT_EQ(RpcOutcome([&] { Call(createpsbt, "[" + inputs + ",{},0,null,2,1]"); }),
              "error -8: The PSBT version can only be 2 or 0");
    // Both versions are bad here, transaction version 4 and PSBT version 3. The error speaks of
    // the transaction, which shows that the PSBT version is looked at only after construction has
    // passed.
    EXPECT_EQ(RpcOutcome([&] { Call(createpsbt, "[" + inputs + ",{},0,null,4,3]"); }),
              "error -8: Invalid parameter, version out of range(1~3)");
}

TEST(RawTransactionCommands, CommandsOverManyInputsStopOnceTheServerIsInterrupted)
{
    SelectChainParams(ChainType::Regtest);
    node::NodeContext node;
    // Unlike Call, this sets a node context on the request and returns the outcome as text, so
    // that the commands get as far as their interruption point instead of stopping for want of a
    // context.
    const auto call{[&](RPCMethod (*factory)(), const std::string& params_json) {
        JSONRPCRequest request;
        request.params = JsonValue(params_json);
        request.context = &node;
        return RpcOutcome([&] { factory().HandleRequest(request); });
    }};
    const std::string inputs{R"([{"txid":")" + std::string(64, 'a') + R"(","vout":2}])"};
    StartRPC();
    // Has to be made between StartRPC and InterruptRPC, because createpsbt passes the same
    // interruption point that the loop below expects to refuse.
    const std::string psbt{Call(createpsbt, "[" + inputs + ",{}]").get_str()};
    // What follows runs the interruption point before its first input or
    // output, and so ends at once.
    InterruptRPC();
    for (const auto& [factory, params] : std::vector<std::pair<RPCMethod (*)(), std::string>>{
             {createrawtransaction, "[" + inputs + ",{}]"},
             {createpsbt, "[" + inputs + ",{}]"},
             {utxoupdatepsbt, "[\"" + psbt + "\"]"},
             {descriptorprocesspsbt, "[\"" + psbt + "\",[]]"},
         }) {
        EXPECT_EQ(call(factory, params), "error -9: Shutting down") << params;
    }
}

// Signs with a key given as text and verifies against the address of the same key, then checks
// that another message fails and that a damaged key is refused.
TEST(RawTransactionCommands, MessageRoundTripWithoutANode)
{
    test::EnsureSigningContext();
    SelectChainParams(ChainType::Regtest);
    const test::TestSigner signer{7};
    // The network's secret-key text of a compressed key, written here.
    std::vector<unsigned char> payload{GetChainParams().Prefixes().Base58VersionBytes(Base58Kind::WifSecret)};
    payload.insert(payload.end(), signer.Secret().begin(), signer.Secret().end());
    // The trailing byte 1 marks the key as one with a compressed public key. The address below
    // must therefore hash the compressed form too, or the signature would verify against a
    // different key hash.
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
    // The altered last character is still a Base58 digit: a final '2' becomes '3' and anything
    // else becomes '2'. The text keeps its length and always differs from the real key, so it
    // decodes but its checksum no longer matches.
    const std::string outcome{
        RpcOutcome([&] { Call(signmessagewithprivkey, R"([")" + near_miss + R"(","hi"])"); })};
    EXPECT_EQ(outcome, "error -5: Invalid private key");
}

} // namespace

namespace {
//! The keys of the one element object of an "inputs" or "outputs" entry,
//! and whether every one of them is optional.
std::pair<std::vector<std::string>, bool> ElementKeys(const RPCResult& doc)
{
    std::vector<std::string> keys;
    bool all_optional{true};
    // The entry documents an array whose single inner item is the element object, hence the two
    // levels of m_inner. The keys are kept in documented order, and one entry that is not optional
    // turns the flag false for good.
    for (const RPCResult& entry : doc.m_inner.at(0).m_inner) {
        keys.push_back(entry.m_key_name);
        all_optional = all_optional && entry.m_optional;
    }
    return {keys, all_optional};
}
} // namespace

TEST(RawTransactionCommands, DecodedPsbtDocumentationIsBuiltOnceInOrder)
{
    // Addresses are compared, not contents: two calls must return a reference to the same object,
    // not to equal copies.
    EXPECT_EQ(&DecodePSBTInputsDoc(), &DecodePSBTInputsDoc());
    EXPECT_EQ(&DecodePSBTOutputsDoc(), &DecodePSBTOutputsDoc());
    const RPCResult& inputs{DecodePSBTInputsDoc()};
    const RPCResult& outputs{DecodePSBTOutputsDoc()};
    EXPECT_EQ(inputs.m_key_name, "inputs");
    EXPECT_FALSE(inputs.m_optional);
    EXPECT_EQ(inputs.m_description, "");
    EXPECT_EQ(outputs.m_key_name, "outputs");
    EXPECT_FALSE(outputs.m_optional);
    // Order counts as well as presence, so a field added to the decoded output needs its key here
    // at the matching position.
    EXPECT_EQ(ElementKeys(inputs),
              (std::pair{std::vector<std::string>{
                             "non_witness_utxo", "witness_utxo", "partial_signatures", "sighash", "redeem_script",
                             "witness_script", "vip32_derivs", "final_scriptSig", "final_scriptwitness",
                             "ripemd160_preimages", "sha256_preimages", "hash160_preimages", "hash256_preimages",
                             "previous_txid", "previous_vout", "sequence", "time_locktime", "height_locktime",
                             "taproot_key_path_sig", "taproot_script_path_sigs", "taproot_scripts",
                             "taproot_vip32_derivs", "taproot_internal_key", "taproot_merkle_root",
                             "musig2_participant_pubkeys", "musig2_pubnonces", "musig2_partial_sigs", "unknown",
                             "proprietary"},
                         true}));
    EXPECT_EQ(ElementKeys(outputs),
              (std::pair{std::vector<std::string>{"redeem_script", "witness_script", "vip32_derivs", "amount",
                                                  "script", "taproot_internal_key", "taproot_tree",
                                                  "taproot_vip32_derivs", "musig2_participant_pubkeys", "unknown",
                                                  "proprietary"},
                         true}));
    // The witness UTXO's amount names the unit with no other separator.
    EXPECT_EQ(inputs.m_inner[0].m_inner[1].m_inner[0].m_description, "The value in KZQ");
}

TEST(RawTransactionCommands, SerializeMutableTransactionUsesTheWitnessFormOnlyWithWitnessData)
{
    CMutableTransaction tx;
    // The empty script makes this input 36 + 1 + 4 = 41 bytes, for outpoint, script length and
    // sequence. The output below takes 8 + 1 + 1 = 10, so the whole transaction is 61 bytes.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 1});
    tx.vout.emplace_back(5, CScript{} << OP_1);
    DataStream plain;
    SerializeMutableTransaction(tx, plain, /*allow_witness=*/false);
    DataStream allowed;
    SerializeMutableTransaction(tx, allowed, /*allow_witness=*/true);
    // Allowing witness data changes nothing while no input has any; the two streams must match
    // byte for byte.
    EXPECT_EQ(BytesToHex(std::span{plain.data(), plain.size()}), BytesToHex(std::span{allowed.data(), allowed.size()}));
    // version, one input, one output, lock time: no marker.
    EXPECT_EQ(plain.size(), 4U + 1 + 41 + 1 + 10 + 4);

    tx.vin[0].scriptWitness.stack.push_back({0xab});
    DataStream with_witness;
    SerializeMutableTransaction(tx, with_witness, /*allow_witness=*/true);
    // Two bytes are the marker and the flag, three are the witness itself: item count 1, item
    // length 1 and the byte ab. The size goes from 61 to 66.
    ASSERT_EQ(with_witness.size(), plain.size() + 2 + 3);
    // Offset 4 is the first byte after the version. A zero there, where the input count would
    // stand, announces the witness form, and the 1 after it is the flag.
    EXPECT_EQ(std::to_integer<int>(with_witness.data()[4]), 0);
    EXPECT_EQ(std::to_integer<int>(with_witness.data()[5]), 1);
    EXPECT_EQ(SerializedTransactionHex(tx), TransactionToHex(CTransaction{tx}));
    DataStream refused;
    SerializeMutableTransaction(tx, refused, /*allow_witness=*/false);
    // The transaction still holds its witness, yet disallowing it gives the 61-byte form again;
    // the data is left out without an error.
    EXPECT_EQ(refused.size(), plain.size());
}
