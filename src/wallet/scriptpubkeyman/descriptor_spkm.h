// The descriptor manager: one output descriptor turned into the wallet's
// addresses, with a window of derived scripts kept beyond the next address.
#ifndef ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_SPKM_H
#define ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_SPKM_H

#include <common/keys/key_ext.h>
#include <common/keys/musig.h>
#include <util/threads/sync.h>
#include <wallet/scriptpubkeyman/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

struct PreparedWindow;
struct WindowRequest;

class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    using KeyMap = std::map<CKeyID, CKey>;
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

    /** The largest index a descriptor can derive (an unhardened step). */
    static constexpr int32_t MAX_DERIVATION_INDEX = 0x7fffffff;

    /** A stored manager: its key maps and record as loaded; derives its
     *  stored window from the key cache. Throws std::runtime_error for a
     *  record that holds both kinds of keys or a cache that cannot expand it.
     *  A window expanded ahead from this very record and cache (`window`,
     *  optional) is taken over instead of expanding the window again; its
     *  contents are moved out. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, const uint256& id, WalletDescriptor& descriptor,
                              int64_t keypool_target, const KeyMap& keys, const CryptedKeyMap& crypted_keys,
                              PreparedWindow* window = nullptr);
    /** A new manager: nothing derived until the first top-up, which
     *  derives from the record's range start. */
    DescriptorScriptPubKeyMan(WalletStorage& storage, WalletDescriptor& descriptor, int64_t keypool_target);

    /** Extends the derived window inside the caller's transaction. */
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);
    /** Whether a top-up to `size` would derive an index or move the window's
     *  end; without either it has nothing to write. */
    bool HasTopUpWork(unsigned int size = 0) const;
    /** How many positions a top-up to `size` (0: the target) would derive:
     *  those of its window not derived yet. */
    uint64_t TopUpPositions(unsigned int size = 0) const;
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
    /** After EncryptKeys (finished or stopped part way) whose transaction
     *  was abandoned: the plain keys again, decrypted with `master_key` when
     *  EncryptKeys had replaced them, and no encrypted ones. */
    bool TakeBackEncryption(const CKeyingMaterial& master_key) override;
    uint256 GetManagerId() const override { return m_manager_id; }

    /** Next index + count, capped at the largest derivable index. */
    static int32_t WindowEnd(int32_t next_index, uint64_t count);
    /** The end a top-up of `count` positions past the next index leaves a
     *  record with `range`: the larger of its end and WindowEnd, and not
     *  below its range start (a window is never moved below the positions
     *  it starts at); 1 for an unranged record. The top-up derives from
     *  the larger of the range start and the old end up to it. */
    static int32_t RecordTopUpEnd(const RecordRange& range, uint64_t count);
    //! The end of the window a top-up to `size` (0: the target) derives to.
    int32_t TopUpEnd(unsigned int size) const EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);

    /** The first index not derived yet; takes no lock. The derived window
     *  runs from the range start up to it, so it is at least the start. */
    int32_t CachedRangeEnd() const { return static_cast<int32_t>(m_max_cached_index + 1); }

    // The caller holds m_desc_lock for these.
    void AdvanceNextIndex() EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    void RewindNextIndex() EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    void UpdateRangeEnd(int32_t end) EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    /** Every private key; decrypted copies when the wallet is encrypted and
     *  unlocked (an entry that fails to decrypt is an empty key). */
    KeyMap GetKeys() const EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    std::optional<CKey> GetKey(const CKeyID& id) const EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    bool HoldsPrivateKey(const CKeyID& id) const EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    /** Stores a key, encrypted when the wallet is; false when it is locked or
     *  the record cannot be written (the key then stays in memory). */
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);

    // Signing providers and signing.

    /** The scripts, keys, origins and taproot data of one index, from the
     *  key cache (kept per index, public part only), with the private keys
     *  added when asked for and held; null when the cache cannot expand the
     *  index. The caller holds m_desc_lock. */
    std::unique_ptr<FlatSigningProvider> SigningProviderAtIndex(int32_t index, bool include_private) const EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    /** The provider of the index that derived script; null for a script
     *  this manager does not own. */
    std::unique_ptr<FlatSigningProvider> SigningProviderForScript(const CScript& script,
                                                                  bool include_private = false) const;
    /** The provider with private keys of the index that derived pubkey,
     *  only when it holds pubkey's private key. */
    std::unique_ptr<FlatSigningProvider> SigningProviderForPubKey(const CPubKey& pubkey) const;
    std::unique_ptr<CKeyMetadata> GetDestinationMetadata(const CTxDestination& dest) const override;
    std::unique_ptr<SigningProvider> GetPublicProvider(const CScript& script) const override;
    bool SignTransactionInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                               std::map<int, bilingual_str>& input_errors) const override;
    SigningOutcome SignMessageForKey(const std::string& message, const CKeyID& key_id,
                                     std::string& signature) const override;
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt,
                                              const PrecomputedTransactionData& txdata,
                                              const common::PSBTFillOptions& options,
                                              int* n_signed = nullptr) const override;

    // Generation and update.

    /** A new manager of the wallet's standard descriptor of `type` over the
     *  master key: key, record and window written on batch. Throws
     *  std::runtime_error when the key or the record cannot be written.
     *  With `deferred`, a key pool long enough to be worth threads is left
     *  to expand elsewhere: its window comes back in *deferred (see
     *  PrepareTopUpWindow; empty when the pool was filled here), and
     *  `ahead`, optional, is a window of the same descriptor expanded ahead
     *  from the same master key, whose cache stands for the first
     *  position's expansion. */
    static std::unique_ptr<DescriptorScriptPubKeyMan>
    GenerateNewSingleSig(WalletStorage& storage, WalletBatch& batch, int64_t keypool_target,
                         const CExtKey& master_key, OutputType type, bool internal,
                         WindowRequest* deferred = nullptr, const WindowRequest* ahead = nullptr);
    /** The first half of a top-up whose window is expanded elsewhere: the
     *  cache gets what the first position needs from the private keys, and
     *  batch receives every record the top-up would write (those cache
     *  items and the record with the window's new end), none of which
     *  depends on the other positions. `request` is the window left to
     *  expand. False, with nothing changed, when the window is too short to
     *  be worth threads or its first position cannot be expanded; the
     *  caller then tops up as usual. With `ahead` (a window of this very
     *  descriptor from its first position, expanded elsewhere from this
     *  manager's keys), a manager with an empty cache takes that window's
     *  cache as its first position's expansion instead of deriving it
     *  again: the cache an expansion writes depends on nothing but the
     *  descriptor and the keys. */
    bool PrepareTopUpWindow(WalletBatch& batch, WindowRequest& request, const WindowRequest* ahead = nullptr);
    /** The second half: files the window expanded from `request` into the
     *  lookups, the wallet's script map and the range, as the walk of
     *  TopUpWithDB would. False, with nothing changed, when the window does
     *  not cover exactly the positions left or did not expand cleanly (a
     *  position failed, a script repeats); the caller then tops up as
     *  usual, which also writes what that walk writes. */
    bool ApplyTopUpWindow(PreparedWindow* window);
    /** A new manager of an imported descriptor with the provider's keys, in
     *  a batch of its own. Throws as UpdateWithSigningProvider. */
    static std::unique_ptr<DescriptorScriptPubKeyMan>
    CreateFromDescriptor(WalletStorage& storage, WalletDescriptor& descriptor, int64_t keypool_target,
                         const FlatSigningProvider& provider);
    /** The same on the caller's batch (inside the caller's transaction). */
    static std::unique_ptr<DescriptorScriptPubKeyMan>
    CreateFromDescriptor(WalletStorage& storage, WalletBatch& batch, WalletDescriptor& descriptor,
                         int64_t keypool_target, const FlatSigningProvider& provider);
    /** Stores the provider's private keys and tops up. The caller holds
     *  m_desc_lock. Throws std::runtime_error on a failed key write or
     *  top-up. */
    void UpdateWithSigningProvider(WalletBatch& batch, const FlatSigningProvider& provider) EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    /** The record describes this manager's descriptor (identity hashes). */
    bool MatchesWalletDescriptor(WalletDescriptor& descriptor);
    /** Whether descriptor may replace this one: the same descriptor with a
     *  range that covers the current one; error says why not. */
    bool CheckDescriptorUpdate(WalletDescriptor& descriptor, std::string& error);
    /** Takes over a new version of the descriptor and derives its window
     *  again; the error of CheckDescriptorUpdate when refused. */
    util::Result<void> ReplaceWalletDescriptor(WalletDescriptor& descriptor,
                                               const FlatSigningProvider& provider);
    /** Writes the record; throws std::runtime_error when that fails. */
    void WriteDescriptor();
    /** Fills the last-hardened keys of the cache of an older wallet from the
     *  private keys; does nothing while locked or when already done. Throws
     *  std::runtime_error when index 0 cannot be derived or written. */
    void UpgradeDescriptorCache();
    /** The descriptor text, with its private keys or normalised; false when
     *  the descriptor cannot be written so (private form while locked). */
    bool FormatDescriptor(std::string& out, bool private_form) const;

    /** A copy of the record, taken under the lock. */
    WalletDescriptor GetWalletDescriptor() const;
    /** The record's range and next index as they stand, read without the
     *  manager's lock (so another manager holding its own may count it). */
    RecordRange PublishedRange() const;

    /** What a grouped commit may change of this manager in memory: the
     *  record (range, next index, cache), the derived window and which
     *  private keys it holds. */
    struct Snapshot
    {
        WalletDescriptor descriptor;
        int64_t max_cached_index{-1};
        std::vector<CKeyID> plain_key_ids;
        std::vector<CKeyID> encrypted_key_ids;
    };
    Snapshot TakeSnapshot() const;
    /** Whether memory still matches the snapshot. */
    bool MatchesSnapshot(const Snapshot& snapshot) const;
    /** Puts memory back to the snapshot after the writes that changed it
     *  failed to reach the file: the record as it was, the keys added since
     *  dropped, and the window derived again from the restored cache, as a
     *  load of the file would. The caller has taken this manager's scripts
     *  out of the wallet's script map; they are registered again here. The
     *  caller holds the wallet lock. */
    void RestoreSnapshot(const Snapshot& snapshot);
    /** The index that derived script, if any. */
    std::optional<int32_t> GetScriptIndex(const CScript& script) const;

    mutable RecursiveMutex m_desc_lock;

private:
    void LoadScriptsFromCache(PreparedWindow* window);
    /** Every change of the record, the window, the key cache, the keys or
     *  the derived scripts is preceded by this call, which lets the wallet
     *  save the manager as it is (see CWallet::BeforeManagerChange). */
    void BeforeChange() const { m_storage.BeforeManagerChange(*this); }
    //! Follows every change of the record's range or next index.
    void PublishRange() EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);
    /** Whether the file still loads with this record's range and next
     *  index as `range` (see WalletStorage::CheckRecordRange). */
    util::Result<void> CheckRange(const RecordRange& range) const EXCLUSIVE_LOCKS_REQUIRED(m_desc_lock);

    std::map<CScript, int32_t> m_script_index GUARDED_BY(m_desc_lock);
    std::map<CPubKey, int32_t> m_pubkey_index GUARDED_BY(m_desc_lock);
    /** The last index derived: one below the range start while nothing is.
     *  In 64 bits, so that one below the lowest 32-bit start is held too. */
    std::atomic<int64_t> m_max_cached_index{-1};
    KeyMap m_plain_keys GUARDED_BY(m_desc_lock);
    CryptedKeyMap m_encrypted_keys GUARDED_BY(m_desc_lock);
    bool m_keys_verified GUARDED_BY(m_desc_lock){false};
    int64_t m_keypool_target;
    const uint256 m_manager_id;
    /** Public signing data per index, filled by const lookups. */
    mutable std::map<int32_t, FlatSigningProvider> m_provider_cache GUARDED_BY(m_desc_lock);
    /** MuSig2 secret nonces of providers with private keys; memory only. */
    mutable std::map<uint256, MuSig2SecNonce> m_musig_nonces GUARDED_BY(m_desc_lock);
    WalletDescriptor m_wallet_descriptor GUARDED_BY(m_desc_lock);
    //! m_wallet_descriptor's range and next index (see PublishedRange).
    std::atomic<bool> m_published_ranged{false};
    std::atomic<int32_t> m_published_start{0}, m_published_end{0}, m_published_next{0};
};

} // namespace wallet

#endif // ZARNOCK_WALLET_SCRIPTPUBKEYMAN_DESCRIPTOR_SPKM_H
