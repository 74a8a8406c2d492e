#include <wallet/rpc/wallet.h>

#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_checksum.h>
#include <common/script/signingprovider.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/kernel/validation_lock.h>
#include <node/validation/chainstate.h>
#include <test/fixtures/block_builders.h>
#include <test/fixtures/expansion_thread_limit.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/sqlite_commits.h>
#include <test/fixtures/txout_proof.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/threads/signalinterrupt.h>
#include <wallet/rpc/backup.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/transaction/transaction.h>
#include <wallet/wallet/rescan.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

CExtKey MasterKey(uint8_t b)
{
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{b});
    master.SetSeed(seed);
    return master;
}
std::string Xprv(uint8_t b) { return FormatExtKey(MasterKey(b)); }
std::string Xpub(uint8_t b) { return FormatExtPubKey(MasterKey(b).ToExtPubKey()); }

//! One import request as JSON text, the descriptor given its checksum.
std::string Request(const std::string& desc, const std::string& members = "")
{
    return "{\"desc\":\"" + AppendChecksum(desc) + "\",\"timestamp\":\"now\"" +
           (members.empty() ? "" : "," + members) + "}";
}

/** Wallet commands over a suite chain long enough to hold mature
 *  anyone-can-spend outputs (blocks 101 onwards). */
class BackupRpcTest : public WalletRpcTest
{
protected:
    static void SetUpTestSuite()
    {
        WalletRpcTest::SetUpTestSuite();
        s_node->Extend(120);
    }
    //! A blank wallet without private keys when `watch_only`, else a blank one with them.
    std::shared_ptr<CWallet> Blank(const std::string& name, bool watch_only = false)
    {
        return AddWallet(
            name, watch_only ? WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK : WALLET_FLAG_BLANK,
            /*blank=*/true);
    }
    UniValue Import(const std::string& name, const std::string& requests)
    {
        return Call("importdescriptors", "[[" + requests + "]]", "/wallet/" + name);
    }
    //! The one result of importing one request.
    std::string ImportOne(const std::string& name, const std::string& request)
    {
        const UniValue response{Import(name, request)};
        EXPECT_EQ(response.size(), 1u);
        return response[0].to_json();
    }
};

std::string Refused(int code, const std::string& message, const std::string& warnings = "")
{
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message +
           "\"}" + (warnings.empty() ? "" : ",\"warnings\":" + warnings) + "}";
}
const std::string SUCCESS{"{\"success\":true}"};
const std::string KEYPOOL_WARNING{"[\"Range not given, using default keypool range\"]"};

TEST_F(BackupRpcTest, SingleRequestsOfAWalletWithPrivateKeys)
{
    Blank("p");
    const std::string ranged{"wpkh(" + Xprv(1) + "/0/*)"};
    const std::string unranged{"wpkh(" + Xprv(1) + "/5)"};
    const std::string multipath{"wpkh(" + Xprv(1) + "/<0;1>/*)"};
    struct Case
    {
        std::string request;
        std::string result;
    };
    const std::vector<Case> cases{
        {"{\"timestamp\":0}", Refused(-8, "Descriptor not found.")},
        {"{\"desc\":\"wpkh(" + Xprv(1) + "/0/*)\",\"timestamp\":0}", Refused(-5, "Missing checksum")},
        {Request(multipath, "\"internal\":true"),
         Refused(-5, "Cannot have multipath descriptor while also specifying 'internal'")},
        {Request(unranged, "\"range\":3"),
         Refused(-8, "Range should not be specified for an un-ranged descriptor")},
        {Request(unranged, "\"range\":3,\"active\":true"),
         Refused(-8, "Range should not be specified for an un-ranged descriptor")},
        {Request(unranged, "\"active\":true"), Refused(-8, "Active descriptors must be ranged")},
        {Request(ranged, "\"range\":\"x\""), Refused(-8, "Range must be specified as end or as [begin,end]")},
        {Request(ranged, "\"range\":[5,2]"),
         Refused(-8, "Range specified as [begin,end] must not have begin after end")},
        {Request(ranged, "\"range\":[-1,2]"), Refused(-8, "Range should be greater or equal than 0")},
        {Request(ranged, "\"range\":-1"), Refused(-8, "End of range is too high")},
        // The exclusive end of this range would not fit the stored field.
        {Request(ranged, "\"range\":[2147483000,2147483647]"), Refused(-8, "End of range is too high")},
        {Request(ranged, "\"range\":[0,1000000]"), Refused(-8, "Range is too large")},
        {Request(ranged, "\"range\":[2,5],\"next_index\":6"), Refused(-8, "next_index is out of range")},
        {Request(ranged, "\"range\":[2,5],\"next_index\":1"), Refused(-8, "next_index is out of range")},
        {Request(ranged, "\"next_index\":1000"), Refused(-8, "next_index is out of range", KEYPOOL_WARNING)},
        {Request(multipath, "\"label\":\"\""),
         Refused(-8, "Multipath descriptors should not have a label", KEYPOOL_WARNING)},
        {Request(ranged, "\"range\":2,\"label\":null"),
         Refused(-8, "Ranged descriptors should not have a label")},
        {Request(unranged, "\"internal\":true,\"label\":\"x\""),
         Refused(-8, "Internal addresses should not have a label")},
        {Request(unranged, "\"label\":\"*\""), Refused(-11, "Invalid label name")},
        {Request("combo(" + Xprv(1) + "/*)", "\"range\":2,\"active\":true"),
         Refused(-4, "Combo descriptors cannot be set to active")},
        {Request("wpkh(" + Xpub(1) + "/0/*)", "\"range\":2"),
         Refused(-4, "Cannot import descriptor without private keys to a wallet with private keys enabled")},
        {Request("wsh(multi(1," + Xprv(1) + "/0/*," + Xpub(2) + "/0/*))", "\"range\":2"),
         "{\"success\":true,\"warnings\":[\"Not all private keys provided. Some wallet functionality may "
         "return "
         "unexpected errors\"]}"},
        {Request(ranged, "\"range\":[2,5],\"next_index\":2"), SUCCESS},
        {Request(unranged, "\"next_index\":7,\"label\":\"one\""), SUCCESS},
        {Request("multi(1," + Xprv(3) + "/*)", "\"range\":1,\"active\":true"),
         "{\"success\":true,\"warnings\":[\"Unknown output type, cannot set descriptor to active.\"]}"},
        {Request("unused(" + Xprv(4) + ")"), SUCCESS},
        {Request("unused(" + Xprv(4) + ")"),
         Refused(-4, "Cannot import an unused() descriptor when its private key is already in the wallet")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImportOne("p", c.request), c.result) << c.request;
    }
}

// The bound on one call counts the window each import derives: a new or
// replaced manager derives from its range start to the end of its range, or
// further to its next index plus the keypool size, for each alternative. A
// range far from 0 counts its width, not its distance from 0.
TEST_F(BackupRpcTest, TheCallBoundCountsTheWindowEachImportDerives)
{
    const auto wallet{Blank("bound")};
    ASSERT_EQ(wallet->m_keypool_size, 1000);
    const std::string two_way{"wpkh(" + Xprv(1) + "/<0;1>/*)"};
    const std::string first{"wpkh(" + Xprv(1) + "/0/*)"};
    const std::string second{"wpkh(" + Xprv(2) + "/0/*)"};
    const std::string third{"wpkh(" + Xprv(3) + "/0/*)"};
    const auto refusal = [](uint64_t total) {
        return "error -8: Descriptors cover " + std::to_string(total) +
               " positions in total, more than the limit of 2000000";
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        // A receiving and a change branch over the widest range.
        {Request(two_way, "\"range\":[0,999999]"), "ok"},
        // Even a range of one position derives the keypool's window.
        {Request(two_way, "\"range\":[0,999999]") + "," + Request(first, "\"range\":0"), refusal(2001000)},
        // A range far from 0 derives its own positions only.
        {Request(two_way, "\"range\":[1000000,1000999]"), "ok"},
        {Request(two_way, "\"range\":[1000000,1999999]"), "ok"},
        {Request(two_way, "\"range\":[1000000,1999999]") + "," + Request(first, "\"range\":0"),
         refusal(2001000)},
        // A range of 100 near 2^31 derives its width and the keypool past
        // its next index: a thousand positions.
        {Request(first, "\"range\":[2147482548,2147482647]"), "ok"},
        {Request(first, "\"range\":[2147482548,2147482647]") + "," + Request(two_way, "\"range\":[0,999999]"),
         refusal(2001000)},
        {Request(first, "\"range\":[2147482548,2147482647],\"next_index\":2147482647") + "," +
             Request(two_way, "\"range\":[0,999999]"),
         refusal(2001099)},
        // The window reaches the keypool size past the next index.
        {Request(first, "\"range\":[0,999999]") + "," + Request(second, "\"range\":[0,999999]"), "ok"},
        {Request(first, "\"range\":[0,999999],\"next_index\":999000") + "," +
             Request(second, "\"range\":[0,999999]"),
         "ok"},
        {Request(first, "\"range\":[0,999999],\"next_index\":999001") + "," +
             Request(second, "\"range\":[0,999999]"),
         refusal(2000001)},
        {Request(first, "\"range\":[0,999999]") + "," + Request(second, "\"range\":[0,998999]") + "," +
             Request(third, "\"next_index\":999"),
         refusal(1000000 + 999000 + 1999)},
        // A request its import refuses before deriving counts nothing.
        {Request(two_way, "\"range\":[0,999999]") + "," +
             Request(first, "\"range\":[0,999999],\"next_index\":1000000"),
         "ok"},
        {Request(two_way, "\"range\":[0,999999]") + "," + Request(first, "\"range\":\"x\""), "ok"},
    };
    for (const auto& [requests, outcome] : cases) {
        EXPECT_EQ(RpcOutcome([&] { CheckImportPositions(*wallet, JsonValue("[" + requests + "]")); }),
                  outcome)
            << requests;
    }
}

TEST_F(BackupRpcTest, TheRequestsOfOneCallReachTheFileInOneCommit)
{
    // The same call, with one request and with three: the imports add no
    // commit per request (the rescan after them writes what it writes).
    int commits[2];
    const std::string requests[2] = {
        Request("wpkh(" + Xprv(7) + "/1)", "\"label\":\"one\""),
        Request("wpkh(" + Xprv(8) + "/1)", "\"label\":\"one\"") + "," +
            Request("wpkh(" + Xprv(8) + "/0/*)", "\"range\":3,\"active\":true") + "," +
            Request("tr(" + Xprv(8) + "/2)", "\"internal\":true"),
    };
    for (int i = 0; i < 2; ++i) {
        const std::string name{"grouped" + std::to_string(i)};
        const auto wallet{Blank(name)};
        CommitWatch watch{dynamic_cast<SQLiteDatabase&>(wallet->Database())};
        const UniValue response{Import(name, requests[i])};
        for (const UniValue& result : response.element_values())
            EXPECT_TRUE(result["success"].read_bool()) << result.to_json();
        commits[i] = watch.Commits();
    }
    EXPECT_EQ(commits[1], commits[0]);
    EXPECT_GE(commits[0], 1);
    // What the three requests stored is all there.
    const UniValue listed{Call("listdescriptors", "[]", "/wallet/grouped1")};
    EXPECT_EQ(listed["descriptors"].size(), 3u);
}

TEST_F(BackupRpcTest, SingleRequestsOfAWatchOnlyWallet)
{
    Blank("wo", /*watch_only=*/true);
    struct Case
    {
        std::string request;
        std::string result;
    };
    const std::vector<Case> cases{
        {Request("wpkh(" + Xprv(1) + "/0/*)", "\"range\":2"),
         Refused(-4, "Cannot import private keys to a wallet with private keys disabled")},
        {Request("wpkh(" + Xpub(1) + "/0h/*)", "\"range\":2"),
         Refused(-4,
                 "Cannot expand descriptor. Probably because of hardened derivations without private keys "
                 "provided")},
        {Request("unused(" + Xpub(1) + ")"),
         Refused(-4, "Cannot import unused() to wallet without private keys enabled")},
        {Request("wpkh(" + Xpub(1) + "/0/*)"), "{\"success\":true,\"warnings\":" + KEYPOOL_WARNING + "}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImportOne("wo", c.request), c.result) << c.request;
    }
}

TEST_F(BackupRpcTest, ResultsKeepRequestOrderAndMultipathAddsBothSides)
{
    // A small key pool keeps the top-up inside the imported ranges.
    Blank("m")->m_keypool_size = 2;
    const UniValue response{Import(
        "m", Request("wpkh(" + Xprv(5) + "/<0;1>/*)", "\"active\":true,\"range\":[0,9],\"next_index\":3") +
                 "," + "{\"timestamp\":1}," +
                 Request("tr(" + Xprv(5) + "/<0;1;2>/*)", "\"range\":4,\"active\":true"))};
    EXPECT_EQ(response.to_json(),
              "[" + SUCCESS + "," + Refused(-8, "Descriptor not found.") + "," + SUCCESS + "]");

    const UniValue listed{Call("listdescriptors", "[]", "/wallet/m")};
    EXPECT_EQ(listed["wallet_name"].get_str(), "m");
    const UniValue& descs{listed["descriptors"]};
    ASSERT_EQ(descs.size(), 5u);
    std::vector<std::string> texts;
    std::string wpkh_roles;
    int tr_active{0};
    for (const UniValue& d : descs.element_values()) {
        texts.push_back(d["desc"].get_str());
        if (texts.back().starts_with("wpkh(")) {
            EXPECT_EQ(d["range"].to_json(), "[0,9]");
            EXPECT_EQ(d["next"].read_int<int>(), 3);
            EXPECT_EQ(d["next_index"].read_int<int>(), 3);
            EXPECT_TRUE(d["active"].read_bool());
            wpkh_roles += d["internal"].read_bool() ? "i" : "e";
        } else {
            EXPECT_EQ(d["range"].to_json(), "[0,4]");
            // Three elements add three receiving descriptors; each
            // activation replaces the one before it.
            if (d["active"].read_bool()) {
                ++tr_active;
                EXPECT_FALSE(d["internal"].read_bool());
            } else {
                EXPECT_TRUE(d["internal"].is_null());
            }
        }
    }
    EXPECT_EQ(tr_active, 1);
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    EXPECT_EQ(std::set<char>(wpkh_roles.begin(), wpkh_roles.end()), (std::set<char>{'e', 'i'}));
}

TEST_F(BackupRpcTest, TimestampsAndWholeCallFailures)
{
    const auto wallet{Blank("t")};
    EXPECT_EQ(ReadImportTimestamp(JsonValue("{\"timestamp\":\"now\"}"), 77), 77);
    EXPECT_EQ(ReadImportTimestamp(JsonValue("{\"timestamp\":-5}"), 77), -5);
    EXPECT_EQ(RpcOutcome([] { ReadImportTimestamp(JsonValue("[]"), 1); }),
              "error -3: Missing required timestamp field for key");
    EXPECT_EQ(RpcOutcome([] { ReadImportTimestamp(JsonValue("{\"timestamp\":\"later\"}"), 1); }),
              "error -3: Expected number or \"now\" timestamp value for key. got type string");
    EXPECT_EQ(RpcOutcome([] { ReadImportTimestamp(JsonValue("{\"timestamp\":null}"), 1); }),
              "error -3: Expected number or \"now\" timestamp value for key. got type null");

    // A request without a timestamp ends the call; the one before it stays.
    const std::string first{Request("wpkh(" + Xprv(6) + "/0/*)", "\"range\":1")};
    EXPECT_EQ(Outcome("importdescriptors", "[[" + first + ",{\"desc\":\"x\"}]]", "/wallet/t"),
              "error -3: Missing required timestamp field for key");
    EXPECT_EQ(Call("listdescriptors", "[]", "/wallet/t")["descriptors"].size(), 1u);

    // Another scan holding the reservation refuses the call, even for [].
    {
        WalletRescanReserver other{*wallet};
        ASSERT_TRUE(other.reserve());
        EXPECT_EQ(Outcome("importdescriptors", "[[]]", "/wallet/t"),
                  "error -4: Wallet is currently rescanning. Abort existing rescan or wait.");
    }
    EXPECT_EQ(Call("importdescriptors", "[[]]", "/wallet/t").to_json(), "[]");

    const SecureString passphrase{"pass"};
    const auto locked{AddWallet("locked")};
    ASSERT_TRUE(locked->EncryptWallet(passphrase));
    EXPECT_EQ(Outcome("importdescriptors", "[[]]", "/wallet/locked"),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_EQ(Outcome("listdescriptors", "[true]", "/wallet/locked"),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_EQ(Outcome("listdescriptors", "[null]", "/wallet/locked"), "ok");
}

TEST_F(BackupRpcTest, ListingPublicAndPrivateForms)
{
    AddWallet("empty", WALLET_FLAG_BLANK, /*blank=*/true);
    EXPECT_EQ(Call("listdescriptors", "[]", "/wallet/empty").to_json(),
              "{\"wallet_name\":\"empty\",\"descriptors\":[]}");

    Blank("l");
    ImportOne("l", Request("pkh(" + Xprv(8) + "/7)", "\"timestamp\":1234"));
    ImportOne("l", Request("wpkh(" + Xprv(8) + "/0/*)", "\"range\":[0,999],\"active\":true"));
    const UniValue pub{Call("listdescriptors", "[false]", "/wallet/l")["descriptors"]};
    ASSERT_EQ(pub.size(), 2u);
    const UniValue& pkh{pub[0]};
    EXPECT_EQ(pkh.member_names(), (std::vector<std::string>{"desc", "timestamp", "active"}));
    EXPECT_FALSE(pkh["active"].read_bool());
    EXPECT_EQ(pub[1].member_names(), (std::vector<std::string>{"desc", "timestamp", "active", "internal",
                                                               "range", "next", "next_index"}));
    EXPECT_EQ(pub[1]["range"].to_json(), "[0,999]");
    EXPECT_EQ(pkh["desc"].get_str().find("tprv"), std::string::npos);

    const UniValue priv{Call("listdescriptors", "[true]", "/wallet/l")["descriptors"]};
    ASSERT_EQ(priv.size(), 2u);
    EXPECT_NE(priv[0]["desc"].get_str().find(Xprv(8)), std::string::npos);

    Blank("wol", /*watch_only=*/true);
    EXPECT_EQ(Outcome("listdescriptors", "[true]", "/wallet/wol"),
              "error -4: Can't get private descriptor string for watch-only wallets");
    EXPECT_EQ(Outcome("listdescriptors", "[false]", "/wallet/wol"), "ok");
}

/** A transaction spending `inputs` into `outputs`. */
CTransactionRef MakeTx(const std::vector<COutPoint>& inputs, const std::vector<CTxOut>& outputs)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (const COutPoint& in : inputs)
        tx.vin.emplace_back(in, CScript{}, CTxIn::SEQUENCE_FINAL);
    tx.vout = outputs;
    return MakeTransactionRef(std::move(tx));
}

std::string StreamHex(const DataStream& stream)
{
    return BytesToHex(std::span<const std::byte>{stream.data(), stream.size()});
}

std::string Hex(const CTransactionRef& tx)
{
    DataStream stream;
    stream << TX_FORM_WITNESS(*tx);
    return StreamHex(stream);
}

//! The script of a new receiving address of the wallet.
CScript ReceiveScript(CWallet& wallet)
{
    LockGuard lock{wallet.m_wallet_mutex};
    return ScriptForDestination(*wallet.NewReceiveDestination(OutputType::BECH32, ""));
}

TEST_F(BackupRpcTest, SimulatingChainedTransactions)
{
    const auto wallet{AddWallet("sim")};
    const CScript mine{ReceiveScript(*wallet)};
    const CTransactionRef coin{s_node->ConfirmedSpend(101)};
    const COutPoint theirs{coin->GetHash(), 0};
    const CTransactionRef parent{MakeTx({theirs}, {CTxOut{30000, mine}, CTxOut{5000, CScript{} << OP_1}})};
    const CTransactionRef child{MakeTx({COutPoint{parent->GetHash(), 0}}, {CTxOut{12000, mine}})};
    const CTransactionRef other{MakeTx({COutPoint{parent->GetHash(), 1}}, {CTxOut{4000, mine}})};
    const auto simulate = [&](const std::vector<CTransactionRef>& txs, const std::string& options = "") {
        std::string list;
        for (const auto& tx : txs)
            list += (list.empty() ? "\"" : ",\"") + Hex(tx) + "\"";
        return RpcOutcome([&] {
            const UniValue result{
                Call("simulaterawtransaction", "[[" + list + "]" + options + "]", "/wallet/sim")};
            throw std::runtime_error{result["balance_change"].text()};
        });
    };
    // The results are reported through the thrown text.
    EXPECT_EQ(simulate({}), "runtime: 0.00000000");
    // The coin is not the wallet's: only the parent's wallet output counts.
    EXPECT_EQ(simulate({parent}), "runtime: 0.00030000");
    EXPECT_EQ(simulate({parent}, ",{\"include_watchonly\":true}"), "runtime: 0.00030000");
    // 30000 in, 30000 spent by the child, 12000 and 4000 back.
    EXPECT_EQ(simulate({parent, child, other}), "runtime: 0.00016000");
    const std::string missing{
        "error -8: One or more transaction inputs are missing or have been spent already"};
    const std::string twice{"error -8: Transaction(s) are spending the same output more than once"};
    EXPECT_EQ(simulate({child, parent}), missing);
    EXPECT_EQ(simulate({parent, parent}), twice);
    EXPECT_EQ(simulate({parent, MakeTx({theirs}, {CTxOut{1, mine}})}), twice);
    EXPECT_EQ(simulate({MakeTx({theirs, theirs}, {CTxOut{1, mine}})}), twice);
    EXPECT_EQ(simulate({MakeTx({COutPoint{Txid{}, 3}}, {})}), missing);
    for (const std::string& bad : std::vector<std::string>{"", "0", "zz", Hex(parent) + "00"}) {
        EXPECT_EQ(Outcome("simulaterawtransaction", "[[\"" + bad + "\"]]", "/wallet/sim"),
                  "error -22: Transaction hex string decoding failure.")
            << bad;
    }
}

/** Mines a block holding `txs` on the suite chain; the block. */
CBlock MineBlock(test_chainiface::InterfaceNode& node, const std::vector<CTransactionRef>& txs)
{
    const CBlockIndex& prev{*node.Tip()};
    const int height{prev.nHeight + 1};
    CBlock block{test_block::MakeBlock(
        node.Context().chainman->GetConsensus(), prev.GetBlockHash(), prev.nTime + 600, prev.nBits,
        test_block::MakeCoinbaseTx(height, test_chainstate::Subsidy(height), CScript{} << OP_1), txs, true)};
    bool stored{false};
    EXPECT_TRUE(
        node.Context().chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, &stored));
    EXPECT_TRUE(stored);
    return block;
}

TEST_F(BackupRpcTest, ImportingPrunedFunds)
{
    const auto wallet{AddWallet("pr")};
    const CScript mine{ReceiveScript(*wallet)};
    const CTransactionRef coin{s_node->ConfirmedSpend(102)};
    const CTransactionRef pay{MakeTx({COutPoint{coin->GetHash(), 0}}, {CTxOut{70000, mine}})};
    const CTransactionRef theirs{MakeTx({COutPoint{coin->GetHash(), 1}}, {CTxOut{1000, CScript{} << OP_1}})};
    const CBlock block{MineBlock(*s_node, {pay, theirs})};
    const std::string proof{TxOutProofHex(block, pay->GetHash())};
    const auto import = [&](const std::string& tx, const std::string& p) {
        return Outcome("importprunedfunds", "[\"" + tx + "\",\"" + p + "\"]", "/wallet/pr");
    };
    // The transaction is checked first, then the proof's form.
    EXPECT_EQ(import("zz", "zz"), "error -22: TX decode failed. Make sure the tx has at least one input.");
    EXPECT_EQ(import(Hex(pay), "zz"), "error -8: proof must be hexadecimal string (not 'zz')");
    EXPECT_EQ(import(Hex(pay), "00").substr(0, 41), "error -1: SpanReader::read(): end of data");
    std::string broken{proof};
    broken[100] = broken[100] == '0' ? '1' : '0';
    EXPECT_EQ(import(Hex(pay), broken), "error -5: Something wrong with merkleblock");
    // The block lies above the wallet's last processed block.
    EXPECT_EQ(import(Hex(pay), proof), "error -5: Block not found in chain");
    {
        LockGuard lock{wallet->m_wallet_mutex};
        wallet->SetLastBlockProcessed(s_node->Tip()->nHeight, s_node->Tip()->GetBlockHash());
    }
    EXPECT_EQ(import(Hex(pay), TxOutProofHex(block, theirs->GetHash())),
              "error -5: Transaction given doesn't exist in proof");
    EXPECT_EQ(import(Hex(theirs), TxOutProofHex(block, theirs->GetHash())),
              "error -5: No addresses in wallet correspond to included transaction");
    EXPECT_EQ(import(Hex(pay), proof + "abcd"), "ok");
    {
        LockGuard lock{wallet->m_wallet_mutex};
        const CWalletTx* wtx{wallet->GetWalletTx(pay->GetHash())};
        ASSERT_NE(wtx, nullptr);
        const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx->m_state)};
        ASSERT_NE(confirmed, nullptr);
        EXPECT_EQ(confirmed->confirmed_block_hash, block.GetHash());
        EXPECT_EQ(confirmed->confirmed_block_height, s_node->Tip()->nHeight);
        EXPECT_EQ(confirmed->position_in_block, 1);
    }

    // Removal is refused unless the operator re-enabled it.
    const std::string gate{
        "error -32: DEPRECATION WARNING: This feature will be removed in the next major "
        "release. Start zarnockd with the `-deprecatedrpc=removeprunedfunds` option in order "
        "to use this."};
    EXPECT_EQ(Outcome("removeprunedfunds", "[\"zz\"]", "/wallet/pr"), gate);
    gArgs.ForceSetOption("-deprecatedrpc", "removeprunedfunds");
    EXPECT_EQ(Outcome("removeprunedfunds", "[\"ab\"]", "/wallet/pr"),
              "error -8: txid must be of length 64 (not 2, for 'ab')");
    const std::string txid{pay->GetHash().HexText()};
    EXPECT_EQ(Outcome("removeprunedfunds", "[\"" + txid + "\"]", "/wallet/pr"), "ok");
    EXPECT_EQ(Outcome("removeprunedfunds", "[\"" + txid + "\"]", "/wallet/pr"),
              "error -4: Transaction <64 characters> does not belong to this wallet");
    gArgs.LockSettings([](common::SettingsStore& store) { store.forced_values.erase("deprecatedrpc"); });
}

TEST_F(BackupRpcTest, RescanWindowAroundTheTimestamps)
{
    const CKey key{MasterKey(21).key};
    const CScript script{ScriptForDestination(WitnessV0KeyHash{key.DerivePubKey()})};
    const CTransactionRef coin{s_node->ConfirmedSpend(103)};
    const CBlock funding{
        MineBlock(*s_node, {MakeTx({COutPoint{coin->GetHash(), 0}}, {CTxOut{50000, script}})})};
    // Thirty blocks 600 seconds apart put the funding block out of the
    // window of "now": the median time past of the tip less two hours.
    s_node->Extend(30);
    const std::string desc{"wpkh(" + FormatSecret(key) + ")"};
    const int64_t t{funding.nTime};
    struct Case
    {
        std::string timestamp;
        size_t txcount;
    };
    const std::vector<Case> cases{
        {"\"now\"", 0},
        {"0", 1},
        {std::to_string(t + BLOCK_TIME_WINDOW), 1},
        {std::to_string(t + BLOCK_TIME_WINDOW + 1), 0},
    };
    for (const Case& c : cases) {
        const std::string name{"r" + c.timestamp};
        const auto wallet{Blank(name)};
        const std::string request{"{\"desc\":\"" + AppendChecksum(desc) + "\",\"timestamp\":" + c.timestamp +
                                  "}"};
        EXPECT_EQ(Import(name, request).to_json(), "[" + SUCCESS + "]");
        LockGuard lock{wallet->m_wallet_mutex};
        EXPECT_EQ(wallet->mapWallet.size(), c.txcount) << c.timestamp;
    }
    // A refused request still lowers the start of the scan.
    const auto wallet{Blank("lowered")};
    const std::string refused{"{\"timestamp\":0}"};
    EXPECT_EQ(Import("lowered", refused + "," + Request(desc)).to_json(),
              "[" + Refused(-8, "Descriptor not found.") + "," + SUCCESS + "]");
    LockGuard lock{wallet->m_wallet_mutex};
    EXPECT_EQ(wallet->mapWallet.size(), 1u);
}

TEST_F(BackupRpcTest, AbortAndASecondCallDuringTheRescan)
{
    const auto wallet{Blank("ab")};
    std::string second;
    // The scan's first progress report stands for another connection: it
    // tries a second import, then asks for the abort.
    kzqsignals::connection slot{wallet->NotifyScanProgress.attach_slot([&](const std::string&, int progress) {
        if (progress != 0) return;
        second = std::async(std::launch::async, [&] {
                     return Outcome("importdescriptors", "[[]]", "/wallet/ab");
                 }).get();
        wallet->m_abort_rescan = true;
    })};
    const std::string request{"{\"desc\":\"" + AppendChecksum("wpkh(" + Xprv(22) + "/0/*)") +
                              "\",\"range\":2,\"timestamp\":0}"};
    EXPECT_EQ(
        Outcome("importdescriptors", "[[" + request + "]]", "/wallet/ab"),
        "error -1: Rescan aborted by user. The wallet may lack transactions from block 0 on: it rescans "
        "from there when it is next loaded, or run rescanblockchain 0.");
    slot.disconnect();
    EXPECT_EQ(second, "error -4: Wallet is currently rescanning. Abort existing rescan or wait.");
    // The import stays; the reservation ended with the call.
    EXPECT_EQ(Call("listdescriptors", "[]", "/wallet/ab")["descriptors"].size(), 1u);
    EXPECT_EQ(Call("importdescriptors", "[[]]", "/wallet/ab").to_json(), "[]");
}

// A rescan that an abort or a shutdown request stops part way answers where
// it stopped and, while the wallet records blocks as unscanned, from which
// block it may lack transactions and the call that scans them: the block
// the scan stopped at, or one lower down that an earlier stopped scan left.
// Each call's scan stops before its first block, at its start.
TEST_F(BackupRpcTest, AStoppedRescanNamesWhereItStoppedAndTheFirstUnscannedBlock)
{
    interfaces::Chain& chain{s_node->Chain()};
    // An import's timestamp, the time of block 100, and the block its scan
    // starts at: the first within the block-time window of that time.
    int64_t time{0};
    ASSERT_TRUE(chain.findBlock(chain.getBlockHash(100), interfaces::FoundBlock().time(time)));
    int import_start{0};
    ASSERT_TRUE(chain.findFirstBlockAtOrAfter(time - BLOCK_TIME_WINDOW, 0,
                                              interfaces::FoundBlock().height(import_start)));
    ASSERT_GT(import_start, 60);
    const auto unscanned = [](int height) {
        return " The wallet may lack transactions from block " + std::to_string(height) +
               " on: it rescans from there when it is next loaded, or run rescanblockchain " +
               std::to_string(height) + ".";
    };
    const std::string at_import{std::to_string(import_start)};
    struct Case
    {
        std::string wallet;
        std::string command;
        std::string params;
        bool shutdown;
        std::string outcome;
    };
    int key{40};
    const auto import = [&] {
        return "[[{\"desc\":\"" + AppendChecksum("wpkh(" + Xpub(++key) + "/0/*)") +
               "\",\"range\":2,\"timestamp\":" + std::to_string(time) + "}]]";
    };
    // In order: the rows on "stops" after the first find the record of
    // blocks 20 on that it leaves.
    const std::vector<Case> cases{
        // Nothing recorded: the abort alone is said.
        {"plain", "rescanblockchain", "[20]", false, "error -1: Rescan aborted."},
        // An aborted import leaves its blocks from where it stopped.
        {"plain", "importdescriptors", import(), false,
         "error -1: Rescan aborted by user." + unscanned(import_start)},
        {"plain", "importdescriptors", import(), true,
         "error -1: Rescan interrupted by shutdown request at block " + at_import +
             ". The imported descriptors stay in the wallet." + unscanned(import_start)},
        {"stops", "rescanblockchain", "[20]", true,
         "error -1: Rescan aborted: interrupted by shutdown request at block 20." + unscanned(20)},
        // Scans starting above the record stop above it; it stays.
        {"stops", "rescanblockchain", "[50]", true,
         "error -1: Rescan aborted: interrupted by shutdown request at block 50." + unscanned(20)},
        {"stops", "rescanblockchain", "[60]", false, "error -1: Rescan aborted." + unscanned(20)},
        {"stops", "importdescriptors", import(), true,
         "error -1: Rescan interrupted by shutdown request at block " + at_import +
             ". The imported descriptors stay in the wallet." + unscanned(20)},
        {"stops", "importdescriptors", import(), false, "error -1: Rescan aborted by user." + unscanned(20)},
    };
    std::map<std::string, std::shared_ptr<CWallet>> wallets;
    for (const Case& c : cases) {
        if (!wallets.contains(c.wallet)) wallets.emplace(c.wallet, Blank(c.wallet, /*watch_only=*/true));
        CWallet& wallet{*wallets.at(c.wallet)};
        kzqsignals::connection slot{
            wallet.NotifyScanProgress.attach_slot([&](const std::string&, int progress) {
                if (progress != 0) return;
                if (c.shutdown) {
                    EXPECT_TRUE(s_node->Shutdown().Raise());
                } else {
                    wallet.m_abort_rescan = true;
                }
            })};
        const std::string outcome{Outcome(c.command, c.params, "/wallet/" + c.wallet)};
        slot.disconnect();
        ASSERT_TRUE(s_node->Shutdown().Reset());
        EXPECT_EQ(outcome, c.outcome) << c.wallet << " " << c.command << " " << c.params;
    }
}

// From the end of a snapshot's background validation until the node has
// queued the wallets' catch-up, an import whose scan could not read blocks
// whose data came with that end, and one aborted after it, leave them to
// the node's catch-up: the answers say that the node scans them next
// rather than to try again later or to run a rescan (which would be refused
// while that catch-up is due).
TEST_F(BackupRpcTest, AnswersBeforeTheCatchUpAfterValidationIsQueuedSayTheNodeScansNext)
{
    const auto set_untold = [](bool untold) {
        MainLock lock{cs_main};
        s_node->Context().chainman->m_completion_untold = untold;
    };
    const auto wallet{Blank("window", /*watch_only=*/true)};
    const auto import = [](int key) {
        return "{\"desc\":\"" + AppendChecksum("wpkh(" + Xpub(key) + "/0/*)") +
               "\",\"range\":2,\"timestamp\":0}";
    };
    const auto node_scans = [&] {
        return "The wallet may lack transactions from block " +
               std::to_string(*wallet->UnscannedFromHeight()) +
               " on: the node scans them for it next (getwalletinfo shows \"scanning\" while it runs).";
    };
    // The import's scan meets blocks 30 and 31 without data, then the
    // validation's end comes.
    SetBlocksHaveData(*s_node, 30, 31, false);
    set_untold(true);
    const UniValue failed{Import("window", import(70))};
    ASSERT_EQ(failed.size(), 1u);
    const std::string failure{failed[0]["error"]["message"].get_str()};
    ASSERT_TRUE(wallet->UnscannedFromHeight());
    EXPECT_TRUE(failure.starts_with("Rescan failed for descriptor with timestamp 0.")) << failure;
    EXPECT_TRUE(failure.ends_with("may not appear in the wallet. " + node_scans())) << failure;
    // Another import, aborted at its start (the blocks still without data,
    // so that its first step, the catch-up of a command, leaves them).
    kzqsignals::connection slot{wallet->NotifyScanProgress.attach_slot([&](const std::string&, int progress) {
        if (progress == 0) wallet->m_abort_rescan = true;
    })};
    const std::string aborted{Outcome("importdescriptors", "[[" + import(71) + "]]", "/wallet/window")};
    slot.disconnect();
    EXPECT_EQ(aborted, "error -1: Rescan aborted by user. " + node_scans());
    // The node's catch-up then scans them.
    SetBlocksHaveData(*s_node, 30, 31, true);
    wallet->QueueNodeCatchUp();
    set_untold(false);
    wallet->CatchUpToTip();
    EXPECT_EQ(wallet->UnscannedFromHeight(), std::nullopt);
}

//! The newest block of the wallet file's best-block record; null without one.
uint256 StoredBestBlock(CWallet& wallet)
{
    CBlockLocator locator;
    if (!WalletBatch{wallet.Database()}.ReadBestBlock(locator) || locator.vHave.empty()) return uint256{};
    return locator.vHave.front();
}

//! How many descriptor records the wallet file holds.
size_t StoredDescriptors(CWallet& wallet)
{
    // The record type as its key begins: a length byte, then the name.
    const std::string name{"walletdescriptor"};
    const std::string type{"10" + BytesToHex(std::as_bytes(std::span{name.data(), name.size()}))};
    const auto records{DumpRecords(wallet.Database())};
    return static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                             [&](const auto& record) { return record.first.starts_with(type); }));
}

// The records of an import and the mark of the blocks its rescan is to read
// reach the file in one transaction, before the rescan: when the scan
// starts, the file holds the descriptor and, as its best block, the block
// before the scan's first one, so that a kill during the scan leaves a file
// whose next load rescans them. A scan that covers them clears the mark, and
// the best block follows the tip again.
TEST_F(BackupRpcTest, TheImportsCommitMarksTheBlocksItsRescanIsToRead)
{
    const auto wallet{Blank("mark")};
    const int tip{s_node->Tip()->nHeight};
    const CBlockIndex* first{s_node->Tip()->GetAncestor(50)};
    EXPECT_EQ(StoredBestBlock(*wallet), s_node->Tip()->GetBlockHash());
    ASSERT_EQ(StoredDescriptors(*wallet), 0u);
    // The scan's first progress report comes after the import's commit and
    // before any block is read.
    std::optional<std::pair<uint256, size_t>> at_scan_start;
    std::optional<int> unscanned_at_start;
    kzqsignals::connection slot{wallet->NotifyScanProgress.attach_slot([&](const std::string&, int progress) {
        if (progress != 0 || at_scan_start) return;
        at_scan_start.emplace(StoredBestBlock(*wallet), StoredDescriptors(*wallet));
        unscanned_at_start = wallet->UnscannedFromHeight();
    })};
    const std::string request{"{\"desc\":\"" + AppendChecksum("wpkh(" + Xprv(23) + "/0/*)") +
                              "\",\"range\":2,\"timestamp\":" +
                              std::to_string(int64_t{first->nTimeMax} + BLOCK_TIME_WINDOW) + "}"};
    EXPECT_EQ(Import("mark", request).to_json(), "[" + SUCCESS + "]");
    slot.disconnect();
    ASSERT_TRUE(at_scan_start);
    EXPECT_EQ(at_scan_start->first, first->pprev->GetBlockHash());
    EXPECT_EQ(at_scan_start->second, 1u);
    EXPECT_EQ(unscanned_at_start, first->nHeight);

    EXPECT_EQ(wallet->UnscannedFromHeight(), std::nullopt);
    {
        LockGuard lock{wallet->m_wallet_mutex};
        wallet->WriteBestBlock();
    }
    EXPECT_EQ(StoredBestBlock(*wallet), s_node->Tip()->GetBlockHash());
    EXPECT_EQ(s_node->Tip()->nHeight, tip);
}

// A commit of the import that the file refuses keeps neither its records
// nor the mark: the best block stays, and memory records nothing unscanned.
TEST_F(BackupRpcTest, ARefusedImportCommitLeavesNoMark)
{
    const auto wallet{Blank("refused")};
    const auto records{DumpRecords(wallet->Database())};
    const std::string request{"{\"desc\":\"" + AppendChecksum("wpkh(" + Xprv(24) + "/0/*)") +
                              "\",\"range\":2,\"timestamp\":0}"};
    {
        CommitWatch watch{dynamic_cast<SQLiteDatabase&>(wallet->Database())};
        watch.RefuseAll(true);
        EXPECT_EQ(Outcome("importdescriptors", "[[" + request + "]]", "/wallet/refused"),
                  "error -1: Error: cannot commit db transaction for descriptors import");
        EXPECT_GE(watch.Refused(), 1);
    }
    EXPECT_EQ(DumpRecords(wallet->Database()), records);
    EXPECT_EQ(StoredBestBlock(*wallet), s_node->Tip()->GetBlockHash());
    EXPECT_EQ(wallet->UnscannedFromHeight(), std::nullopt);
}

/** Raises the suite node's shutdown signal for the life of the object, as a
 *  stop request does, and lowers it again for the tests that follow. */
class ShutdownRequested
{
public:
    explicit ShutdownRequested(util::SignalInterrupt& signal) : m_signal{signal} { EXPECT_TRUE(m_signal.Raise()); }
    ~ShutdownRequested() { m_signal.Reset(); }
    ShutdownRequested(const ShutdownRequested&) = delete;
    ShutdownRequested& operator=(const ShutdownRequested&) = delete;

private:
    util::SignalInterrupt& m_signal;
};

//! The scripts of positions `begin`..`end` (inclusive) of a ranged descriptor text.
std::vector<CScript> DescriptorScripts(const std::string& text, int begin, int end)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptorString(text, keys, error, /*require_checksum=*/false)};
    EXPECT_EQ(parsed.size(), 1u) << error;
    std::vector<CScript> scripts;
    for (int i = begin; i <= end; ++i) {
        // Each expansion replaces what its output vector held.
        std::vector<CScript> at_position;
        FlatSigningProvider out;
        EXPECT_TRUE(parsed[0]->Expand(i, keys, at_position, out));
        scripts.insert(scripts.end(), at_position.begin(), at_position.end());
    }
    return scripts;
}

//! How many of `scripts` the wallet counts as its own.
size_t OwnedCount(CWallet& wallet, const std::vector<CScript>& scripts)
{
    LockGuard lock{wallet.m_wallet_mutex};
    return static_cast<size_t>(
        std::count_if(scripts.begin(), scripts.end(), [&](const CScript& s) { return wallet.IsMine(s); }));
}

TEST_F(BackupRpcTest, AShutdownDuringTheDerivationDropsTheWholeCall)
{
    const auto wallet{Blank("stop")};
    const std::string kept{"wpkh(" + Xprv(30) + "/0/*)"};
    ImportOne("stop", Request(kept, "\"range\":[0,9],\"active\":true"));
    const std::string added{"wpkh(" + Xprv(31) + "/0/*)"};
    const std::vector<CScript> kept_window{DescriptorScripts(kept, 0, 9)};
    const std::vector<CScript> kept_wider{DescriptorScripts(kept, 1500, 2000)};
    const std::vector<CScript> added_window{DescriptorScripts(added, 0, 600)};
    const std::string labelled{"pkh(" + Xprv(32) + "/3)"};
    const CScript labelled_script{DescriptorScripts(labelled, 0, 0).at(0)};
    CTxDestination labelled_dest;
    ASSERT_TRUE(DestinationFromScript(labelled_script, labelled_dest));

    const auto records{DumpRecords(wallet->Database())};
    const std::string listed{Call("listdescriptors", "[true]", "/wallet/stop").to_json()};
    const std::string info{Call("getwalletinfo", "[]", "/wallet/stop")["keypoolsize"].to_json()};
    const std::string labels{Call("listlabels", "[]", "/wallet/stop").to_json()};
    EXPECT_EQ(OwnedCount(*wallet, kept_window), kept_window.size());
    EXPECT_EQ(OwnedCount(*wallet, kept_wider), 0u);
    // A labelled descriptor that the call adds whole, the kept one widened
    // and a new one: the check ends the call in the widening, after the
    // first request is in memory and in the transaction.
    const std::string requests{Request(labelled, "\"label\":\"gone\"") + "," +
                               Request(kept, "\"range\":[0,5000],\"active\":true") + "," +
                               Request(added, "\"range\":[0,5000]")};
    {
        ShutdownRequested stop{s_node->Shutdown()};
        EXPECT_EQ(Outcome("importdescriptors", "[[" + requests + "]]", "/wallet/stop"), "error -9: Shutting down");
    }

    // The file holds what it held, and memory what the file holds: the kept
    // window (its key pool) registered again, nothing of the rest.
    EXPECT_EQ(DumpRecords(wallet->Database()), records);
    EXPECT_EQ(Call("listdescriptors", "[true]", "/wallet/stop").to_json(), listed);
    EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/stop")["keypoolsize"].to_json(), info);
    EXPECT_EQ(OwnedCount(*wallet, kept_window), kept_window.size());
    EXPECT_EQ(OwnedCount(*wallet, kept_wider), 0u);
    EXPECT_EQ(OwnedCount(*wallet, added_window), 0u);
    EXPECT_EQ(OwnedCount(*wallet, {labelled_script}), 0u);
    {
        LockGuard lock{wallet->m_wallet_mutex};
        EXPECT_EQ(wallet->LookupAddressBookEntry(labelled_dest), nullptr);
    }
    EXPECT_EQ(Call("listlabels", "[]", "/wallet/stop").to_json(), labels);

    // The same call without the shutdown imports everything.
    const UniValue imported{Import("stop", requests)};
    for (const UniValue& result : imported.element_values())
        EXPECT_TRUE(result["success"].read_bool()) << result.to_json();
    EXPECT_EQ(OwnedCount(*wallet, kept_wider), kept_wider.size());
    EXPECT_EQ(OwnedCount(*wallet, added_window), added_window.size());
}

TEST_F(BackupRpcTest, AShutdownDuringAKeypoolRefillDropsIt)
{
    const auto wallet{AddWallet("refill")};
    const auto records{DumpRecords(wallet->Database())};
    const std::string before{Call("getwalletinfo", "[]", "/wallet/refill")["keypoolsize"].to_json()};
    {
        // On one thread the first manager's 200 new positions are expanded
        // ahead, then walked: the check ends the walk part way, the manager
        // changed in memory and its records written.
        ThreadLimit bound(1);
        ShutdownRequested stop{s_node->Shutdown()};
        EXPECT_EQ(Outcome("keypoolrefill", "[1200]", "/wallet/refill"), "error -9: Shutting down");
    }
    EXPECT_EQ(DumpRecords(wallet->Database()), records);
    EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/refill")["keypoolsize"].to_json(), before);
    // The refill asked for again covers every new position of each active
    // descriptor, those the interrupted walk had reached among them.
    EXPECT_EQ(Outcome("keypoolrefill", "[1200]", "/wallet/refill"), "ok");
    EXPECT_GE(Call("getwalletinfo", "[]", "/wallet/refill")["keypoolsize"].read_int<int>(), 1200);
    const UniValue listed{Call("listdescriptors", "[]", "/wallet/refill")["descriptors"]};
    for (const UniValue& desc : listed.element_values()) {
        if (!desc["active"].read_bool()) continue;
        const std::vector<CScript> added{DescriptorScripts(desc["desc"].get_str(), 1000, 1199)};
        EXPECT_EQ(OwnedCount(*wallet, added), added.size()) << desc["desc"].get_str();
    }
}

class BackupRestoreTest : public WalletCommandLoaderTest
{
protected:
    UniValue At(const std::string& name, const std::string& command, const std::string& params)
    {
        return Call(command, params, "/wallet/" + name);
    }
};

TEST_F(BackupRestoreTest, BackupRestoredUnderANewName)
{
    Create("src");
    const std::filesystem::path backup{m_dir.Path() / "copy.dat"};
    const std::string dest{"[\"" + backup.string() + "\"]"};
    EXPECT_TRUE(At("src", "backupwallet", dest).is_null());
    // A second backup replaces the first.
    EXPECT_TRUE(At("src", "backupwallet", dest).is_null());
    EXPECT_EQ(
        Outcome("backupwallet", "[\"" + (m_dir.Path() / "none" / "x.dat").string() + "\"]", "/wallet/src"),
        "error -4: Error: Wallet backup failed! Cannot write " + (m_dir.Path() / "none" / "x.dat").string() +
            ": its folder '" + (m_dir.Path() / "none").string() +
            "' cannot be opened: No such file or directory (2). Choose another path.");
    // The wallet's own database file is never a destination.
    EXPECT_EQ(
        Outcome("backupwallet", "[\"" + (WalletDir() / "src" / "wallet.dat").string() + "\"]", "/wallet/src"),
        "error -4: Error: Wallet backup failed! Cannot write " +
            (WalletDir() / "src" / "wallet.dat").string() + ": it is the file '" +
            (WalletDir() / "src" / "wallet.dat").string() +
            "' of the loaded wallet \"src\". Choose another path.");

    const UniValue restored{Call("restorewallet", "[\"copy\",\"" + backup.string() + "\"]")};
    EXPECT_EQ(restored.to_json(), "{\"name\":\"copy\"}");
    EXPECT_EQ(At("copy", "listdescriptors", "[true]")["descriptors"].to_json(),
              At("src", "listdescriptors", "[true]")["descriptors"].to_json());
    EXPECT_EQ(StartupSetting(), "none");
}

TEST_F(BackupRestoreTest, OnlyARegularFileIsReplacedAndTheCopyIsTheOwnersAlone)
{
    Create("src");
    const std::filesystem::path dir{m_dir.Path() / "odd"};
    std::filesystem::create_directories(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A device node of this test's own, like the system's null device.
    ASSERT_EQ(mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    const int listening{socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path{(dir / "socket").string()};
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const auto kind = [](const std::filesystem::path& path) {
        return std::filesystem::symlink_status(path).type();
    };
    struct Case
    {
        std::string destination;
        std::string reason;
        std::filesystem::file_type kept;
    };
    const std::vector<Case> cases{
        {(dir / "pipe").string(), "it is a pipe or a device, not a file", std::filesystem::file_type::fifo},
        {(dir / "device").string(), "it is a pipe or a device, not a file",
         std::filesystem::file_type::character},
        {socket_path, "it is a socket, not a file", std::filesystem::file_type::socket},
        {(dir / "folder").string(), "it is a folder, not a file", std::filesystem::file_type::directory},
        {(dir / "folder").string() + "/", "it is a folder, not a file",
         std::filesystem::file_type::directory},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("backupwallet", "[\"" + c.destination + "\"]", "/wallet/src"),
                  "error -4: Error: Wallet backup failed! Cannot write " + c.destination + ": " + c.reason +
                      ". Choose another path.")
            << c.destination;
        EXPECT_EQ(kind(c.destination), c.kept) << c.destination;
    }
    close(listening);
    // The help promises no folder as a destination, since one is refused.
    const std::string help{WalletCommandHelp("backupwallet")};
    EXPECT_NE(help.find("a path with a filename (a directory is refused)"), std::string::npos) << help;
    EXPECT_EQ(help.find("either be a directory"), std::string::npos) << help;
    EXPECT_EQ(ListDir(dir), (std::set<std::string>{"device", "folder", "pipe", "socket"}));
    EXPECT_TRUE(ListDir(dir / "folder").empty());

    // A link is the user's, whatever it leads to (a folder, a file of
    // theirs, nothing yet): the copy's rename would put the backup in its
    // place, so it is refused and the link and its target are kept.
    const std::filesystem::path links{m_dir.Path() / "links"};
    std::filesystem::create_directories(links);
    const std::filesystem::path notes{dir / "folder" / "notes.txt"};
    std::ofstream{notes} << "the user's notes\n";
    const std::vector<std::pair<std::string, std::filesystem::path>> linked{
        {"to-folder", dir / "folder"}, {"to-file", notes}, {"to-nothing", dir / "gone.dat"}};
    for (const auto& [name, target] : linked) {
        const std::filesystem::path link{links / name};
        std::filesystem::create_symlink(target, link);
        EXPECT_EQ(Outcome("backupwallet", "[\"" + link.string() + "\"]", "/wallet/src"),
                  "error -4: Error: Wallet backup failed! Cannot write " + link.string() +
                      ": it is a symbolic link, not a regular file. Choose another path.")
            << name;
        EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link))) << name;
        EXPECT_EQ(std::filesystem::read_symlink(link), target) << name;
    }
    EXPECT_EQ(ListDir(links), (std::set<std::string>{"to-file", "to-folder", "to-nothing"}));
    EXPECT_EQ(ListDir(dir / "folder"), (std::set<std::string>{"notes.txt"}));
    EXPECT_EQ(ReadFileText(notes), "the user's notes\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "gone.dat")));
    std::filesystem::remove(notes);

    // A regular file is replaced by the current content, readable by its
    // owner alone since it holds the keys.
    const std::filesystem::path backup{dir / "b.dat"};
    const std::string dest{"[\"" + backup.string() + "\"]"};
    EXPECT_TRUE(At("src", "backupwallet", dest).is_null());
    const std::string address_after{At("src", "getnewaddress", "[]").get_str()};
    EXPECT_TRUE(At("src", "backupwallet", dest).is_null());
    EXPECT_EQ(std::filesystem::status(backup).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ListDir(dir), (std::set<std::string>{"b.dat", "device", "folder", "pipe", "socket"}));
    EXPECT_EQ(Call("restorewallet", "[\"copy\",\"" + backup.string() + "\"]").to_json(),
              "{\"name\":\"copy\"}");
    EXPECT_EQ(At("copy", "getaddressinfo", "[\"" + address_after + "\"]")["ismine"].to_json(), "true");
}

TEST_F(BackupRestoreTest, RestoreRefusalsTouchNothing)
{
    Create("src");
    const std::filesystem::path backup{m_dir.Path() / "copy.dat"};
    At("src", "backupwallet", "[\"" + backup.string() + "\"]");
    const std::set<std::string> before{ListDir(WalletDir())};
    const std::set<std::string> source_files{ListDir(WalletDir() / "src")};
    struct Case
    {
        std::string params;
        std::string outcome;
    };
    const std::string missing{(m_dir.Path() / "missing.dat").string()};
    std::ofstream{WalletDir() / "plainfile"} << "x";
    const std::vector<Case> cases{
        {"[\"\",\"" + missing + "\"]", "error -8: Wallet name cannot be empty"},
        {"[\"fresh\",\"" + missing + "\"]", "error -8: Backup file does not exist"},
        {"[\"src\",\"" + backup.string() + "\"]",
         "error -36: Failed to restore wallet. Database file exists in '" +
             (WalletDir() / "src" / "wallet.dat").string() + "'."},
        {"[\"plainfile\",\"" + backup.string() + "\"]",
         "error -36: Failed to restore wallet. Database file exists '" +
             (WalletDir() / "plainfile").string() + "'."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome("restorewallet", c.params), c.outcome) << c.params;
    }
    std::set<std::string> after{ListDir(WalletDir())};
    after.erase("plainfile");
    EXPECT_EQ(after, before);
    EXPECT_EQ(ListDir(WalletDir() / "src"), source_files);

    // A file that is no wallet fails to load; what the restore made goes.
    const std::filesystem::path junk{m_dir.Path() / "junk.dat"};
    std::ofstream{junk} << std::string(4096, 'j');
    EXPECT_NE(Outcome("restorewallet", "[\"junk\",\"" + junk.string() + "\"]"), "ok");
    EXPECT_FALSE(std::filesystem::exists(WalletDir() / "junk"));

    EXPECT_EQ(Call("restorewallet", "[\"again\",\"" + backup.string() + "\",true]").to_json(),
              "{\"name\":\"again\"}");
    EXPECT_EQ(StartupSetting(), "[\"again\"]");
    // The copy went to a temporary name first; only the wallet's files are left.
    for (const std::string& file : ListDir(WalletDir() / "again")) {
        EXPECT_TRUE(file.starts_with("wallet.dat")) << file;
    }
}

} // namespace
