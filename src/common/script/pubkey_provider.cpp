#include <common/script/pubkey_provider.h>

#include <common/keys/key_io.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/check.h>
#include <util/strings/keypath.h>

#include <span>
#include <utility>

void RecordPubKey(FlatSigningProvider& out, const CPubKey& key, const KeyOrigin& origin)
{
    const CKeyID id = key.ComputeKeyID();
    out.origins.emplace(id, std::make_pair(key, origin));
    out.pubkeys.emplace(id, key);
}

void RecordPrivKey(FlatSigningProvider& out, const CKey& key)
{
    out.keys.emplace(key.DerivePubKey().ComputeKeyID(), key);
}

void PubkeyProvider::GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                                 FlatSigningProvider& out) const
{
    for (const int pos : positions)
        GetPrivKey(pos, arg, out);
}

bool PubkeyProvider::HasPrivateKeys(const SigningProvider& arg) const
{
    FlatSigningProvider found;
    GetPrivKey(0, arg, found);
    return !found.keys.empty();
}

// ---- ConstPubkeyProvider ----

ConstPubkeyProvider::ConstPubkeyProvider(uint32_t key_expr_index, const CPubKey& pubkey, bool xonly)
    : PubkeyProvider{key_expr_index}, m_pubkey{pubkey}, m_xonly{xonly}
{}

std::optional<CPubKey> ConstPubkeyProvider::GetPubKey(int /*pos*/, const SigningProvider& /*arg*/,
                                                      FlatSigningProvider& out,
                                                      const DescriptorCache* /*read_cache*/,
                                                      DescriptorCache* /*write_cache*/) const
{
    // A key without origin is its own master: its fingerprint and no path.
    KeyOrigin origin;
    KeyFingerprint(m_pubkey, origin.fingerprint);
    RecordPubKey(out, m_pubkey, origin);
    return m_pubkey;
}

std::string ConstPubkeyProvider::ToString(StringType /*type*/) const
{
    const std::string hex = BytesToHex(std::span<const unsigned char>{m_pubkey.begin(), m_pubkey.end()});
    return m_xonly ? hex.substr(2) : hex;
}

std::optional<CKey> ConstPubkeyProvider::LookupPrivKey(const SigningProvider& arg) const
{
    CKey key;
    if (!m_xonly) {
        if (arg.LookupKey(m_pubkey.ComputeKeyID(), key)) return key;
        return std::nullopt;
    }
    // An x-only key stands for either full key with that x coordinate.
    const XOnlyPubKey xonly{std::span<const unsigned char>{m_pubkey.begin() + 1, XOnlyPubKey::SIZE}};
    for (const CKeyID& id : xonly.CandidateKeyIDs()) {
        if (arg.LookupKey(id, key)) return key;
    }
    return std::nullopt;
}

bool ConstPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    const std::optional<CKey> key = LookupPrivKey(arg);
    if (!key) {
        out = ToString(StringType::PUBLIC);
        return false;
    }
    out = FormatSecret(*key);
    return true;
}

bool ConstPubkeyProvider::ToNormalizedString(const SigningProvider& /*arg*/, std::string& out,
                                             const DescriptorCache* /*cache*/) const
{
    out = ToString(StringType::PUBLIC);
    return true;
}

void ConstPubkeyProvider::GetPrivKey(int /*pos*/, const SigningProvider& arg, FlatSigningProvider& out) const
{
    if (const std::optional<CKey> key = LookupPrivKey(arg)) RecordPrivKey(out, *key);
}

std::unique_ptr<PubkeyProvider> ConstPubkeyProvider::Clone() const
{
    return std::make_unique<ConstPubkeyProvider>(m_key_expr_index, m_pubkey, m_xonly);
}

// ---- OriginPubkeyProvider ----

OriginPubkeyProvider::OriginPubkeyProvider(uint32_t key_expr_index, KeyOrigin origin,
                                           std::unique_ptr<PubkeyProvider> provider, bool apostrophe)
    : PubkeyProvider{key_expr_index}, m_origin{std::move(origin)}, m_provider{std::move(provider)},
      m_apostrophe{apostrophe}
{}

std::string OriginPubkeyProvider::OriginString(bool apostrophe) const
{
    std::string text{"["};
    text += BytesToHex(std::span<const unsigned char>{m_origin.fingerprint});
    text += FormatKeyPath(m_origin.path, apostrophe);
    return text;
}

std::optional<CPubKey> OriginPubkeyProvider::GetPubKey(int pos, const SigningProvider& arg,
                                                       FlatSigningProvider& out,
                                                       const DescriptorCache* read_cache,
                                                       DescriptorCache* write_cache) const
{
    FlatSigningProvider sub;
    const std::optional<CPubKey> pub = m_provider->GetPubKey(pos, arg, sub, read_cache, write_cache);
    if (!pub) return std::nullopt;
    const CKeyID keyid = pub->ComputeKeyID();
    Assert(sub.pubkeys.contains(keyid));
    auto& [pubkey, suborigin] = sub.origins[keyid];
    Assert(pubkey == *pub);
    // The inner key's own origin (its root and path) continues this one.
    std::copy(std::begin(m_origin.fingerprint), std::end(m_origin.fingerprint), suborigin.fingerprint);
    suborigin.path.insert(suborigin.path.begin(), m_origin.path.begin(), m_origin.path.end());

    auto entry = sub.origins.extract(keyid);
    out.Merge(std::move(sub));
    out.origins.insert_or_assign(keyid, std::move(entry.mapped()));
    return pub;
}

std::string OriginPubkeyProvider::ToString(StringType type) const
{
    const bool apostrophe = type == StringType::COMPAT || (type == StringType::PUBLIC && m_apostrophe);
    return OriginString(apostrophe) + "]" + m_provider->ToString(type);
}

bool OriginPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    std::string sub;
    const bool found = m_provider->ToPrivateString(arg, sub);
    out = OriginString(m_apostrophe) + "]" + sub;
    return found;
}

bool OriginPubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out,
                                              const DescriptorCache* cache) const
{
    std::string sub;
    if (!m_provider->ToNormalizedString(arg, sub, cache)) return false;
    if (!sub.empty() && sub[0] == '[') {
        // The inner key wrote an origin of its own (its last hardened step):
        // both paths run on in one bracket, after this fingerprint.
        out = OriginString(false) + sub.substr(9);
    } else {
        out = OriginString(false) + "]" + sub;
    }
    return true;
}

void OriginPubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const
{
    m_provider->GetPrivKey(pos, arg, out);
}

void OriginPubkeyProvider::GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                                       FlatSigningProvider& out) const
{
    m_provider->GetPrivKeys(positions, arg, out);
}

std::unique_ptr<PubkeyProvider> OriginPubkeyProvider::Clone() const
{
    return std::make_unique<OriginPubkeyProvider>(m_key_expr_index, m_origin, m_provider->Clone(),
                                                  m_apostrophe);
}
