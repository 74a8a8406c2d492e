/*
 * Runs ExportWatchOnlyWallet and GetWalletDescInfos against wallets built in the test and reads
 * the exported file back as raw records instead of loading it as a wallet. The fixture adds its
 * own arguments, context and output folder to a default descriptor wallet, and Export takes the
 * wallet's mutex for the call. An export needs a best block record, so tests that go beyond that
 * check write one first. Failing exports are checked for their message and for leaving nothing
 * behind; the successful one is compared with values copied from the source before it is released.
 */
#include <wallet/wallet/watchonly_export.h>

#include <common/keys/key_io.h>
#include <common/options/args.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/funded_wallet.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_chain.h>
#include <test/fixtures/wallet_tx_builders.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>
#include <wallet/sqlite/sqlite.h>
#include <wallet/wallet/context.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

//! Every record of one type in a wallet file: the key after the type, and
//! the value.
std::vector<std::pair<DataStream, DataStream>> Records(wallet::WalletDatabase& db, const std::string& type)
{
    std::vector<std::pair<DataStream, DataStream>> out;
    auto batch{db.NewBatch()};
    DataStream prefix;
    prefix << type;
    auto cursor{batch->GetNewPrefixCursor({prefix.data(), prefix.size()})};
    DataStream key, value;
    // The walk ends at the first status other than Record, and a null cursor gives an empty list.
    while (cursor && cursor->Next(key, value) == wallet::DatabaseCursor::Status::Record) {
        std::string read_type;
        // Reading the type moves the stream past it, so the copy stored below starts at the
        // record's own key fields.
        key >> read_type;
        // The prefix also matches longer type names.
        if (read_type == type) out.emplace_back(key, value);
        // Both streams are reused for the next record; the list holds copies, so clearing them
        // loses nothing.
        key.clear();
        value.clear();
    }
    return out;
}

//! Records of one type keyed by one text and holding one text (the address
//! book's), as a map.
std::map<std::string, std::string> TextRecords(wallet::WalletDatabase& db, const std::string& type)
{
    std::map<std::string, std::string> out;
    // The pairs are taken by mutable reference because reading from a stream consumes it.
    for (auto& [key, value] : Records(db, type)) {
        std::string address, text;
        key >> address;
        value >> text;
        out[address] = text;
    }
    return out;
}

class WatchOnlyExportTest : public wallet_test::DefaultDescriptorWallet
{
protected:
    void SetUp() override
    {
        DefaultDescriptorWallet::SetUp();
        // The context points at the fixture's own arguments, so an option parsed in one test does
        // not reach gArgs or another test.
        m_context.args = &m_args;
    }

    // On success the result is the destination path as text.
    util::Result<std::string> Export(const std::filesystem::path& dest)
    {
        LockGuard lock{Wallet().m_wallet_mutex};
        return wallet::ExportWatchOnlyWallet(Wallet(), dest, m_context);
    }

    // Returns void because ASSERT_TRUE needs that. A failure here leaves only this helper, and the
    // calling test goes on.
    void WriteBestBlock(const CBlockLocator& locator)
    {
        wallet::WalletBatch batch{Wallet().Database()};
        ASSERT_TRUE(batch.WriteBestBlock(locator));
    }

    // Opens the file below the wallet layer, so what is read back is what the export wrote, with
    // no load in between that could add or repair records.
    std::unique_ptr<wallet::SQLiteDatabase> Open(const std::filesystem::path& file)
    {
        return std::make_unique<wallet::SQLiteDatabase>(file.parent_path(), file, wallet::DatabaseOptions{});
    }

    ArgsManager m_args;
    wallet::WalletContext m_context;
    TempLogDir m_out;
};

TEST_F(WatchOnlyExportTest, ListsDescriptorsWithTheirRoles)
{
    // The hardened wildcard "*h" cannot be derived from a public key, so this manager covers the
    // case where the public text alone is not enough. It joins the eight default managers, which
    // gives the nine entries expected below.
    auto hardened{m_file.AddManager("wpkh(" + wallet_test::WalletFile::SeedKeyText(9) + "/0/*h)")};
    ASSERT_NE(hardened, nullptr);
    const auto infos{wallet::GetWalletDescInfos(Wallet(), /*export_private=*/false)};
    ASSERT_TRUE(infos);
    ASSERT_EQ(infos->size(), 9u);
    int active{0}, internal{0};
    for (const wallet::WalletDescInfo& info : *infos) {
        // "tprv" begins an extended private key on the test networks, so its absence shows that
        // the public form was listed.
        EXPECT_EQ(info.descriptor.find("tprv"), std::string::npos) << info.descriptor;
        ASSERT_TRUE(info.range.has_value());
        EXPECT_EQ(info.range->second, Wallet().m_keypool_size) << info.descriptor;
        // Only an active manager has a receiving or change role. The added one is inactive, so its
        // role is empty and counts as false below.
        EXPECT_EQ(info.internal.has_value(), info.active);
        active += info.active;
        internal += info.internal.value_or(false);
    }
    // Four output types with a receiving and a change manager each make eight active ones, four of
    // them internal.
    EXPECT_EQ(active, 8);
    EXPECT_EQ(internal, 4);

    const auto priv{wallet::GetWalletDescInfos(Wallet(), /*export_private=*/true)};
    ASSERT_TRUE(priv);
    for (const auto& info : *priv)
        EXPECT_NE(info.descriptor.find("tprv"), std::string::npos) << info.descriptor;
}

TEST_F(WatchOnlyExportTest, DestinationErrors)
{
    // No best block record is written in this test, yet the messages are about the destination:
    // that check comes before the record is read.
    EXPECT_EQ(util::ResultErrorMessage(Export({})).untranslated, "Error: Export destination cannot be empty");

    const auto existing{m_out.Path() / "taken"};
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before the export runs.
    std::ofstream{existing} << "keep me";
    EXPECT_EQ(util::ResultErrorMessage(Export(existing)).untranslated,
              "Error: Export destination '" + existing.string() + "' already exists");
    std::string content;
    std::getline(std::ifstream{existing}, content);
    EXPECT_EQ(content, "keep me");

    // A dangling link counts as present and is not followed.
    const auto link{m_out.Path() / "link"};
    std::filesystem::create_symlink(m_out.Path() / "nowhere", link);
    EXPECT_FALSE(Export(link));
    // Had the export opened the link for writing, the file would have appeared here.
    EXPECT_FALSE(std::filesystem::exists(m_out.Path() / "nowhere"));

    // The first folder that does not exist is "no", but the message names the direct parent,
    // "no/such".
    const auto missing_dir{m_out.Path() / "no" / "such" / "file"};
    EXPECT_EQ(util::ResultErrorMessage(Export(missing_dir)).untranslated,
              "Cannot write " + missing_dir.string() + ": its folder '" + missing_dir.parent_path().string() +
                  "' cannot be opened: No such file or directory (2). Choose another path.");
}

TEST_F(WatchOnlyExportTest, FailuresLeaveNoFile)
{
    const auto dest{m_out.Path() / "export.dat"};
    // No best block record yet.
    EXPECT_EQ(util::ResultErrorMessage(Export(dest)).untranslated,
              "Error: Unable to read wallet's best block locator record");
    EXPECT_FALSE(std::filesystem::exists(dest));

    // With the record in place, the next exports get past the first failure and reach the later
    // steps.
    WriteBestBlock(CBlockLocator{{uint256::ONE}});
    {
        // Writes beyond the limit fail: the backup's copy cannot be written.
        FileSizeLimit limit{4096};
        EXPECT_EQ(util::ResultErrorMessage(Export(dest)).untranslated,
                  "Cannot write " + dest.string() +
                      ": the copy cannot be written: File too large (27). Choose another path.");
    }
    // Looks at the whole folder rather than at dest alone, so a leftover under any temporary name
    // would be found too.
    EXPECT_TRUE(std::filesystem::is_empty(m_out.Path()));

    // An unusable wallet option fails the temporary wallet's creation.
    std::string error;
    const char* argv[]{"zarnockd", "-mintxfee=bad"};
    // The option has to be registered before the parser accepts it. The first argument is the
    // program name, so the count passed below is 2.
    m_args.AddArg("-mintxfee", "", ArgsManager::ANY_VALUE, OptionsCategory::WALLET);
    ASSERT_TRUE(m_args.ParseCommandLine(2, argv, error)) << error;
    EXPECT_EQ(util::ResultErrorMessage(Export(dest)).untranslated,
              "Error: Failed to create new watchonly wallet. Invalid amount for -mintxfee=<amount>: 'bad'");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(WatchOnlyExportEmpty, WalletWithoutDescriptors)
{
    wallet_test::WalletFile file;
    ArgsManager args;
    wallet::WalletContext context;
    context.args = &args;
    TempLogDir out;
    const auto dest{out.Path() / "export.dat"};
    // Declared after the wallet file, so the mutex is released before the wallet that owns it is
    // destroyed.
    LockGuard lock{file.Wallet().m_wallet_mutex};
    EXPECT_EQ(
        util::ResultErrorMessage(wallet::ExportWatchOnlyWallet(file.Wallet(), dest, context)).untranslated,
        "Error: Wallet has no descriptors to export");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(WatchOnlyExportTest, CopiesTheWalletWithoutPrivateKeys)
{
    // A hardened-only descriptor (its keys come from the cache alone) and an
    // unranged one beside the eight defaults.
    ASSERT_NE(m_file.AddManager("wpkh(" + wallet_test::WalletFile::SeedKeyText(9) + "/0/*h)"), nullptr);
    // Ends in a fixed index instead of a wildcard, so it describes a single script and is listed
    // without a range.
    ASSERT_NE(m_file.AddManager("pkh(" + wallet_test::WalletFile::SeedKeyText(10) + "/3)"), nullptr);

    // Handing out addresses also moves the next index of two managers, so the comparison of
    // indexes below sees more than zeros.
    const auto dest_a{Wallet().NewReceiveDestination(OutputType::BECH32, "alice")};
    const auto dest_b{Wallet().NewReceiveDestination(OutputType::LEGACY, "bob")};
    ASSERT_TRUE(dest_a && dest_b);
    {
        wallet::WalletBatch batch{Wallet().Database()};
        ASSERT_TRUE(Wallet().SetAddressReceiveRequest(batch, *dest_a, "1", "request one"));
        ASSERT_TRUE(Wallet().SetAddressPreviouslySpent(batch, *dest_b, true));
    }
    CMutableTransaction pay{*wallet_test::VariantTx({{0x01}}, 4)};
    // The builder's outputs are replaced by a single one, so output 0 is the coin locked further
    // down.
    pay.vout.clear();
    pay.vout.emplace_back(5000, ScriptForDestination(*dest_a));
    const CTransactionRef paid{MakeTransactionRef(pay)};
    {
        // A confirmed transaction as loaded from a file: the chainless
        // wallet cannot time a new confirmed one.
        wallet::CWalletTx wtx{paid, wallet::TxStateConfirmed{uint256::ONE, 7, 0}};
        // Takes its position from the wallet's counter and advances it, as the next transaction
        // and the stored counter build on it.
        wtx.m_order_pos = Wallet().m_next_order_pos++;
        LockGuard lock{Wallet().m_wallet_mutex};
        ASSERT_TRUE(Wallet().LoadWalletTx(std::move(wtx)));
        wallet::WalletBatch batch{Wallet().Database()};
        // The local object was moved from above, so the transaction is fetched from the wallet
        // again before it is written.
        ASSERT_TRUE(batch.WriteTxWithVariants(*Wallet().GetWalletTx(paid->GetHash())));
    }
    CMutableTransaction pay2{*wallet_test::VariantTx({}, 5)};
    pay2.vout.clear();
    pay2.vout.emplace_back(7000, ScriptForDestination(*dest_b));
    const CTransactionRef pending{MakeTransactionRef(pay2)};
    // Gives the file a second kind of state beside the confirmed one.
    ASSERT_NE(Wallet().AddToWallet(pending, wallet::TxStateInMempool{}), nullptr);
    // The two locks differ in persist alone: the first must reach the exported file and the second
    // must not.
    ASSERT_TRUE(Wallet().AddLockedCoin(COutPoint{paid->GetHash(), 0}, /*persist=*/true));
    ASSERT_TRUE(Wallet().AddLockedCoin(COutPoint{pending->GetHash(), 0}, /*persist=*/false));
    const CBlockLocator locator{{uint256::ONE, uint256::ZERO}};
    WriteBestBlock(locator);

    const auto dest{m_out.Path() / "export.dat"};
    const auto exported{Export(dest)};
    ASSERT_TRUE(exported) << util::ResultErrorMessage(exported).untranslated;
    EXPECT_EQ(*exported, dest.string());
    // What the comparisons need from the source is copied out here, before Release; the addresses
    // and transactions above are values of their own.
    const auto source_infos{wallet::GetWalletDescInfos(Wallet(), false)};
    const uint64_t source_flags{Wallet().GetWalletFlags()};
    const int64_t order_pos_next{Wallet().m_next_order_pos};
    const auto source_txs{wallet_test::StoredTxs(Wallet().Database())};
    m_file.Release();

    auto db{Open(dest)};
    // Flags: the source's plus disabled private keys and the cached
    // last-hardened keys.
    auto flags{Records(*db, "flags")};
    ASSERT_EQ(flags.size(), 1u);
    uint64_t stored_flags{0};
    flags[0].second >> stored_flags;
    EXPECT_EQ(stored_flags, source_flags | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);

    // Public descriptors with their ranges and indexes; no private keys.
    EXPECT_TRUE(Records(*db, "walletdescriptorkey").empty());
    EXPECT_TRUE(Records(*db, "walletdescriptorckey").empty());
    // The source listing identifies descriptors by text, while the cache records use ids; the two
    // maps let the checks go from one to the other.
    std::map<std::string, wallet::WalletDescriptor> descs;
    std::map<uint256, std::string> texts_by_id;
    for (auto& [key, value] : Records(*db, "walletdescriptor")) {
        uint256 id;
        key >> id;
        wallet::WalletDescriptor w_desc;
        value >> w_desc;
        texts_by_id[id] = w_desc.descriptor->ToString();
        descs[w_desc.descriptor->ToString()] = w_desc;
    }
    // Ten on both sides: eight defaults and two added. Two records with the same text would fall
    // together in the map and show as a smaller size.
    ASSERT_EQ(descs.size(), source_infos->size());
    for (const auto& info : *source_infos) {
        SCOPED_TRACE(info.descriptor);
        ASSERT_TRUE(descs.contains(info.descriptor));
        const auto& w_desc{descs.at(info.descriptor)};
        EXPECT_EQ(w_desc.m_next_index, info.next_index);
        EXPECT_EQ(w_desc.created_at, static_cast<int64_t>(info.creation_time));
        if (info.range) {
            EXPECT_EQ(w_desc.m_range_start, info.range->first);
            EXPECT_EQ(w_desc.GetEnd(), info.range->second);
        } else {
            // A descriptor without a range is stored as the window from 0 up to but not including
            // 1, which is its single script.
            EXPECT_EQ(w_desc.m_range_start, 0);
            EXPECT_EQ(w_desc.GetEnd(), 1);
        }
    }
    // The hardened descriptor's keys come from the copied cache alone (no
    // private key could derive them), and exactly its listed window of them.
    std::set<uint256> cached_ids;
    for (auto& [key, value] : Records(*db, "walletdescriptorcache")) {
        uint256 id;
        key >> id;
        // A descriptor can have several cache records; the set keeps its id once, and the key
        // fields after the id are not read.
        cached_ids.insert(id);
    }
    // Without this flag, the loop would pass unnoticed if no descriptor matched the text.
    bool hardened_seen{false};
    for (const auto& [id, text] : texts_by_id) {
        if (text.find("/0/*h)") == std::string::npos) continue;
        hardened_seen = true;
        EXPECT_TRUE(cached_ids.contains(id));
        EXPECT_EQ(descs.at(text).GetEnd(), 3);
    }
    EXPECT_TRUE(hardened_seen);
    // Four receiving and four change roles, as in the source; the two added managers are inactive
    // and get no record.
    EXPECT_EQ(Records(*db, "activeexternalspk").size(), 4u);
    EXPECT_EQ(Records(*db, "activeinternalspk").size(), 4u);

    // Transactions with their states and variants.
    const auto txs{wallet_test::StoredTxs(*db)};
    ASSERT_EQ(txs.size(), source_txs.size());
    for (const auto& [txid, wtx] : source_txs) {
        ASSERT_TRUE(txs.contains(txid));
        // Compares the kind of state only, not the block or height held in it.
        EXPECT_EQ(txs.at(txid).m_state.index(), wtx.m_state.index());
        EXPECT_EQ(txs.at(txid).m_order_pos, wtx.m_order_pos);
    }
    EXPECT_EQ(Records(*db, "wtxvariant").size(), 2u);

    // Address book, requests and the previously-spent mark.
    std::map<std::string, std::string> names{TextRecords(*db, "name")};
    // The unranged descriptor's import adds its own receiving address with
    // an empty label beside the copied entries.
    EXPECT_EQ(names.size(), 3u);
    // The subscript adds an empty entry for a missing address, so the count has to be checked
    // before these lookups; a missing address then fails on its text.
    EXPECT_EQ(names[FormatDestination(*dest_a)], "alice");
    EXPECT_EQ(names[FormatDestination(*dest_b)], "bob");
    std::map<std::string, std::string> purposes{TextRecords(*db, "purpose")};
    EXPECT_EQ(purposes[FormatDestination(*dest_a)], "receive");
    EXPECT_EQ(purposes[FormatDestination(*dest_b)], "receive");
    // One record for the receive request of the first address, one for the previously-spent mark
    // of the second.
    EXPECT_EQ(Records(*db, "destdata").size(), 2u);

    // Only the persistent lock.
    auto locks{Records(*db, "lockedutxo")};
    ASSERT_EQ(locks.size(), 1u);
    COutPoint locked;
    // The coin is part of the record's key, so it is read from the first stream of the pair.
    locks[0].first >> locked;
    EXPECT_EQ(locked, (COutPoint{paid->GetHash(), 0}));

    auto best{Records(*db, "bestblock_nomerkle")};
    ASSERT_EQ(best.size(), 1u);
    int version;
    CBlockLocator read_locator;
    // The version stands before the hashes and is read only to get past it.
    best[0].second >> version >> read_locator.vHave;
    EXPECT_EQ(read_locator.vHave, locator.vHave);
    auto pos{Records(*db, "orderposnext")};
    ASSERT_EQ(pos.size(), 1u);
    int64_t read_pos{0};
    pos[0].second >> read_pos;
    EXPECT_EQ(read_pos, order_pos_next);
}

} // namespace
