#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <consensus/serialize/hash.h>
#include <util/format/tinyformat.h>
#include <wallet/db/write_failure.h>
#include <wallet/scriptpubkeyman/derivation_check.h>
#include <wallet/scriptpubkeyman/range_expansion.h>
#include <wallet/walletutil/walletflags.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <vector>

namespace wallet {

namespace {
//! Position `pos` expanded from the cache on the calling thread, raising
//! whatever the expansion raises; false where the cache cannot expand it.
bool ExpandOnThisThread(const WalletDescriptor& record, int32_t pos, CachedExpansion& expansion)
{
    expansion = CachedExpansion{};
    FlatSigningProvider out;
    if (!record.descriptor->ExpandFromCache(pos, record.key_cache, expansion.scripts, out)) return false;
    for (const auto& [key_id, pubkey] : out.pubkeys)
        expansion.pubkeys.push_back(pubkey);
    expansion.ok = true;
    return true;
}
} // namespace

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, const uint256& id,
                                                     WalletDescriptor& descriptor, int64_t keypool_target,
                                                     const KeyMap& keys, const CryptedKeyMap& crypted_keys,
                                                     PreparedWindow* window)
    : ScriptPubKeyMan(storage), m_plain_keys(keys), m_encrypted_keys(crypted_keys),
      m_keypool_target(keypool_target), m_manager_id(id), m_wallet_descriptor(descriptor)
{
    if (!m_plain_keys.empty() && !m_encrypted_keys.empty()) {
        throw std::runtime_error("Wallet contains both unencrypted and encrypted keys");
    }
    {
        LockGuard lock(m_desc_lock);
        PublishRange();
    }
    LoadScriptsFromCache(window);
}

DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, WalletDescriptor& descriptor,
                                                     int64_t keypool_target)
    : ScriptPubKeyMan(storage), m_keypool_target(keypool_target),
      m_manager_id(ComputeDescriptorId(*descriptor.descriptor)), m_wallet_descriptor(descriptor)
{
    LockGuard lock(m_desc_lock);
    // The first top-up derives from the range start: the positions below
    // it are not this descriptor's.
    m_max_cached_index = int64_t{m_wallet_descriptor.m_range_start} - 1;
    PublishRange();
}

void DescriptorScriptPubKeyMan::PublishRange()
{
    const RecordRange range{m_wallet_descriptor.Range()};
    m_published_ranged = range.ranged;
    m_published_start = range.start;
    m_published_end = range.end;
    m_published_next = range.next;
}

RecordRange DescriptorScriptPubKeyMan::PublishedRange() const
{
    return {m_published_ranged.load(), m_published_start.load(), m_published_end.load(), m_published_next.load()};
}

util::Result<void> DescriptorScriptPubKeyMan::CheckRange(const RecordRange& range) const
{
    return m_storage.CheckRecordRange(GetManagerId(), range);
}

void DescriptorScriptPubKeyMan::LoadScriptsFromCache(PreparedWindow* window)
{
    LockGuard lock(m_desc_lock);
    const int32_t begin = m_wallet_descriptor.m_range_start;
    // The window is [begin, end): its last index, not its count of
    // positions, is the last one derived, so that a top-up goes on from
    // the window's end and never derives below the range.
    m_max_cached_index = int64_t{begin} - 1;
    const bool prepared = window && window->begin == begin && window->end == m_wallet_descriptor.GetEnd();
    if (prepared && window->indexed) {
        // The lookups this walk would build, built ahead in the same order.
        m_script_index = std::move(window->script_index);
        m_pubkey_index = std::move(window->pubkey_index);
        m_max_cached_index = int64_t{window->end} - 1;
        m_storage.RegisterManagerScripts(window->scripts, this);
        return;
    }
    std::set<CScript> new_scripts;
    std::vector<CachedExpansion> expanded =
        prepared ? std::move(window->expansions)
                 : ExpandRangeFromCache(*m_wallet_descriptor.descriptor, m_wallet_descriptor.key_cache, begin,
                                        m_wallet_descriptor.GetEnd());
    for (int32_t i = begin; i < m_wallet_descriptor.GetEnd(); ++i) {
        CachedExpansion& expansion = expanded[i - begin];
        // A position the workers could not expand is expanded again here,
        // so that its failure (or what it raises) is the one-thread walk's.
        if (!expansion.ok && !ExpandOnThisThread(m_wallet_descriptor, i, expansion))
            throw std::runtime_error("Error: Unable to expand wallet descriptor from cache");
        if (const auto earlier = IndexExpansion(expansion, i, new_scripts, m_script_index, m_pubkey_index)) {
            throw std::runtime_error(tinyformat::FormatToString(
                "Error: Already loaded script at index %d as being at index %d", i, *earlier));
        }
        ++m_max_cached_index;
    }
    m_storage.RegisterManagerScripts(new_scripts, this);
}

int32_t DescriptorScriptPubKeyMan::WindowEnd(int32_t next_index, uint64_t count)
{
    // In 64 bits: a large keypool target must not wrap the end around to a
    // small or negative index.
    const int64_t end = int64_t{next_index} + static_cast<int64_t>(count);
    return static_cast<int32_t>(std::min<int64_t>(end, MAX_DERIVATION_INDEX));
}

int32_t DescriptorScriptPubKeyMan::RecordTopUpEnd(const RecordRange& range, uint64_t count)
{
    if (!range.ranged) return 1;
    return std::max({WindowEnd(range.next, count), range.end, range.start});
}

int32_t DescriptorScriptPubKeyMan::TopUpEnd(unsigned int size) const
{
    const uint64_t target = size != 0 ? size : static_cast<uint64_t>(std::max<int64_t>(m_keypool_target, 0));
    return RecordTopUpEnd(m_wallet_descriptor.Range(), target);
}

bool DescriptorScriptPubKeyMan::HasTopUpWork(unsigned int size) const
{
    LockGuard lock(m_desc_lock);
    const int32_t new_end = TopUpEnd(size);
    return m_max_cached_index + 1 < new_end || new_end != m_wallet_descriptor.GetEnd();
}

uint64_t DescriptorScriptPubKeyMan::TopUpPositions(unsigned int size) const
{
    LockGuard lock(m_desc_lock);
    // The positions TopUpWithDB's loop walks.
    const int64_t missing = int64_t{TopUpEnd(size)} - (int64_t{m_max_cached_index} + 1);
    return static_cast<uint64_t>(std::max<int64_t>(missing, 0));
}

bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    LockGuard lock(m_desc_lock);
    std::set<CScript> new_scripts;

    const int32_t new_end = TopUpEnd(size);
    if (new_end != m_wallet_descriptor.GetEnd()) {
        // Refused before anything is derived: the file would not load.
        RecordRange grown{m_wallet_descriptor.Range()};
        grown.end = new_end;
        if (!CheckRange(grown)) return false;
    }

    FlatSigningProvider provider;
    provider.keys = GetKeys();
    const uint256 id = GetManagerId();

    // Positions that the cache can expand are expanded ahead, in parallel.
    // The cache only grows here, and an item once cached never changes, so
    // a position the cache expanded ahead expands the same way when its turn
    // comes. After a position that needed the private keys (and may have
    // added to the cache) the rest is expanded ahead again, at most twice,
    // so that a range the cache never covers costs no more than twice over.
    std::vector<CachedExpansion> ahead;
    int32_t ahead_begin = CachedRangeEnd();
    int ahead_passes = 0;
    const Descriptor& descriptor = *m_wallet_descriptor.descriptor;
    const DescriptorCache& cache = m_wallet_descriptor.key_cache;
    const auto expand_ahead = [&](int32_t from) {
        // The first position is tried here: where the cache cannot expand
        // it (a new manager's empty cache, a position that needs the
        // private keys), no thread is started for a pass that would fail.
        CachedExpansion first = ExpandOneFromCache(descriptor, cache, from);
        if (!first.ok) return;
        ahead = ExpandRangeFromCache(descriptor, cache, from + 1, new_end);
        ahead.insert(ahead.begin(), std::move(first));
        ahead_begin = from;
        ++ahead_passes;
    };
    // In 64 bits: an edited record's window may start below 0.
    if (int64_t{new_end} - ahead_begin >= MIN_POSITIONS_PER_THREAD) expand_ahead(ahead_begin);

    // The loop changes the scripts, the key cache and the derived end.
    if (CachedRangeEnd() < new_end) BeforeChange();
    for (int32_t i = CachedRangeEnd(); i < new_end; ++i) {
        // A caller's check may end a long top-up here; it puts the
        // manager back itself (see DerivationCheck).
        CountDerivedPosition();
        std::vector<CScript> scripts;
        std::vector<CPubKey> pubkeys;
        DescriptorCache temp_cache;
        const bool from_ahead = i >= ahead_begin && i - ahead_begin < static_cast<int64_t>(ahead.size()) &&
                                ahead[i - ahead_begin].ok;
        if (from_ahead) {
            scripts = std::move(ahead[i - ahead_begin].scripts);
            pubkeys = std::move(ahead[i - ahead_begin].pubkeys);
        } else {
            FlatSigningProvider out;
            if (!m_wallet_descriptor.descriptor->ExpandFromCache(i, m_wallet_descriptor.key_cache, scripts,
                                                                 out)) {
                if (!m_wallet_descriptor.descriptor->Expand(i, provider, scripts, out, &temp_cache))
                    return false;
            }
            for (const auto& [key_id, pubkey] : out.pubkeys)
                pubkeys.push_back(pubkey);
        }
        new_scripts.insert(scripts.begin(), scripts.end());
        for (const CScript& script : scripts) {
            m_script_index[script] = i;
        }
        for (const CPubKey& pubkey : pubkeys) {
            m_pubkey_index.emplace(pubkey, i);
        }
        const DescriptorCache new_items = m_wallet_descriptor.key_cache.MergeAndDiff(temp_cache);
        if (!batch.WriteDescriptorCache(id, new_items)) {
            throw std::runtime_error("TopUpWithDB: writing cache items failed");
        }
        ++m_max_cached_index;
        if (!from_ahead && ahead_passes < 2 &&
            int64_t{new_end} - (int64_t{i} + 1) >= MIN_POSITIONS_PER_THREAD)
            expand_ahead(i + 1);
    }
    UpdateRangeEnd(new_end);
    // The stored end only moves the window's start-up derivation; a failed
    // write is recovered by the next top-up.
    WriteDescriptorRecord(batch, id, m_wallet_descriptor);

    assert(m_wallet_descriptor.GetEnd() - 1 == m_max_cached_index);
    m_storage.RegisterManagerScripts(new_scripts, this);
    return true;
}

namespace {
//! Commits a top-up's transaction; a failure is thrown, as the keys derived
//! in memory are not in the file.
void CommitTopUp(WalletBatch& batch, const WalletStorage& storage)
{
    if (!batch.TxnCommit()) {
        throw std::runtime_error(tinyformat::FormatToString(
            "Error during descriptors keypool top up. Cannot commit changes for wallet [%s]%s",
            storage.DisplayName(), WriteFailureNote(storage.Database())));
    }
}
} // namespace

bool DescriptorScriptPubKeyMan::TopUpKeys(unsigned int size)
{
    WalletBatch batch(m_storage.Database());
    if (!batch.TxnBegin()) return false;
    const bool result = TopUpWithDB(batch, size);
    CommitTopUp(batch, m_storage);
    return result;
}

bool DescriptorScriptPubKeyMan::IsRangedHD() const
{
    LockGuard lock(m_desc_lock);
    return m_wallet_descriptor.descriptor->IsRange();
}

bool DescriptorScriptPubKeyMan::CanProvideAddresses(bool /*internal*/) const
{
    LockGuard lock(m_desc_lock);
    const Descriptor& desc = *m_wallet_descriptor.descriptor;
    // No window reaches past MAX_DERIVATION_INDEX (an exclusive end): a
    // next index there has no address left to hand out, whatever the keys.
    return desc.IsSingleType() && desc.IsRange() && m_wallet_descriptor.m_next_index < MAX_DERIVATION_INDEX &&
           (HasPrivateKeys() || m_wallet_descriptor.m_next_index < m_wallet_descriptor.GetEnd() ||
            desc.CanExpandPublicly());
}

bool DescriptorScriptPubKeyMan::HasPrivateKeys() const
{
    LockGuard lock(m_desc_lock);
    return !m_plain_keys.empty() || !m_encrypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HasEncryptedKeys() const
{
    LockGuard lock(m_desc_lock);
    return !m_encrypted_keys.empty();
}

void DescriptorScriptPubKeyMan::AdvanceNextIndex()
{
    BeforeChange();
    const bool before = CanProvideAddresses();
    ++m_wallet_descriptor.m_next_index;
    PublishRange();
    if (CanProvideAddresses() != before) NotifyAddressAvailabilityChanged();
}

void DescriptorScriptPubKeyMan::RewindNextIndex()
{
    BeforeChange();
    const bool before = CanProvideAddresses();
    --m_wallet_descriptor.m_next_index;
    PublishRange();
    if (CanProvideAddresses() != before) NotifyAddressAvailabilityChanged();
}

void DescriptorScriptPubKeyMan::UpdateRangeEnd(int32_t end)
{
    if (end == m_wallet_descriptor.GetEnd()) return;
    BeforeChange();
    const bool before = CanProvideAddresses();
    m_wallet_descriptor.SetEnd(end);
    PublishRange();
    if (CanProvideAddresses() != before) NotifyAddressAvailabilityChanged();
}

DescriptorScriptPubKeyMan::KeyMap DescriptorScriptPubKeyMan::GetKeys() const
{
    if (m_storage.HasMasterKeys() && !m_storage.IsWalletLocked()) {
        KeyMap keys;
        for (const auto& [key_id, entry] : m_encrypted_keys) {
            const auto& [pubkey, crypted] = entry;
            CKey key;
            m_storage.WithMasterKey([&](const CKeyingMaterial& master_key) {
                return DecryptPrivateKey(master_key, crypted, pubkey, key);
            });
            keys[pubkey.ComputeKeyID()] = std::move(key);
        }
        return keys;
    }
    return m_plain_keys;
}

WalletDescriptor DescriptorScriptPubKeyMan::GetWalletDescriptor() const
{
    LockGuard lock(m_desc_lock);
    return m_wallet_descriptor;
}

DescriptorScriptPubKeyMan::Snapshot DescriptorScriptPubKeyMan::TakeSnapshot() const
{
    LockGuard lock(m_desc_lock);
    Snapshot snapshot;
    snapshot.descriptor = m_wallet_descriptor;
    snapshot.max_cached_index = m_max_cached_index;
    snapshot.plain_key_ids.reserve(m_plain_keys.size());
    for (const auto& [id, key] : m_plain_keys)
        snapshot.plain_key_ids.push_back(id);
    snapshot.encrypted_key_ids.reserve(m_encrypted_keys.size());
    for (const auto& [id, entry] : m_encrypted_keys)
        snapshot.encrypted_key_ids.push_back(id);
    return snapshot;
}

bool DescriptorScriptPubKeyMan::MatchesSnapshot(const Snapshot& snapshot) const
{
    LockGuard lock(m_desc_lock);
    // The cache changes only together with the window (a top-up that needed
    // the private keys), so the window's fields and the key counts tell.
    const WalletDescriptor& before = snapshot.descriptor;
    return m_wallet_descriptor.descriptor == before.descriptor &&
           m_wallet_descriptor.m_range_start == before.m_range_start &&
           m_wallet_descriptor.GetEnd() == before.GetEnd() &&
           m_wallet_descriptor.m_next_index == before.m_next_index &&
           m_wallet_descriptor.created_at == before.created_at &&
           m_max_cached_index == snapshot.max_cached_index &&
           m_plain_keys.size() == snapshot.plain_key_ids.size() &&
           m_encrypted_keys.size() == snapshot.encrypted_key_ids.size();
}

namespace {
//! Drops the entries of `keys` whose id is not among `kept` (sorted, as a
//! map's keys are).
template<typename Map> void KeepOnlyKeys(Map& keys, const std::vector<CKeyID>& kept)
{
    for (auto it = keys.begin(); it != keys.end();) {
        if (std::binary_search(kept.begin(), kept.end(), it->first)) {
            ++it;
        } else {
            it = keys.erase(it);
        }
    }
}
} // namespace

void DescriptorScriptPubKeyMan::RestoreSnapshot(const Snapshot& snapshot)
{
    LockGuard lock(m_desc_lock);
    const bool could_provide = CanProvideAddresses();
    m_wallet_descriptor = snapshot.descriptor;
    PublishRange();
    KeepOnlyKeys(m_plain_keys, snapshot.plain_key_ids);
    KeepOnlyKeys(m_encrypted_keys, snapshot.encrypted_key_ids);
    m_provider_cache.clear();
    m_script_index.clear();
    m_pubkey_index.clear();
    // The window comes from the restored cache, position by position, as
    // the manager of a loaded file gets it (which also resets the last
    // index derived).
    LoadScriptsFromCache(/*window=*/nullptr);
    if (CanProvideAddresses() != could_provide) NotifyAddressAvailabilityChanged();
}

std::optional<int32_t> DescriptorScriptPubKeyMan::GetScriptIndex(const CScript& script) const
{
    LockGuard lock(m_desc_lock);
    const auto it = m_script_index.find(script);
    if (it == m_script_index.end()) return std::nullopt;
    return it->second;
}

} // namespace wallet

namespace wallet {

namespace {
CKeyingMaterial SecretOf(const CKey& key)
{
    const std::span<const unsigned char> secret = key.secret();
    return CKeyingMaterial(secret.begin(), secret.end());
}
} // namespace

std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& id) const
{
    if (m_storage.HasMasterKeys() && !m_storage.IsWalletLocked()) {
        const auto it = m_encrypted_keys.find(id);
        if (it == m_encrypted_keys.end()) return std::nullopt;
        const auto& [pubkey, crypted] = it->second;
        CKey key;
        if (!m_storage.WithMasterKey([&](const CKeyingMaterial& master_key) {
                return DecryptPrivateKey(master_key, crypted, pubkey, key);
            })) {
            return std::nullopt;
        }
        return key;
    }
    const auto it = m_plain_keys.find(id);
    if (it == m_plain_keys.end()) return std::nullopt;
    return it->second;
}

bool DescriptorScriptPubKeyMan::HoldsPrivateKey(const CKeyID& id) const
{
    return m_plain_keys.count(id) > 0 || m_encrypted_keys.count(id) > 0;
}

bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key,
                                                       const CPubKey& pubkey)
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    const CKeyID id = pubkey.ComputeKeyID();
    if (HoldsPrivateKey(id)) return true;

    BeforeChange();
    if (m_storage.HasMasterKeys()) {
        if (m_storage.IsWalletLocked()) return false;
        std::vector<unsigned char> crypted;
        if (!m_storage.WithMasterKey([&](const CKeyingMaterial& master_key) {
                return EncryptWithMasterKey(master_key, SecretOf(key), PrivateKeyIvSource(pubkey), crypted);
            })) {
            return false;
        }
        m_encrypted_keys[id] = {pubkey, crypted};
        return batch.WriteCryptedDescriptorKey(GetManagerId(), pubkey, crypted);
    }
    m_plain_keys[id] = key;
    return batch.WriteDescriptorKey(GetManagerId(), pubkey, key.ExportDer());
}

bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LockGuard lock(m_desc_lock);
    if (!m_plain_keys.empty()) return false;

    bool passed = m_encrypted_keys.empty();
    bool failed = false;
    for (const auto& [id, entry] : m_encrypted_keys) {
        const auto& [pubkey, crypted] = entry;
        CKey key;
        if (!DecryptPrivateKey(master_key, crypted, pubkey, key)) {
            failed = true;
            break;
        }
        passed = true;
        if (m_keys_verified) break;
    }
    if (passed && failed) {
        LogAtWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error(
            "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    if (failed || !passed) return false;
    m_keys_verified = true;
    return true;
}

bool DescriptorScriptPubKeyMan::EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    LockGuard lock(m_desc_lock);
    if (!m_encrypted_keys.empty()) return false;

    if (!m_plain_keys.empty()) BeforeChange();
    for (const auto& [id, key] : m_plain_keys) {
        const CPubKey pubkey = key.DerivePubKey();
        std::vector<unsigned char> crypted;
        if (!EncryptWithMasterKey(master_key, SecretOf(key), PrivateKeyIvSource(pubkey), crypted))
            return false;
        m_encrypted_keys[pubkey.ComputeKeyID()] = {pubkey, crypted};
        // A failed write would let the wallet commit a file that still holds
        // the plain key while memory says encrypted: report it, so that the
        // caller abandons its transaction.
        if (!batch->WriteCryptedDescriptorKey(GetManagerId(), pubkey, crypted)) return false;
    }
    m_plain_keys.clear();
    return true;
}

bool DescriptorScriptPubKeyMan::TakeBackEncryption(const CKeyingMaterial& master_key)
{
    LockGuard lock(m_desc_lock);
    // Stopped part way: every plain key is still here, and the encrypted
    // ones made so far never reached the file.
    if (!m_plain_keys.empty()) {
        m_encrypted_keys.clear();
        return true;
    }
    KeyMap plain;
    for (const auto& [id, entry] : m_encrypted_keys) {
        const auto& [pubkey, crypted] = entry;
        CKey key;
        if (!DecryptPrivateKey(master_key, crypted, pubkey, key)) return false;
        plain[id] = std::move(key);
    }
    m_plain_keys = std::move(plain);
    m_encrypted_keys.clear();
    return true;
}

} // namespace wallet

namespace wallet {

namespace {
bilingual_str Translatable(const char* text) { return BilingualFromLiteral(TranslatableLiteral{text}); }
} // namespace

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(OutputType type)
{
    if (!CanProvideAddresses()) return util::Error{Translatable("No addresses available")};

    LockGuard lock(m_desc_lock);
    assert(m_wallet_descriptor.descriptor->IsSingleType());
    const std::optional<OutputType> desc_addr_type = m_wallet_descriptor.descriptor->GetOutputType();
    assert(desc_addr_type);
    if (type != *desc_addr_type) {
        throw std::runtime_error(
            "GetNewDestination: Types are inconsistent. Stored type does not match type of "
            "newly generated address");
    }
    // Read again under the lock: another call may have handed out the
    // last position below MAX_DERIVATION_INDEX since the check above.
    if (m_wallet_descriptor.m_next_index >= MAX_DERIVATION_INDEX) {
        return util::Error{Translatable("No addresses available")};
    }

    // The top-up and the record of the advanced index share one database
    // transaction: one synced write per new address. The top-up's writes
    // are committed whether or not the record's write succeeds, as when
    // each had its own.
    // The record this call leaves: the next index one on, the end topped
    // up from it. A file that would no longer load with it is refused
    // before anything is derived or written.
    RecordRange after{m_wallet_descriptor.Range()};
    after.end = TopUpEnd(0);
    after.next = m_wallet_descriptor.m_next_index + 1;
    if (util::Result<void> loadable = CheckRange(after); !loadable) {
        return util::Error{util::ResultErrorMessage(loadable)};
    }

    WalletBatch batch(m_storage.Database());
    const bool in_txn{batch.TxnBegin()};
    const auto commit = [&] {
        if (in_txn) CommitTopUp(batch, m_storage);
    };
    TopUpWithDB(batch);
    if (m_max_cached_index >= m_wallet_descriptor.GetEnd() && !TopUpWithDB(batch, 1)) {
        commit();
        return util::Error{Translatable("Error: Keypool ran out, please call keypoolrefill first")};
    }
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.m_next_index,
                                                         m_wallet_descriptor.key_cache, scripts, out)) {
        commit();
        return util::Error{Translatable("Error: Keypool ran out, please call keypoolrefill first")};
    }
    CTxDestination dest;
    if (scripts.empty() || !DestinationFromScript(scripts.front(), dest)) {
        commit();
        return util::Error{Translatable("Error: Cannot extract destination from the generated scriptpubkey")};
    }

    AdvanceNextIndex();
    if (!WriteDescriptorRecord(batch, GetManagerId(), m_wallet_descriptor)) {
        // Unrecorded, the address would be handed out again after a restart:
        // take it back instead.
        RewindNextIndex();
        commit();
        return util::Error{Translatable("Error: Unable to write the descriptor record")};
    }
    try {
        commit();
    } catch (const std::runtime_error&) {
        // Nothing of this call reached the file: the index goes back too.
        RewindNextIndex();
        throw;
    }
    return dest;
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::ReserveDestination(OutputType type, bool /*internal*/,
                                                                           int64_t& index)
{
    LockGuard lock(m_desc_lock);
    auto result = GetNewDestination(type);
    index = m_wallet_descriptor.m_next_index - 1;
    return result;
}

void DescriptorScriptPubKeyMan::ReturnReservedDestination(int64_t index, bool /*internal*/,
                                                          const CTxDestination& /*dest*/)
{
    LockGuard lock(m_desc_lock);
    if (index == int64_t{m_wallet_descriptor.m_next_index} - 1) RewindNextIndex();
    WalletBatch batch(m_storage.Database());
    if (!WriteDescriptorRecord(batch, GetManagerId(), m_wallet_descriptor)) {
        LogAtWarning(
            "[%s] %s: Unable to write the descriptor record; the returned address stays returned in memory\n",
            m_storage.DisplayName(), "ReturnReservedDestination");
    }
}

std::vector<DetectedDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    LockGuard lock(m_desc_lock);
    std::vector<DetectedDestination> result;
    if (!IsMine(script)) return result;

    const int32_t index = m_script_index[script];
    if (index >= m_wallet_descriptor.m_next_index) {
        WalletLogPrintf(
            "%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n",
            "MarkUnusedAddresses", index);
        while (index >= m_wallet_descriptor.m_next_index) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!m_wallet_descriptor.descriptor->ExpandFromCache(
                    m_wallet_descriptor.m_next_index, m_wallet_descriptor.key_cache, scripts, out)) {
                throw std::runtime_error("MarkUnusedAddresses: Unable to expand descriptor from cache");
            }
            DetectedDestination detected;
            if (!scripts.empty()) DestinationFromScript(scripts.front(), detected.dest);
            result.push_back(std::move(detected));
            AdvanceNextIndex();
        }
    }
    if (!TopUpKeys()) {
        WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
    }
    return result;
}

bool DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    LockGuard lock(m_desc_lock);
    return m_script_index.count(script) > 0;
}

bool DescriptorScriptPubKeyMan::CanSolveScript(const CScript& script, SignatureData& /*sigdata*/)
{
    return IsMine(script);
}

unsigned int DescriptorScriptPubKeyMan::CountUnusedAddresses() const
{
    LockGuard lock(m_desc_lock);
    return static_cast<unsigned int>(m_wallet_descriptor.GetEnd() - m_wallet_descriptor.m_next_index);
}

int64_t DescriptorScriptPubKeyMan::GetCreationTime() const
{
    LockGuard lock(m_desc_lock);
    return m_wallet_descriptor.created_at;
}

std::unordered_set<CScript, SaltedScriptHasher> DescriptorScriptPubKeyMan::ListScriptPubKeys() const
{
    return ScriptPubKeysFrom(0);
}

std::unordered_set<CScript, SaltedScriptHasher>
DescriptorScriptPubKeyMan::ScriptPubKeysFrom(int32_t minimum_index) const
{
    LockGuard lock(m_desc_lock);
    std::unordered_set<CScript, SaltedScriptHasher> scripts;
    scripts.reserve(m_script_index.size());
    for (const auto& [script, index] : m_script_index) {
        if (index >= minimum_index) scripts.insert(script);
    }
    return scripts;
}

} // namespace wallet
