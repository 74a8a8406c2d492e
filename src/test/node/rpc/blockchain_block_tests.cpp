/*
 * Tests the size counters for serialized blocks and the results of getblock and getblockheader,
 * from single helpers up to whole commands. The counters are held against the real serializer. For
 * the commands, a fixture owns a test chain and passes JSON parameters through the RPC layer;
 * either the result or an error flattened to a string comes back. Many expected values are derived
 * from block index entries and from blocks read back through the block manager. The fixture tests
 * extend the chain first, because the heights they look up depend on it.
 */
#include <node/rpc/blockchain.h>

#include <common/options/args.h>
#include <common/rpc/request.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/server.h>
#include <node/rpc/util.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/chain_interface_node.h>
#include <test/fixtures/rpc_outcome.h>
#include <util/format/tinyformat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_chainiface::InterfaceNode;

// Tells an absent key from one that holds null, which operator[] would both report as null. The
// index that the lookup fills in is not needed.
bool Has(const UniValue& object, const std::string& key)
{
    size_t index;
    return object.find_key_index(key, index);
}

// Repeats one raw byte, so length is the exact script size; the bytes need not form a meaningful
// program.
CScript Script(size_t length, Opcode op)
{
    const std::vector<unsigned char> bytes(length, static_cast<unsigned char>(op));
    return CScript{bytes.begin(), bytes.end()};
}

TEST(BlockCounting, CompactSizeBoundaries)
{
    struct Case
    {
        uint64_t n;
        uint64_t bytes;
    };
    // Values below 253 take one byte. Larger ones take a marker byte plus 2, 4 or 8 bytes of
    // value, so 0xffff costs 3 and 0x10000 costs 5.
    const Case cases[]{
        {0, 1},       {252, 1},        {253, 3},         {0xffff, 3},
        {0x10000, 5}, {0xffffffff, 5}, {0x100000000, 9}, {std::numeric_limits<uint64_t>::max(), 9},
    };
    for (const Case& c : cases) {
        // Starting at 7 instead of 0 shows that the counter is added to, not overwritten: for n =
        // 253 it must end at 10.
        uint64_t size{7};
        CountCompactSize(size, c.n);
        EXPECT_EQ(size, 7 + c.bytes) << c.n;
        // The real encoder confirms the table, so the counter and the serializer cannot drift
        // apart unnoticed.
        DataStream encoded;
        PutCompactSize(encoded, c.n);
        EXPECT_EQ(encoded.size(), c.bytes) << c.n;
    }
}

TEST(BlockCounting, TransactionBytesMatchTheSerialization)
{
    // The script lengths reach all three smaller prefix widths: 300 takes 3 bytes, 70000 takes 5
    // and the empty script 1.
    CMutableTransaction plain;
    plain.vin.emplace_back(COutPoint{Txid{}, 3}, Script(300, OP_1));
    plain.vout.emplace_back(5, Script(70000, OP_2));
    plain.vout.emplace_back(6, CScript{});

    CMutableTransaction witness{plain};
    witness.vin.emplace_back(COutPoint{Txid{}, 4}, CScript{});
    // Only the second input gets a stack. The first still costs a zero count byte in the witness
    // form, because stacks are written for every input once one has a witness. The 260-byte item
    // needs a 3-byte length, and the empty item is its length byte alone.
    witness.vin[1].scriptWitness.stack = {
        std::vector<unsigned char>(1, 9), std::vector<unsigned char>(260, 8), {}};

    for (const CMutableTransaction& mtx : {plain, witness}) {
        const CTransaction tx{mtx};
        // For the transaction without a witness both forms have the same size, since marker, flag
        // and stacks are written only when a witness exists.
        for (const bool with_witness : {false, true}) {
            uint64_t size{0};
            CountTransactionBytes(size, tx, with_witness);
            const uint64_t expected{with_witness ? GetSerializeSize(TX_FORM_WITNESS(tx))
                                                 : GetSerializeSize(TX_FORM_LEGACY(tx))};
            EXPECT_EQ(size, expected) << tx.HasWitness() << with_witness;
        }
    }
}

TEST(BlockCounting, CoinbaseMetadata)
{
    CMutableTransaction coinbase;
    coinbase.version = 3;
    coinbase.nLockTime = 77;
    // The two opcodes are the bytes 0x55 and 0x00, hence "5500" in the result. The sequence lies
    // above the signed 32-bit range and must print as 4294967294, not as -2. No witness key
    // appears while the stack is empty.
    coinbase.vin.emplace_back(COutPoint{}, CScript{} << OP_5 << OP_0, 0xfffffffe);
    coinbase.vout.emplace_back(1, CScript{});
    EXPECT_EQ(coinbaseTxToJSON(CTransaction{coinbase}).to_json(),
              R"({"version":3,"locktime":77,"sequence":4294967294,"coinbase":"5500"})");

    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(2, 0xab)};
    EXPECT_EQ(coinbaseTxToJSON(CTransaction{coinbase})["witness"].get_str(), "abab");

    // More than one witness element is no coinbase validation would accept.
    coinbase.vin[0].scriptWitness.stack.emplace_back(1, 0x01);
    // The lambda delays the call so that RpcOutcome can turn the failed internal check into text.
    EXPECT_EQ(RpcOutcome([&] { coinbaseTxToJSON(CTransaction{coinbase}); }),
              "check: Internal bug detected: witness_stack.size() == 1");
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own chain,
// while the RPC server is started once for the whole suite.
class BlockJsonTest : public ::testing::Test
{
protected:
    //! getblock's detailed verbosities run the server's interruption point,
    //! which refuses while no server runs.
    static void SetUpTestSuite() { StartRPC(); }

    InterfaceNode m_chain;
    const CRPCCommand m_getblock{"blockchain", &getblock};
    const CRPCCommand m_getblockheader{"blockchain", &getblockheader};

    //! The result, or "error <code> <message>".
    UniValue Call(const CRPCCommand& command, const std::string& params)
    {
        JSONRPCRequest request;
        // The parameters may be an array or, for named arguments, an object; both take the same
        // way through ExecuteRPCCommand.
        request.method_name = command.name;
        request.params = JsonValue(params);
        request.context = &m_chain.Context();
        UniValue result;
        try {
            ExecuteRPCCommand(command, request, result, true);
        } catch (const UniValue& error) {
            // An RPC failure is thrown as a JSON object. Code -5 with its message becomes "error
            // -5 Block not found", which tests can compare as one string. Exceptions of other
            // types are not caught here.
            return UniValue{"error " + error["code"].to_json() + " " + error["message"].get_str()};
        }
        return result;
    }
    // The verbosity is spliced in as raw JSON, so a bare 2 is a number, a quoted 2 is a string,
    // and null is a null argument.
    UniValue Block(const CBlockIndex& entry, const std::string& verbosity)
    {
        return Call(m_getblock, "[\"" + entry.GetBlockHash().HexText() + "\"," + verbosity + "]");
    }
    UniValue Header(const CBlockIndex& entry, const std::string& verbose = "true")
    {
        return Call(m_getblockheader, "[\"" + entry.GetBlockHash().HexText() + "\"," + verbose + "]");
    }
    // The lock covers the lookup only. Callers use the entry after it is released and so rely on
    // the node keeping index entries for the whole test.
    const CBlockIndex* At(int height)
    {
        MainLock lock{cs_main};
        return m_chain.Current().m_chain[height];
    }
    CBlock Read(const CBlockIndex& entry)
    {
        CBlock block;
        EXPECT_TRUE(m_chain.BlockMan().ReadBlock(block, entry));
        return block;
    }
    static std::string Hex(const DataStream& stream)
    {
        return BytesToHex(std::span<const std::byte>{stream.data(), stream.size()});
    }
};

TEST_F(BlockJsonTest, HeaderObjectOfTheGenesisBlock)
{
    m_chain.Extend(2);
    const CBlockIndex& genesis{*At(0)};
    const UniValue header{Header(genesis)};
    ASSERT_TRUE(header.is_object()) << header.to_json();

    // The comparison covers the order of the keys and also shows that the genesis block has no
    // previousblockhash.
    const std::vector<std::string> keys{"hash",       "confirmations", "height",       "version",
                                        "versionHex", "merkleroot",    "time",         "mediantime",
                                        "nonce",      "bits",          "target",       "difficulty",
                                        "chainwork",  "nTx",           "nextblockhash"};
    EXPECT_EQ(header.member_names(), keys);
    // The count includes the block itself: tip height 2 minus height 0 plus 1.
    EXPECT_EQ(header["confirmations"].read_int<int>(), 3);
    EXPECT_EQ(header["height"].read_int<int>(), 0);
    EXPECT_EQ(header["nextblockhash"].get_str(), At(1)->GetBlockHash().HexText());
    EXPECT_EQ(header["bits"].get_str(), tinyformat::FormatToString("%08x", genesis.nBits));
    // Without ancestors, the median is taken over a single time, the block's own.
    EXPECT_EQ(header["mediantime"].read_int<int64_t>(), int64_t{genesis.nTime});
    EXPECT_EQ(header["nTx"].read_int<int>(), 1);
    // One block's work, as the regtest target gives it: 2^256 / (target + 1).
    const arith_uint256 target{UintToArith256(HashFromHex(header["target"].get_str()).value())};
    // 2^256 does not fit in 256 bits, so the quotient is rewritten. ~target equals 2^256 - 1 -
    // target, and dividing it by target + 1 gives one less than the wanted value. In 8 bits with
    // target 127: 128 / 128 + 1 = 2, the same as 256 / 128.
    EXPECT_EQ(header["chainwork"].get_str(), ArithToUint256((~target / (target + 1)) + 1).HexText());

    // The hex form is the 80-byte header, with a zero parent hash.
    const UniValue hex{Header(genesis, "false")};
    DataStream expected;
    expected << Read(genesis).GetBlockHeader();
    EXPECT_EQ(hex.get_str(), Hex(expected));
    EXPECT_EQ(hex.get_str().size(), 160u);
    // The four version bytes fill the first 8 digits, so the 32-byte parent hash starts at digit
    // 8.
    EXPECT_EQ(hex.get_str().substr(8, 64), std::string(64, '0'));
}

TEST_F(BlockJsonTest, HeaderPlacesEntriesRelativeToTheTip)
{
    // The active chain covers heights 0 to 4. The branch leaves it at height 2 with one block at
    // height 3, which has less work than the tip and so does not replace it.
    CBlockIndex* tip{m_chain.Extend(4)};
    const CBlockIndex* fork{At(2)};
    // A shorter branch stays stale.
    CBlockIndex* stale{m_chain.Branch(const_cast<CBlockIndex*>(fork), 1, /*extra=*/5)};
    ASSERT_EQ(m_chain.Tip(), tip);

    const UniValue tip_header{Header(*tip)};
    EXPECT_EQ(tip_header["confirmations"].read_int<int>(), 1);
    EXPECT_FALSE(Has(tip_header, "nextblockhash"));
    const UniValue parent{Header(*tip->pprev)};
    EXPECT_EQ(parent["confirmations"].read_int<int>(), 2);
    EXPECT_EQ(parent["nextblockhash"].get_str(), tip->GetBlockHash().HexText());

    const UniValue stale_header{Header(*stale)};
    // -1 marks an entry off the chain and cannot be mistaken for a depth, as the tip itself
    // already counts 1.
    EXPECT_EQ(stale_header["confirmations"].read_int<int>(), -1);
    EXPECT_FALSE(Has(stale_header, "nextblockhash"));
    EXPECT_EQ(stale_header["previousblockhash"].get_str(), fork->GetBlockHash().HexText());
    // The work of the stale branch adds its own block to the fork's work.
    EXPECT_EQ(stale_header["chainwork"].get_str(),
              ArithToUint256(fork->nChainWork + (tip->nChainWork - tip->pprev->nChainWork)).HexText());

    // Relative to a lower tip, a higher entry is off the chain; a negative
    // version keeps eight hex digits.
    CBlockIndex lowered{*tip};
    // The change is made to a copy, so the entry in the chain keeps its version. In 32-bit two's
    // complement, -2 is fffffffe.
    lowered.nVersion = -2;
    // Called directly, the function takes the tip as an argument; here that is height 1, below the
    // described height 4.
    const UniValue described{
        DescribeBlockHeader(*At(1), lowered, m_chain.Context().chainman->GetConsensus().pow_limit)};
    EXPECT_EQ(described["confirmations"].read_int<int>(), -1);
    EXPECT_EQ(described["version"].read_int<int>(), -2);
    EXPECT_EQ(described["versionHex"].get_str(), "fffffffe");
}

TEST_F(BlockJsonTest, HeaderErrors)
{
    m_chain.Extend(1);
    const std::string unknown(64, 'a');
    // The codes separate the causes: -5 for a well-formed hash that is not found, -8 for malformed
    // text and -3 for a wrong JSON type.
    EXPECT_EQ(Call(m_getblockheader, "[\"" + unknown + "\"]").get_str(), "error -5 Block not found");
    // Each bad value breaks one rule only: "abc" is hexadecimal but too short, while the run of g
    // has the right length but no hex digit.
    EXPECT_EQ(Call(m_getblockheader, R"(["abc"])").get_str(),
              "error -8 hash must be of length 64 (not 3, for 'abc')");
    EXPECT_EQ(Call(m_getblockheader, "[\"" + std::string(64, 'g') + "\"]").get_str(),
              "error -8 hash must be hexadecimal string (not <64 characters>)");
    // The flag must be a real boolean here, whereas getblock takes booleans and numbers alike.
    EXPECT_TRUE(Call(m_getblockheader, "[\"" + unknown + "\", 1]").get_str().starts_with("error -3 "));
    // Null and omission both give the object.
    EXPECT_TRUE(Call(m_getblockheader, "[\"" + At(1)->GetBlockHash().HexText() + "\", null]").is_object());
}

TEST_F(BlockJsonTest, BlockVerbosities)
{
    // A coinbase can be spent only after 100 blocks, so block 102 is the first that can hold a
    // spend of the coinbase of height 2.
    m_chain.Extend(102);
    const CBlockIndex& entry{*At(102)};
    const CBlock block{Read(entry)};
    ASSERT_EQ(block.vtx.size(), 2u);
    DataStream stored;
    stored << TX_FORM_WITNESS(block);

    for (const char* zero : {"0", "-1", "false"}) {
        EXPECT_EQ(Block(entry, zero).get_str(), Hex(stored)) << zero;
    }
    // This result is the reference for level 1: true, the named argument verbose and null must all
    // reproduce its text, key order included.
    const UniValue one{Block(entry, "1")};
    EXPECT_EQ(Block(entry, "true").to_json(), one.to_json());
    EXPECT_EQ(Call(m_getblock, "{\"blockhash\":\"" + entry.GetBlockHash().HexText() + "\",\"verbose\":1}")
                  .to_json(),
              one.to_json());
    // Level 4 is treated as 3 instead of being refused.
    EXPECT_EQ(Block(entry, "4").to_json(), Block(entry, "3").to_json());
    EXPECT_EQ(Block(entry, "null").to_json(), one.to_json());

    // The header keys come first and equal getblockheader's.
    const UniValue header{Header(entry)};
    const auto header_keys{header.member_names()};
    const auto keys{one.member_names()};
    // This has to be an ASSERT, because the loop below indexes keys by header position and would
    // run past the end of a shorter list.
    ASSERT_EQ(keys.size(), header_keys.size() + 5);
    for (size_t i = 0; i < header_keys.size(); ++i) {
        EXPECT_EQ(keys[i], header_keys[i]);
        EXPECT_EQ(one[keys[i]].to_json(), header[keys[i]].to_json()) << keys[i];
    }
    EXPECT_EQ(std::vector<std::string>(keys.begin() + header_keys.size(), keys.end()),
              (std::vector<std::string>{"strippedsize", "size", "weight", "coinbase_tx", "tx"}));

    const uint64_t stripped{GetSerializeSize(TX_FORM_LEGACY(block))};
    EXPECT_EQ(one["size"].read_int<uint64_t>(), stored.size());
    EXPECT_EQ(one["strippedsize"].read_int<uint64_t>(), stripped);
    // Weight counts stripped bytes four times and witness bytes once. The full size already holds
    // the stripped bytes once, so three more are added: 200 stripped and 240 in full give 840.
    EXPECT_EQ(one["weight"].read_int<uint64_t>(), 3 * stripped + stored.size());
    EXPECT_EQ(one["coinbase_tx"].to_json(), coinbaseTxToJSON(*block.vtx[0]).to_json());
    EXPECT_EQ(one["tx"].to_json(), "[\"" + block.vtx[0]->GetHash().HexText() + "\",\"" +
                                       block.vtx[1]->GetHash().HexText() + "\"]");

    // The spend pays the coinbase of height 2 into two outputs.
    const CBlock origin{Read(*At(2))};
    const CAmount fee{origin.vtx[0]->vout[0].nValue - block.vtx[1]->GetValueOut()};
    // The quotient is whole coins and the remainder is padded to eight digits, so a fee of 1500
    // units reads 0.00001500.
    const std::string fee_text{tinyformat::FormatToString("%d.%08d", fee / COIN, fee % COIN)};
    for (const char* verbosity : {"2", "3"}) {
        const UniValue detailed{Block(entry, verbosity)};
        const UniValue& txs{detailed["tx"]};
        ASSERT_EQ(txs.size(), 2u) << verbosity;
        // A coinbase spends no earlier output, so it has neither a fee nor a prevout at any level.
        EXPECT_FALSE(Has(txs[0], "fee")) << verbosity;
        EXPECT_FALSE(Has(txs[0]["vin"][0], "prevout")) << verbosity;
        EXPECT_FALSE(Has(txs[0], "blockhash"));
        EXPECT_TRUE(Has(txs[0], "hex"));
        EXPECT_EQ(txs[1]["fee"].to_json(), fee_text) << verbosity;
        // Both levels report the fee, but only level 3 shows the spent output itself.
        EXPECT_EQ(Has(txs[1]["vin"][0], "prevout"), std::string{verbosity} == "3");
    }
    const UniValue prevout{Block(entry, "3")["tx"][1]["vin"][0]["prevout"]};
    EXPECT_EQ(prevout["height"].read_int<int>(), 2);
    EXPECT_TRUE(prevout["generated"].read_bool());
    EXPECT_TRUE(Has(prevout["scriptPubKey"], "desc"));

    EXPECT_TRUE(Block(entry, "\"2\"").get_str().starts_with("error -3 ")) << Block(entry, "\"2\"").to_json();
}

TEST_F(BlockJsonTest, UndoRecordShorterThanTheBlock)
{
    // Block 101 holds a coinbase and one spend. Undo data covers spends only, so its record has a
    // single entry.
    m_chain.Extend(101);
    const CBlockIndex& entry{*At(101)};
    // Only this copy in memory grows; the stored block and its undo record stay as they are.
    CBlock block{Read(entry)};
    const auto& consensus{m_chain.Context().chainman->GetConsensus()};
    // The record holds one entry; a block with one more spend cannot be
    // paired with it and must not read past it.
    block.vtx.push_back(block.vtx[1]);
    EXPECT_THROW(
        blockToJSON(m_chain.BlockMan(), block, entry, entry, TxVerbosity::SHOW_DETAILS, consensus.pow_limit),
        std::out_of_range);
    // Without undo data nothing is paired.
    EXPECT_EQ(
        blockToJSON(m_chain.BlockMan(), block, entry, entry, TxVerbosity::IDS_ONLY, consensus.pow_limit)["tx"]
            .size(),
        3u);
}

// A type of its own, so EXPECT_THROW shows that the exception came from the interruption point and
// got out uncaught.
struct StopBlock
{
};

TEST_F(BlockJsonTest, InterruptionPointRunsBeforeEachTransactionInputAndOutput)
{
    m_chain.Extend(102);
    const CBlockIndex& entry{*At(102)};
    const CBlock block{Read(entry)};
    const uint256& pow_limit{m_chain.Context().chainman->GetConsensus().pow_limit};
    // Counts one run per transaction plus one per input and output; a spend with one input and two
    // outputs adds 4.
    int detailed_runs{0};
    for (const CTransactionRef& tx : block.vtx)
        detailed_runs += static_cast<int>(1 + tx->vin.size() + tx->vout.size());
    struct Case
    {
        TxVerbosity verbosity;
        //! The run that throws (0: none does).
        int throw_at;
        int runs;
    };
    // Listing ids never reaches the interruption point. In the throwing rows, the run count equals
    // the throwing run, which shows that rendering stops there: with a throw at run 2, no third
    // run follows.
    for (const Case& c : std::vector<Case>{
             {TxVerbosity::IDS_ONLY, 0, 0},
             {TxVerbosity::SHOW_DETAILS, 0, detailed_runs},
             {TxVerbosity::SHOW_DETAILS_PREVOUTS, 0, detailed_runs},
             {TxVerbosity::SHOW_DETAILS, detailed_runs, detailed_runs},
             {TxVerbosity::SHOW_DETAILS_PREVOUTS, 2, 2},
         }) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.verbosity) << " " << c.throw_at);
        int runs{0};
        // The counter goes up before the comparison, so runs are numbered from 1 and a throw_at of
        // 0 never matches.
        const std::function<void()> point{[&] {
            if (++runs == c.throw_at) throw StopBlock{};
        }};
        if (c.throw_at == 0) {
            // The call it is compared with passes no interruption point and so leaves the run
            // count alone.
            const UniValue json{blockToJSON(m_chain.BlockMan(), block, entry, entry, c.verbosity, pow_limit, point)};
            // The checks change nothing in the object.
            EXPECT_EQ(json.to_json(),
                      blockToJSON(m_chain.BlockMan(), block, entry, entry, c.verbosity, pow_limit).to_json());
        } else {
            EXPECT_THROW(blockToJSON(m_chain.BlockMan(), block, entry, entry, c.verbosity, pow_limit, point),
                         StopBlock);
        }
        EXPECT_EQ(runs, c.runs);
    }
}

TEST_F(BlockJsonTest, WrittenBlockTextEqualsTheTreeText)
{
    m_chain.Extend(103);
    const auto& consensus{m_chain.Context().chainman->GetConsensus()};
    // The side block sits at height 102, below the tip at 103, so it is stored but not connected.
    // Undo data is written on connection, which is why it has none.
    CBlockIndex* side{m_chain.Branch(const_cast<CBlockIndex*>(At(101)), 1, /*extra=*/7)};

    // A block of varied transactions over the side entry, which has no undo
    // record: a coinbase with a witness, a spend of several inputs with
    // witness stacks (an empty item among them), a legacy spend with a
    // script of unknown opcodes, and an output with no script.
    CBlock varied{Read(*side)};
    // Transactions in a block are immutable, so the coinbase is copied into a mutable one, changed
    // and wrapped again. Its id stays the same, because ids leave the witness out.
    CMutableTransaction coinbase{*varied.vtx[0]};
    coinbase.vin[0].scriptWitness.stack = {std::vector<unsigned char>(32, 0)};
    varied.vtx[0] = MakeTransactionRef(std::move(coinbase));
    CMutableTransaction witness_spend;
    witness_spend.version = 2;
    // The inputs name outputs 0 to 2 of the coinbase whether or not they exist, since rendering
    // does not validate spends. The sequence numbers run from 0 to 2 as well.
    for (uint32_t n = 0; n < 3; ++n) {
        witness_spend.vin.emplace_back(COutPoint{varied.vtx[0]->GetHash(), n}, CScript{}, n);
        witness_spend.vin.back().scriptWitness.stack = {{0x51}, {}, std::vector<unsigned char>(73, 0x30)};
    }
    witness_spend.vout.emplace_back(1234, Script(22, OP_0));
    witness_spend.vout.emplace_back(0, CScript{});
    // This must be added before the legacy spend is built, because that one takes the id of the
    // last transaction in the block.
    varied.vtx.push_back(MakeTransactionRef(witness_spend));
    CMutableTransaction legacy_spend;
    legacy_spend.vin.emplace_back(COutPoint{varied.vtx.back()->GetHash(), 0},
                                  Script(5, static_cast<Opcode>(0xba)));
    legacy_spend.vout.emplace_back(99, Script(3, OP_RETURN));
    legacy_spend.nLockTime = 500;
    varied.vtx.push_back(MakeTransactionRef(legacy_spend));

    struct Case
    {
        const char* what;
        const CBlockIndex* entry;
        CBlock block;
    };
    // Entry and block are separate members, which lets the varied block be described under the
    // side entry although it was never stored.
    const std::vector<Case> cases{
        {"genesis", At(0), Read(*At(0))}, {"with undo", At(102), Read(*At(102))},
        {"tip", At(103), Read(*At(103))}, {"side", side, Read(*side)},
        {"varied", side, varied},
    };
    for (const Case& c : cases) {
        for (const TxVerbosity verbosity :
             {TxVerbosity::IDS_ONLY, TxVerbosity::SHOW_DETAILS, TxVerbosity::SHOW_DETAILS_PREVOUTS}) {
            // The tree's text is the reference. Comparing strings instead of parsed values also
            // catches differences in key order, escaping and number format.
            const std::string tree{blockToJSON(m_chain.BlockMan(), c.block, *m_chain.Tip(), *c.entry,
                                               verbosity, consensus.pow_limit)
                                       .to_json()};
            // The writer appends to the string it is given, so text that is already there must
            // survive.
            std::string written{"kept"};
            WriteBlockJSON(m_chain.BlockMan(), c.block, *m_chain.Tip(), *c.entry, verbosity,
                           consensus.pow_limit, written);
            EXPECT_EQ(written, "kept" + tree) << c.what << " " << static_cast<int>(verbosity);
        }
    }
    // Spent outputs appear in the compared text.
    std::string with_prevouts;
    WriteBlockJSON(m_chain.BlockMan(), Read(*At(102)), *m_chain.Tip(), *At(102),
                   TxVerbosity::SHOW_DETAILS_PREVOUTS, consensus.pow_limit, with_prevouts);
    // Equality would also hold if both renderings lacked the spent outputs, so one of them is
    // searched directly.
    EXPECT_NE(with_prevouts.find("\"prevout\":{\"generated\":true"), std::string::npos);

    // A record shorter than the block throws as the tree does.
    CBlock longer{Read(*At(102))};
    longer.vtx.push_back(longer.vtx[1]);
    std::string out;
    EXPECT_THROW(WriteBlockJSON(m_chain.BlockMan(), longer, *m_chain.Tip(), *At(102),
                                TxVerbosity::SHOW_DETAILS, consensus.pow_limit, out),
                 std::out_of_range);
}

TEST_F(BlockJsonTest, BlockAvailabilityAndDamagedUndo)
{
    m_chain.Extend(3);
    const CBlockIndex& entry{*At(3)};
    EXPECT_EQ(Call(m_getblock, "[\"" + std::string(64, '1') + "\"]").get_str(), "error -5 Block not found");
    EXPECT_EQ(Call(m_getblock, R"(["xyz"])").get_str(),
              "error -8 blockhash must be of length 64 (not 3, for 'xyz')");

    // A side block has no undo record: no fees, and no failure.
    CBlockIndex* side{m_chain.Branch(const_cast<CBlockIndex*>(At(1)), 1, /*extra=*/3)};
    // A missing record and a damaged one are different cases. Nothing was recorded for this block,
    // so level 3 still answers; further down, a record exists but cannot be read, and that is an
    // error.
    const UniValue side_block{Block(*side, "3")};
    ASSERT_TRUE(side_block.is_object()) << side_block.to_json();
    EXPECT_EQ(side_block["confirmations"].read_int<int>(), -1);

    // A header without its block.
    CBlock next{m_chain.TestNode().Make(entry, /*extra=*/9)};
    // Only the header is handed in, so the index gains an entry that has no block data behind it.
    const CBlockHeader next_header{next.GetBlockHeader()};
    BlockValidationState state;
    ASSERT_TRUE(m_chain.Context().chainman->ProcessNewBlockHeaders({&next_header, 1}, true, state));
    const CBlockIndex* header_only{m_chain.Lookup(next.GetHash())};
    ASSERT_NE(header_only, nullptr);
    EXPECT_EQ(Block(*header_only, "0").get_str(), "error -1 Block not available (not fully downloaded)");
    // The header command still answers, with nTx at 0 as long as the block itself has not arrived.
    EXPECT_EQ(Header(*header_only)["nTx"].read_int<int>(), 0);

    // Cut the undo file inside the tip's record.
    {
        // The flush comes before the cut, so that the files are already written out when one is
        // shortened.
        MainLock lock{cs_main};
        m_chain.Current().ForceFlushStateToDisk();
    }
    // Undo files lie beside the block files, so the directory is taken from the path of the block
    // file.
    const auto rev{m_chain.BlockMan().BlockFilePathFor(FlatFilePos{entry.nFile, 0}).parent_path() /
                   "rev00000.dat"};
    ASSERT_TRUE(std::filesystem::exists(rev));
    // Only two bytes past nUndoPos remain, too few for the record to be read back.
    std::filesystem::resize_file(rev, entry.nUndoPos + 2);
    const std::string undo_error{
        "error -32603 Undo data expected but can't be read. This could be due to disk "
        "corruption or a conflict with a pruning event."};
    EXPECT_EQ(Block(entry, "2").get_str(), undo_error);
    EXPECT_EQ(Block(entry, "3").get_str(), undo_error);
    // Levels 0 and 1 do not need undo data and keep working with the damaged file.
    EXPECT_TRUE(Block(entry, "1").is_object());
    EXPECT_FALSE(Block(entry, "0").get_str().starts_with("error"));
}

TEST_F(BlockJsonTest, ResultsFitTheirDocumentation)
{
    m_chain.Extend(101);
    // The reload follows each change of the option so that the RPC code picks it up. With the
    // check on, a result that departs from its documented shape comes back as an error.
    gArgs.ForceSetOption("-rpcdoccheck", "1");
    ReloadRPCDocCheck();
    // The entries differ in their optional keys: genesis has no parent, the tip at 101 has no next
    // block, and height 1 has both.
    for (const CBlockIndex* entry : {At(0), At(101), At(1)}) {
        for (const char* verbosity : {"0", "1", "2", "3"}) {
            const UniValue result{Block(*entry, verbosity)};
            // Hex output cannot start with "error", as r is not a hex digit, so the prefix is
            // unambiguous. The message is evaluated only on failure, when the result is known to
            // be a string.
            EXPECT_FALSE(result.is_string() && result.get_str().starts_with("error")) << result.get_str();
        }
        for (const char* verbose : {"true", "false"}) {
            const UniValue result{Header(*entry, verbose)};
            EXPECT_FALSE(result.is_string() && result.get_str().starts_with("error")) << result.get_str();
        }
    }
    // gArgs is shared by the whole process, so the check is switched off again for tests that run
    // later.
    gArgs.ForceSetOption("-rpcdoccheck", "0");
    ReloadRPCDocCheck();

    // The help renders every documented shape.
    JSONRPCRequest request;
    // In this mode the handler delivers the help text instead of running the command, and
    // RpcOutcome captures it as a string.
    request.mode = JSONRPCRequest::HELP;
    const std::string help{RpcOutcome([&] { getblock().HandleRequest(request); })};
    EXPECT_NE(help.find("Same output as verbosity = 2"), std::string::npos) << help;
}

} // namespace
