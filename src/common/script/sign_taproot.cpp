// Taproot signing: the key path, the script path over the leaves that
// provably belong to the output, and the MuSig2 steps for aggregate keys.
#include <common/keys/key_ext.h>
#include <common/script/sign.h>
#include <common/script/sign_satisfier.h>
#include <consensus/serialize/serialize.h>

#include <cstring>

namespace {
using Items = std::vector<std::vector<unsigned char>>;

/** Adds the origin of the first candidate key id the provider knows. */
std::optional<KeyOrigin> FindXOnlyOrigin(const SigningProvider& provider, const XOnlyPubKey& key)
{
    KeyOrigin origin;
    for (const CKeyID& id : key.CandidateKeyIDs()) {
        if (provider.LookupKeyOrigin(id, origin)) return origin;
    }
    return std::nullopt;
}

// Stores the key with an empty leaf-hash set. The emplace leaves an existing entry alone, so an
// origin and leaf hashes that are already recorded stay as they are.
void RecordXOnlyOrigin(const SigningProvider& provider, SignatureData& sigdata, const XOnlyPubKey& key)
{
    if (auto origin = FindXOnlyOrigin(provider, key)) {
        sigdata.m_taproot_known_pubkeys.emplace(key, std::make_pair(std::set<uint256>{}, *origin));
    }
}

// Size of a witness stack as it goes on the wire: the item count, then each item behind its own
// length. A 64-byte signature, a 34-byte script and a 33-byte control block give 1 + 65 + 35 + 34
// = 135 bytes.
size_t SerializedWitnessSize(const Items& stack)
{
    size_t size = CompactSizeLength(stack.size());
    for (const auto& item : stack)
        size += CompactSizeLength(item.size()) + item.size();
    return size;
}

/** Whether control proves that the leaf sits in output_key's tree. */
bool ControlBlockProves(const XOnlyPubKey& output_key, int leaf_version, const uint256& leaf_hash,
                        const std::vector<unsigned char>& control)
{
    // The size test comes first because the code below reads control[0] and the 32 key bytes after
    // it. With the BIP341 sizes of 33 and 32 bytes, a 65-byte block holds one path node, while a
    // 70-byte one leaves 37 % 32 = 5 and is refused.
    if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
        (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
        return false;
    }
    // The first byte packs two values: the leaf version in the masked bits and the parity of the
    // output key in the lowest bit. 0xc1 thus means version 0xc0 with parity 1.
    if ((control[0] & TAPROOT_LEAF_MASK) != leaf_version) return false;
    const XOnlyPubKey internal{std::span{control.data() + 1, 32}};
    const uint256 root = TaprootMerkleRootFromPath(control, leaf_hash);
    // Hashing the leaf up the path gives a root. The proof holds when the internal key tweaked
    // with that root yields the output key with the stated parity.
    return output_key.MatchesTapTweak(internal, &root, control[0] & 1);
}

// Rebuilds a 33-byte compressed key by putting the parity prefix back in front of the x
// coordinate: 0x02 for even y, 0x03 for odd.
CPubKey FullKeyOf(const XOnlyPubKey& key, bool parity)
{
    unsigned char bytes[33];
    bytes[0] = parity ? 0x03 : 0x02;
    std::memcpy(bytes + 1, key.data(), 32);
    return CPubKey{std::span<const unsigned char>{bytes, 33}};
}

// Skips the prefix byte and keeps the x coordinate, so the key must hold at least 33 bytes and its
// parity is lost.
XOnlyPubKey XOnlyOf(const CPubKey& key) { return XOnlyPubKey{std::span{key.begin() + 1, 32}}; }
} // namespace

// Fills items with the script's inputs alone; SignTaprootOutput appends the script and control
// block. Other leaf versions are refused, as their script rules are not known here.
bool SignTapscriptLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator,
                       SignatureData& sigdata, int leaf_version, std::span<const unsigned char> script_bytes,
                       Items& items)
{
    if (leaf_version != TAPSCRIPT_LEAF_VERSION) return false;
    const uint256 leaf_hash = TapLeafHash(TAPSCRIPT_LEAF_VERSION, script_bytes);
    const CScript script{script_bytes};
    return SatisfyMiniscript(script, TapSatisfier{provider, sigdata, creator, script, leaf_hash}, items);
}

// Gets a signature for one key in one leaf, trying in turn a recorded signature, an ordinary
// Schnorr signature and MuSig2. On success the signature is also in sigdata under the pair of key
// and leaf hash.
bool MakeTapscriptSignature(const BaseSignatureCreator& creator, SignatureData& sigdata,
                            const SigningProvider& provider, std::vector<unsigned char>& sig,
                            const XOnlyPubKey& pubkey, const uint256& leaf_hash)
{
    if (auto origin = FindXOnlyOrigin(provider, pubkey)) {
        auto [it, inserted] = sigdata.m_taproot_known_pubkeys.emplace(
            pubkey, std::make_pair(std::set<uint256>{leaf_hash}, *origin));
        // A key can occur in several leaves. When it is already known the emplace changes nothing,
        // so the leaf hash has to be added to the existing set.
        if (!inserted) it->second.first.insert(leaf_hash);
    }
    const std::pair<XOnlyPubKey, uint256> entry{pubkey, leaf_hash};
    if (auto it = sigdata.m_taproot_script_path_sigs.find(entry);
        it != sigdata.m_taproot_script_path_sigs.end()) {
        sig = it->second;
        return true;
    }
    if (creator.CreateSchnorrSig(provider, sig, pubkey, &leaf_hash, nullptr, SigVersion::TAPSCRIPT)) {
        sigdata.m_taproot_script_path_sigs[entry] = sig;
    } else if (!AdvanceMuSig2Signing(creator, sigdata, provider, sig, pubkey, nullptr, &leaf_hash,
                                     SigVersion::TAPSCRIPT)) {
        return false;
    }
    // AdvanceMuSig2Signing also returns true when it has merely added nonces or partial
    // signatures. The map entry is what tells a finished signature from a session still under way.
    const auto it = sigdata.m_taproot_script_path_sigs.find(entry);
    if (it == sigdata.m_taproot_script_path_sigs.end()) return false;
    sig = it->second;
    return true;
}

// Moves every matching aggregate key one stage further: a full signature if the creator can
// aggregate, else partial signatures, else public nonces. Signers therefore need several passes
// with sigdata exchanged between them: first nonces, then partial signatures, then aggregation.
// script_pubkey is the key before any taproot tweak, and a null leaf_hash stands for the key path.
bool AdvanceMuSig2Signing(const BaseSignatureCreator& creator, SignatureData& sigdata,
                          const SigningProvider& provider, std::vector<unsigned char>& sig,
                          const XOnlyPubKey& script_pubkey, const uint256* merkle_root,
                          const uint256* leaf_hash, SigVersion sigversion)
{
    // The origin must have been recorded by the caller beforehand. Without one the path stays
    // empty, and an aggregate that differs from script_pubkey is skipped.
    KeyOrigin agg_origin;
    if (auto it = sigdata.m_taproot_known_pubkeys.find(script_pubkey);
        it != sigdata.m_taproot_known_pubkeys.end()) {
        agg_origin = it->second.second;
    }
    // Nonces and partial signatures are keyed by target key and leaf hash; the key path uses the
    // default hash as its leaf part.
    const uint256 entry_leaf = leaf_hash ? *leaf_hash : uint256{};
    // Copy: the loop adds to other maps of sigdata, never to this one, but the
    // creators receive sigdata whole.
    const auto aggregates = sigdata.m_musig2_participants;
    for (const auto& [aggregate, participants] : aggregates) {
        if (participants.empty()) continue;
        for (const CPubKey& part : participants) {
            KeyOrigin origin;
            // An unknown origin just leaves this participant out of the recorded keys; signing
            // below still goes through the whole participant list.
            if (!provider.LookupKeyOrigin(part.ComputeKeyID(), origin)) continue;
            auto [it, inserted] = sigdata.m_taproot_known_pubkeys.emplace(
                XOnlyOf(part), std::make_pair(std::set<uint256>{}, origin));
            if (leaf_hash) it->second.first.insert(*leaf_hash);
        }

        CPubKey target = aggregate;
        std::vector<MuSig2Tweak> tweaks;
        // The key in the script is either the aggregate itself or a child derived from it. For a
        // child, the recorded origin must begin at this aggregate: its fingerprint is compared
        // with the first four bytes of the aggregate's key id.
        if (XOnlyOf(aggregate) != script_pubkey) {
            if (agg_origin.path.empty()) continue;
            const CKeyID agg_id = aggregate.ComputeKeyID();
            if (std::memcmp(agg_id.begin(), agg_origin.fingerprint, 4) != 0) continue;
            ExtPubKey xpub = CreateMuSig2SyntheticXpub(aggregate);
            for (const uint32_t step : agg_origin.path) {
                // The top bit marks a hardened step, which needs a private key, and an aggregate
                // has only a public one. Step 5 gives 5 >> 31 = 0 and goes on; 0x80000000 gives 1
                // and ends the call.
                if (step >> 31) return false;
                uint256 tweak;
                ExtPubKey child;
                if (!xpub.DeriveChild(child, step, &tweak)) return false;
                xpub = child;
                // Signers must apply the same tweaks in the same order as the derivation, so each
                // step's tweak is kept. The flag is false here and true for the taproot tweak,
                // which applies to the x-only key.
                tweaks.emplace_back(tweak, false);
            }
            // A fingerprint has just four bytes and can match by chance, so the derived key itself
            // has to agree.
            if (XOnlyOf(xpub.pubkey) != script_pubkey) continue;
            target = xpub.pubkey;
        }
        // A null pointer and a null hash differ. The pointer is null when signing for the output
        // key as it stands, without a tweak; a null hash means an output without scripts, whose
        // internal key is still tweaked, but with no root.
        if (sigversion == SigVersion::TAPROOT && merkle_root) {
            const uint256* root = merkle_root->IsNull() ? nullptr : merkle_root;
            tweaks.emplace_back(script_pubkey.TapTweakHash(root), true);
            const auto tweaked = script_pubkey.TweakForTaproot(root);
            if (!tweaked) return false;
            target = FullKeyOf(tweaked->first, tweaked->second);
        }

        std::vector<uint8_t> agg_sig;
        if (creator.CreateMuSig2AggregateSig(participants, agg_sig, aggregate, target, leaf_hash, tweaks,
                                             sigversion, sigdata)) {
            sig = agg_sig;
            if (sigversion == SigVersion::TAPROOT) {
                sigdata.m_taproot_key_path_sig = agg_sig;
            } else {
                sigdata.m_taproot_script_path_sigs[{script_pubkey, entry_leaf}] = agg_sig;
            }
            continue;
        }

        const std::pair<CPubKey, uint256> entry{target, entry_leaf};
        for (const CPubKey& part : participants) {
            uint256 partial;
            // The creator is asked for every participant, since one provider may hold the keys of
            // several. A null result is not recorded.
            if (creator.CreateMuSig2PartialSig(provider, partial, aggregate, target, part, leaf_hash, tweaks,
                                               sigversion, sigdata) &&
                !partial.IsNull()) {
                sigdata.m_musig2_partial_sigs[entry].emplace(part, partial);
            }
        }
        // A partial signature is bound to the nonces it was made with, so no new nonces are added
        // once one exists for this entry.
        if (auto it = sigdata.m_musig2_partial_sigs.find(entry);
            it != sigdata.m_musig2_partial_sigs.end() && !it->second.empty()) {
            continue;
        }
        for (const CPubKey& part : participants) {
            // A nonce already published is kept; other signers may have used it, and a replacement
            // would not fit their partial signatures.
            if (sigdata.m_musig2_pubnonces[entry].contains(part)) continue;
            std::vector<uint8_t> nonce = creator.CreateMuSig2Nonce(
                provider, aggregate, target, part, leaf_hash, merkle_root, sigversion, sigdata);
            if (!nonce.empty()) sigdata.m_musig2_pubnonces[entry].emplace(part, std::move(nonce));
        }
    }
    // True means that no derivation or tweak failed, not that a signature exists. Callers look in
    // sigdata for that.
    return true;
}

// Tries the key path first, then the leaves, and leaves in items the witness stack. Even on
// failure sigdata keeps the origins, signatures and MuSig2 data gathered on the way, so a later
// pass can build on them.
bool SignTaprootOutput(const SigningProvider& provider, const BaseSignatureCreator& creator,
                       const XOnlyPubKey& output_key, SignatureData& sigdata, Items& items)
{
    TaprootSpendData spenddata;
    if (provider.LookupTaprootSpendData(output_key, spenddata)) sigdata.m_taproot_spend_data.Merge(spenddata);
    TaprootBuilder builder;
    if (provider.LookupTaprootBuilder(output_key, builder)) sigdata.m_taproot_builder = builder;
    for (auto& [aggregate, participants] : provider.ListMuSig2Aggregates()) {
        sigdata.m_musig2_participants.emplace(aggregate, participants);
    }

    // Both origins go in before any signing, because AdvanceMuSig2Signing reads them to derive
    // from an aggregate key.
    RecordXOnlyOrigin(provider, sigdata, sigdata.m_taproot_spend_data.internal_key);
    RecordXOnlyOrigin(provider, sigdata, output_key);

    std::vector<unsigned char> sig;
    if (sigdata.m_taproot_key_path_sig.empty()) {
        const XOnlyPubKey internal = sigdata.m_taproot_spend_data.internal_key;
        const uint256 root = sigdata.m_taproot_spend_data.merkle_root;
        if (creator.CreateSchnorrSig(provider, sig, internal, nullptr, &root, SigVersion::TAPROOT)) {
            sigdata.m_taproot_key_path_sig = sig;
        } else {
            // The result is ignored on purpose: the test of m_taproot_key_path_sig below decides
            // whether a signature came out.
            AdvanceMuSig2Signing(creator, sigdata, provider, sig, internal, &root, nullptr,
                                 SigVersion::TAPROOT);
        }
    }
    if (sigdata.m_taproot_key_path_sig.empty()) {
        // The fallback signs with the output key directly. No merkle root is passed, as this key
        // already includes any tweak.
        if (creator.CreateSchnorrSig(provider, sig, output_key, nullptr, nullptr, SigVersion::TAPROOT)) {
            sigdata.m_taproot_key_path_sig = sig;
        } else {
            AdvanceMuSig2Signing(creator, sigdata, provider, sig, output_key, nullptr, nullptr,
                                 SigVersion::TAPROOT);
        }
    }
    if (!sigdata.m_taproot_key_path_sig.empty()) {
        items = {sigdata.m_taproot_key_path_sig};
        return true;
    }

    // Leaves may come from anyone (a PSBT): only a leaf with a control block
    // that proves the output key is decoded, with the shortest such block.
    std::optional<Items> best;
    size_t best_size{0};
    // The loop does not stop at the first leaf that works: it compares the witness sizes of all
    // that can be satisfied, and on the way collects signatures for the others.
    for (const auto& [leaf, controls] : sigdata.m_taproot_spend_data.scripts) {
        const auto& [script, leaf_version] = leaf;
        const uint256 leaf_hash = TapLeafHash(static_cast<unsigned char>(leaf_version), script);
        const std::vector<unsigned char>* proving = nullptr;
        for (const auto& control : controls) {
            if (ControlBlockProves(output_key, leaf_version, leaf_hash, control)) {
                proving = &control;
                break;
            }
        }
        if (!proving) continue;
        Items result;
        if (!SignTapscriptLeaf(provider, creator, sigdata, leaf_version, script, result)) continue;
        // The order is fixed by BIP341: script inputs first, then the script, with the control
        // block last.
        result.push_back(script);
        result.push_back(*proving);
        const size_t size = SerializedWitnessSize(result);
        // The strict comparison keeps the earlier leaf when two witnesses have equal size.
        if (!best || size < best_size) {
            best = std::move(result);
            best_size = size;
        }
    }
    if (!best) {
        items.clear();
        return false;
    }
    items = std::move(*best);
    return true;
}
