// The descriptor manager: one output descriptor turned into the wallet's
// addresses, with a window of derived scripts kept beyond the next address.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_SPKM_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_SPKM_H

#include <wallet/scriptpubkeyman/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    using KeyMap = std::map<CKeyID, CKey>;
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

    /** The largest index a descriptor can derive (an unhardened step). */
    static constexpr int32_t MAX_DERIVATION_INDEX = 0x7fffffff;

    /** A stored manager: its key maps and record as loaded; derives its
     *  stored window from the key cache. Throws std::runtime_error for a
     *  record that holds both kinds of keys or a cache that cannot expand it. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, const uint256& id, WalletDescriptor& descriptor,
                              int64_t keypool_target, const KeyMap& keys, const CryptedKeyMap& crypted_keys);
    /** A new manager: nothing derived until the first top-up. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, WalletDescriptor& descriptor, int64_t keypool_target);

    /** Extends the derived window inside the caller's transaction. */
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);
    bool TopUpKeys(unsigned int size = 0) override;

    util::Result<CTxDestination> GetNewDestination(OutputType type) override;
    util::Result<CTxDestination> ReserveDestination(OutputType type, bool internal, int64_t& index) override;
    void ReturnReservedDestination(int64_t index, bool internal, const CTxDestination& dest) override;
    std::vector<DetectedDestination> MarkUnusedAddresses(const CScript& script) override;
    bool IsMine(const CScript& script) const override;
    bool CanSolveScript(const CScript& script, SignatureData& sigdata) override;
    unsigned int CountUnusedAddresses() const override;
    int64_t GetCreationTime() const override;
    std::unordered_set<CScript, SaltedScriptHasher> ListScriptPubKeys() const override;
    /** The scripts whose index is at least minimum_index. */
    std::unordered_set<CScript, SaltedScriptHasher> ScriptPubKeysFrom(int32_t minimum_index) const;

    bool IsRangedHD() const override;
    bool CanProvideAddresses(bool internal = false) const override;
    bool HasPrivateKeys() const override;
    bool HasEncryptedKeys() const override;
    /** At unlock: whether master_key decrypts this manager's keys (all of
     *  them the first time, one afterwards). Throws std::runtime_error when
     *  some keys decrypt and others do not. */
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    /** Replaces the plain keys by encrypted ones, written on batch (the
     *  caller's transaction); false on any failure, the write included, so
     *  that the caller abandons the transaction. */
    bool EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    uint256 GetManagerId() const override { return m_manager_id; }

    /** Next index + count, capped at the largest derivable index. */
    static int32_t WindowEnd(int32_t next_index, uint64_t count);

    /** The first index not derived yet; takes no lock. */
    int32_t CachedRangeEnd() const { return m_max_cached_index + 1; }

    // The caller holds m_desc_lock for these.
    void AdvanceNextIndex();
    void RewindNextIndex();
    void UpdateRangeEnd(int32_t end);
    /** Every private key; decrypted copies when the wallet is encrypted and
     *  unlocked (an entry that fails to decrypt is an empty key). */
    KeyMap GetKeys() const;
    std::optional<CKey> GetKey(const CKeyID& id) const;
    bool HoldsPrivateKey(const CKeyID& id) const;
    /** Stores a key, encrypted when the wallet is; false when it is locked or
     *  the record cannot be written (the key then stays in memory). */
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey);

    /** A copy of the record, taken under the lock. */
    WalletDescriptor GetWalletDescriptor() const;
    /** The index that derived script, if any. */
    std::optional<int32_t> GetScriptIndex(const CScript& script) const;

    mutable std::recursive_mutex m_desc_lock;

private:
    void LoadScriptsFromCache();

    std::map<CScript, int32_t> m_script_index;
    std::map<CPubKey, int32_t> m_pubkey_index;
    std::atomic<int32_t> m_max_cached_index{-1};
    KeyMap m_plain_keys;
    CryptedKeyMap m_encrypted_keys;
    bool m_keys_verified{false};
    int64_t m_keypool_target;
    const uint256 m_manager_id;
    std::map<int32_t, FlatSigningProvider> m_provider_cache;
    WalletDescriptor m_wallet_descriptor;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_SPKM_H
