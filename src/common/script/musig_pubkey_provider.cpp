/*
 * Turns a musig() key expression into public keys, text and private keys by asking each
 * participant expression and combining the answers. GetPubKey has two routes. With unranged
 * participants it takes one aggregate expression, built once by AggregateProvider and kept under a
 * mutex, and lets that derive the key for the position; with ranged participants it aggregates
 * their keys anew at each position. Both routes collect the keys through ParticipantKeys, whose
 * sorting makes the aggregate and the recorded participant list agree. The private key methods
 * only pass on to the participants, since the aggregate has no private key.
 */
#include <common/script/musig_pubkey_provider.h>

#include <common/keys/musig.h>
#include <util/strings/keypath.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

bool AnyRanged(const std::vector<std::unique_ptr<PubkeyProvider>>& participants)
{
    return std::any_of(participants.begin(), participants.end(), [](const auto& p) { return p->IsRange(); });
}

// The participants' keys at pos, sorted: the aggregate does not depend on
// the written order.
std::optional<std::vector<CPubKey>>
ParticipantKeys(const std::vector<std::unique_ptr<PubkeyProvider>>& participants, int pos,
                const SigningProvider& arg, FlatSigningProvider& out, const DescriptorCache* read_cache,
                DescriptorCache* write_cache)
{
    std::vector<CPubKey> keys;
    keys.reserve(participants.size());
    for (const auto& participant : participants) {
        const std::optional<CPubKey> key = participant->GetPubKey(pos, arg, out, read_cache, write_cache);
        // One participant without a key fails the whole list, because an aggregate of the rest
        // would be a different key. Participants asked earlier may already have written to out and
        // write_cache.
        if (!key) return std::nullopt;
        keys.push_back(*key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

// The range flag is computed from the member m_participants, as the parameter has been moved from
// by then. This needs m_participants to stay declared before m_ranged_participants, since members
// are initialised in declaration order.
MuSigPubkeyProvider::MuSigPubkeyProvider(uint32_t key_expr_index,
                                         std::vector<std::unique_ptr<PubkeyProvider>> participants,
                                         KeyPath path, DeriveType derive)
    : PubkeyProvider{key_expr_index}, m_participants{std::move(participants)}, m_path{std::move(path)},
      m_derive{derive}, m_ranged_participants{AnyRanged(m_participants)}
{
    // GetPubKey receives a single position, which may select either the participants' keys or the
    // child of the aggregate, not both.
    if (m_ranged_participants && m_derive != DeriveType::NON_RANGED) {
        throw std::runtime_error("musig(): Cannot have both ranged participants and ranged derivation");
    }
    if (m_derive == DeriveType::HARDENED_RANGED) {
        throw std::runtime_error("musig(): Cannot have hardened derivation");
    }
}

const PubkeyProvider* MuSigPubkeyProvider::AggregateProvider(const SigningProvider& arg,
                                                             const DescriptorCache* read_cache,
                                                             DescriptorCache* write_cache,
                                                             CPubKey& aggregate) const
{
    LockGuard lock{m_aggregate_mutex};
    if (!m_aggregate_provider) {
        FlatSigningProvider dummy;
        // Position 0 stands for every position here, since GetPubKey calls this only when no
        // participant is ranged. The dummy keeps this pass from recording anything in the caller's
        // provider.
        const auto keys = ParticipantKeys(m_participants, 0, arg, dummy, read_cache, write_cache);
        // Failure leaves the members unset, so a later call with another provider or cache can
        // still succeed.
        if (!keys) return nullptr;
        const std::optional<CPubKey> agg = AggregateMuSig2Pubkeys(*keys);
        if (!agg) return nullptr;
        // Deriving needs a chain code, which a bare key lacks, so a path or range step goes
        // through the synthetic extended key. Plain musig(A,B) takes the other branch and yields
        // the aggregate itself.
        if (m_derive != DeriveType::NON_RANGED || !m_path.empty()) {
            m_aggregate_provider = std::make_unique<VIP32PubkeyProvider>(
                m_key_expr_index, CreateMuSig2SyntheticXpub(*agg), m_path, m_derive, /*apostrophe=*/false);
        } else {
            m_aggregate_provider =
                std::make_unique<ConstPubkeyProvider>(m_key_expr_index, *agg, /*xonly=*/false);
        }
        m_aggregate_pubkey = agg;
    }
    // Copied while the lock is held, because m_aggregate_pubkey is guarded by it; the returned
    // pointer may be used after release.
    aggregate = *m_aggregate_pubkey;
    return m_aggregate_provider.get();
}

std::optional<CPubKey> MuSigPubkeyProvider::GetPubKey(int pos, const SigningProvider& arg,
                                                      FlatSigningProvider& out,
                                                      const DescriptorCache* read_cache,
                                                      DescriptorCache* write_cache) const
{
    // A negative position names no key; refused before any participant
    // records anything.
    if (IsRange() && pos < 0) return std::nullopt;
    // The aggregate has no private key: its own expression gets a provider
    // that knows nothing.
    FlatSigningProvider dummy;
    CPubKey aggregate;
    const PubkeyProvider* aggregate_provider{nullptr};
    if (!m_ranged_participants) {
        aggregate_provider = AggregateProvider(arg, read_cache, write_cache, aggregate);
        if (!aggregate_provider) return std::nullopt;
    }

    // Gathered with the caller's out even when the aggregate is already known, so that each
    // expansion records the participants there.
    const auto keys = ParticipantKeys(m_participants, pos, arg, out, read_cache, write_cache);
    if (!keys) return std::nullopt;

    std::optional<CPubKey> result;
    if (aggregate_provider) {
        result = aggregate_provider->GetPubKey(pos, dummy, out, read_cache, write_cache);
        if (!result) return std::nullopt;
        // Filed under the aggregate before derivation, not under result: for musig(A,B)/0/5 the
        // entry's key is the aggregate of A and B, while the key returned is its child at 0/5.
        out.musig2_participants.emplace(aggregate, *keys);
    } else {
        // Ranged participants have no shared extended key to derive from, so a path after the
        // bracket gives no key.
        if (!m_path.empty()) return std::nullopt;
        result = AggregateMuSig2Pubkeys(*keys);
        if (!result) return std::nullopt;
        // The returned key is dropped; the call is made for what the provider records in out.
        ConstPubkeyProvider{m_key_expr_index, *result, /*xonly=*/false}.GetPubKey(0, dummy, out);
        out.musig2_participants.emplace(*result, *keys);
    }
    if (!result->IsValid()) return std::nullopt;
    return result;
}

std::string MuSigPubkeyProvider::PathSuffix() const
{
    return FormatKeyPath(m_path, /*apostrophe=*/false) + (m_derive != DeriveType::NON_RANGED ? "/*" : "");
}

std::string MuSigPubkeyProvider::ToString(StringType type) const
{
    std::string text = "musig(";
    for (size_t i = 0; i < m_participants.size(); ++i) {
        if (i) text += ",";
        text += m_participants[i]->ToString(type);
    }
    return text + ")" + PathSuffix();
}

bool MuSigPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    bool any_private = false;
    std::string text = "musig(";
    for (size_t i = 0; i < m_participants.size(); ++i) {
        if (i) text += ",";
        std::string sub;
        // The |= does not short-circuit, so each participant is still written out after one has
        // reported a private key. One is enough for a true result, whereas HasPrivateKeys demands
        // all of them.
        any_private |= m_participants[i]->ToPrivateString(arg, sub);
        text += sub;
    }
    out = text + ")" + PathSuffix();
    return any_private;
}

bool MuSigPubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out,
                                             const DescriptorCache* cache) const
{
    out = "musig(";
    for (size_t i = 0; i < m_participants.size(); ++i) {
        if (i) out += ",";
        std::string sub;
        // On failure out is left holding the text built so far, so it is meaningful only when the
        // result is true.
        if (!m_participants[i]->ToNormalizedString(arg, sub, cache)) return false;
        out += sub;
    }
    out += ")" + PathSuffix();
    return true;
}

void MuSigPubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const
{
    for (const auto& participant : m_participants)
        participant->GetPrivKey(pos, arg, out);
}

void MuSigPubkeyProvider::GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                                      FlatSigningProvider& out) const
{
    for (const auto& participant : m_participants)
        participant->GetPrivKeys(positions, arg, out);
}

bool MuSigPubkeyProvider::HasPrivateKeys(const SigningProvider& arg) const
{
    return std::all_of(m_participants.begin(), m_participants.end(),
                       [&](const auto& p) { return p->HasPrivateKeys(arg); });
}

std::unique_ptr<PubkeyProvider> MuSigPubkeyProvider::Clone() const
{
    std::vector<std::unique_ptr<PubkeyProvider>> participants;
    participants.reserve(m_participants.size());
    for (const auto& participant : m_participants)
        participants.push_back(participant->Clone());
    // The copy shares no state with this object: its participants are clones, and it works out its
    // own aggregate on first need.
    return std::make_unique<MuSigPubkeyProvider>(m_key_expr_index, std::move(participants), m_path, m_derive);
}

bool MuSigPubkeyProvider::IsVIP32() const
{
    return std::all_of(m_participants.begin(), m_participants.end(),
                       [](const auto& p) { return p->IsVIP32(); });
}

bool MuSigPubkeyProvider::CanExpandPublicly() const
{
    return std::all_of(m_participants.begin(), m_participants.end(),
                       [](const auto& p) { return p->CanExpandPublicly(); });
}
