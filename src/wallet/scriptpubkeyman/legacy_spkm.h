// The legacy key data: the loose keys, scripts, watched scripts, metadata
// and HD chain records of a wallet of the older, pre-descriptor kind, held
// only while such a wallet is open so that it can be migrated to
// descriptor managers. It never hands out addresses, derives keys or signs.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_LEGACY_SPKM_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_LEGACY_SPKM_H

#include <common/keys/key_ext.h>
#include <crypto/memory/cleanse.h>
#include <util/base/result.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>
#include <wallet/scriptpubkeyman/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman/walletdescinfo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {

class CWallet;

/** One HD chain record of a legacy wallet; the same chain as another when
 *  the seed ids are equal. */
struct HDChain
{
    static constexpr int VERSION_HD_BASE = 1;
    //! From this version on the chain has a separate internal branch.
    static constexpr int VERSION_HD_CHAIN_SPLIT = 2;

    uint32_t nExternalChainCounter{0};
    uint32_t nInternalChainCounter{0};
    CKeyID seed_id;
    int32_t nVersion{VERSION_HD_CHAIN_SPLIT};

    template<typename Stream> void Serialize(Stream& s) const
    {
        ::Serialize(s, nVersion);
        ::Serialize(s, nExternalChainCounter);
        ::Serialize(s, seed_id);
        if (nVersion >= VERSION_HD_CHAIN_SPLIT) ::Serialize(s, nInternalChainCounter);
    }
    template<typename Stream> void Unserialize(Stream& s)
    {
        ::Unserialize(s, nVersion);
        ::Unserialize(s, nExternalChainCounter);
        ::Unserialize(s, seed_id);
        if (nVersion >= VERSION_HD_CHAIN_SPLIT) ::Unserialize(s, nInternalChainCounter);
    }
};

//! Metadata of a legacy key or watched script.
using KeyMetadata = CKeyMetadata;

/** What a legacy wallet yields for its migration. */
struct MigrationData
{
    //! The active HD chain's master key; invalid without a usable seed.
    CExtKey hd_master_key;
    //! Scripts watched without being spendable: the watch-only wallet's.
    std::vector<WalletDescInfo> watched_descriptors;
    //! Scripts solvable but not watched: the solvables wallet's.
    std::vector<WalletDescInfo> solvable_descriptors;
    //! The managers that replace the legacy keys in the migrated wallet.
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> spendable_managers;
    std::shared_ptr<CWallet> watchonly_target{nullptr};
    std::shared_ptr<CWallet> solvables_target{nullptr};

    MigrationData() = default;
    MigrationData(MigrationData&&) = default;
    MigrationData& operator=(MigrationData&&) = default;
    //! The master key's private key wipes itself; the chain code is wiped here.
    ~MigrationData() { SecureWipe(hd_master_key.chaincode.data(), hd_master_key.chaincode.size()); }
};

/** Salted hashing of key ids for the inactive chains. */
struct SaltedKeyIdHasher
{
    size_t operator()(const CKeyID& id) const noexcept { return m_keys(std::span{id.data(), id.size()}); }

private:
    SaltedSipKeys m_keys;
};

class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
public:
    enum class OwnershipResult { NotMine = 0, WatchOnly = 1, Spendable = 2, Invalid = 3 };
    enum class ScriptNesting { TopLevel = 0, InsideP2SH = 1, InsideWitnessV0 = 2 };
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
    using ScriptSet = std::unordered_set<CScript, SaltedScriptHasher>;

    explicit LegacyDataSPKM(WalletStorage& storage) : ScriptPubKeyMan(storage) {}

    // Loading, one call per record while the wallet is opened.
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    /** False when plain keys are loaded (the two kinds never coexist). */
    bool LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                        bool checksum_valid);
    /** A script longer than the largest script element is skipped with a
     *  warning and counts as loaded. */
    bool LoadCScript(const CScript& redeem_script);
    bool LoadWatchScript(const CScript& script);
    void LoadActiveHDChain(const HDChain& chain);
    /** The chain's seed id must not be null. */
    void LoadInactiveHDChain(const HDChain& chain);
    void LoadKeyMeta(const CKeyID& keyid, const KeyMetadata& meta);
    void LoadWatchMeta(const ScriptId& script_id, const KeyMetadata& meta);
    bool AddPlainKey(const CKey& key, const CPubKey& pubkey);
    /** Stores the plain key and remembers its public key, so that listing
     *  scripts needs no point multiplication per key. */
    bool AddKeyWithPubKey(const CKey& key, const CPubKey& pubkey) override;

    // Lookups; with an encrypted wallet private keys are decrypted with the
    // wallet's master key (the caller holds the wallet lock first).
    bool HasKey(const CKeyID& keyid) const override;
    bool LookupKey(const CKeyID& keyid, CKey& key) const override;
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool LookupWatchPubKey(const CKeyID& keyid, CPubKey& pubkey) const;
    /** The stored origin, or the key id's first four bytes as fingerprint
     *  with the caller's path; false without metadata. */
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const override;
    bool HasWatchScript(const CScript& script) const;

    // Ownership under the legacy rules.
    bool IsMine(const CScript& script) const override;
    OwnershipResult EvaluateOwnership(const CScript& script, ScriptNesting nesting, bool recurse) const;
    bool CanSolveScript(const CScript& script, SignatureData& sigdata) override;
    ScriptSet ListScriptPubKeys() const override;
    /** Every output script the legacy data could own, impossible nestings
     *  included; callers filter with IsMine. */
    ScriptSet ListCandidateScripts() const;
    /** The watched scripts that are not the wallet's (their evaluation is
     *  Invalid). */
    ScriptSet ListNotMineWatchScripts() const;
    /** Every script the legacy data tracks (the candidates of
     *  ListCandidateScripts) that it does not count as its own. */
    ScriptSet ForeignScriptPubKeys() const;
    std::unique_ptr<SigningProvider> GetPublicProvider(const CScript& script) const override;
    /** The same for every legacy manager: the 256-bit value 1. */
    static uint256 LegacyManagerId();
    uint256 GetManagerId() const override { return LegacyManagerId(); }

    /** At unlock: whether master_key decrypts the encrypted keys (all of
     *  them, rewritten with checksums, while some were loaded without one).
     *  Throws std::runtime_error when some keys decrypt and others do not. */
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    /** Erases every legacy record from the database; the data in memory stays. */
    bool DeleteLegacyRecords(WalletBatch& batch);

    /** Descriptor managers (written in one database transaction) and
     *  descriptor texts equivalent to the legacy data; the error says why
     *  not (a locked wallet, a transaction the database did not begin or
     *  commit, an owned script not accounted for). The error names the
     *  database's file as `shown_file` (the path the user knows), or by the
     *  database's own path when none is given. */
    util::Result<MigrationData> MigrateToDescriptor(const std::string& shown_file = {});

    HDChain GetActiveHDChain() const;
    std::map<CKeyID, HDChain> GetInactiveHDChains() const;
    std::map<CKeyID, KeyMetadata> GetKeyMetadata() const;
    bool IsThoroughlyChecked() const;

private:
    CryptedKeyMap m_crypted_keys GUARDED_BY(cs_provider);
    //! The public key of every plain key, by its id.
    std::map<CKeyID, CPubKey> m_plain_pubkeys GUARDED_BY(cs_provider);
    std::set<CScript> m_watch_scripts GUARDED_BY(cs_provider);
    std::map<CKeyID, CPubKey> m_watch_pubkeys GUARDED_BY(cs_provider);
    HDChain m_active_chain GUARDED_BY(cs_provider);
    std::unordered_map<CKeyID, HDChain, SaltedKeyIdHasher> m_inactive_chains GUARDED_BY(cs_provider);
    bool m_thoroughly_checked GUARDED_BY(cs_provider){true};
    std::map<CKeyID, KeyMetadata> m_key_metadata GUARDED_BY(cs_provider);
    std::map<ScriptId, KeyMetadata> m_watch_metadata GUARDED_BY(cs_provider);
};

/** A read-only view of a legacy manager that gives scripts, public keys and
 *  origins but never a private key. The manager must outlive it. */
class LegacySigningProvider : public SigningProvider
{
public:
    explicit LegacySigningProvider(const LegacyDataSPKM& manager) : m_manager(manager) {}

    bool LookupScript(const ScriptId& scriptid, CScript& script) const override
    {
        return m_manager.LookupScript(scriptid, script);
    }
    bool HasScript(const ScriptId& scriptid) const override { return m_manager.HasScript(scriptid); }
    bool LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const override
    {
        return m_manager.LookupPubKey(keyid, pubkey);
    }
    bool LookupKey(const CKeyID&, CKey&) const override { return false; }
    bool HasKey(const CKeyID&) const override { return false; }
    bool LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const override
    {
        return m_manager.LookupKeyOrigin(keyid, origin);
    }

private:
    const LegacyDataSPKM& m_manager;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_LEGACY_SPKM_H
