/*
 * Tests the conversion of a legacy wallet's loose keys, HD chains, scripts and watched scripts
 * into descriptors. The fixture loads legacy data piece by piece, then MigrateToDescriptor returns
 * managers for what can be spent, descriptor texts for what is only watched, and texts for what is
 * solvable but not owned. Most tests finish by checking the result against the ownership answers
 * of the legacy manager, which stays usable after a migration. The last test makes the lock and
 * the database transaction fail in turn and checks the error texts.
 */
#include <wallet/scriptpubkeyman/legacy_spkm.h>

#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/sign.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/legacy_key_data.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/signing_context.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_storage.h>
#include <util/strings/keypath.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace wallet;
using namespace wallet_test;

namespace {

// The top bit of a path step marks it as hardened, so H | 1 is the step written 1h.
constexpr uint32_t H{0x80000000};

// Text without a '#' comes back whole, because substr accepts the npos that find returns.
std::string WithoutChecksum(const std::string& text) { return text.substr(0, text.find('#')); }

std::string Hex(const CPubKey& pubkey)
{
    // Covers the key's actual length, so compressed and uncompressed keys both print in full.
    return BytesToHex(std::span<const uint8_t>{pubkey.begin(), pubkey.size()});
}

std::string DescText(const DescriptorScriptPubKeyMan& manager)
{
    // The checksum is cut off so that tests can write the expected text by hand.
    return WithoutChecksum(manager.GetWalletDescriptor().descriptor->ToString());
}

/** The scripts of a descriptor text at position 0. */
std::set<CScript> ScriptsOf(const std::string& text)
{
    // Private keys in the text are collected and used for the expansion. One text may give several
    // scripts, as combo does, and a text that fails to parse gives an empty set along with a test
    // failure.
    FlatSigningProvider keys;
    std::string error;
    auto descs = ParseDescriptorString(text, keys, error, false);
    EXPECT_EQ(descs.size(), 1u) << error;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!descs.empty()) descs[0]->Expand(0, keys, scripts, out);
    return {scripts.begin(), scripts.end()};
}

class LegacyMigrationTest : public LegacyKeyDataFixture
{
protected:
    // The cast is to a reference, so a storage with another kind of database throws here instead
    // of yielding null.
    WriteFailingDatabase& Db() { return dynamic_cast<WriteFailingDatabase&>(m_storage->Database()); }

    /** An HD chain over the seed key: the seed itself (path "s") and the
     *  keys below m/0h/<branch>h/<i>h for the counters, as a legacy wallet
     *  keeps them. Returns the master key. */
    CExtKey AddChain(const CKey& seed, uint32_t external, uint32_t internal, int version, bool active)
    {
        CExtKey master;
        master.SetSeed(std::span<const std::byte>{seed.begin(), seed.size()});
        const CKeyID seed_id = seed.DerivePubKey().ComputeKeyID();
        // The seed is itself a key of the wallet with scripts of its own. That is why migration
        // later gives it a loose combo besides the descriptors of its chain.
        Hold(seed);
        KeyMetadata seed_meta;
        seed_meta.nVersion = 10;
        // The seed's metadata names itself as the seed and sets no key origin, unlike the derived
        // keys below.
        seed_meta.hdKeypath = "s";
        seed_meta.hd_seed_id = seed_id;
        m_legacy->LoadKeyMeta(seed_id, seed_meta);
        for (uint32_t branch = 0; branch < 2; ++branch) {
            // Branch 0 gets as many keys as the external counter and branch 1 as many as the
            // internal one. With counters 2 and 4 the keys are 0h/0h/0h to 0h/0h/1h and 0h/1h/0h
            // to 0h/1h/3h.
            for (uint32_t i = 0; i < (branch == 0 ? external : internal); ++i) {
                const std::vector<uint32_t> path{H, H | branch, H | i};
                const auto derived = DeriveExtKeyWithOrigin(master, path);
                EXPECT_TRUE(derived.has_value());
                const CKey& key = derived->first.key;
                Hold(key);
                KeyMetadata meta;
                meta.nVersion = 12;
                meta.nCreateTime = 100 + i;
                meta.hdKeypath = FormatKeyPathWithRoot(path, true);
                // The seed id ties the key to its chain. A key whose seed id matches no chain is
                // migrated on its own, as a later test shows.
                meta.hd_seed_id = seed_id;
                meta.key_origin = derived->second;
                meta.has_key_origin = true;
                m_legacy->LoadKeyMeta(key.DerivePubKey().ComputeKeyID(), meta);
            }
        }
        HDChain chain;
        chain.seed_id = seed_id;
        // The counters say how many keys of each branch exist, and migration uses them as the
        // range ends of the branch descriptors. They must therefore agree with the keys loaded
        // above.
        chain.nExternalChainCounter = external;
        chain.nInternalChainCounter = internal;
        chain.nVersion = version;
        if (active) {
            m_legacy->LoadActiveHDChain(chain);
        } else {
            m_legacy->LoadInactiveHDChain(chain);
        }
        return master;
    }

    /** Every script the legacy data owns is in exactly one manager or
     *  watch-only descriptor, each where its legacy ownership puts it. */
    void ExpectEveryOwnedScriptOnce(const MigrationData& data)
    {
        // A multiset keeps repeats, so a script that lands in two places is noticed.
        std::multiset<CScript> seen;
        for (const auto& manager : data.spendable_managers) {
            for (const CScript& spk : manager->ListScriptPubKeys()) {
                seen.insert(spk);
                const bool watch =
                    m_legacy->EvaluateOwnership(spk, LegacyDataSPKM::ScriptNesting::TopLevel, true) ==
                    LegacyDataSPKM::OwnershipResult::WatchOnly;
                // Watched scripts go to the watch-only wallet unless the
                // wallet holds no private keys at all.
                EXPECT_TRUE(!watch || m_storage->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            }
        }
        for (const WalletDescInfo& info : data.watched_descriptors) {
            // Watched entries are plain descriptor texts and are expanded at position 0 alone, so
            // this check suits texts without a range.
            for (const CScript& spk : ScriptsOf(info.descriptor)) {
                seen.insert(spk);
                EXPECT_EQ(m_legacy->EvaluateOwnership(spk, LegacyDataSPKM::ScriptNesting::TopLevel, true),
                          LegacyDataSPKM::OwnershipResult::WatchOnly);
            }
        }
        // Both checks are needed: equal sizes rule out extra scripts, and a count of one for each
        // owned script rules out missing and doubled ones.
        const auto owned = m_legacy->ListScriptPubKeys();
        EXPECT_EQ(seen.size(), owned.size());
        for (const CScript& spk : owned)
            EXPECT_EQ(seen.count(spk), 1u);
        // These scripts must be kept out of the count above. The legacy data can solve them, yet
        // it does not regard them as its own.
        for (const WalletDescInfo& info : data.solvable_descriptors) {
            for (const CScript& spk : ScriptsOf(info.descriptor)) {
                EXPECT_FALSE(m_legacy->IsMine(spk));
                SignatureData sigdata;
                EXPECT_TRUE(m_legacy->CanSolveScript(spk, sigdata));
            }
        }
    }
};

TEST_F(LegacyMigrationTest, ChainOfVersionOneMigratesItsExternalBranch)
{
    const CKey seed = LegacyKey(1);
    // Three external keys, no internal ones, and version 1. The result is one manager for the seed
    // and one for the external branch, with no descriptor for an internal branch.
    const CExtKey master = AddChain(seed, 3, 0, 1, true);
    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->spendable_managers.size(), 2u);
    // The seed stays a loose key, its metadata giving the origin.
    const CKeyID seed_id = seed.DerivePubKey().ComputeKeyID();
    EXPECT_EQ(DescText(*data->spendable_managers[0]),
              "combo([" + BytesToHex(std::span{seed_id.begin(), 4}) + "]" + Hex(seed.DerivePubKey()) + ")");
    EXPECT_EQ(DescText(*data->spendable_managers[1]),
              "combo(" + FormatExtPubKey(master.ToExtPubKey()) + "/0h/0h/*h)");
    // The end equals the external counter: positions 0, 1 and 2.
    EXPECT_EQ(data->spendable_managers[1]->GetWalletDescriptor().GetEnd(), 3);
    // The master key is handed back with the descriptors and must be the one derived from the
    // active seed.
    EXPECT_TRUE(data->hd_master_key == master);
    EXPECT_TRUE(data->watched_descriptors.empty());
    ExpectEveryOwnedScriptOnce(*data);
}

TEST_F(LegacyMigrationTest, ChainOfVersionTwoAlsoMigratesItsInternalBranch)
{
    // Unequal counters show that each branch gets its own: the external descriptor must end at 2
    // and the internal one at 4.
    const CExtKey master = AddChain(LegacyKey(2), 2, 4, 2, true);
    // An inactive record of the active seed is ignored.
    HDChain same;
    same.seed_id = LegacyKey(2).DerivePubKey().ComputeKeyID();
    // If this record were used, a second descriptor would appear or the external range would reach
    // 50 instead of 2.
    same.nExternalChainCounter = 50;
    m_legacy->LoadInactiveHDChain(same);
    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->spendable_managers.size(), 3u);
    const std::string xpub = FormatExtPubKey(master.ToExtPubKey());
    EXPECT_EQ(DescText(*data->spendable_managers[1]), "combo(" + xpub + "/0h/0h/*h)");
    EXPECT_EQ(data->spendable_managers[1]->GetWalletDescriptor().GetEnd(), 2);
    EXPECT_EQ(DescText(*data->spendable_managers[2]), "combo(" + xpub + "/0h/1h/*h)");
    EXPECT_EQ(data->spendable_managers[2]->GetWalletDescriptor().GetEnd(), 4);
    ExpectEveryOwnedScriptOnce(*data);
}

TEST_F(LegacyMigrationTest, InactiveChainsFollowTheActiveChainsVersion)
{
    const CKey active_seed = LegacyKey(3);
    const CKey old_seed = LegacyKey(4);
    // The active chain has version 1 and the old one version 2. The active chain's version decides
    // for both, so no internal branch may appear for either.
    AddChain(active_seed, 1, 0, 1, true);
    const CExtKey old_master = AddChain(old_seed, 2, 0, 2, false);
    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    // Two seeds as loose keys, one external branch per chain.
    ASSERT_EQ(data->spendable_managers.size(), 4u);
    // Descriptors are looked up by text, so the test does not depend on the order of the two
    // chains.
    std::vector<std::string> texts;
    for (const auto& m : data->spendable_managers)
        texts.push_back(DescText(*m));
    EXPECT_NE(std::ranges::find(texts, "combo(" + FormatExtPubKey(old_master.ToExtPubKey()) + "/0h/0h/*h)"),
              texts.end());
    EXPECT_EQ(
        std::ranges::count_if(texts, [](const auto& t) { return t.find("/0h/1h/*h") != std::string::npos; }),
        0);
    ExpectEveryOwnedScriptOnce(*data);
}

TEST_F(LegacyMigrationTest, KeysOutsideTheChainAndUncompressedKeys)
{
    AddChain(LegacyKey(5), 1, 1, 2, true);
    // Three keys that no chain descriptor can cover: one without metadata, one naming a seed the
    // wallet lacks, and one uncompressed. Each must come out as a combo of its own, or its scripts
    // would be lost.
    const CKey no_meta = LegacyKey(6);
    const CKey unknown_seed = LegacyKey(7);
    const CKey uncompressed = LegacyKey(8, false);
    Hold(no_meta);
    Hold(unknown_seed);
    Hold(uncompressed);
    KeyMetadata meta;
    meta.nVersion = 10;
    meta.nCreateTime = 4242;
    meta.hdKeypath = "m/0'/0'/9'";
    // The path looks like one of an external branch, but key 99 is not loaded as a chain's seed.
    // The path alone must not place the key in the chain.
    meta.hd_seed_id = LegacyKey(99).DerivePubKey().ComputeKeyID();
    m_legacy->LoadKeyMeta(unknown_seed.DerivePubKey().ComputeKeyID(), meta);

    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    // The pointers belong to the managers in the migration result, which lives to the end of the
    // test.
    std::map<std::string, const DescriptorScriptPubKeyMan*> by_text;
    for (const auto& m : data->spendable_managers)
        by_text[DescText(*m)] = m.get();
    const std::string plain = "combo(" + Hex(no_meta.DerivePubKey()) + ")";
    ASSERT_TRUE(by_text.contains(plain));
    const CKeyID unknown_id = unknown_seed.DerivePubKey().ComputeKeyID();
    // The metadata carries a path but no key origin, so the expected text has just the fingerprint
    // of the key itself, without the path.
    const std::string with_origin = "combo([" + BytesToHex(std::span{unknown_id.begin(), 4}) + "]" +
                                    Hex(unknown_seed.DerivePubKey()) + ")";
    ASSERT_TRUE(by_text.contains(with_origin));
    // The creation time is carried over from the key's metadata, so that a rescan can still start
    // early enough.
    EXPECT_EQ(by_text[with_origin]->GetWalletDescriptor().created_at, 4242);
    // The uncompressed key's combo gives pay-to-key and pay-to-key-hash only.
    const std::string loose_u = "combo(" + Hex(uncompressed.DerivePubKey()) + ")";
    ASSERT_TRUE(by_text.contains(loose_u));
    const auto u_scripts = by_text[loose_u]->ListScriptPubKeys();
    // A compressed key's combo would also give the two segwit forms, four scripts in all. Segwit
    // requires compressed keys, so these are absent here.
    EXPECT_EQ(u_scripts.size(), 2u);
    EXPECT_TRUE(u_scripts.contains(P2PKH(uncompressed.DerivePubKey())));
    EXPECT_TRUE(u_scripts.contains(ScriptForRawPubKey(uncompressed.DerivePubKey())));
    ExpectEveryOwnedScriptOnce(*data);
}

TEST_F(LegacyMigrationTest, ImportedMultisigHeldMissingAndWithoutPrivateKeys)
{
    const CKey a = LegacyKey(10), b = LegacyKey(11), c = LegacyKey(12);
    // Keys a and b are held but c is not. One 2-of-2 script can thus be signed in full, while the
    // other is owned only through being watched.
    Hold(a);
    Hold(b);
    const CScript held = ScriptForMultisig(2, {a.DerivePubKey(), b.DerivePubKey()});
    const CScript missing = ScriptForMultisig(2, {a.DerivePubKey(), c.DerivePubKey()});
    ASSERT_TRUE(m_legacy->LoadCScript(held));
    // The inner script has to be known as well: P2SH contains just its hash, from which no
    // multisig descriptor could be built.
    ASSERT_TRUE(m_legacy->LoadCScript(missing));
    ASSERT_TRUE(m_legacy->LoadWatchScript(P2SH(missing)));
    KeyMetadata watch_meta;
    watch_meta.nCreateTime = 555;
    // Watch metadata is stored under the id of the watched script itself, here the P2SH script and
    // not the multisig inside it. Its time of 555 must reach the descriptor.
    m_legacy->LoadWatchMeta(ScriptIdFromScript(P2SH(missing)), watch_meta);
    // The watched script's key is known by its pay-to-key script.
    ASSERT_TRUE(m_legacy->LoadWatchScript(ScriptForRawPubKey(c.DerivePubKey())));

    const std::string held_text = "sh(multi(2," + Hex(a.DerivePubKey()) + "," + Hex(b.DerivePubKey()) + "))";
    const std::string missing_text =
        "sh(multi(2," + Hex(a.DerivePubKey()) + "," + Hex(c.DerivePubKey()) + "))";
    {
        const auto data = m_legacy->MigrateToDescriptor();
        ASSERT_TRUE(data.has_value());
        const auto it = std::ranges::find_if(data->spendable_managers,
                                             [&](const auto& m) { return DescText(*m) == held_text; });
        ASSERT_NE(it, data->spendable_managers.end());
        // The held multisig becomes a manager that can sign, so its keys have to move along with
        // the script.
        EXPECT_TRUE((*it)->HasPrivateKeys());
        std::vector<std::string> watch;
        for (const WalletDescInfo& info : data->watched_descriptors)
            watch.push_back(WithoutChecksum(info.descriptor));
        // With c missing, the second script goes to the watched list although the wallet holds a.
        EXPECT_NE(std::ranges::find(watch, missing_text), watch.end());
        const auto w = std::ranges::find_if(data->watched_descriptors, [&](const auto& d) {
            return WithoutChecksum(d.descriptor) == missing_text;
        });
        EXPECT_EQ(w->creation_time, 555u);
        ExpectEveryOwnedScriptOnce(*data);
    }
    // A wallet without private keys: the watched multisig becomes a
    // manager of its own, without keys.
    m_storage->m_flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    // A new legacy manager takes the place of the old one, so scripts are loaded again. Key a is
    // not held this time; it is known through its watched pay-to-key script, just like c.
    m_legacy = std::make_unique<LegacyDataSPKM>(*m_storage);
    ASSERT_TRUE(m_legacy->LoadCScript(missing));
    ASSERT_TRUE(m_legacy->LoadWatchScript(P2SH(missing)));
    ASSERT_TRUE(m_legacy->LoadWatchScript(ScriptForRawPubKey(a.DerivePubKey())));
    ASSERT_TRUE(m_legacy->LoadWatchScript(ScriptForRawPubKey(c.DerivePubKey())));
    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    // With the flag set there is no separate watch-only wallet to fill, so watched scripts become
    // managers here and the watched list stays empty.
    EXPECT_TRUE(data->watched_descriptors.empty());
    const auto it = std::ranges::find_if(data->spendable_managers,
                                         [&](const auto& m) { return DescText(*m) == missing_text; });
    ASSERT_NE(it, data->spendable_managers.end());
    EXPECT_FALSE((*it)->HasPrivateKeys());
    ExpectEveryOwnedScriptOnce(*data);
}

TEST_F(LegacyMigrationTest, SolvableScriptsThatAreNotOwned)
{
    const CKey key = LegacyKey(13);
    Hold(key);
    const CScript witness_script = ScriptForMultisig(1, {key.DerivePubKey()});
    ASSERT_TRUE(m_legacy->LoadCScript(witness_script));
    // Holding the key and the witness script does not make the P2WSH output owned. The test rests
    // on this, so it is confirmed before migrating.
    ASSERT_FALSE(m_legacy->IsMine(P2WSH(witness_script)));
    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    // The script is reported as solvable and not as spendable, so the migrated wallet does not
    // start to count outputs that the old one ignored.
    ASSERT_EQ(data->solvable_descriptors.size(), 1u);
    EXPECT_EQ(WithoutChecksum(data->solvable_descriptors[0].descriptor),
              "wsh(multi(1," + Hex(key.DerivePubKey()) + "))");
    ExpectEveryOwnedScriptOnce(*data);
}

TEST_F(LegacyMigrationTest, WalletWithoutChainHasNoMasterKey)
{
    Hold(LegacyKey(14));
    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    // With no chain there is no master key to return; the result signals this with an invalid key
    // and not with an error.
    EXPECT_FALSE(data->hd_master_key.key.IsValid());
    EXPECT_EQ(data->spendable_managers.size(), 1u);
}

TEST_F(LegacyMigrationTest, LockedWalletAndFailingTransactionsGiveNothing)
{
    const CKeyingMaterial master(32, 0x42);
    // The storage is encrypted before the key is loaded, and the secret uses the same master key,
    // so it can be read again once unlocked.
    m_storage->Encrypt(master);
    const CKey key = LegacyKey(15);
    ASSERT_TRUE(m_legacy->LoadCryptedKey(key.DerivePubKey(), CryptedSecret(master, key), true));
    m_storage->Lock();
    const auto locked = m_legacy->MigrateToDescriptor();
    // The combo needs the decrypted key, so a locked wallet yields an error and no partial result.
    EXPECT_FALSE(locked.has_value());
    // Only a locked wallet's text asks for the passphrase.
    EXPECT_NE(
        util::ResultErrorMessage(locked).untranslated.find("encrypted and locked. Make sure to provide the "
                                                           "wallet's passphrase."),
        std::string::npos);
    // Unlocked again, so that the failures below can come from the database alone.
    m_storage->Unlock();

    LogCapture log;
    // The path is read first because both database messages must contain it. An empty path would
    // make those comparisons weaker.
    const std::string file{m_storage->Database().FilePath()};
    ASSERT_FALSE(file.empty());
    Db().fail_begin = true;
    const auto not_begun = m_legacy->MigrateToDescriptor();
    EXPECT_FALSE(not_begun.has_value());
    EXPECT_TRUE(HasLineContaining(
        log.Lines(), "Error generating descriptors for migration, cannot initialize db transaction"));
    EXPECT_EQ(
        util::ResultErrorMessage(not_begun).untranslated,
        "Error: Unable to produce descriptors for this legacy wallet: a transaction could not be begun in " +
            file + " (see the log for the database's error). Check the disk, then migrate the wallet again.");
    // The first fault has to be cleared, or the migration would stop at the begin again and never
    // reach the commit.
    Db().fail_begin = false;
    Db().fail_commit = true;
    const auto not_committed = m_legacy->MigrateToDescriptor();
    EXPECT_FALSE(not_committed.has_value());
    EXPECT_TRUE(HasLineContaining(
        log.Lines(), "Error generating descriptors for migration, cannot commit db transaction"));
    // A disk fault at the commit names the file and never blames a
    // passphrase.
    EXPECT_EQ(
        util::ResultErrorMessage(not_committed).untranslated,
        "Error: Unable to produce descriptors for this legacy wallet: they could not be committed to " +
            file +
            " (a failed disk write or sync; see the log for the database's error). Check the disk, then "
            "migrate the wallet again.");
    Db().fail_commit = false;

    // Unlocked, the encrypted key is read through the master key.
    const auto data = m_legacy->MigrateToDescriptor();
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->spendable_managers.size(), 1u);
    EXPECT_EQ(DescText(*data->spendable_managers[0]), "combo(" + Hex(key.DerivePubKey()) + ")");
}

} // namespace
