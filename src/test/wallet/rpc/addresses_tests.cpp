/*
 * Runs the wallet's address, label, key pool and grouping commands as JSON calls and compares the
 * replies or error texts, mostly in full, with expected ones. Expected addresses don't come from
 * the commands: they are expanded from the wallet's own descriptors at a given index, so a reply
 * is checked against the index it should have consumed. Wallet state that the commands can't
 * reach, such as address types, pool size, a missing manager or a failing database, is set on the
 * wallet object between calls. Within a test the calls build on each other, since each address
 * handed out advances its descriptor's next index and later expectations count on that.
 */
#include <wallet/rpc/wallet.h>

#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_checksum.h>
#include <test/fixtures/private_key_texts.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <test/fixtures/wallet_storage.h>
#include <util/format/tinyformat.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

// Fixture for the tests below, adding to the shared RPC fixture a wallet with a breakable database
// and a look at the descriptors behind the commands. The static helpers take the wallet's mutex
// themselves, so call them without holding it.
class AddressCommands : public WalletRpcTest
{
protected:
    /** A wallet with default descriptors over a database whose writes the
     *  test can make fail; the database stays owned by the wallet. */
    std::shared_ptr<CWallet> AddFailingWallet(const std::string& name, WriteFailingDatabase*& db)
    {
        // The counter gives each such wallet a directory of its own, so two of them in one test
        // never open the same database file.
        const std::filesystem::path dir{m_dir.Path() / ("f" + std::to_string(m_count++))};
        std::filesystem::create_directories(dir);
        auto failing{std::make_unique<WriteFailingDatabase>(
            std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat", DatabaseOptions{}))};
        // The raw pointer has to be taken before the move into the wallet, after which `failing`
        // is null. It is valid only while the wallet lives, so a caller must keep the returned
        // wallet for as long as it uses `db`.
        db = failing.get();
        // The custom deleter rules out make_shared: the wallet ends through ReleaseWalletInstance,
        // not a plain delete.
        std::shared_ptr<CWallet> wallet{new CWallet(&s_node->Chain(), name, std::move(failing)),
                                        ReleaseWalletInstance};
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        {
            // The inner scope drops the lock before the wallet is registered below. The block
            // position and the new descriptor managers are set under one hold of the lock.
            LockGuard lock{wallet->m_wallet_mutex};
            const CBlockIndex* tip{s_node->Tip()};
            // The wallet starts out at the node's current tip, so the chain has to have one by
            // now.
            wallet->SetLastBlockProcessed(tip->nHeight, tip->GetBlockHash());
            wallet->SetupDescriptorScriptPubKeyMans();
        }
        EXPECT_TRUE(RegisterLoadedWallet(m_context, wallet));
        return wallet;
    }

    /** The address at `index` of the wallet's active manager for the type
     *  and side, expanded from the descriptor's key cache. */
    static std::string DerivedAddress(CWallet& wallet, OutputType type, bool internal, int index)
    {
        LockGuard lock{wallet.m_wallet_mutex};
        // The cast gives null both when no manager is active for the type and side and when the
        // active one is of another kind. This and the later failures return a short text instead
        // of throwing, so a failed comparison shows which step went wrong.
        const auto* manager{
            dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.ActiveManagerFor(type, internal))};
        if (!manager) return "no manager";
        const WalletDescriptor desc{manager->GetWalletDescriptor()};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Expansion from the cache needs no private key, but works only for indexes already topped
        // up. A result of several scripts is refused too, because there would be no single address
        // to compare with.
        if (!desc.descriptor->ExpandFromCache(index, desc.key_cache, scripts, out) || scripts.size() != 1) {
            return "no script";
        }
        CTxDestination dest;
        if (!DestinationFromScript(scripts[0], dest)) return "no destination";
        return FormatDestination(dest);
    }

    // The first index of the type and side not yet handed out, which is also the number of
    // addresses drawn from a fresh default descriptor. The wallet must have an active descriptor
    // manager there, since the result of the cast is used without a check.
    static int NextIndex(CWallet& wallet, OutputType type, bool internal)
    {
        LockGuard lock{wallet.m_wallet_mutex};
        const auto* manager{
            dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.ActiveManagerFor(type, internal))};
        return manager->GetWalletDescriptor().m_next_index;
    }

    // For commands that answer with a plain string; any other reply makes get_str throw and fails
    // the test. The default path names no wallet and is used while one wallet is loaded; tests
    // with several pass /wallet/ and the name.
    std::string Str(const std::string& name, const std::string& params, const std::string& uri = "/")
    {
        return Call(name, params, uri).get_str();
    }
};

// Each type has its own descriptor and its own counter, so two draws per type must give indexes 0
// and 1 four times over rather than one running number.
TEST_F(AddressCommands, NewAddressesFollowEachTypesReceiveDescriptor)
{
    auto wallet{AddWallet("w")};
    const std::vector<std::pair<std::string, OutputType>> types{
        {"legacy", OutputType::LEGACY},
        {"p2sh-segwit", OutputType::P2SH_SEGWIT},
        {"bech32", OutputType::BECH32},
        {"bech32m", OutputType::BECH32M},
    };
    for (const auto& [name, type] : types) {
        for (int index = 0; index < 2; ++index) {
            // The expected address is derived from a fixed index and not from the wallet's next
            // one, so it doesn't matter which of the two arguments is evaluated first.
            EXPECT_EQ(Str("getnewaddress", "[\"\", \"" + name + "\"]"),
                      DerivedAddress(*wallet, type, false, index))
                << name << " " << index;
        }
        EXPECT_EQ(NextIndex(*wallet, type, false), 2) << name;
    }
    // Without arguments: the wallet's default type and the empty label.
    const std::string address{Str("getnewaddress", "[]")};
    // Index 2, because the loop has already taken 0 and 1 of this type.
    EXPECT_EQ(address, DerivedAddress(*wallet, OutputType::BECH32, false, 2));
    // The loop's eight addresses carry the empty label as well, so the reply is looked up by
    // address instead of being compared whole.
    EXPECT_EQ(Call("getaddressesbylabel", "[\"\"]")[address].to_json(), "{\"purpose\":\"receive\"}");
    // The default type is read at the time of the call, so changing the member is enough. A label
    // given without a type still uses that default, here again at index 2 after the loop's two
    // draws.
    wallet->m_address_type = OutputType::LEGACY;
    EXPECT_EQ(Str("getnewaddress", "[\"x\"]"), DerivedAddress(*wallet, OutputType::LEGACY, false, 2));
}

// The type for change is settled in steps: the argument, then the change type, then the address
// type. Each step below draws from a different internal descriptor, which is why each expected
// index is 0.
TEST_F(AddressCommands, ChangeAddressesFollowTheChangeTypeAndStayOutOfLabels)
{
    auto wallet{AddWallet("w")};
    EXPECT_EQ(Str("getrawchangeaddress", "[]"), DerivedAddress(*wallet, OutputType::BECH32, true, 0));
    // No change type set: the address type serves for change too.
    wallet->m_address_type = OutputType::LEGACY;
    EXPECT_EQ(Str("getrawchangeaddress", "[]"), DerivedAddress(*wallet, OutputType::LEGACY, true, 0));
    wallet->m_change_type = OutputType::P2SH_SEGWIT;
    EXPECT_EQ(Str("getrawchangeaddress", "[]"), DerivedAddress(*wallet, OutputType::P2SH_SEGWIT, true, 0));
    // The argument wins although both an address type and a change type are set by now.
    EXPECT_EQ(Str("getrawchangeaddress", "[\"bech32m\"]"),
              DerivedAddress(*wallet, OutputType::BECH32M, true, 0));
    EXPECT_EQ(NextIndex(*wallet, OutputType::BECH32M, true), 1);

    // Four change addresses have been handed out at this point, and none of them brought in a
    // label, not even the empty one.
    EXPECT_EQ(Call("listlabels", "[]").to_json(), "[]");
    Call("getnewaddress", "[\"kept\"]");
    EXPECT_EQ(Call("listlabels", "[]").to_json(), "[\"kept\"]");
    EXPECT_EQ(Call("getaddressesbylabel", "[\"kept\"]").size(), 1u);
    // The message ends in the label asked for, which is empty here, so the blank at the end
    // belongs to the expected text.
    EXPECT_EQ(Outcome("getaddressesbylabel", "[\"\"]"), "error -11: No addresses with label ");
}

TEST_F(AddressCommands, NewAddressErrorsInTheirOrder)
{
    auto full{AddWallet("full")};
    AddWallet("blank", 0, /*blank=*/true);
    auto partial{AddWallet("partial")};
    {
        // Leaves a wallet that has keys but no receiving manager for one type. That is a different
        // error (-12) from a wallet with no keys at all (-4).
        LockGuard lock{partial->m_wallet_mutex};
        partial->m_external_spk_managers.erase(OutputType::BECH32M);
    }
    struct Case
    {
        std::string wallet, command, params, outcome;
    };
    // The order of checks shows where two arguments are wrong at once: a bad label is reported
    // before a bad type. Type names are matched exactly, so "Bech32" is unknown, and an empty type
    // is an error and not a request for the default.
    const std::vector<Case> cases{
        // A wallet without keys fails before its arguments are looked at.
        {"blank", "getnewaddress", "[\"*\", \"nonsense\"]",
         "error -4: Error: This wallet has no available keys"},
        {"blank", "getrawchangeaddress", "[\"nonsense\"]",
         "error -4: Error: This wallet has no available keys"},
        {"full", "getnewaddress", "[\"*\"]", "error -11: Invalid label name"},
        {"full", "getnewaddress", "[\"*\", \"nonsense\"]", "error -11: Invalid label name"},
        {"full", "getnewaddress", "[\"\", \"Bech32\"]", "error -5: Unknown address type 'Bech32'"},
        {"full", "getnewaddress", "[\"\", \"\"]", "error -5: Unknown address type ''"},
        {"full", "getnewaddress", "[\"\", \"unknown\"]", "error -5: Unknown address type 'unknown'"},
        {"full", "getrawchangeaddress", "[\"LEGACY\"]", "error -5: Unknown address type 'LEGACY'"},
        {"partial", "getnewaddress", "[\"\", \"bech32m\"]",
         "error -12: Error: No bech32m addresses available."},
        {"full", "getnewaddress", "[1]",
         "error -3: Wrong type passed:\n{\n    \"Position 1 (label)\": \"JSON value of type number is not of "
         "expected "
         "type string\"\n}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome(c.command, c.params, "/wallet/" + c.wallet), c.outcome) << c.command << c.params;
    }
    // The refused label consumed no address.
    EXPECT_EQ(NextIndex(*full, OutputType::BECH32, false), 0);
}

TEST_F(AddressCommands, ConcurrentClientsNeverShareAnAddress)
{
    AddWallet("w");
    constexpr int clients{16}, each{8};
    // The outer vector gets its full size before the threads start. Each thread then appends to
    // its own element, so no lock is needed and no element moves under another thread.
    std::vector<std::vector<std::string>> results(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value because the loop goes on changing it while threads run;
        // the rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            for (int n = 0; n < each; ++n)
                results[i].push_back(Str("getnewaddress", "[]"));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The set drops duplicates, so one address given out twice would leave fewer than the 16 * 8 =
    // 128 expected.
    std::set<std::string> distinct;
    for (const auto& list : results)
        distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), size_t{clients * each});
}

TEST_F(AddressCommands, LabelsOfOwnAndForeignAddresses)
{
    auto wallet{AddWallet("w")};
    const std::string own{Str("getnewaddress", "[\"first\"]")};
    // An address of another wallet is foreign to this one.
    auto other{AddWallet("other")};
    const std::string foreign{Str("getnewaddress", "[]", "/wallet/other")};

    // The two labels differ only in case, to show that they are kept apart. Labelling a foreign
    // address makes an entry with the purpose "send", while the wallet's own address keeps
    // "receive".
    Call("setlabel", "[\"" + foreign + "\", \"Tabby\"]", "/wallet/w");
    Call("setlabel", "[\"" + own + "\", \"tabby\"]", "/wallet/w");
    EXPECT_EQ(Call("getaddressesbylabel", "[\"Tabby\"]", "/wallet/w").to_json(),
              "{\"" + foreign + "\":{\"purpose\":\"send\"}}");
    EXPECT_EQ(Call("getaddressesbylabel", "[\"tabby\"]", "/wallet/w").to_json(),
              "{\"" + own + "\":{\"purpose\":\"receive\"}}");
    // The first label is gone with its only address; upper case sorts first.
    EXPECT_EQ(Call("listlabels", "[]", "/wallet/w").to_json(), "[\"Tabby\",\"tabby\"]");
    EXPECT_EQ(Call("listlabels", "[\"send\"]", "/wallet/w").to_json(), "[\"Tabby\"]");
    EXPECT_EQ(Call("listlabels", "[\"receive\"]", "/wallet/w").to_json(), "[\"tabby\"]");
    // "refund" is accepted as a purpose that no entry has, so the answer is an empty list and not
    // the error that an unknown purpose gets.
    EXPECT_EQ(Call("listlabels", "[\"refund\"]", "/wallet/w").to_json(), "[]");
    // A missing, null or empty purpose all mean no filter.
    for (const char* all : {"[]", "[null]", "[\"\"]"}) {
        EXPECT_EQ(Call("listlabels", all, "/wallet/w").to_json(), "[\"Tabby\",\"tabby\"]") << all;
    }

    // The empty label is a label of its own and is listed first.
    Call("setlabel", "[\"" + own + "\", \"\"]", "/wallet/w");
    // "tabby" has disappeared because its one address moved to the empty label; a label exists
    // only as long as an entry carries it.
    EXPECT_EQ(Call("listlabels", "[]", "/wallet/w").to_json(), "[\"\",\"Tabby\"]");
    EXPECT_EQ(Call("getaddressesbylabel", "[\"\"]", "/wallet/w").to_json(),
              "{\"" + own + "\":{\"purpose\":\"receive\"}}");

    // An entry without purpose reads "unknown" and no filter lists it.
    {
        LockGuard lock{wallet->m_wallet_mutex};
        ASSERT_TRUE(wallet->StoreAddressBookEntry(ParseDestination(own), "nopurpose", std::nullopt));
        // The entry already had the purpose "receive" from its creation, so it is cleared in the
        // map itself. This reaches the state without a purpose whatever the store call does when
        // given none.
        wallet->m_address_book[ParseDestination(own)].purpose.reset();
    }
    EXPECT_EQ(Call("getaddressesbylabel", "[\"nopurpose\"]", "/wallet/w").to_json(),
              "{\"" + own + "\":{\"purpose\":\"unknown\"}}");
    EXPECT_EQ(Call("listlabels", "[\"receive\"]", "/wallet/w").to_json(), "[]");
    (void)other;
}

TEST_F(AddressCommands, LabelErrors)
{
    AddWallet("w");
    const std::string own{Str("getnewaddress", "[\"Cat\"]")};
    struct Case
    {
        std::string command, params, outcome;
    };
    // Expected texts are complete, so a reworded message has to be changed here too. The stored
    // label is "Cat" and the lookup for "cat" finds nothing; purposes are just as strict about
    // case, and "change" is not a purpose that can be asked for.
    const std::vector<Case> cases{
        {"setlabel", "[\"nonsense\", \"x\"]", "error -5: Invalid Zarnock address"},
        {"setlabel", "[\"\", \"x\"]", "error -5: Invalid Zarnock address"},
        // A main-network address on regtest.
        {"setlabel", "[\"qmtx1qw2fmxam7a5l33uxa7vudckxurrrhcwwfrjklcs\", \"x\"]",
         "error -5: Invalid Zarnock address"},
        {"setlabel", "[\"" + own + "\", \"*\"]", "error -11: Invalid label name"},
        {"setlabel", "[\"" + own + "\", 5]",
         "error -3: Wrong type passed:\n{\n    \"Position 2 (label)\": \"JSON value of type number is not of "
         "expected "
         "type string\"\n}"},
        {"getaddressesbylabel", "[\"*\"]", "error -11: Invalid label name"},
        {"getaddressesbylabel", "[\"cat\"]", "error -11: No addresses with label cat"},
        {"listlabels", "[\"Receive\"]",
         "error -8: Invalid 'purpose' argument, must be a known purpose string, typically 'send', or "
         "'receive'."},
        {"listlabels", "[\"change\"]",
         "error -8: Invalid 'purpose' argument, must be a known purpose string, typically 'send', or "
         "'receive'."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Outcome(c.command, c.params), c.outcome) << c.command << c.params;
}

// A private key of each form, as is and after a stray character, given as a
// label, an address type, a wallet flag or the type of a new descriptor:
// the error names it by its length and holds no piece of it.
TEST_F(AddressCommands, APrivateKeyAsALabelOrNameIsNamedByItsLength)
{
    AddWallet("w");
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        // Writing the text out as JSON adds the quotes and any escapes, so it can be placed in the
        // parameter lists as it stands.
        const std::string text{UniValue{pasted.text}.to_json()};
        const std::string named{test::NamedByLength(pasted.text)};
        const std::vector<std::pair<std::string, std::string>> outcomes{
            {Outcome("getaddressesbylabel", "[" + text + "]"), "error -11: No addresses with label " + named},
            {Outcome("getnewaddress", "[\"\", " + text + "]"), "error -5: Unknown address type " + named},
            {Outcome("getrawchangeaddress", "[" + text + "]"), "error -5: Unknown address type " + named},
            {Outcome("createwalletdescriptor", "[" + text + "]"), "error -5: Unknown address type " + named},
            {Outcome("setwalletflag", "[" + text + "]"), "error -8: Unknown wallet flag: " + named},
        };
        // The key is passed beside the outcomes because the pasted text may hold more than the
        // key. An empty result means that nothing unexpected was found.
        EXPECT_EQ(test::UnexpectedOutcomes(outcomes, pasted.key), "");
    }
    // A label of eight characters reads as written, a longer one by its length.
    EXPECT_EQ(Outcome("getaddressesbylabel", "[\"cats and dogs\"]"),
              "error -11: No addresses with label <13 characters>");
    EXPECT_EQ(Outcome("getaddressesbylabel", "[\"cats, no\"]"),
              "error -11: No addresses with label cats, no");
}

TEST_F(AddressCommands, AFailedAddressBookWriteIsReported)
{
    WriteFailingDatabase* db{nullptr};
    auto wallet{AddFailingWallet("w", db)};
    // This address has to be made while writes still work, since handing one out writes to the
    // database too.
    const std::string own{Str("getnewaddress", "[\"before\"]")};
    db->fail_writes = true;
    EXPECT_EQ(Outcome("setlabel", "[\"" + own + "\", \"after\"]"),
              "error -4: Error: failed to write address book entry");

    // The descriptor's own records come first: with n writes left, the
    // first n that lets the address out leaves its label unwritten.
    LogCapture log;
    // Stays empty until a call succeeds, which is what ends the loop below.
    std::string next;
    // Tries budgets of 0, 1, 2 and so on, up to 9. If the descriptor's records took two writes,
    // budgets 0 and 1 would fail the call, and with 2 the address would come back while the third
    // write, its label, is refused.
    for (int writes{0}; writes < 10 && next.empty(); ++writes) {
        db->fail_writes = false;
        db->writes_left = writes;
        // A failed call throws before the assignment, so `next` stays empty and the loop goes on
        // with a larger budget.
        RpcOutcome([&] { next = Str("getnewaddress", "[\"lost\"]"); });
    }
    db->writes_left = -1;
    // Fails the test here if even the largest budget let no address out, as the checks below would
    // then mean nothing.
    ASSERT_FALSE(next.empty());
    EXPECT_NE(next, own);
    bool logged{false};
    for (const std::string& line : log.Lines()) {
        // Both pieces must stand in the same line. The caller got its address without an error, so
        // the log is where this failure shows.
        logged |= line.find("[error]") != std::string::npos &&
                  line.find("failed to write address book entry") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(AddressCommands, KeypoolRefillSizes)
{
    auto wallet{AddWallet("w")};
    const int start{NextIndex(*wallet, OutputType::BECH32, false)};
    // Four receiving and four change managers, each with 1000 spare.
    EXPECT_EQ(wallet->UnusedAddressCount(), 8000u);
    // A size below what is there neither shrinks the pool nor fails.
    EXPECT_TRUE(Call("keypoolrefill", "[5]").is_null());
    EXPECT_EQ(wallet->UnusedAddressCount(), 8000u);
    EXPECT_TRUE(Call("keypoolrefill", "[1200]").is_null());
    EXPECT_EQ(wallet->UnusedAddressCount(), 8u * 1200u);
    // No size asks for the default of 1000, which the 1200 already there cover, so nothing is
    // added.
    EXPECT_TRUE(Call("keypoolrefill", "[]").is_null());
    EXPECT_EQ(wallet->UnusedAddressCount(), 8u * 1200u);
    // Refilling derives addresses ahead but hands none out, so the next index hasn't moved.
    EXPECT_EQ(NextIndex(*wallet, OutputType::BECH32, false), start);
    // The bound on a refill counts only the positions each manager lacks:
    // 1200 are there, so a size of 251200 asks for 250000 more in each.
    {
        LockGuard lock{wallet->m_wallet_mutex};
        for (ScriptPubKeyMan* manager : wallet->ActiveManagers()) {
            const auto* desc_manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(manager)};
            ASSERT_NE(desc_manager, nullptr);
            // Gives how many positions a refill to that size would add: none when the size is
            // already met, otherwise the difference, as in 251200 - 1200 = 250000.
            EXPECT_EQ(desc_manager->TopUpPositions(1200), 0u);
            EXPECT_EQ(desc_manager->TopUpPositions(5), 0u);
            EXPECT_EQ(desc_manager->TopUpPositions(), 0u);
            EXPECT_EQ(desc_manager->TopUpPositions(251200), 250000u);
        }
    }
    // One more than the largest size that fits: each of the 8 managers would lack 250001
    // positions, 2000008 together, while 250000 each would come to exactly 2000000.
    EXPECT_EQ(Outcome("keypoolrefill", "[251201]"),
              "error -8: Descriptors cover 2000008 positions in total, more than the limit of 2000000");

    struct Case
    {
        std::string params, outcome;
    };
    // The sizes probe both ends of a 32-bit integer. For the largest, each manager lacks
    // 2147483647 - 1200 = 2147482447 positions, and eight times that is the 17179859576 in the
    // message, a sum that needs 64 bits.
    const std::vector<Case> cases{
        {"[-1]", "error -8: Invalid parameter, expected valid size."},
        {"[2147483648]", "error -1: JSON integer out of range"},
        // Not negative, so a size: the refill's bound refuses it, each
        // manager lacking all but the 1200 positions it holds.
        {"[2147483647]",
         "error -8: Descriptors cover 17179859576 positions in total, more than the limit of 2000000"},
        {"[\"5\"]",
         "error -3: Wrong type passed:\n{\n    \"Position 1 (newsize)\": \"JSON value of type string is not "
         "of expected type number\"\n}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Outcome("keypoolrefill", c.params), c.outcome) << c.params;
    // None of the refused sizes added anything, not even to the first managers.
    EXPECT_EQ(wallet->UnusedAddressCount(), 8u * 1200u);
}

// A refill needs its size in positions from each active descriptor's next
// index up to 2^31-1, the end no window passes: a descriptor with fewer is
// refused by saying how many it has left (its range and next index as
// listdescriptors shows them), and nothing is derived; a pool of what is
// left is there already. No size (or 0) asks for the key pool size
// (-keypool) and is answered as that size given. A wallet with no active
// descriptor has no pool to refresh.
TEST_F(AddressCommands, KeypoolRefillAtTheTopOfTheIndexSpace)
{
    constexpr int64_t TOP{DescriptorScriptPubKeyMan::MAX_DERIVATION_INDEX};
    // The range ends at 2^31-2, so that the window reaches 2^31-1 whatever
    // the key pool.
    const auto watch_only = [&](const std::string& name, bool active, int64_t keypool) {
        // With private keys disabled and no default descriptors, the descriptor imported below is
        // the wallet's only one, so the counts and messages depend on it alone.
        auto wallet{AddWallet(name, WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK, /*blank=*/true)};
        wallet->m_keypool_size = keypool;
        CExtKey master;
        // A fixed seed makes every wallet of this test import the same descriptor; the wallets
        // differ in name, pool size and whether it is active.
        master.SetSeed(std::vector<std::byte>(32, std::byte{7}));
        const std::string desc{AppendChecksum("wpkh(" + FormatExtPubKey(master.ToExtPubKey()) + "/0/*)")};
        // The range is inclusive and covers three indexes, TOP-3 to TOP-1. The next index starts
        // at the lower one, so three addresses can be handed out before none are left.
        const UniValue imported{Call(
            "importdescriptors",
            "[[{\"desc\":\"" + desc + "\",\"timestamp\":\"now\",\"active\":" + (active ? "true" : "false") +
                ",\"range\":[" + std::to_string(TOP - 3) + "," + std::to_string(TOP - 1) + "]}]]",
            "/wallet/" + name)};
        EXPECT_EQ(imported.to_json(), "[{\"success\":true}]");
        return wallet;
    };
    // Builds the refusal from the next index, the wording for what is left and the size asked for.
    // The range shown is the same throughout, because handing out addresses moves only the next
    // index.
    const auto fewer = [&](int64_t next, const std::string& left, const std::string& asked) {
        return tinyformat::FormatToString(
            "error -4: Error refreshing keypool: an active descriptor (range [%d, %d], "
            "next index %d) has %s left below index 2147483647, fewer than the %s "
            "asked for; nothing was derived",
            TOP - 3, TOP - 1, next, left, asked);
    };
    struct Case
    {
        //! The wallet's key pool size (-keypool).
        int64_t keypool;
        //! Addresses handed out of the range before the call.
        int handed;
        std::string params, outcome;
    };
    // Order matters: neighbouring rows with the same pool size share one wallet, and within such a
    // run `handed` may only grow, since an address can't be taken back. Example: with 2 handed out
    // the next index is TOP-1 and one position is left, so size 1 passes and size 2 is refused.
    // Without a size the pool size decides: 1 still fits there, 1000 does not.
    const std::vector<Case> cases{
        {1000, 0, "[3]", "ok"},
        {1000, 0, "[4]", fewer(TOP - 3, "only 3 positions", "4")},
        {1000, 0, "[]", fewer(TOP - 3, "only 3 positions", "1000")},
        {1000, 2, "[1]", "ok"},
        {1000, 2, "[2]", fewer(TOP - 1, "only 1 position", "2")},
        {1000, 2, "[]", fewer(TOP - 1, "only 1 position", "1000")},
        {1000, 3, "[1]", fewer(TOP, "no positions", "1")},
        {1000, 3, "[2147483647]", fewer(TOP, "no positions", "2147483647")},
        {1000, 3, "[0]", fewer(TOP, "no positions", "1000")},
        {1000, 3, "[]", fewer(TOP, "no positions", "1000")},
        {3, 0, "[]", "ok"},
        {3, 0, "[0]", "ok"},
        {3, 0, "[4]", fewer(TOP - 3, "only 3 positions", "4")},
        {3, 1, "[2]", "ok"},
        {3, 1, "[3]", fewer(TOP - 2, "only 2 positions", "3")},
        {3, 1, "[]", fewer(TOP - 2, "only 2 positions", "3")},
        {3, 3, "[]", fewer(TOP, "no positions", "3")},
        {1, 2, "[]", "ok"},
        {1, 3, "[]", fewer(TOP, "no positions", "1")},
        {1, 3, "[0]", fewer(TOP, "no positions", "1")},
    };
    std::shared_ptr<CWallet> wallet;
    // No row has a pool size of 0, so the first row always creates its wallet.
    int64_t keypool{0};
    int handed{0};
    for (const Case& c : cases) {
        SCOPED_TRACE("-keypool=" + std::to_string(c.keypool) + ", " + std::to_string(c.handed) + " handed, " +
                     c.params);
        // The wallet is named after its pool size, so rows of one size must stay together: a size
        // coming back later would ask for a name already taken.
        const std::string name{"top" + std::to_string(c.keypool)}, uri{"/wallet/" + name};
        if (c.keypool != keypool) {
            wallet = watch_only(name, /*active=*/true, c.keypool);
            keypool = c.keypool;
            handed = 0;
        }
        // Draws only what this row needs beyond the earlier rows on the same wallet.
        for (; handed < c.handed; ++handed)
            Call("getnewaddress", "[]", uri);
        const WalletDescriptor before{
            dynamic_cast<DescriptorScriptPubKeyMan*>(wallet->ActiveManagerFor(OutputType::BECH32, false))
                ->GetWalletDescriptor()};
        // Checks the starting point before the call, so that a wrong set-up isn't mistaken for a
        // wrong refill. The end is exclusive, hence TOP for a last index of TOP-1.
        EXPECT_EQ(before.m_next_index, TOP - 3 + c.handed);
        EXPECT_EQ(before.GetEnd(), TOP);
        EXPECT_EQ(Outcome("keypoolrefill", c.params, uri), c.outcome);
        // Holds after a success as well as a refusal: the three positions were there from the
        // import, and only handing out addresses lowers the count.
        EXPECT_EQ(wallet->UnusedAddressCount(), static_cast<unsigned int>(3 - c.handed));
    }
    watch_only("inactive", /*active=*/false, 1000);
    EXPECT_EQ(Outcome("keypoolrefill", "[5]", "/wallet/inactive"), "error -4: Error refreshing keypool.");
    // No active descriptor, nothing to refill: with no size (or 0) the call
    // is done; a size given is a pool the wallet cannot have.
    EXPECT_EQ(Outcome("keypoolrefill", "[]", "/wallet/inactive"), "ok");
    EXPECT_EQ(Outcome("keypoolrefill", "[0]", "/wallet/inactive"), "ok");
}

TEST_F(AddressCommands, KeypoolRefillOnALockedWallet)
{
    auto wallet{AddWallet("w")};
    const std::string text{"a passphrase"};
    ASSERT_TRUE(wallet->EncryptWallet(SecureString(text.begin(), text.end())));
    ASSERT_TRUE(wallet->IsWalletLocked());
    // Counted after encryption, so that the comparison at the end covers the two refused refills
    // and nothing else.
    const unsigned int before{wallet->UnusedAddressCount()};
    // The size is checked before the lock, so a bad size is reported even though the wallet
    // couldn't refill anyway.
    EXPECT_EQ(Outcome("keypoolrefill", "[-1]"), "error -8: Invalid parameter, expected valid size.");
    EXPECT_EQ(Outcome("keypoolrefill", "[2000]"),
              "error -13: Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_EQ(wallet->UnusedAddressCount(), before);
}

TEST_F(AddressCommands, GroupingsOfAWalletWithoutTransactions)
{
    AddWallet("w");
    // An address that has been handed out but never paid belongs to no group.
    Call("getnewaddress", "[]");
    EXPECT_EQ(Call("listaddressgroupings", "[]").to_json(), "[]");
}

//! A transaction spending `inputs` (outpoints of made-up parents when
//! empty) and paying each value to its destination.
CTransactionRef Payment(std::vector<COutPoint> inputs,
                        const std::vector<std::pair<CTxDestination, CAmount>>& outputs, uint8_t seed)
{
    CMutableTransaction tx;
    tx.version = 2;
    if (inputs.empty()) {
        // The parent's id is the seed repeated over 32 bytes. Different seeds therefore give
        // funding transactions with different ids, and no wallet owns what they spend, so they
        // count as payments from outside. When inputs are given, the seed has no effect.
        uint256 parent;
        std::fill(parent.data(), parent.data() + 32, seed);
        inputs.emplace_back(Txid::FromUint256(parent), 0);
    }
    for (const COutPoint& input : inputs)
        tx.vin.emplace_back(input, CScript{}, CTxIn::SEQUENCE_FINAL);
    for (const auto& [dest, value] : outputs)
        tx.vout.emplace_back(value, ScriptForDestination(dest));
    return MakeTransactionRef(std::move(tx));
}

TEST_F(AddressCommands, GroupsOfAddressesSpentTogetherWithTheirChange)
{
    auto wallet{AddWallet("w")};
    auto other{AddWallet("other")};
    const auto address = [&](const std::string& params) {
        return ParseDestination(Str("getnewaddress", params, "/wallet/w"));
    };
    // B carries the empty label, which still makes an address book entry, unlike C below, which
    // has none. F is the one legacy address, used for the check on order at the end.
    const CTxDestination a{address("[\"a\"]")}, b{address("[\"\"]")}, d{address("[\"d\"]")},
        e{address("[\"e\"]")}, f{address("[\"f\", \"legacy\"]")};
    const CTxDestination c{ParseDestination(Str("getrawchangeaddress", "[]", "/wallet/w"))};
    const CTxDestination foreign{ParseDestination(Str("getnewaddress", "[]", "/wallet/other"))};

    const CBlockIndex* tip{s_node->Tip()};
    // All confirmed transactions share this one state, so they sit in the tip block.
    const TxStateConfirmed confirmed{tip->GetBlockHash(), tip->nHeight, 0};
    const auto add = [&](const CTransactionRef& tx, const TxState& state) {
        EXPECT_NE(wallet->AddToWallet(tx, state), nullptr);
        // Refers to output 0, which is the one the funding payments are spent through.
        return COutPoint{tx->GetHash(), 0};
    };
    const COutPoint fund_a{add(Payment({}, {{a, 100'000'000}}, 1), confirmed)};
    const COutPoint fund_b{add(Payment({}, {{b, 200'000'000}}, 2), confirmed)};
    // A and B spent together, change to C: one group.
    const CTransactionRef spend1{Payment({fund_a, fund_b}, {{foreign, 50'000'000}, {c, 240'000'000}}, 3)};
    add(spend1, confirmed);
    // C's output is the second one of that transaction, so it isn't what the helper returned. The
    // amounts leave a fee: 300000000 in, 290000000 out.
    const COutPoint change{spend1->GetHash(), 1};
    const COutPoint fund_d{add(Payment({}, {{d, 100'000'000}}, 4), confirmed)};
    // C and D spent together extend the group; E is labelled, so the
    // payment to it is no change and E stays apart.
    add(Payment({change, fund_d}, {{e, 330'000'000}}, 5), confirmed);
    // An unconfirmed payment from outside counts nothing yet.
    add(Payment({}, {{f, 70'000'000}}, 6), TxStateInMempool{});

    // Nested sets sort groups and members by destination, and the expected text is built in that
    // order, so the command has to list them the same way.
    const std::set<std::set<CTxDestination>> groups{{a, b, c, d}, {e}, {f}};
    const auto entry = [&](const CTxDestination& dest, const std::string& amount, const char* label) {
        // A null label leaves out the third element, as for C without an address book entry,
        // whereas B's empty label is written as "".
        return "[\"" + FormatDestination(dest) + "\"," + amount +
               (label ? ",\"" + std::string{label} + "\"" : "") + "]";
    };
    // A to D have been spent, so they show zero but stay listed. E holds 3.3 coins, and F's
    // payment is still in the mempool.
    const std::map<CTxDestination, std::string> entries{
        {a, entry(a, "0.00000000", "a")},     {b, entry(b, "0.00000000", "")},
        {c, entry(c, "0.00000000", nullptr)}, {d, entry(d, "0.00000000", "d")},
        {e, entry(e, "3.30000000", "e")},     {f, entry(f, "0.00000000", "f")},
    };
    std::string expected{"["};
    for (const auto& group : groups) {
        // Until the first group is added the text is just the opening bracket, so a length above 1
        // means that a comma is due.
        expected += expected.size() > 1 ? ",[" : "[";
        bool first{true};
        for (const CTxDestination& dest : group) {
            expected += (first ? "" : ",") + entries.at(dest);
            first = false;
        }
        expected += "]";
    }
    expected += "]";
    const std::string result{Call("listaddressgroupings", "[]", "/wallet/w").to_json()};
    EXPECT_EQ(result, expected);
    // The key-hash address's group comes before every witness group.
    EXPECT_EQ(result.rfind("[[[\"" + FormatDestination(f) + "\"", 0), 0u);
    (void)other;
}

TEST_F(AddressCommands, DisplayAddressNeedsASignerManager)
{
    AddWallet("w");
    const std::string own{Str("getnewaddress", "[]")};
    // The address is valid and the wallet's own, yet an ordinary descriptor manager doesn't count,
    // as there is no external signer to show it on. Text that isn't an address gets an error of
    // its own.
    EXPECT_EQ(Outcome("walletdisplayaddress", "[\"" + own + "\"]"),
              "error -1: There is no ScriptPubKeyManager for this address");
    EXPECT_EQ(Outcome("walletdisplayaddress", "[\"nonsense\"]"), "error -5: Invalid address");
    // The help has no examples.
    EXPECT_EQ(WalletCommandHelp("walletdisplayaddress").find("Examples"), std::string::npos);
}

TEST_F(AddressCommands, HelpSummariesQuoteTheirTables)
{
    // The help is searched for whole sentences, line breaks included, so that the type names and
    // the pool size of 1000 it quotes keep matching what the commands accept and do in the tests
    // above.
    EXPECT_NE(
        WalletCommandHelp("getnewaddress")
            .find(
                "The address type to use. Options are \"legacy\", \"p2sh-segwit\", \"bech32\", \"bech32m\"."),
        std::string::npos);
    const std::string refill{WalletCommandHelp("keypoolrefill")};
    EXPECT_NE(
        refill.find(
            "By default, descriptor wallets have 4 active ranged descriptors (\"legacy\", "
            "\"p2sh-segwit\", \"bech32\", \"bech32m\"), each with 1000 entries.\n"
            "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"),
        std::string::npos);
    EXPECT_NE(refill.find("1000, or as set by -keypool"), std::string::npos);
    EXPECT_NE(
        WalletCommandHelp("getaddressinfo")
            .find("Includes all getaddressinfo output fields for the embedded address, excluding metadata "
                  "(timestamp, hdkeypath, hdseedid)\n"),
        std::string::npos);
}

} // namespace
