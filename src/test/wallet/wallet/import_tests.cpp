// A wallet object without the descriptor flag, as a damaged file can load
// one: the descriptor import, the key lookups and the encryption answer
// with a failure or nothing found, and nothing reaches the file or memory.
// A file that stored a descriptor under an id an older printing gave keeps
// it as one record through a load and a second import.
#include <wallet/wallet/wallet.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_checksum.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_object.h>
#include <wallet/walletdb/walletdb.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

TEST(FlaglessWallet, RefusesDescriptorsKeysAndEncryption)
{
    WalletFile file;
    CWallet& wallet = file.Wallet();
    ASSERT_EQ(wallet.GetWalletFlags(), 0u);

    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptorString("wpkh(" + WalletFile::SeedKeyText(1) + "/0/*)", keys, error,
                                        /*require_checksum=*/false);
    ASSERT_EQ(parsed.size(), 1u) << error;
    WalletDescriptor desc(std::shared_ptr<Descriptor>(std::move(parsed.front())), 1000);
    auto added = wallet.AddWalletDescriptor(desc, keys, "label", /*internal=*/false);
    ASSERT_FALSE(added);
    EXPECT_EQ(util::ResultErrorMessage(added).untranslated,
              "Cannot add a descriptor to a wallet that is not a descriptor wallet");
    EXPECT_TRUE(wallet.AllManagers().empty());

    ASSERT_FALSE(keys.keys.empty());
    const CKey key = keys.keys.begin()->second;
    EXPECT_FALSE(wallet.GetKey(key.DerivePubKey().ComputeKeyID()).has_value());
    for (const auto filter : {CWallet::HDKeyFilter::ALL_MANAGERS, CWallet::HDKeyFilter::ACTIVE_ONLY,
                              CWallet::HDKeyFilter::UNUSED_ONLY}) {
        EXPECT_TRUE(wallet.GetHDPubKeys(filter).empty());
    }

    EXPECT_FALSE(wallet.EncryptWallet(SecureString{"a passphrase"}));
    EXPECT_FALSE(wallet.HasMasterKeys());

    // Nothing of the refused calls reached the file.
    file.Release();
    const CliResult rows = RunSqlite3(file.File(), "SELECT count(*) FROM main;");
    ASSERT_TRUE(rows.ok) << rows.output;
    EXPECT_EQ(rows.output, "0\n");
}

uint256 Sha256Of(const std::string& text)
{
    uint256 out;
    Sha256Hasher().Append(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Digest(out.data());
    return out;
}

WalletDescriptor Record(const std::string& text, FlatSigningProvider& keys)
{
    std::string error;
    auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
    EXPECT_EQ(parsed.size(), 1u) << error;
    return WalletDescriptor(std::shared_ptr<Descriptor>(std::move(parsed.at(0))), 1000);
}

/** Every record of a closed wallet file whose key or value holds the bytes of
 *  `from` gets them replaced by those of `to`, the way a file written by a
 *  build that gave the descriptor the id `to` holds them. */
void ReplaceId(const std::filesystem::path& file, const uint256& from, const uint256& to)
{
    SQLiteDatabase db{file.parent_path(), file, DatabaseOptions{}};
    auto batch = db.NewBatch();
    std::vector<std::pair<std::vector<std::byte>, std::vector<std::byte>>> records;
    {
        auto cursor = batch->GetNewCursor();
        ASSERT_TRUE(cursor);
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::Record) {
            records.emplace_back(std::vector<std::byte>(key.begin(), key.end()),
                                 std::vector<std::byte>(value.begin(), value.end()));
        }
    }
    const auto id_bytes = [](const uint256& id) { return std::as_bytes(std::span{id.data(), id.size()}); };
    const auto replaced = [&](std::vector<std::byte> bytes) {
        const auto old_id = id_bytes(from);
        const auto new_id = id_bytes(to);
        for (auto it = std::search(bytes.begin(), bytes.end(), old_id.begin(), old_id.end()); it != bytes.end();
             it = std::search(it, bytes.end(), old_id.begin(), old_id.end())) {
            it = std::copy(new_id.begin(), new_id.end(), it);
        }
        return bytes;
    };
    size_t rekeyed{0};
    ASSERT_TRUE(batch->TxnBegin());
    for (const auto& [key, value] : records) {
        const std::vector<std::byte> new_key{replaced(key)};
        const std::vector<std::byte> new_value{replaced(value)};
        if (new_key == key && new_value == value) continue;
        if (new_key != key) {
            ASSERT_TRUE(batch->DeleteRaw(DataStream{std::span{key}}));
            ++rekeyed;
        }
        ASSERT_TRUE(batch->WriteRaw(DataStream{std::span{new_key}}, DataStream{std::span{new_value}}, true));
    }
    ASSERT_TRUE(batch->TxnCommit());
    // The descriptor record and its cache and key records at least.
    EXPECT_GE(rekeyed, 3u);
}

/** The ids of the file's descriptor records. */
std::vector<uint256> StoredDescriptorIds(CWallet& wallet)
{
    auto batch = wallet.Database().NewBatch();
    DataStream prefix;
    prefix << DBKeys::WALLETDESCRIPTOR;
    auto cursor = batch->GetNewPrefixCursor({prefix.data(), prefix.size()});
    std::vector<uint256> ids;
    DataStream key, value;
    while (cursor && cursor->Next(key, value) == DatabaseCursor::Status::Record) {
        std::string type;
        uint256 id;
        key >> type >> id;
        ids.push_back(id);
    }
    return ids;
}

// Miniscript descriptors once printed their compatibility text with the
// hardened markers as written, so a file may hold one under the hash of its
// "h" text. The load takes the stored id as it is, and a later import of the
// same descriptor, in either spelling, finds that record by its canonical
// text and updates it instead of adding a second one.
TEST(StoredDescriptorId, AnOlderIdIsKeptThroughLoadAndImport)
{
    WalletFile file;
    // The descriptor with "~" for each hardened marker and "K" for the key.
    const std::string xprv{WalletFile::SeedKeyText(7)};
    const std::string xpub{FormatExtPubKey(ParseExtKey(xprv).ToExtPubKey())};
    const auto spelled = [](const std::string& key, char marker) {
        std::string text{"wsh(or_d(pk([d34db33f/48~/1~]K/0/2~/*),pk(" + std::string{test::G_COMPRESSED} + ")))"};
        std::replace(text.begin(), text.end(), '~', marker);
        return text.replace(text.find('K'), 1, key);
    };
    // Imported with the private key; the ids hash the public texts.
    const std::string letter{spelled(xprv, 'h')};
    const std::string apostrophe{spelled(xprv, '\'')};
    // The old printing gave the public text as written, checksum included.
    const uint256 old_id{Sha256Of(AppendChecksum(spelled(xpub, 'h')))};

    uint256 current_id;
    {
        CWallet& wallet = file.Wallet();
        wallet.m_keypool_size = 3;
        wallet.InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        FlatSigningProvider keys;
        WalletDescriptor desc{Record(letter, keys)};
        current_id = ComputeDescriptorId(*desc.descriptor);
        auto added = wallet.AddWalletDescriptor(desc, keys, "", /*internal=*/false);
        ASSERT_TRUE(added) << util::ResultErrorMessage(added).untranslated;
        ASSERT_EQ(StoredDescriptorIds(wallet), std::vector<uint256>{current_id});
    }
    // The id of today's printing is the one of the "'" text, not the old one.
    ASSERT_EQ(current_id, Sha256Of(AppendChecksum(spelled(xpub, '\''))));
    ASSERT_NE(current_id, old_id);
    file.Release();
    ReplaceId(file.File(), current_id, old_id);

    auto loaded = std::make_unique<CWallet>(
        nullptr, "", std::make_unique<SQLiteDatabase>(file.File().parent_path(), file.File(), DatabaseOptions{}));
    loaded->m_keypool_size = 3;
    {
        WalletBatch batch{loaded->Database()};
        ASSERT_EQ(batch.LoadAllRecords(loaded.get()), DBErrors::Ok);
    }
    const auto only_manager = [&loaded, &old_id] {
        ASSERT_EQ(loaded->AllManagers().size(), 1u);
        auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(loaded->ManagerById(old_id));
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->GetManagerId(), old_id);
        EXPECT_FALSE(manager->ListScriptPubKeys().empty());
        EXPECT_EQ(StoredDescriptorIds(*loaded), std::vector<uint256>{old_id});
    };
    only_manager();

    for (const std::string& spelling : {letter, apostrophe}) {
        SCOPED_TRACE(spelling);
        FlatSigningProvider keys;
        WalletDescriptor again{Record(spelling, keys)};
        again.SetEnd(10);
        auto added = loaded->AddWalletDescriptor(again, keys, "", /*internal=*/false);
        ASSERT_TRUE(added) << util::ResultErrorMessage(added).untranslated;
        EXPECT_EQ(added->get().GetManagerId(), old_id);
        only_manager();
    }
    // What the second import wrote is in the old record: a new load sees
    // the wider range under the old id.
    loaded.reset();
    loaded = std::make_unique<CWallet>(
        nullptr, "", std::make_unique<SQLiteDatabase>(file.File().parent_path(), file.File(), DatabaseOptions{}));
    loaded->m_keypool_size = 3;
    {
        WalletBatch batch{loaded->Database()};
        ASSERT_EQ(batch.LoadAllRecords(loaded.get()), DBErrors::Ok);
    }
    only_manager();
    auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(loaded->ManagerById(old_id));
    ASSERT_NE(manager, nullptr);
    LockGuard lock{manager->m_desc_lock};
    EXPECT_EQ(manager->GetWalletDescriptor().GetEnd(), 10);
}

} // namespace
