/*
 * Tests how a descriptor-based key manager grows its window of derived scripts, saves it and loads
 * it again. A test parses descriptor text into a record and builds a manager on the shared wallet
 * storage, either as new or as if read back from a file. It then calls TopUpKeys and compares the
 * record's end, the cached end and the scripts the storage was told about. Records copied out of
 * one manager are edited and handed to another, which must rebuild its window from the key cache
 * alone. The expected scripts come from expanding the descriptor directly, without a manager.
 */
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <common/script/descriptor_checksum.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/sqlite_cli.h>
#include <test/fixtures/wallet_db_setup.h>
#include <test/fixtures/wallet_storage.h>
#include <util/base/check.h>
#include <wallet/walletdb/walletdb.h>

#include <gtest/gtest.h>

#include <limits>

using namespace wallet;
using namespace wallet_test;

namespace {

const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;

class DescriptorTopUpTest : public ::testing::Test
{
protected:
    // The chain is chosen before a test parses an extended key, because the text prefix of such a
    // key depends on the chain.
    void SetUp() override
    {
        SelectChainParams(ChainType::Main);
        test::EnsureSigningContext();
        m_storage = std::make_unique<TestWalletStorage>(m_dir.Path() / "w" / "wallet.dat");
    }

    /** A parsed descriptor; its private keys go to keys. */
    static std::shared_ptr<Descriptor> Parse(const std::string& text, FlatSigningProvider& keys)
    {
        std::string error;
        // Test texts carry no checksum, so none is demanded. A parse failure marks the test as
        // failed and yields null instead of stopping it, so a caller that goes on to use the
        // result has to check it.
        auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
        EXPECT_EQ(parsed.size(), 1u) << error;
        return parsed.empty() ? nullptr : std::shared_ptr<Descriptor>(std::move(parsed.front()));
    }
    static std::shared_ptr<Descriptor> Parse(const std::string& text)
    {
        // The private keys found in the text are dropped here. A manager built from this
        // descriptor knows the structure and public keys only, even if the text held an xprv.
        FlatSigningProvider keys;
        return Parse(text, keys);
    }

    std::unique_ptr<DescriptorScriptPubKeyMan> NewManager(const std::string& text, int64_t target)
    {
        // The record starts with an empty window and an empty cache, so its end is 0 until the
        // first successful top-up. No private keys are handed over, which makes the manager
        // watch-only.
        WalletDescriptor record(Parse(text), 1000);
        return std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, record, target);
    }

    std::unique_ptr<DescriptorScriptPubKeyMan>
    Stored(const uint256& id, WalletDescriptor record, int64_t target,
           const DescriptorScriptPubKeyMan::KeyMap& keys = {},
           const DescriptorScriptPubKeyMan::CryptedKeyMap& crypted = {})
    {
        // This constructor takes the id, the key maps and a record that may already have a window.
        // It expands that window at once and throws if it cannot, so the loading tests need no
        // further call.
        return std::make_unique<DescriptorScriptPubKeyMan>(*m_storage, id, record, target, keys, crypted);
    }

    /** Every script index 0..end-1 of the descriptor expanded directly. */
    static std::set<CScript> ScriptsOf(const Descriptor& desc, int32_t begin, int32_t end)
    {
        // The range is half open: 10 to 1005 covers indexes 10 through 1004. No private keys are
        // supplied, so this works for descriptors whose steps can be derived from public keys.
        // Equal scripts collapse into one entry.
        std::set<CScript> out;
        FlatSigningProvider none;
        for (int32_t i = begin; i < end; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider expanded;
            EXPECT_TRUE(desc.Expand(i, none, scripts, expanded));
            out.insert(scripts.begin(), scripts.end());
        }
        return out;
    }

    std::string Query(const std::string& sql)
    {
        // A separate sqlite3 process reads the file, so the result shows what was really written
        // and not what the manager holds in memory. The line ending it prints is stripped to let
        // callers compare exact text.
        const CliResult r = RunSqlite3(m_storage->m_file, sql);
        EXPECT_TRUE(r.ok) << r.output;
        std::string out = r.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    TempLogDir m_dir;
    // Declared after the directory so that it is destroyed first, while the directory holding its
    // file still exists.
    std::unique_ptr<TestWalletStorage> m_storage;
};

// The hex of a record key: the type string with its length, then the id.
std::string RecordKeyHex(const std::string& type, const uint256& id)
{
    DataStream ss;
    ss << type << id;
    return BytesToHex(std::span<const std::byte>{ss.data(), ss.size()});
}

} // namespace

TEST_F(DescriptorTopUpTest, NonRangedDescriptorDerivesIndexZeroOnce)
{
    // The target of 1000 has no effect without a wildcard: the path names one key, so the window
    // is index 0 alone and its end is 1.
    auto spkm = NewManager("wpkh(" + XPUB + "/0/7)", 1000);
    ASSERT_TRUE(spkm->TopUpKeys());
    EXPECT_EQ(spkm->GetWalletDescriptor().GetEnd(), 1);
    EXPECT_EQ(spkm->CachedRangeEnd(), 1);
    ASSERT_EQ(m_storage->m_registered.size(), 1u);
    EXPECT_EQ(m_storage->m_registered[0].size(), 1u);
    ASSERT_TRUE(spkm->TopUpKeys(50));
    EXPECT_EQ(spkm->GetWalletDescriptor().GetEnd(), 1);
    // A top-up reports a batch of new scripts to the storage even if there are none, so the second
    // call adds an empty batch and not a repeat of the first script.
    ASSERT_EQ(m_storage->m_registered.size(), 2u);
    EXPECT_TRUE(m_storage->m_registered[1].empty());
}

TEST_F(DescriptorTopUpTest, WindowEndsFollowNextIndexAndTarget)
{
    const std::string text = "wpkh(" + XPUB + "/0/*)";
    auto first = NewManager(text, 1000);
    // An explicit size takes the place of the target: next index 0 plus 10 gives 10, not 1000.
    ASSERT_TRUE(first->TopUpKeys(10));
    EXPECT_EQ(first->GetWalletDescriptor().GetEnd(), 10);

    // Reload it with next index 5 and the default target: 5 + 1000.
    WalletDescriptor record = first->GetWalletDescriptor();
    record.m_next_index = 5;
    auto stored = Stored(first->GetManagerId(), record, 1000);
    // The ten stored positions are back before any top-up, rebuilt from the cache in the record.
    EXPECT_EQ(stored->CachedRangeEnd(), 10);
    // Batches of the first manager are cleared so that entry 0 below belongs to the reloaded one.
    m_storage->m_registered.clear();
    ASSERT_TRUE(stored->TopUpKeys(0));
    EXPECT_EQ(stored->GetWalletDescriptor().GetEnd(), 1005);
    EXPECT_EQ(stored->CachedRangeEnd(), 1005);
    ASSERT_EQ(m_storage->m_registered.size(), 1u);
    // Just the 995 new positions are reported. The ten that came from the cache are not announced
    // a second time.
    EXPECT_EQ(m_storage->m_registered[0], ScriptsOf(*record.descriptor, 10, 1005));
    for (const CScript& script : ScriptsOf(*record.descriptor, 0, 1005)) {
        ASSERT_TRUE(stored->GetScriptIndex(script).has_value());
    }
    // One index of a wpkh descriptor gives one script, so the set has a single element and its
    // first entry is the script at 1004.
    EXPECT_EQ(*stored->GetScriptIndex(*ScriptsOf(*record.descriptor, 1004, 1005).begin()), 1004);

    // A smaller request keeps the end; the record is rewritten, nothing new.
    ASSERT_TRUE(stored->TopUpKeys(3));
    EXPECT_EQ(stored->GetWalletDescriptor().GetEnd(), 1005);
    ASSERT_EQ(m_storage->m_registered.size(), 2u);
    EXPECT_TRUE(m_storage->m_registered[1].empty());

    // The file holds the advanced record and every cache entry.
    const uint256 id = stored->GetManagerId();
    // Taken by value, since the manager is destroyed before the file is read.
    const WalletDescriptor final_record = stored->GetWalletDescriptor();
    size_t cache_entries = final_record.key_cache.GetParentXpubs().size();
    for (const auto& [exp, derived] : final_record.key_cache.GetDerivedXpubs())
        cache_entries += derived.size();
    // Unhardened children come from the cached parent: it is the one entry.
    EXPECT_EQ(cache_entries, 1u);
    // The managers refer to the storage, so they go first. The database is then released before
    // another process opens the file.
    stored.reset();
    first.reset();
    m_storage->Release();
    DataStream expected;
    expected << final_record;
    // SQLite's hex() prints capitals while BytesToHex prints small letters, hence upper() on the
    // key and lower() on the value.
    EXPECT_EQ(Query("SELECT lower(hex(value)) FROM main WHERE hex(key) = upper('" +
                    RecordKeyHex(DBKeys::WALLETDESCRIPTOR, id) + "');"),
              BytesToHex(std::span<const std::byte>{expected.data(), expected.size()}));
    // Cache records have keys that begin with the type and descriptor id and go on with further
    // bytes, so they are counted by prefix and not by an exact match.
    EXPECT_EQ(Query("SELECT count(*) FROM main WHERE hex(key) LIKE upper('" +
                    RecordKeyHex(DBKeys::WALLETDESCRIPTORCACHE, id) + "') || '%';"),
              std::to_string(cache_entries));
}

TEST_F(DescriptorTopUpTest, WindowEndIsComputedWideAndCapped)
{
    EXPECT_EQ(DescriptorScriptPubKeyMan::WindowEnd(5, 1000), 1005);
    // The sum is 2147484000, more than a signed 32-bit index can hold. It has to be formed in a
    // wider type and then capped at 2147483647; a 32-bit sum would overflow before the cap could
    // apply.
    EXPECT_EQ(DescriptorScriptPubKeyMan::WindowEnd(2147483000, 1000), 2147483647);
    EXPECT_EQ(DescriptorScriptPubKeyMan::WindowEnd(0, std::numeric_limits<uint32_t>::max()), 2147483647);
    EXPECT_EQ(DescriptorScriptPubKeyMan::WindowEnd(2147483647, 1), 2147483647);
}

TEST_F(DescriptorTopUpTest, HardenedLastStepNeedsPrivateKeys)
{
    // Watch-only with a hardened last step: nothing can be derived.
    auto watch = NewManager("wpkh(" + XPUB + "/0/*h)", 5);
    // A hardened child cannot be computed from an extended public key. The failed top-up must
    // leave both ends at 0, or the record would claim positions that have no script.
    EXPECT_FALSE(watch->TopUpKeys());
    EXPECT_EQ(watch->GetWalletDescriptor().GetEnd(), 0);
    EXPECT_EQ(watch->CachedRangeEnd(), 0);

    // The same with its private key, plain: derives.
    FlatSigningProvider keys;
    WalletDescriptor record(Parse("wpkh(" + XPRV + "/0/*h)", keys), 1000);
    // Without a parsed private key the rest of the test would prove nothing, so it stops here.
    ASSERT_FALSE(keys.keys.empty());
    auto with_keys = Stored(ComputeDescriptorId(*record.descriptor), record, 5, keys.keys);
    ASSERT_TRUE(with_keys->TopUpKeys());
    EXPECT_EQ(with_keys->GetWalletDescriptor().GetEnd(), 5);

    // Encrypted and locked: the key cannot be had, the end stays.
    CKeyingMaterial master(32, 0x11);
    DescriptorScriptPubKeyMan::CryptedKeyMap crypted;
    // Each secret is encrypted with an IV taken from its own public key, and that public key is
    // stored beside it because decryption needs the same IV again.
    for (const auto& [key_id, key] : keys.keys) {
        const CPubKey pub = key.DerivePubKey();
        std::vector<unsigned char> secret;
        ASSERT_TRUE(EncryptWithMasterKey(master, CKeyingMaterial(key.secret().begin(), key.secret().end()),
                                         PrivateKeyIvSource(pub), secret));
        crypted[key_id] = {pub, secret};
    }
    // The storage gets the same master key that encrypted the secrets; with another one the
    // unlocked top-up below could not recover them.
    m_storage->Encrypt(master);
    m_storage->Lock();
    // A new record with no cache and an end of 0, so that positions derived by the manager with
    // plain keys cannot hide a failure to derive here.
    WalletDescriptor fresh(record.descriptor, 1000);
    auto locked = Stored(ComputeDescriptorId(*record.descriptor), fresh, 5, {}, crypted);
    EXPECT_FALSE(locked->TopUpKeys());
    EXPECT_EQ(locked->GetWalletDescriptor().GetEnd(), 0);
    // Unlocked, the decrypted key derives the window.
    m_storage->Unlock();
    EXPECT_TRUE(locked->TopUpKeys());
    EXPECT_EQ(locked->GetWalletDescriptor().GetEnd(), 5);

    // An unhardened last step under a cached parent tops up while locked.
    m_storage->Lock();
    // The xprv is the same as above, so the encrypted entries already built fit this descriptor
    // too. Parse drops the plain key, leaving the encrypted one as the sole source.
    WalletDescriptor parent_record(Parse("wpkh(" + XPRV + "/0h/*)"), 1000);
    auto unhardened = Stored(ComputeDescriptorId(*parent_record.descriptor), parent_record, 3, {}, crypted);
    m_storage->Unlock();
    // The step 0h needs the private key once. This unlocked call stores the parent's extended
    // public key in the cache, and the locked call for 20 derives the remaining children from
    // that.
    ASSERT_TRUE(unhardened->TopUpKeys(3));
    m_storage->Lock();
    EXPECT_TRUE(unhardened->TopUpKeys(20));
    EXPECT_EQ(unhardened->GetWalletDescriptor().GetEnd(), 20);
}

TEST_F(DescriptorTopUpTest, LoadingFromTheCache)
{
    auto source = NewManager("wpkh(" + XPUB + "/0/*)", 10);
    ASSERT_TRUE(source->TopUpKeys());
    const WalletDescriptor record = source->GetWalletDescriptor();
    ASSERT_EQ(record.GetEnd(), 10);

    // The stored window comes back from the cache alone, and the top-up
    // goes on from its end: the positions below the range start are never
    // derived.
    WalletDescriptor ranged = record;
    // With start 3 and end 10 the window has positions 3 to 9, seven scripts. Growing the end to
    // 20 makes it seventeen, and positions 0 to 2 remain unknown to the manager.
    ranged.m_range_start = 3;
    auto from_three = Stored(source->GetManagerId(), ranged, 10);
    EXPECT_EQ(from_three->CachedRangeEnd(), 10);
    EXPECT_EQ(from_three->ListScriptPubKeys().size(), 7u);
    ASSERT_TRUE(from_three->TopUpKeys(20));
    EXPECT_EQ(from_three->CachedRangeEnd(), 20);
    EXPECT_EQ(from_three->GetWalletDescriptor().GetEnd(), 20);
    EXPECT_EQ(from_three->ListScriptPubKeys().size(), 17u);
    for (const CScript& script : ScriptsOf(*record.descriptor, 0, 3))
        EXPECT_FALSE(from_three->IsMine(script));

    // Each case builds its record when it runs and names the exact text the constructor must
    // throw. An empty map means that kind of key is not supplied.
    struct Case
    {
        const char* name;
        std::function<WalletDescriptor()> make;
        DescriptorScriptPubKeyMan::KeyMap plain;
        DescriptorScriptPubKeyMan::CryptedKeyMap crypted;
        std::string error;
    };
    // One key goes into both maps of the second case. The bytes 1, 2, 3 stand in the place of a
    // ciphertext; the refusal expected is about having both kinds of key, not about decryption.
    CKey key = CKey::GenerateRandom(true);
    const std::vector<Case> cases{
        {"cache lacks an index",
         [&] {
             WalletDescriptor r = record;
             // The record still claims an end of 10, but nothing is left in the cache to expand
             // those positions from.
             r.key_cache = DescriptorCache{};
             return r;
         },
         {},
         {},
         "Error: Unable to expand wallet descriptor from cache"},
        {"both kinds of keys",
         [&] { return record; },
         {{key.DerivePubKey().ComputeKeyID(), key}},
         {{key.DerivePubKey().ComputeKeyID(), {key.DerivePubKey(), {1, 2, 3}}}},
         "Wallet contains both unencrypted and encrypted keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The throw must come from the constructor itself. Reaching the next line means that a
            // bad record was accepted.
            Stored(source->GetManagerId(), c.make(), 10, c.plain, c.crypted);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST_F(DescriptorTopUpTest, ScriptFromTwoIndexesRefusesToLoad)
{
    // A non-ranged descriptor stored with a range of two gives the same
    // script at index 0 and 1.
    auto source = NewManager("wpkh(" + XPUB + "/0/7)", 1);
    ASSERT_TRUE(source->TopUpKeys());
    const WalletDescriptor r = source->GetWalletDescriptor();
    WalletDescriptor doubled(r.descriptor, r.created_at, 0, 2, 0);
    // The cache is copied so that expansion succeeds for both indexes. Without it the load would
    // fail earlier, with the cache error, and never reach the duplicate check.
    doubled.key_cache = r.key_cache;
    try {
        Stored(source->GetManagerId(), doubled, 1);
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Already loaded script at index 1 as being at index 0");
    }
}

TEST_F(DescriptorTopUpTest, AvailabilityNotifications)
{
    // No private keys and a hardened last step: addresses are available
    // only while the next index is below the end.
    FlatSigningProvider keys;
    WalletDescriptor with_priv(Parse("wpkh(" + XPRV + "/0/*h)", keys), 1000);
    auto deriver = Stored(ComputeDescriptorId(*with_priv.descriptor), with_priv, 3, keys.keys);
    ASSERT_TRUE(deriver->TopUpKeys());
    WalletDescriptor record = deriver->GetWalletDescriptor();
    // The next index equals the end, so the stored window 0 to 2 is used up, and without the
    // private key it cannot grow.
    record.m_next_index = 3;
    auto watch = Stored(deriver->GetManagerId(), record, 3);
    int raised = 0;
    watch->NotifyAddressAvailabilityChanged.attach_slot([&] { ++raised; });
    EXPECT_FALSE(watch->CanProvideAddresses());

    LockGuard lock(watch->m_desc_lock);
    // The next index goes 3, 2, 1 on the two rewinds and back through 2 to 3 on the two advances.
    // The signal fires on the change between none left and some left, so only the first rewind and
    // the last advance raise it.
    watch->RewindNextIndex();
    EXPECT_TRUE(watch->CanProvideAddresses());
    EXPECT_EQ(raised, 1);
    watch->RewindNextIndex();
    EXPECT_EQ(raised, 1);
    watch->AdvanceNextIndex();
    watch->AdvanceNextIndex();
    EXPECT_EQ(raised, 2);
    EXPECT_FALSE(watch->CanProvideAddresses());
    // A non-ranged record refuses another end than 1.
    WalletDescriptor single(Parse("wpkh(" + XPUB + "/0/7)"), 1000);
    DescriptorScriptPubKeyMan fixed(*m_storage, single, 1);
    LockGuard lock2(fixed.m_desc_lock);
    // The end of a non-ranged record is fixed at 1, and a different value is treated as a broken
    // internal condition that throws.
    EXPECT_THROW(fixed.UpdateRangeEnd(5), NonFatalCheckError);
}

TEST_F(DescriptorTopUpTest, LargeWindowsMatchAWindowGrownInSmallSteps)
{
    // A window of many positions is expanded on several threads; one grown
    // a few positions at a time is expanded on this thread alone. Both, and
    // a manager loaded from the first one's record, give every script the
    // same position and store the same cache.
    const std::string other_xpub = test::VIP32_CHAIN_2[0].xpub;
    // The texts cover one key per script, a nested script, two ranged keys in one script, and the
    // two ways a private key is needed.
    const std::vector<std::string> texts{
        "wpkh(" + XPUB + "/0/*)",
        "tr(" + XPUB + "/0/*)",
        "sh(wpkh(" + XPUB + "/1/*))",
        "wsh(multi(1," + XPUB + "/0/*," + other_xpub + "/0/*))",
        // The parent of the ranged step needs the private key once.
        "wpkh(" + XPRV + "/0h/*)",
        // Every position needs the private key.
        "wpkh(" + XPRV + "/0/*h)",
    };
    constexpr int32_t WINDOW{300};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        const std::shared_ptr<Descriptor> desc = Parse(text, keys);
        ASSERT_TRUE(desc);
        const uint256 id = ComputeDescriptorId(*desc);

        WalletDescriptor wide_record(desc, 1000);
        auto wide = Stored(id, wide_record, WINDOW, keys.keys);
        ASSERT_TRUE(wide->TopUpKeys());
        WalletDescriptor narrow_record(desc, 1000);
        auto narrow = Stored(id, narrow_record, WINDOW, keys.keys);
        // Sizes run 7, 14, up to 294, and the next one, 301, is cut to 300. That makes 43 calls,
        // the last adding six positions, so the narrow window ends exactly where the wide one
        // does.
        for (unsigned size = 7; narrow->CachedRangeEnd() < WINDOW; size += 7)
            ASSERT_TRUE(narrow->TopUpKeys(std::min<unsigned>(size, WINDOW)));
        ASSERT_EQ(wide->CachedRangeEnd(), WINDOW);
        ASSERT_EQ(narrow->CachedRangeEnd(), WINDOW);

        const WalletDescriptor stored = wide->GetWalletDescriptor();
        WalletDescriptor reload_record = stored;
        auto loaded = Stored(id, reload_record, WINDOW, keys.keys);
        ASSERT_EQ(loaded->CachedRangeEnd(), WINDOW);

        const WalletDescriptor narrow_stored = narrow->GetWalletDescriptor();
        // All three parts of the cache are compared, because a difference in any of them would be
        // saved to the wallet and change what a later load can expand.
        EXPECT_EQ(stored.key_cache.GetParentXpubs(), narrow_stored.key_cache.GetParentXpubs());
        EXPECT_EQ(stored.key_cache.GetDerivedXpubs(), narrow_stored.key_cache.GetDerivedXpubs());
        EXPECT_EQ(stored.key_cache.GetLastHardenedXpubs(), narrow_stored.key_cache.GetLastHardenedXpubs());

        size_t scripts_seen = 0;
        for (int32_t i = 0; i < WINDOW; ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider expanded;
            // The private keys are passed in here, as the hardened texts cannot be expanded
            // without them.
            ASSERT_TRUE(desc->Expand(i, keys, scripts, expanded)) << i;
            for (const CScript& script : scripts) {
                EXPECT_EQ(wide->GetScriptIndex(script), std::optional<int32_t>{i});
                EXPECT_EQ(narrow->GetScriptIndex(script), std::optional<int32_t>{i});
                EXPECT_EQ(loaded->GetScriptIndex(script), std::optional<int32_t>{i});
                ++scripts_seen;
            }
            // A key is found by its public key where the manager holds the
            // private key to give with it.
            for (const auto& [key_id, pubkey] : expanded.pubkeys) {
                // For the xpub texts there is no private key to return, so the lookup is not
                // tested.
                if (keys.keys.empty()) break;
                EXPECT_NE(wide->SigningProviderForPubKey(pubkey), nullptr);
                EXPECT_NE(loaded->SigningProviderForPubKey(pubkey), nullptr);
            }
        }
        // The loop showed that each expected script is found. Equal counts show in addition that
        // the manager holds no others.
        EXPECT_EQ(wide->ListScriptPubKeys().size(), scripts_seen);
        EXPECT_EQ(loaded->ListScriptPubKeys(), wide->ListScriptPubKeys());
        EXPECT_EQ(narrow->ListScriptPubKeys(), wide->ListScriptPubKeys());
    }
}
