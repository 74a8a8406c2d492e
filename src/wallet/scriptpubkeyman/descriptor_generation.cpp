// How descriptor managers come into being and how their descriptor is
// rewritten, replaced, upgraded and rendered as text.
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <util/format/tinyformat.h>
#include <util/time/time.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/walletutil/walletflags.h>
#include <wallet/walletutil/walletutil.h>

#include <cassert>
#include <stdexcept>

namespace wallet {

// Builds a manager for one standard descriptor and stores it through the caller's batch. With a
// null `deferred` the first window is derived here. Otherwise a large enough window is only
// prepared and described in `*deferred`, to be finished later by ApplyTopUpWindow. A failed write
// of the key or of the descriptor throws, and the half-built manager is destroyed.
std::unique_ptr<DescriptorScriptPubKeyMan>
DescriptorScriptPubKeyMan::GenerateNewSingleSig(WalletStorage& storage, WalletBatch& batch,
                                                int64_t keypool_target, const CExtKey& master_key,
                                                OutputType type, bool internal, WindowRequest* deferred,
                                                const WindowRequest* ahead)
{
    // The descriptor text is made from the extended public key, so parsing it yields no private
    // key to collect. The private key reaches the manager through AddDescriptorKeyWithDB below.
    FlatSigningProvider unused;
    std::string error;
    auto parsed = ParseDescriptorString(StandardDescriptorText(master_key.ToExtPubKey(), type, internal),
                                        unused, error, false);
    assert(parsed.size() == 1);
    WalletDescriptor record(std::shared_ptr<Descriptor>(std::move(parsed.front())), GetTimeSeconds());

    auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(storage, record, keypool_target);
    // PrepareTopUpWindow takes this same lock again on this thread, so the lock has to be
    // recursive.
    LockGuard lock(spkm->m_desc_lock);
    assert(spkm->m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));

    if (!spkm->AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.DerivePubKey())) {
        throw std::runtime_error("GenerateNewSingleSig: writing descriptor master private key failed");
    }
    if (!WriteDescriptorRecord(batch, spkm->GetManagerId(), spkm->m_wallet_descriptor)) {
        throw std::runtime_error("GenerateNewSingleSig: writing descriptor failed");
    }
    // The only key was just encrypted with the master key in use.
    if (storage.HasMasterKeys()) spkm->m_keys_verified = true;
    // Cleared first, so that an empty request tells the caller that no window is left to finish.
    if (deferred) *deferred = WindowRequest{};
    // A false result from PrepareTopUpWindow comes before it has changed or written anything, so
    // TopUpWithDB starts from an untouched manager.
    if (!deferred || !spkm->PrepareTopUpWindow(batch, *deferred, ahead)) spkm->TopUpWithDB(batch);
    storage.ClearBlankFlag(batch);
    return spkm;
}

// Does the part of a top-up that needs the manager, and leaves the expansion of the positions to
// the holder of `request`. After true, the batch has been given a record with the new end while
// the manager in memory keeps its old end, until ApplyTopUpWindow brings it level. After false,
// nothing has changed.
bool DescriptorScriptPubKeyMan::PrepareTopUpWindow(WalletBatch& batch, WindowRequest& request,
                                                   const WindowRequest* ahead)
{
    LockGuard lock(m_desc_lock);
    const int32_t begin = CachedRangeEnd();
    const int32_t new_end = TopUpEnd(0);
    // The subtraction is done in 64 bits so that it cannot overflow. A window this small is left
    // to the ordinary top-up.
    if (int64_t{new_end} - begin < MIN_POSITIONS_PER_THREAD) return false;
    // Left to TopUpWithDB, which refuses it, when the file would not load.
    RecordRange grown{m_wallet_descriptor.Range()};
    grown.end = new_end;
    if (!CheckRange(grown)) return false;

    // The first position of a new manager needs the private keys; what its
    // expansion adds to the cache (the parent and last hardened keys) lets
    // the cache alone expand every later position.
    const Descriptor& descriptor = *m_wallet_descriptor.descriptor;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache temp_cache;
    // Cache items computed ahead are taken only if they start at the same position, belong to a
    // descriptor with the same text, and this manager's cache is still empty. Items of another
    // descriptor would make every later expansion from the cache give wrong scripts.
    const bool from_ahead = ahead && ahead->begin == begin && ahead->descriptor &&
                            m_wallet_descriptor.key_cache.GetParentXpubs().empty() &&
                            m_wallet_descriptor.key_cache.GetDerivedXpubs().empty() &&
                            m_wallet_descriptor.key_cache.GetLastHardenedXpubs().empty() &&
                            ahead->descriptor->ToString() == descriptor.ToString();
    if (from_ahead) {
        temp_cache = ahead->cache;
    } else if (!descriptor.ExpandFromCache(begin, m_wallet_descriptor.key_cache, scripts, out)) {
        FlatSigningProvider provider;
        provider.keys = GetKeys();
        if (!descriptor.Expand(begin, provider, scripts, out, &temp_cache)) return false;
    }
    // Every return of false lies above this line. MergeAndDiff below is the first step that alters
    // the manager, so BeforeChange has to run ahead of it.
    BeforeChange();
    const uint256 id = GetManagerId();
    // Merges into the cache in memory and returns just the items that were new, so items already
    // stored are not written again. When the existing cache was enough, `temp_cache` is empty and
    // adds nothing.
    const DescriptorCache new_items = m_wallet_descriptor.key_cache.MergeAndDiff(temp_cache);
    if (!batch.WriteDescriptorCache(id, new_items)) {
        throw std::runtime_error("TopUpWithDB: writing cache items failed");
    }
    // The record the finished top-up leaves: only its end changes, and
    // that is known before any position is expanded.
    WalletDescriptor record = m_wallet_descriptor;
    record.SetEnd(new_end);
    WriteDescriptorRecord(batch, id, record);
    // The request holds a shared pointer to the descriptor and its own copy of the cache, so the
    // window can be expanded without holding this manager's lock.
    request = WindowRequest{m_wallet_descriptor.descriptor, m_wallet_descriptor.key_cache, begin, new_end};
    return true;
}

// Finishes what PrepareTopUpWindow began, by taking over the expanded and indexed positions. The
// window's indexes are moved from, so it cannot be applied twice. On false the manager is
// unchanged and the window has not been used.
bool DescriptorScriptPubKeyMan::ApplyTopUpWindow(PreparedWindow* window)
{
    LockGuard lock(m_desc_lock);
    const int32_t begin = CachedRangeEnd();
    // A window is stale if the manager has derived further, or its target end has moved, since it
    // was prepared. Applying it then would leave a gap or an end that disagrees with the target.
    if (!window || !window->indexed || window->begin != begin || window->end != TopUpEnd(0)) return false;
    BeforeChange();
    // The walk gives a script the latest position that derived it and a key
    // the first; the window was indexed in position order the same way.
    if (m_script_index.empty()) {
        m_script_index = std::move(window->script_index);
    } else {
        // For a script derived at both 5 and 1005, the later window overwrites the entry and 1005
        // remains.
        for (const auto& [script, pos] : window->script_index)
            m_script_index.insert_or_assign(script, pos);
    }
    if (m_pubkey_index.empty()) {
        m_pubkey_index = std::move(window->pubkey_index);
    } else {
        // `merge` skips keys already present, so a key first seen at position 5 keeps 5.
        m_pubkey_index.merge(window->pubkey_index);
    }
    // The end is exclusive: a window ending at 1000 makes 999 the last cached position.
    m_max_cached_index = int64_t{window->end} - 1;
    UpdateRangeEnd(window->end);
    assert(m_wallet_descriptor.GetEnd() - 1 == m_max_cached_index);
    m_storage.RegisterManagerScripts(window->scripts, this);
    return true;
}

// The caller holds the manager's lock. Keys are added before the top-up because hardened steps can
// only be derived from private keys. With an empty provider only the top-up runs.
void DescriptorScriptPubKeyMan::UpdateWithSigningProvider(WalletBatch& batch,
                                                          const FlatSigningProvider& provider)
{
    for (const auto& [id, key] : provider.keys) {
        if (!AddDescriptorKeyWithDB(batch, key, key.DerivePubKey())) {
            throw std::runtime_error("UpdateWithSigningProvider: writing descriptor private key failed");
        }
    }
    if (!TopUpWithDB(batch)) throw std::runtime_error("Could not top up scriptPubKeys");
}

// Opens a batch of its own; the overload below lets the caller group this write with others.
std::unique_ptr<DescriptorScriptPubKeyMan>
DescriptorScriptPubKeyMan::CreateFromDescriptor(WalletStorage& storage, WalletDescriptor& descriptor,
                                                int64_t keypool_target, const FlatSigningProvider& provider)
{
    WalletBatch batch(storage.Database());
    return CreateFromDescriptor(storage, batch, descriptor, keypool_target, provider);
}

std::unique_ptr<DescriptorScriptPubKeyMan>
DescriptorScriptPubKeyMan::CreateFromDescriptor(WalletStorage& storage, WalletBatch& batch,
                                                WalletDescriptor& descriptor, int64_t keypool_target,
                                                const FlatSigningProvider& provider)
{
    auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(storage, descriptor, keypool_target);
    LockGuard lock(spkm->m_desc_lock);
    spkm->UpdateWithSigningProvider(batch, provider);
    return spkm;
}

bool DescriptorScriptPubKeyMan::MatchesWalletDescriptor(WalletDescriptor& descriptor)
{
    LockGuard lock(m_desc_lock);
    return m_wallet_descriptor.HasSameId(descriptor);
}

// Tells whether `descriptor` may replace the current one, and changes nothing. A ranged descriptor
// may widen the range but not shrink it: with a current range of 0 to 1000 (end exclusive), 0 to
// 2000 passes, while 10 to 2000 is refused with "[0,999]" in the message.
bool DescriptorScriptPubKeyMan::CheckDescriptorUpdate(WalletDescriptor& descriptor, std::string& error)
{
    LockGuard lock(m_desc_lock);
    if (!MatchesWalletDescriptor(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
    // Without a range there are no positions to lose, so the ids matching is enough.
    if (!descriptor.descriptor->IsRange()) return true;
    if (descriptor.m_range_start > m_wallet_descriptor.m_range_start ||
        descriptor.GetEnd() < m_wallet_descriptor.GetEnd()) {
        error =
            tinyformat::FormatToString("new range must include current range = [%d,%d]",
                                       m_wallet_descriptor.m_range_start, m_wallet_descriptor.GetEnd() - 1);
        return false;
    }
    return true;
}

// A refused descriptor returns an error before anything is touched. Past that point both indexes
// are emptied and filled again by the top-up, and a failed write throws. With a new range start of
// 100 the last cached position becomes 99, so derivation resumes at 100.
util::Result<void> DescriptorScriptPubKeyMan::ReplaceWalletDescriptor(WalletDescriptor& descriptor,
                                                                      const FlatSigningProvider& provider)
{
    LockGuard lock(m_desc_lock);
    std::string error;
    if (!CheckDescriptorUpdate(descriptor, error)) return util::Error{BilingualFromText(error)};

    BeforeChange();
    m_pubkey_index.clear();
    m_script_index.clear();
    m_wallet_descriptor.UpdateFrom(descriptor);
    // The window is derived again from the new range start, never below.
    m_max_cached_index = int64_t{m_wallet_descriptor.m_range_start} - 1;
    PublishRange();

    WalletBatch batch(m_storage.Database());
    UpdateWithSigningProvider(batch, provider);
    // Sent last, after the keys and the new window are in place, since the replacement may carry
    // another creation time.
    NotifyBirthTimeChanged(this, m_wallet_descriptor.created_at);
    return {};
}

void DescriptorScriptPubKeyMan::WriteDescriptor()
{
    LockGuard lock(m_desc_lock);
    WalletBatch batch(m_storage.Database());
    if (!WriteDescriptorRecord(batch, GetManagerId(), m_wallet_descriptor)) {
        throw std::runtime_error("WriteDescriptor: writing descriptor failed");
    }
}

// Fills in the last hardened public keys for a cache that lacks them. It does nothing while the
// wallet is locked, as the expansion needs private keys, so it can be called again after
// unlocking.
void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    LockGuard lock(m_desc_lock);
    if (m_storage.IsWalletLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED) ||
        !m_wallet_descriptor.key_cache.GetLastHardenedXpubs().empty()) {
        return;
    }
    FlatSigningProvider provider;
    provider.keys = GetKeys();
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache temp_cache;
    // Position 0 is enough, because the last hardened key lies above the unhardened range step and
    // is the same for all positions.
    if (!m_wallet_descriptor.descriptor->Expand(0, provider, scripts, out, &temp_cache)) {
        throw std::runtime_error("Unable to expand descriptor");
    }
    BeforeChange();
    const DescriptorCache new_items = m_wallet_descriptor.key_cache.MergeAndDiff(temp_cache);
    WalletBatch batch(m_storage.Database());
    if (!batch.WriteDescriptorCache(GetManagerId(), new_items)) {
        throw std::runtime_error("UpgradeDescriptorCache: writing cache items failed");
    }
}

// Writes the text to `out` and returns whether that succeeded. The normalised form is also given
// the key cache, whose last hardened public keys can be used where private keys are not available.
bool DescriptorScriptPubKeyMan::FormatDescriptor(std::string& out, bool private_form) const
{
    LockGuard lock(m_desc_lock);
    FlatSigningProvider provider;
    provider.keys = GetKeys();
    if (private_form) return m_wallet_descriptor.descriptor->ToPrivateString(provider, out);
    return m_wallet_descriptor.descriptor->ToNormalizedString(provider, out, &m_wallet_descriptor.key_cache);
}

} // namespace wallet
