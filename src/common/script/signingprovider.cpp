/*
 * Answers lookups of scripts, keys, key origins and taproot data from several kinds of store, and
 * finds the key id behind a destination. The flat provider reads its maps without a lock, while
 * the fillable one takes cs_provider around its map accesses. The other two hold no data
 * themselves: one asks a list of providers in order, the other forwards to a wrapped provider but
 * withholds private keys or origins according to its flags. The destination helpers at the end
 * work through the common provider interface and so run on any of these.
 */
#include <common/script/signingprovider.h>

#include <common/keys/addresstype.h>
#include <util/logging/logging.h>
#include <util/base/check.h>

namespace {

template <typename Map>
bool LookupIn(const Map& map, const typename Map::key_type& key, typename Map::mapped_type& out)
{
    // On a miss out is left untouched, so callers must go by the returned bool and not by the
    // value.
    const auto it = map.find(key);
    if (it == map.end()) return false;
    out = it->second;
    return true;
}

// Moves every entry of from whose key is absent in to; relinks the nodes,
// so values (private keys among them) are never copied.
template <typename Map>
void MergeMissing(Map& to, Map& from)
{
    // An entry whose key exists on both sides stays behind in from, so the target's value wins.
    to.merge(from);
}

// True at the first provider, in list order, whose lookup succeeds.
template <typename Lookup>
bool AnyProvider(const std::vector<std::unique_ptr<SigningProvider>>& providers, Lookup&& lookup)
{
    // Stops at the first hit; later providers are not asked, even if they hold a different answer.
    for (const auto& p : providers) {
        if (lookup(*p)) return true;
    }
    return false;
}

} // namespace

const SigningProvider EMPTY_SIGNING_PROVIDER{};

bool FlatSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    return LookupIn(scripts, scriptid, script);
}

bool FlatSigningProvider::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return LookupIn(pubkeys, keyid, pubkey);
}

bool FlatSigningProvider::LookupKey(const CKeyID& keyid, CKey& key) const { return LookupIn(keys, keyid, key); }

bool FlatSigningProvider::HasKey(const CKeyID& keyid) const { return keys.contains(keyid); }

bool FlatSigningProvider::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const
{
    const auto it = origins.find(keyid);
    if (it == origins.end()) return false;
    // The stored value pairs a public key with its origin, and just the origin is handed out,
    // which is why LookupIn does not fit here.
    origin = it->second.second;
    return true;
}

bool FlatSigningProvider::LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    const auto it = taproot_builders.find(output_key);
    if (it == taproot_builders.end()) return false;
    // The spend data is not stored but built from the builder on each call.
    spenddata = it->second.BuildSpendData();
    return true;
}

bool FlatSigningProvider::LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return LookupIn(taproot_builders, output_key, builder);
}

std::vector<CPubKey> FlatSigningProvider::LookupMuSig2Participants(const CPubKey& pubkey) const
{
    const auto it = musig2_participants.find(pubkey);
    // An empty list means that the key is not a known aggregate.
    return it == musig2_participants.end() ? std::vector<CPubKey>{} : it->second;
}

std::map<CPubKey, std::vector<CPubKey>> FlatSigningProvider::ListMuSig2Aggregates() const { return musig2_participants; }

void FlatSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    // The nonces live behind a pointer, which lets these const methods change the store. Without a
    // store the nonce is not kept.
    if (!musig2_secnonces) return;
    const bool inserted = musig2_secnonces->emplace(session_id, std::move(nonce)).second;
    // Using a MuSig2 secret nonce for two signatures can reveal the private key. A second nonce
    // under one session id is therefore treated as a program error and does not replace the first.
    Assert(inserted);
}

std::optional<std::reference_wrapper<MuSig2SecNonce>> FlatSigningProvider::LookupMuSig2SecNonce(const uint256& session_id) const
{
    if (!musig2_secnonces) return std::nullopt;
    const auto it = musig2_secnonces->find(session_id);
    if (it == musig2_secnonces->end()) return std::nullopt;
    // Hands out a reference to the stored nonce instead of a copy. It is valid until
    // DeleteMuSig2SecNonce erases the session.
    return std::ref(it->second);
}

void FlatSigningProvider::DeleteMuSig2SecNonce(const uint256& session_id) const
{
    if (musig2_secnonces) musig2_secnonces->erase(session_id);
}

// Takes over the entries of b that are missing here and returns this provider for chaining. On a
// clash the entry here is kept and the one in b stays in b.
FlatSigningProvider& FlatSigningProvider::Merge(FlatSigningProvider&& b)
{
    MergeMissing(scripts, b.scripts);
    MergeMissing(pubkeys, b.pubkeys);
    MergeMissing(keys, b.keys);
    MergeMissing(origins, b.origins);
    MergeMissing(taproot_builders, b.taproot_builders);
    MergeMissing(musig2_participants, b.musig2_participants);
    // Copies the pointer, not the nonces, so both providers then refer to the same store.
    if (!musig2_secnonces) musig2_secnonces = b.musig2_secnonces;
    return *this;
}

// Takes ownership. The order of the calls sets the priority, because lookups try the providers in
// that order.
void MultiSigningProvider::AddProvider(std::unique_ptr<SigningProvider> provider)
{
    m_providers.push_back(std::move(provider));
}

bool MultiSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    return AnyProvider(m_providers, [&](const SigningProvider& p) { return p.LookupScript(scriptid, script); });
}

bool MultiSigningProvider::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return AnyProvider(m_providers, [&](const SigningProvider& p) { return p.LookupPubKey(keyid, pubkey); });
}

bool MultiSigningProvider::LookupKey(const CKeyID& keyid, CKey& key) const
{
    return AnyProvider(m_providers, [&](const SigningProvider& p) { return p.LookupKey(keyid, key); });
}

bool MultiSigningProvider::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const
{
    return AnyProvider(m_providers, [&](const SigningProvider& p) { return p.LookupKeyOrigin(keyid, origin); });
}

bool MultiSigningProvider::LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return AnyProvider(m_providers, [&](const SigningProvider& p) { return p.LookupTaprootSpendData(output_key, spenddata); });
}

bool MultiSigningProvider::LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return AnyProvider(m_providers, [&](const SigningProvider& p) { return p.LookupTaprootBuilder(output_key, builder); });
}

bool HidingSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    return m_provider->LookupScript(scriptid, script);
}

bool HidingSigningProvider::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    return m_provider->LookupPubKey(keyid, pubkey);
}

bool HidingSigningProvider::LookupKey(const CKeyID& keyid, CKey& key) const
{
    // The refusal comes before the wrapped provider is asked, so key is left unchanged, as if the
    // key were unknown.
    if (m_hide_secret) return false;
    return m_provider->LookupKey(keyid, key);
}

bool HidingSigningProvider::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const
{
    // Hiding the origin looks to the caller just like a key without one; scripts and public keys
    // still pass through.
    if (m_hide_origin) return false;
    return m_provider->LookupKeyOrigin(keyid, origin);
}

bool HidingSigningProvider::LookupTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const
{
    return m_provider->LookupTaprootSpendData(output_key, spenddata);
}

bool HidingSigningProvider::LookupTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const
{
    return m_provider->LookupTaprootBuilder(output_key, builder);
}

std::vector<CPubKey> HidingSigningProvider::LookupMuSig2Participants(const CPubKey& pubkey) const
{
    // The participants say where an aggregate key comes from, as an origin does.
    if (m_hide_origin) return {};
    return m_provider->LookupMuSig2Participants(pubkey);
}

std::map<CPubKey, std::vector<CPubKey>> HidingSigningProvider::ListMuSig2Aggregates() const
{
    return m_provider->ListMuSig2Aggregates();
}

void HidingSigningProvider::SetMuSig2SecNonce(const uint256& session_id, MuSig2SecNonce&& nonce) const
{
    m_provider->SetMuSig2SecNonce(session_id, std::move(nonce));
}

std::optional<std::reference_wrapper<MuSig2SecNonce>> HidingSigningProvider::LookupMuSig2SecNonce(const uint256& session_id) const
{
    return m_provider->LookupMuSig2SecNonce(session_id);
}

void HidingSigningProvider::DeleteMuSig2SecNonce(const uint256& session_id) const
{
    m_provider->DeleteMuSig2SecNonce(session_id);
}

bool FillableSigningProvider::LookupScript(const ScriptId& scriptid, CScript& script) const
{
    LockGuard lock{cs_provider};
    return LookupIn(mapScripts, scriptid, script);
}

bool FillableSigningProvider::HasScript(const ScriptId& scriptid) const
{
    LockGuard lock{cs_provider};
    return mapScripts.contains(scriptid);
}

// This store has no map of public keys: the key is derived from the private one, so an id without
// a private key is not found. LookupKey takes cs_provider itself, so no lock is held here.
bool FillableSigningProvider::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    CKey key;
    if (!LookupKey(keyid, key)) return false;
    pubkey = key.DerivePubKey();
    return true;
}

bool FillableSigningProvider::LookupKey(const CKeyID& keyid, CKey& key) const
{
    LockGuard lock{cs_provider};
    // The key is copied out under the lock, so the caller's copy stays valid when the map changes
    // later.
    return LookupIn(mapKeys, keyid, key);
}

bool FillableSigningProvider::HasKey(const CKeyID& keyid) const
{
    LockGuard lock{cs_provider};
    return mapKeys.contains(keyid);
}

// Writes mapScripts without locking, so the caller must hold cs_provider, as AddKeyWithPubKey
// does.
void FillableSigningProvider::LearnRelatedScripts(const CPubKey& pubkey)
{
    // Version 0 witness programs accept compressed keys alone, so an uncompressed key has no such
    // script to learn.
    if (!pubkey.IsCompressed()) return;
    const CScript script = ScriptForDestination(WitnessV0KeyHash{pubkey.ComputeKeyID()});
    // Storing the key-hash script under its script id lets a P2SH output that wraps it be resolved
    // from the key alone, as KeyIdOfScriptHash does.
    mapScripts[ScriptIdFromScript(script)] = script;
}

// The key is filed under the id of pubkey with no check that the two belong together; the caller
// must pass a matching pair. Adding an id again overwrites its key, and the result is true in
// every case.
bool FillableSigningProvider::AddKeyWithPubKey(const CKey& key, const CPubKey& pubkey)
{
    LockGuard lock{cs_provider};
    mapKeys[pubkey.ComputeKeyID()] = key;
    LearnRelatedScripts(pubkey);
    return true;
}

bool FillableSigningProvider::AddKey(const CKey& key) { return AddKeyWithPubKey(key, key.DerivePubKey()); }

// Returns a snapshot taken under the lock; keys added afterwards do not appear in it.
std::set<CKeyID> FillableSigningProvider::ListKeyIds() const
{
    LockGuard lock{cs_provider};
    std::set<CKeyID> ids;
    for (const auto& [id, key] : mapKeys) ids.insert(id);
    return ids;
}

// Files a script under its hash; adding the same script twice changes nothing.
bool FillableSigningProvider::AddCScript(const CScript& redeem_script)
{
    static constexpr unsigned int MAX_SCRIPT_ELEMENT_SIZE = 520;
    // A P2SH redeem script has to be pushed as one stack element, and consensus limits those to
    // 520 bytes. A script of 520 bytes is accepted, one of 521 is logged and refused.
    if (redeem_script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        LogAtError("FillableSigningProvider::AddCScript(): redeemScripts > %i bytes are invalid\n", MAX_SCRIPT_ELEMENT_SIZE);
        return false;
    }
    LockGuard lock{cs_provider};
    mapScripts[ScriptIdFromScript(redeem_script)] = redeem_script;
    return true;
}

std::set<ScriptId> FillableSigningProvider::ListScriptIds() const
{
    LockGuard lock{cs_provider};
    std::set<ScriptId> ids;
    for (const auto& [id, script] : mapScripts) ids.insert(id);
    return ids;
}

namespace {

// A script hash counts when its script is a known version 0 key-hash script.
CKeyID KeyIdOfScriptHash(const SigningProvider& provider, const ScriptHash& hash)
{
    CScript script;
    // Both ids are hashes of the same script bytes, so the hash in the address can be converted
    // and used for the lookup. An unknown script gives the default id.
    if (!provider.LookupScript(KeyIDFromHash(hash), script)) return {};
    CTxDestination inner;
    DestinationFromScript(script, inner);
    // For P2SH-P2WPKH the inner script names a key hash, and that is the id returned. Other inner
    // scripts, multisig for one, do not stand for a single key and fall through to the default id.
    if (const auto* wpkh = std::get_if<WitnessV0KeyHash>(&inner)) return KeyIDFromHash(*wpkh);
    return {};
}

// Only a key-path-only output stands for one key: its internal key.
CKeyID KeyIdOfTaproot(const SigningProvider& provider, const WitnessV1Taproot& output)
{
    TaprootSpendData spenddata;
    if (!provider.LookupTaprootSpendData(output, spenddata)) return {};
    // A non-null merkle root means that the output can also be spent through scripts, so the
    // internal key alone does not speak for it.
    if (spenddata.internal_key == XOnlyPubKey{} || !spenddata.merkle_root.IsNull()) return {};
    // The x-only internal key does not tell the parity of the full key, so its candidate ids are
    // tried until the provider knows one. The id returned is that of the full key found.
    for (const CKeyID& candidate : spenddata.internal_key.CandidateKeyIDs()) {
        CPubKey pubkey;
        if (provider.LookupPubKey(candidate, pubkey)) return pubkey.ComputeKeyID();
    }
    return {};
}

} // namespace

// Returns the default id when no single key stands behind the destination. For the two key-hash
// kinds the id comes straight from the address without asking the provider, so a result does not
// prove that the provider holds the key.
CKeyID KeyIdForDestination(const SigningProvider& provider, const CTxDestination& dest)
{
    if (const auto* pkh = std::get_if<PKHash>(&dest)) return KeyIDFromHash(*pkh);
    if (const auto* wpkh = std::get_if<WitnessV0KeyHash>(&dest)) return KeyIDFromHash(*wpkh);
    if (const auto* sh = std::get_if<ScriptHash>(&dest)) return KeyIdOfScriptHash(provider, *sh);
    if (const auto* tr = std::get_if<WitnessV1Taproot>(&dest)) return KeyIdOfTaproot(provider, *tr);
    return {};
}
