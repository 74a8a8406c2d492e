/*
 * Holds a legacy wallet's keys, scripts and HD records in memory and decides which output scripts
 * they own. The Load methods fill the maps one record at a time, and the lookups then read either
 * the plain or the encrypted key store, depending on whether the wallet has master keys.
 * EvaluateOwnership builds on those lookups, and the listing methods run it through IsMine over
 * scripts built from keys, stored scripts and watched scripts. Shared state is guarded by
 * cs_provider, which is taken again in nested calls, so it has to be a recursive lock.
 */
#include <wallet/scriptpubkeyman/legacy_spkm.h>

#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/script/sign.h>
#include <consensus/script/solver.h>
#include <crypto/hash/ripemd160.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace wallet {

namespace {
//! The largest script element; a longer redeem script can never be spent.
constexpr size_t MAX_SCRIPT_ELEMENT_SIZE{520};
} // namespace

bool LegacyDataSPKM::AddPlainKey(const CKey& key, const CPubKey& pubkey)
{
    return AddKeyWithPubKey(key, pubkey);
}

bool LegacyDataSPKM::AddKeyWithPubKey(const CKey& key, const CPubKey& pubkey)
{
    LockGuard lock{cs_provider};
    if (!FillableSigningProvider::AddKeyWithPubKey(key, pubkey)) return false;
    // Recorded only after the base class has accepted the key, so a refused key leaves no public
    // key behind.
    m_plain_pubkeys[pubkey.ComputeKeyID()] = pubkey;
    return true;
}

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey) { return AddPlainKey(key, pubkey); }

// Files the secret under its public key's id without decrypting it; no master key is needed until
// LookupKey or CheckDecryptionKey. One record without a checksum clears m_thoroughly_checked for
// the whole wallet, and later records with a checksum do not set it again.
bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                                    bool checksum_valid)
{
    LockGuard lock{cs_provider};
    // A key stored without a checksum is checked in full at the next unlock.
    if (!checksum_valid) m_thoroughly_checked = false;
    if (!mapKeys.empty()) return false;
    m_crypted_keys[pubkey.ComputeKeyID()] = std::make_pair(pubkey, crypted_secret);
    LearnRelatedScripts(pubkey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeem_script)
{
    // A script of exactly 520 bytes is still stored; one of 521 bytes is skipped.
    if (redeem_script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        WalletLogPrintf(
            "%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i "
            "thus can never be redeemed. Do not use address %s.\n",
            "LoadCScript", redeem_script.size(), MAX_SCRIPT_ELEMENT_SIZE,
            FormatDestination(ScriptHash(redeem_script)));
        // Reported as success so that an unusable script does not count as a failed load.
        return true;
    }
    return FillableSigningProvider::AddCScript(redeem_script);
}

// Only a pay-to-pubkey script carries a full public key, so only that kind also fills
// m_watch_pubkeys, which LookupWatchPubKey reads. Other kinds are remembered as scripts alone. A
// malformed key does not fail the load: the script stays watched and just the key is left out.
bool LegacyDataSPKM::LoadWatchScript(const CScript& script)
{
    LockGuard lock{cs_provider};
    m_watch_scripts.insert(script);
    std::vector<std::vector<unsigned char>> solutions;
    if (ClassifyScript(script, solutions) == OutputScriptType::PUBKEY) {
        const CPubKey pubkey{solutions[0]};
        if (pubkey.IsValidPoint()) {
            m_watch_pubkeys[pubkey.ComputeKeyID()] = pubkey;
            LearnRelatedScripts(pubkey);
        }
    }
    return true;
}

void LegacyDataSPKM::LoadActiveHDChain(const HDChain& chain)
{
    LockGuard lock{cs_provider};
    m_active_chain = chain;
}

void LegacyDataSPKM::LoadInactiveHDChain(const HDChain& chain)
{
    LockGuard lock{cs_provider};
    // Inactive chains are indexed by seed id, so a null id would give unrelated chains one common
    // slot. Loading the same seed id twice keeps the later record.
    assert(!chain.seed_id.IsNull());
    m_inactive_chains[chain.seed_id] = chain;
}

void LegacyDataSPKM::LoadKeyMeta(const CKeyID& keyid, const KeyMetadata& meta)
{
    LockGuard lock{cs_provider};
    m_key_metadata[keyid] = meta;
}

void LegacyDataSPKM::LoadWatchMeta(const ScriptId& script_id, const KeyMetadata& meta)
{
    LockGuard lock{cs_provider};
    m_watch_metadata[script_id] = meta;
}

// Looks up the id alone and decrypts nothing, so ownership of encrypted keys can be decided
// without the master key.
bool LegacyDataSPKM::HasKey(const CKeyID& keyid) const
{
    LockGuard lock{cs_provider};
    if (m_storage.HasMasterKeys()) return m_crypted_keys.contains(keyid);
    return FillableSigningProvider::HasKey(keyid);
}

bool LegacyDataSPKM::LookupKey(const CKeyID& keyid, CKey& key) const
{
    LockGuard lock{cs_provider};
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::LookupKey(keyid, key);
    const auto it = m_crypted_keys.find(keyid);
    if (it == m_crypted_keys.end()) return false;
    const auto& [pubkey, secret] = it->second;
    // The key is written to the caller's variable inside the callback, so the master key is used
    // only while the storage lends it out. The result is false if decryption fails.
    return m_storage.WithMasterKey([&](const CKeyingMaterial& master_key) {
        return DecryptPrivateKey(master_key, secret, pubkey, key);
    });
}

// Tries the wallet's own keys first and falls back to watched ones, so a true result does not mean
// that the private key is held; HasKey answers that.
bool LegacyDataSPKM::LookupPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    LockGuard lock{cs_provider};
    if (m_storage.HasMasterKeys()) {
        const auto it = m_crypted_keys.find(keyid);
        if (it != m_crypted_keys.end()) {
            pubkey = it->second.first;
            return true;
        }
        return LookupWatchPubKey(keyid, pubkey);
    }
    const auto it = m_plain_pubkeys.find(keyid);
    if (it != m_plain_pubkeys.end()) {
        pubkey = it->second;
        return true;
    }
    return LookupWatchPubKey(keyid, pubkey);
}

bool LegacyDataSPKM::LookupWatchPubKey(const CKeyID& keyid, CPubKey& pubkey) const
{
    LockGuard lock{cs_provider};
    const auto it = m_watch_pubkeys.find(keyid);
    if (it == m_watch_pubkeys.end()) return false;
    pubkey = it->second;
    return true;
}

bool LegacyDataSPKM::LookupKeyOrigin(const CKeyID& keyid, KeyOrigin& origin) const
{
    KeyMetadata meta;
    {
        // The metadata is copied under the lock, and the rest works on the copy.
        LockGuard lock{cs_provider};
        const auto it = m_key_metadata.find(keyid);
        if (it == m_key_metadata.end()) return false;
        meta = it->second;
    }
    if (meta.has_key_origin) {
        std::copy(std::begin(meta.key_origin.fingerprint), std::end(meta.key_origin.fingerprint),
                  std::begin(origin.fingerprint));
        origin.path = meta.key_origin.path;
    } else {
        std::copy(keyid.begin(), keyid.begin() + 4, std::begin(origin.fingerprint));
    }
    return true;
}

bool LegacyDataSPKM::HasWatchScript(const CScript& script) const
{
    LockGuard lock{cs_provider};
    return m_watch_scripts.contains(script);
}

namespace {
bool IsCompressedKeyBytes(const std::vector<unsigned char>& bytes)
{
    return bytes.size() == CPubKey::COMPRESSED_SIZE;
}
} // namespace

// Classifies the script and follows hashes inward, with nesting telling which wrappers have been
// entered. With recurse false, a script hash whose inner script is known counts as Spendable
// without a look inside. Recursion is bounded because a script hash is refused inside any wrapper
// and a witness program inside a witness: the deepest path is P2SH, then P2WSH, then the innermost
// script.
LegacyDataSPKM::OwnershipResult LegacyDataSPKM::EvaluateOwnership(const CScript& script,
                                                                  ScriptNesting nesting, bool recurse) const
{
    LockGuard lock{cs_provider};
    std::vector<std::vector<unsigned char>> solutions;
    // The numeric order of the enum matters to the std::max calls below: Invalid (3) beats
    // Spendable (2), which beats WatchOnly (1), so an invalid inner script makes its wrapper
    // invalid too.
    OwnershipResult result{OwnershipResult::NotMine};
    switch (ClassifyScript(script, solutions)) {
    case OutputScriptType::PUBKEY: {
        const CPubKey pubkey{solutions[0]};
        // Witness v0 scripts are limited to compressed keys of 33 bytes; an uncompressed one makes
        // the output Invalid even if its private key is held.
        if (nesting == ScriptNesting::InsideWitnessV0 && !IsCompressedKeyBytes(solutions[0])) {
            return OwnershipResult::Invalid;
        }
        if (HasKey(pubkey.ComputeKeyID())) return OwnershipResult::Spendable;
        break;
    }
    case OutputScriptType::PUBKEYHASH: {
        const CKeyID keyid{uint160{solutions[0]}};
        if (nesting == ScriptNesting::InsideWitnessV0) {
            CPubKey pubkey;
            // The hash does not show whether the key is compressed, so the public key has to be
            // looked up. If it is unknown, the check is passed over and HasKey decides.
            if (LookupPubKey(keyid, pubkey) && !pubkey.IsCompressed()) return OwnershipResult::Invalid;
        }
        if (HasKey(keyid)) return OwnershipResult::Spendable;
        break;
    }
    case OutputScriptType::SCRIPTHASH: {
        if (nesting != ScriptNesting::TopLevel) return OwnershipResult::Invalid;
        CScript redeem;
        if (LookupScript(ScriptId{uint160{solutions[0]}}, redeem)) {
            if (!recurse) return OwnershipResult::Spendable;
            result = std::max(result, EvaluateOwnership(redeem, ScriptNesting::InsideP2SH, true));
        }
        break;
    }
    case OutputScriptType::MULTISIG: {
        // A bare multisig is never spendable here, whichever keys are held; it can still become
        // WatchOnly below.
        if (nesting == ScriptNesting::TopLevel) break;
        // The first and last entries are the required and total counts, not keys. A 2-of-3 script
        // gives five entries, of which the middle three are keys.
        const std::vector<std::vector<unsigned char>> keys(solutions.begin() + 1, solutions.end() - 1);
        if (nesting == ScriptNesting::InsideWitnessV0 && !std::ranges::all_of(keys, IsCompressedKeyBytes)) {
            return OwnershipResult::Invalid;
        }
        // A partly held multisig is never the wallet's.
        if (std::ranges::all_of(keys, [&](const auto& k) { return HasKey(CPubKey{k}.ComputeKeyID()); })) {
            return OwnershipResult::Spendable;
        }
        break;
    }
    case OutputScriptType::WITNESS_V0_KEYHASH: {
        if (nesting == ScriptNesting::InsideWitnessV0) return OwnershipResult::Invalid;
        // A bare witness output counts only when its wrapped form would.
        if (nesting == ScriptNesting::TopLevel &&
            !FillableSigningProvider::HasScript(ScriptIdFromScript(CScript() << OP_0 << solutions[0]))) {
            break;
        }
        // The program is judged as a pay-to-pubkey-hash script with the same hash, so the
        // compressed-key rule of that case applies here too.
        const CScript key_script = ScriptForDestination(PKHash(uint160{solutions[0]}));
        result = std::max(result, EvaluateOwnership(key_script, ScriptNesting::InsideWitnessV0, true));
        break;
    }
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
        if (nesting == ScriptNesting::InsideWitnessV0) return OwnershipResult::Invalid;
        if (nesting == ScriptNesting::TopLevel &&
            !FillableSigningProvider::HasScript(ScriptIdFromScript(CScript() << OP_0 << solutions[0]))) {
            break;
        }
        uint160 witness_id;
        // Scripts are stored under RIPEMD160 of their SHA256. The witness program already is the
        // SHA256, so one RIPEMD160 over its 32 bytes gives the id to look up.
        Ripemd160Hasher{}.Append(solutions[0].data(), solutions[0].size()).Digest(witness_id.data());
        CScript witness_script;
        if (LookupScript(ScriptId{witness_id}, witness_script)) {
            if (!recurse) return OwnershipResult::Spendable;
            result =
                std::max(result, EvaluateOwnership(witness_script, ScriptNesting::InsideWitnessV0, true));
        }
        break;
    }
    default:
        break;
    }
    // The watch list is consulted only when nothing better was found, so it never lowers Spendable
    // or hides Invalid. As inner calls end here too, a watched redeem script that is also stored
    // makes its P2SH output WatchOnly.
    if (result == OwnershipResult::NotMine && HasWatchScript(script)) return OwnershipResult::WatchOnly;
    return result;
}

bool LegacyDataSPKM::IsMine(const CScript& script) const
{
    const OwnershipResult result = EvaluateOwnership(script, ScriptNesting::TopLevel, true);
    return result == OwnershipResult::WatchOnly || result == OwnershipResult::Spendable;
}

// Asks the ownership rules first and returns with sigdata untouched if they accept the script.
// Otherwise it makes a trial signature with the placeholder creator and accepts if at least one
// recorded signature belongs to a held key. The outcome of the signing call is ignored, so an
// incomplete signature is enough.
bool LegacyDataSPKM::CanSolveScript(const CScript& script, SignatureData& sigdata)
{
    const OwnershipResult result = EvaluateOwnership(script, ScriptNesting::TopLevel, false);
    if (result == OwnershipResult::WatchOnly || result == OwnershipResult::Spendable) return true;
    ProduceScriptSignature(*this, PLACEHOLDER_SIGNATURE_CREATOR, script, sigdata);
    return std::ranges::any_of(sigdata.m_signatures, [&](const auto& entry) { return HasKey(entry.first); });
}

namespace {
// Adds the four outputs one key can have: P2PK, P2PKH, P2WPKH and P2WPKH inside P2SH. The witness
// forms are added for uncompressed keys as well, and IsMine rejects them later.
void InsertKeyScripts(LegacyDataSPKM::ScriptSet& out, const CPubKey& pubkey)
{
    out.insert(ScriptForRawPubKey(pubkey));
    out.insert(ScriptForDestination(PKHash(pubkey)));
    const CScript witness = ScriptForDestination(WitnessV0KeyHash(pubkey));
    out.insert(witness);
    out.insert(ScriptForDestination(ScriptHash(witness)));
}

// Adds the script itself and its P2SH, P2WSH and P2SH-wrapped P2WSH forms. The script is included
// bare because a stored script may itself be an output script, such as a witness program.
void InsertScriptForms(LegacyDataSPKM::ScriptSet& out, const CScript& script)
{
    out.insert(script);
    out.insert(ScriptForDestination(ScriptHash(script)));
    const CScript witness = ScriptForDestination(WitnessV0ScriptHash(script));
    out.insert(witness);
    out.insert(ScriptForDestination(ScriptHash(witness)));
}
} // namespace

// Gathers a superset without judging ownership. The set merges duplicates, for instance when a
// watched script is also a form of a held key.
LegacyDataSPKM::ScriptSet LegacyDataSPKM::ListCandidateScripts() const
{
    LockGuard lock{cs_provider};
    ScriptSet out;
    for (const auto& [id, key] : mapKeys)
        InsertKeyScripts(out, key.DerivePubKey());
    for (const auto& [id, entry] : m_crypted_keys)
        InsertKeyScripts(out, entry.first);
    for (const auto& [id, script] : mapScripts)
        InsertScriptForms(out, script);
    for (const CScript& script : m_watch_scripts)
        InsertScriptForms(out, script);
    return out;
}

LegacyDataSPKM::ScriptSet LegacyDataSPKM::ListScriptPubKeys() const
{
    ScriptSet out;
    for (const CScript& script : ListCandidateScripts()) {
        if (IsMine(script)) out.insert(script);
    }
    return out;
}

// A watched script that would be NotMine turns into WatchOnly, which IsMine accepts, so what
// remains here is Invalid. An example is a watched and stored P2WPKH script whose known public key
// is uncompressed.
LegacyDataSPKM::ScriptSet LegacyDataSPKM::ListNotMineWatchScripts() const
{
    LockGuard lock{cs_provider};
    ScriptSet out;
    for (const CScript& script : m_watch_scripts) {
        if (!IsMine(script)) out.insert(script);
    }
    return out;
}

LegacyDataSPKM::ScriptSet LegacyDataSPKM::ForeignScriptPubKeys() const
{
    LockGuard lock{cs_provider};
    ScriptSet out;
    for (const CScript& script : ListCandidateScripts()) {
        if (!IsMine(script)) out.insert(script);
    }
    return out;
}

// The script is ignored because the view covers the whole manager.
std::unique_ptr<SigningProvider> LegacyDataSPKM::GetPublicProvider(const CScript& /*script*/) const
{
    return std::make_unique<LegacySigningProvider>(*this);
}

uint256 LegacyDataSPKM::LegacyManagerId()
{
    uint256 id;
    id.data()[0] = 1;
    return id;
}

// With no encrypted keys, any master key passes. After a thorough check, the first key alone
// decides. Before it, the loop goes on until a key fails: if keys one and two decrypt and three
// does not, both flags are set and it throws; if key one fails, the loop ends at once and the
// result is a plain false, as for a wrong passphrase.
bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LockGuard lock{cs_provider};
    if (!mapKeys.empty()) return false;
    bool key_pass = m_crypted_keys.empty();
    bool key_fail = false;
    WalletBatch batch{m_storage.Database()};
    for (const auto& [id, entry] : m_crypted_keys) {
        const auto& [pubkey, secret] = entry;
        CKey key;
        if (!DecryptPrivateKey(master_key, secret, pubkey, key)) {
            key_fail = true;
            break;
        }
        key_pass = true;
        if (m_thoroughly_checked) break;
        // Rewritten so that the record gains its checksum; the result is
        // not needed for the check itself.
        (void)batch.WriteCryptedKey(pubkey, secret, m_key_metadata[pubkey.ComputeKeyID()]);
    }
    if (key_pass && key_fail) {
        LogAtWarning("The wallet is probably corrupted: Some keys decrypt but not all.\n");
        throw std::runtime_error(
            "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be "
            "corrupt.");
    }
    if (key_fail || !key_pass) return false;
    // Set only once every key has decrypted, so later unlocks can stop after the first key.
    m_thoroughly_checked = true;
    return true;
}

bool LegacyDataSPKM::DeleteLegacyRecords(WalletBatch& batch)
{
    LockGuard lock{cs_provider};
    return batch.EraseRecords(DBKeys::LEGACY_TYPES);
}

HDChain LegacyDataSPKM::GetActiveHDChain() const
{
    LockGuard lock{cs_provider};
    return m_active_chain;
}

// Copying into an ordered map gives callers an order by key id, which the salted hash map does not
// offer.
std::map<CKeyID, HDChain> LegacyDataSPKM::GetInactiveHDChains() const
{
    LockGuard lock{cs_provider};
    return {m_inactive_chains.begin(), m_inactive_chains.end()};
}

std::map<CKeyID, KeyMetadata> LegacyDataSPKM::GetKeyMetadata() const
{
    LockGuard lock{cs_provider};
    return m_key_metadata;
}

bool LegacyDataSPKM::IsThoroughlyChecked() const
{
    LockGuard lock{cs_provider};
    return m_thoroughly_checked;
}

} // namespace wallet
