/*
 * Checks how a legacy key manager decides which scripts belong to a wallet, and how it loads,
 * decrypts and deletes its records. The tests feed the fixture's manager directly with keys,
 * scripts, watch entries or metadata, then ask it for a verdict. Order matters throughout: many
 * cases evaluate the same script before and after one more load, so that the changed verdict can
 * be put down to that load. Tests that look at stored records release the storage first, then
 * query the database file with the sqlite3 tool.
 */
#include <wallet/scriptpubkeyman/legacy_spkm.h>

#include <common/script/sign.h>
#include <test/fixtures/legacy_key_data.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_storage.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_test;

namespace {

using LegacyKeyDataTest = LegacyKeyDataFixture;

using Ownership = LegacyDataSPKM::OwnershipResult;

/** The first line the sqlite3 tool prints for the query. */
std::string Sql(const fs::path& file, const std::string& query)
{
    const CliResult result = RunSqlite3(file, query);
    EXPECT_TRUE(result.ok) << result.output;
    // Without a newline in the output, find gives npos and substr then returns the whole text, so
    // an empty result stays empty instead of throwing.
    return result.output.substr(0, result.output.find('\n'));
}

// Starts at the top level, as for a script found in an output. It returns the full verdict, which
// tells Invalid from NotMine and WatchOnly from Spendable; IsMine folds these into a bool.
Ownership Evaluate(const LegacyDataSPKM& legacy, const CScript& script)
{
    return legacy.EvaluateOwnership(script, LegacyDataSPKM::ScriptNesting::TopLevel, true);
}

TEST_F(LegacyKeyDataTest, SingleKeyOutputsOfCompressedAndUncompressedKeys)
{
    const CKey compressed = LegacyKey(1);
    const CKey uncompressed = LegacyKey(2, /*compressed=*/false);
    Hold(compressed);
    Hold(uncompressed);
    const CPubKey c = compressed.DerivePubKey();
    const CPubKey u = uncompressed.DerivePubKey();
    const struct
    {
        const char* name;
        CScript script;
        Ownership expected;
    } cases[] = {
        {"p2pk compressed", ScriptForRawPubKey(c), Ownership::Spendable},
        {"p2pkh compressed", P2PKH(c), Ownership::Spendable},
        // Mine only because loading the key learned its witness script.
        {"p2wpkh compressed", P2WPKH(c), Ownership::Spendable},
        {"p2sh-p2wpkh compressed", P2SH(P2WPKH(c)), Ownership::Spendable},
        {"p2pk uncompressed", ScriptForRawPubKey(u), Ownership::Spendable},
        {"p2pkh uncompressed", P2PKH(u), Ownership::Spendable},
        {"p2wpkh uncompressed", P2WPKH(u), Ownership::NotMine},
        {"p2sh-p2wpkh uncompressed", P2SH(P2WPKH(u)), Ownership::NotMine},
        {"p2pkh of a stranger", P2PKH(LegacyKey(3).DerivePubKey()), Ownership::NotMine},
    };
    // The loop variable hides the public key c declared above; inside the loop c is a table row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Evaluate(*m_legacy, c.script), c.expected);
        // Comparing with Spendable is enough here because no row is watch-only. A watch-only
        // script would also make IsMine true.
        EXPECT_EQ(m_legacy->IsMine(c.script), c.expected == Ownership::Spendable);
    }
    // Every owned script is a candidate, and only those are listed.
    const auto listed = m_legacy->ListScriptPubKeys();
    // Six of the nine rows are Spendable: four for the compressed key and two for the uncompressed
    // one. A new Spendable row has to raise this count.
    EXPECT_EQ(listed.size(), 6u);
    for (const auto& c : cases)
        EXPECT_EQ(listed.contains(c.script), c.expected == Ownership::Spendable) << c.name;
}

TEST_F(LegacyKeyDataTest, WitnessScriptsWithUncompressedKeysAreInvalid)
{
    const CKey compressed = LegacyKey(4);
    const CKey uncompressed = LegacyKey(5, false);
    Hold(compressed);
    Hold(uncompressed);
    // A witness script with an uncompressed key cannot be spent.
    for (const bool use_uncompressed : {false, true}) {
        SCOPED_TRACE(use_uncompressed);
        const CPubKey key = (use_uncompressed ? uncompressed : compressed).DerivePubKey();
        const CScript witness_script = ScriptForMultisig(1, {key});
        // Both loads are needed: the first lets the manager find the script behind the witness
        // hash, the second makes the witness output known as a redeem script, which the P2SH form
        // below is resolved through.
        ASSERT_TRUE(m_legacy->LoadCScript(witness_script));
        ASSERT_TRUE(m_legacy->LoadCScript(P2WSH(witness_script)));
        EXPECT_EQ(Evaluate(*m_legacy, P2WSH(witness_script)),
                  use_uncompressed ? Ownership::Invalid : Ownership::Spendable);
        EXPECT_EQ(Evaluate(*m_legacy, P2SH(P2WSH(witness_script))),
                  use_uncompressed ? Ownership::Invalid : Ownership::Spendable);
        // A bare witness output counts only when its wrapped form is known.
        const CScript unknown = ScriptForMultisig(1, {key, LegacyKey(9).DerivePubKey()});
        // Only the script itself is loaded, not its P2WSH form, so the verdict is NotMine in both
        // passes, even when the key is uncompressed.
        ASSERT_TRUE(m_legacy->LoadCScript(unknown));
        EXPECT_EQ(Evaluate(*m_legacy, P2WSH(unknown)), Ownership::NotMine);
    }
}

TEST_F(LegacyKeyDataTest, KeyHashInsideWitnessScriptWithKnownUncompressedKey)
{
    // This key is not passed to Hold, so at first the manager has the script with the key's hash
    // but not the key behind it.
    const CPubKey u = LegacyKey(6, false).DerivePubKey();
    const CScript witness_script = P2PKH(u);
    ASSERT_TRUE(m_legacy->LoadCScript(witness_script));
    ASSERT_TRUE(m_legacy->LoadCScript(P2WSH(witness_script)));
    // No public key known for the hash: evaluated normally (not held).
    EXPECT_EQ(Evaluate(*m_legacy, P2WSH(witness_script)), Ownership::NotMine);
    // Watching the pay-to-key script makes the uncompressed key known.
    ASSERT_TRUE(m_legacy->LoadWatchScript(ScriptForRawPubKey(u)));
    // The same script as before, now Invalid instead of NotMine: the watched script is the only
    // thing that changed, and it reveals the key's uncompressed form without giving its private
    // key.
    EXPECT_EQ(Evaluate(*m_legacy, P2WSH(witness_script)), Ownership::Invalid);
}

TEST_F(LegacyKeyDataTest, NestedScriptHashAndPartlyHeldMultisig)
{
    const CKey held = LegacyKey(7);
    Hold(held);
    // Both signatures are required and the second key is not held, so knowing the redeem script
    // does not make the output spendable. Only the watch entry added below lifts it to WatchOnly.
    const CScript two_of_two = ScriptForMultisig(2, {held.DerivePubKey(), LegacyKey(8).DerivePubKey()});
    ASSERT_TRUE(m_legacy->LoadCScript(two_of_two));
    EXPECT_EQ(Evaluate(*m_legacy, P2SH(two_of_two)), Ownership::NotMine);
    ASSERT_TRUE(m_legacy->LoadWatchScript(P2SH(two_of_two)));
    EXPECT_EQ(Evaluate(*m_legacy, P2SH(two_of_two)), Ownership::WatchOnly);
    EXPECT_TRUE(m_legacy->IsMine(P2SH(two_of_two)));

    // A script hash inside a script hash is never the wallet's, watched or not.
    const CScript inner = P2SH(P2PKH(held.DerivePubKey()));
    ASSERT_TRUE(m_legacy->LoadCScript(inner));
    ASSERT_TRUE(m_legacy->LoadWatchScript(P2SH(inner)));
    EXPECT_EQ(Evaluate(*m_legacy, P2SH(inner)), Ownership::Invalid);
    EXPECT_FALSE(m_legacy->IsMine(P2SH(inner)));
    const auto not_mine = m_legacy->ListNotMineWatchScripts();
    // Two scripts are watched by now, but the multisig one evaluates to WatchOnly and counts as
    // the wallet's, which leaves only the nested one in this list.
    EXPECT_EQ(not_mine.size(), 1u);
    EXPECT_TRUE(not_mine.contains(P2SH(inner)));

    // Without recursion a known redeem script is enough to solve.
    SignatureData sigdata;
    EXPECT_TRUE(m_legacy->CanSolveScript(P2SH(inner), sigdata));
}

TEST_F(LegacyKeyDataTest, BareMultisigOnlyThroughTheWatchSet)
{
    const CKey a = LegacyKey(10);
    const CKey b = LegacyKey(11);
    Hold(a);
    Hold(b);
    const CScript bare = ScriptForMultisig(1, {a.DerivePubKey(), b.DerivePubKey()});
    // Both keys are held and one signature would do, yet holding keys does not claim a bare
    // multisig output.
    EXPECT_EQ(Evaluate(*m_legacy, bare), Ownership::NotMine);
    ASSERT_TRUE(m_legacy->LoadWatchScript(bare));
    EXPECT_EQ(Evaluate(*m_legacy, bare), Ownership::WatchOnly);
    // Held keys in a bare multisig are still solvable through signing.
    SignatureData sigdata;
    EXPECT_TRUE(m_legacy->CanSolveScript(bare, sigdata));
}

TEST_F(LegacyKeyDataTest, KeyOriginsAndThePublicView)
{
    const CKey key = LegacyKey(12);
    const CKeyID id = key.DerivePubKey().ComputeKeyID();
    Hold(key);
    KeyOrigin origin;
    EXPECT_FALSE(m_legacy->LookupKeyOrigin(id, origin));

    m_legacy->LoadKeyMeta(id, KeyMetadata{});
    // A marker value: the metadata loaded above has no origin, so the lookup fills in only the
    // fingerprint, from the first bytes of the key id, and must leave the caller's path as it was.
    origin.path = {7};
    ASSERT_TRUE(m_legacy->LookupKeyOrigin(id, origin));
    EXPECT_TRUE(std::equal(std::begin(origin.fingerprint), std::end(origin.fingerprint), id.begin()));
    EXPECT_EQ(origin.path, std::vector<uint32_t>{7});

    KeyMetadata with_origin;
    with_origin.has_key_origin = true;
    // The top bit marks a hardened step, so this path is 0h/1. Stored origin data now takes the
    // place of the fingerprint derived from the key id.
    with_origin.key_origin.path = {0x80000000, 1};
    std::fill(std::begin(with_origin.key_origin.fingerprint), std::end(with_origin.key_origin.fingerprint),
              0xab);
    m_legacy->LoadKeyMeta(id, with_origin);
    ASSERT_TRUE(m_legacy->LookupKeyOrigin(id, origin));
    EXPECT_EQ(origin.fingerprint[0], 0xab);
    EXPECT_EQ(origin.path, (std::vector<uint32_t>{0x80000000, 1}));

    // The view is meant for callers that must not reach secrets: it answers for the public key but
    // denies having the private one, while the manager itself still returns it.
    const auto view = m_legacy->GetPublicProvider(P2PKH(key.DerivePubKey()));
    CKey out;
    EXPECT_FALSE(view->LookupKey(id, out));
    EXPECT_FALSE(view->HasKey(id));
    CPubKey pubkey;
    EXPECT_TRUE(view->LookupPubKey(id, pubkey));
    EXPECT_EQ(pubkey, key.DerivePubKey());
    EXPECT_TRUE(m_legacy->LookupKey(id, out));

    // A new manager without any keys has the same id, so the id does not depend on what the
    // manager holds.
    EXPECT_EQ(m_legacy->GetManagerId(), LegacyDataSPKM{*m_storage}.GetManagerId());
    EXPECT_EQ(m_legacy->GetManagerId().data()[0], 1);
}

TEST_F(LegacyKeyDataTest, OversizedRedeemScriptSkippedWithWarning)
{
    LogCapture log;
    // OP_1 takes one byte, so the number of elements is the script size: 520 is the largest size
    // accepted and 521 is the first one skipped.
    const std::vector<unsigned char> ops_520(520, OP_1);
    const std::vector<unsigned char> ops_521(521, OP_1);
    const CScript at_limit{std::span{ops_520}};
    const CScript over_limit{std::span{ops_521}};
    EXPECT_TRUE(m_legacy->LoadCScript(at_limit));
    // Loading still reports success for the skipped script, so the return value alone does not
    // show that it was stored; HasScript and the log line do.
    EXPECT_TRUE(m_legacy->LoadCScript(over_limit));
    EXPECT_TRUE(m_legacy->HasScript(ScriptIdFromScript(at_limit)));
    EXPECT_FALSE(m_legacy->HasScript(ScriptIdFromScript(over_limit)));
    EXPECT_TRUE(HasLineContaining(log.Lines(), "[test wallet] LoadCScript: Warning: This wallet contains a "
                                               "redeemScript of size 521 which exceeds maximum size 520"));
}

TEST_F(LegacyKeyDataTest, EncryptedKeysNeverBesidePlainOnes)
{
    Hold(LegacyKey(13));
    const CKey key = LegacyKey(14);
    // Refused because a plain key is already loaded; the three bytes are no real ciphertext and
    // need not be.
    EXPECT_FALSE(m_legacy->LoadCryptedKey(key.DerivePubKey(), {1, 2, 3}, true));
    EXPECT_FALSE(m_legacy->CheckDecryptionKey(CKeyingMaterial(32, 1)));
}

TEST_F(LegacyKeyDataTest, DecryptionCheckRewritesKeysWithoutChecksum)
{
    // With no keys loaded there is nothing to contradict the master key, so an arbitrary one
    // passes. Compare the test above, where a plain key makes the same call fail.
    EXPECT_TRUE(m_legacy->CheckDecryptionKey(CKeyingMaterial(32, 1)));
    EXPECT_TRUE(m_legacy->IsThoroughlyChecked());

    const CKeyingMaterial master(32, 0x42);
    m_storage->Encrypt(master);
    const CKey a = LegacyKey(15);
    const CKey b = LegacyKey(16);
    ASSERT_TRUE(
        m_legacy->LoadCryptedKey(a.DerivePubKey(), CryptedSecret(master, a), /*checksum_valid=*/false));
    ASSERT_TRUE(m_legacy->LoadCryptedKey(b.DerivePubKey(), CryptedSecret(master, b), true));
    // One key loaded without a valid checksum is enough to clear this state for the whole manager,
    // although the other key's checksum was valid.
    EXPECT_FALSE(m_legacy->IsThoroughlyChecked());
    // Ownership and presence are answered without decrypting anything: loading an encrypted key
    // also learns its witness script, as loading a plain one does.
    EXPECT_TRUE(m_legacy->HasKey(a.DerivePubKey().ComputeKeyID()));
    EXPECT_TRUE(m_legacy->IsMine(P2WPKH(a.DerivePubKey())));

    // A wrong master key opens none of the keys, which is an ordinary false and not an error, and
    // it leaves the state unchanged.
    EXPECT_FALSE(m_legacy->CheckDecryptionKey(CKeyingMaterial(32, 0x43)));
    EXPECT_FALSE(m_legacy->IsThoroughlyChecked());
    ASSERT_TRUE(m_legacy->CheckDecryptionKey(master));
    EXPECT_TRUE(m_legacy->IsThoroughlyChecked());
    // Both keys were rewritten with their checksums and metadata.
    m_storage->Release();
    // Five bytes of the key are compared with ten hex digits, so the length and the literal must
    // change together. The count includes the key that was loaded with a valid checksum: the
    // rewrite covers both.
    EXPECT_EQ(
        Sql(m_dir.Path() / "w" / "wallet.dat",
            "SELECT count(*) FROM main WHERE hex(substr(key, 1, 5)) = '04636B6579' AND length(value) > 60"),
        "2");
    EXPECT_EQ(Sql(m_dir.Path() / "w" / "wallet.dat",
                  "SELECT count(*) FROM main WHERE hex(substr(key, 1, 8)) = '076B65796D657461'"),
              "2");

    // Locked, the keys cannot be read.
    m_storage = std::make_unique<TestWalletStorage>(m_dir.Path() / "w2" / "wallet.dat");
    m_storage->Encrypt(master);
    // A second manager bound to the new storage, since the first database has been released.
    LegacyDataSPKM locked{*m_storage};
    ASSERT_TRUE(locked.LoadCryptedKey(a.DerivePubKey(), CryptedSecret(master, a), true));
    m_storage->Lock();
    CKey out;
    EXPECT_FALSE(locked.LookupKey(a.DerivePubKey().ComputeKeyID(), out));
    m_storage->Unlock();
    EXPECT_TRUE(locked.LookupKey(a.DerivePubKey().ComputeKeyID(), out));
    EXPECT_EQ(out.DerivePubKey(), a.DerivePubKey());
}

TEST_F(LegacyKeyDataTest, SomeKeysDecryptingButNotAllIsAnError)
{
    const CKeyingMaterial master(32, 0x42);
    m_storage->Encrypt(master);
    CKey a = LegacyKey(17);
    CKey b = LegacyKey(18);
    // The walk goes in key-id order and stops at the first failure: the
    // good key comes first.
    if (b.DerivePubKey().ComputeKeyID() < a.DerivePubKey().ComputeKeyID()) std::swap(a, b);
    ASSERT_TRUE(m_legacy->LoadCryptedKey(a.DerivePubKey(), CryptedSecret(master, a), false));
    // Encrypted under a different master key, so the check opens the first key and then fails on
    // this one. In the reverse order it would stop before any key had passed, and the mixed case
    // would not be reached.
    ASSERT_TRUE(m_legacy->LoadCryptedKey(b.DerivePubKey(), CryptedSecret(CKeyingMaterial(32, 7), b), false));
    LogCapture log;
    try {
        m_legacy->CheckDecryptionKey(master);
        // Reached only if the call returns; without it, a missing exception would let the test
        // pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    EXPECT_TRUE(
        HasLineContaining(log.Lines(), "The wallet is probably corrupted: Some keys decrypt but not all."));
    EXPECT_FALSE(m_legacy->IsThoroughlyChecked());
}

TEST_F(LegacyKeyDataTest, DeletingLegacyRecordsLeavesOthers)
{
    {
        // The inner block ends the batch before the storage is released and the file is read by
        // another process.
        WalletBatch batch{m_storage->Database()};
        ASSERT_TRUE(batch.WriteKeyMetadata(KeyMetadata{}, LegacyKey(19).DerivePubKey(), true));
        ASSERT_TRUE(batch.WriteName("addr", "label"));
        ASSERT_TRUE(m_legacy->DeleteLegacyRecords(batch));
        EXPECT_FALSE(HasLegacyRecords(batch.GetDatabaseBatch()));
    }
    m_storage->Release();
    // Two records were written, one legacy and one address label. A count of 1 shows that the
    // label survived and that nothing else is left in the table.
    EXPECT_EQ(Sql(m_dir.Path() / "w" / "wallet.dat", "SELECT count(*) FROM main"), "1");
}

} // namespace
