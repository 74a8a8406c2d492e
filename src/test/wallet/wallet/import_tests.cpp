// A wallet object without the descriptor flag, as a damaged file can load
// one: the descriptor import, the key lookups and the encryption answer
// with a failure or nothing found, and nothing reaches the file or memory.
#include <wallet/wallet/wallet.h>

#include <common/script/descriptor.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_object.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

} // namespace
