// The extended-key expression: derivation from the root or from the
// descriptor cache, and its text forms.
#include <common/script/pubkey_provider.h>

#include <common/keys/key_io.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/check.h>
#include <util/strings/keypath.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

VIP32PubkeyProvider::VIP32PubkeyProvider(uint32_t key_expr_index, const ExtPubKey& root, KeyPath path,
                                         DeriveType derive, bool apostrophe)
    : PubkeyProvider{key_expr_index}, m_root_xpub{root}, m_path{std::move(path)}, m_derive{derive},
      m_apostrophe{apostrophe}
{
    // Computed once here, since each origin GetPubKey records and the prefix of the normalized
    // text need it.
    KeyFingerprint(m_root_xpub.pubkey, m_root_fingerprint);
}

// True when some step needs the private key; GetPubKey then derives through the signing provider
// unless it is given a read cache.
bool VIP32PubkeyProvider::IsHardened() const
{
    return m_derive == DeriveType::HARDENED_RANGED || KeyPathHasHardenedStep(m_path);
}

bool VIP32PubkeyProvider::CanExpandPublicly() const { return !IsHardened(); }

// Position 5 gives child 5, or 0x80000005 for a hardened range. The position must not be negative,
// as its top bit would read as the hardened mark; callers drop such positions for ranges first.
uint32_t VIP32PubkeyProvider::RangeChild(int pos) const
{
    const uint32_t child = static_cast<uint32_t>(pos);
    return m_derive == DeriveType::HARDENED_RANGED ? (child | HARDENED_BIT) : child;
}

// The provider holds only the bare private key, so depth, parent fingerprint, child number and
// chain code come from the public root, which shares them.
std::optional<CExtKey> VIP32PubkeyProvider::LookupRootExtKey(const SigningProvider& arg) const
{
    CExtKey xprv;
    if (!arg.LookupKey(m_root_xpub.pubkey.ComputeKeyID(), xprv.key)) return std::nullopt;
    xprv.depth = m_root_xpub.depth;
    std::copy(std::begin(m_root_xpub.parent_fingerprint), std::end(m_root_xpub.parent_fingerprint),
              xprv.parent_fingerprint);
    xprv.child_number = m_root_xpub.child_number;
    xprv.chaincode = m_root_xpub.chaincode;
    return xprv;
}

// Walks the fixed path only; the range step is left to the caller. For the path 84h/0h/1,
// last_hardened ends as the key at 84h/0h. Without a hardened step it is not written, so callers
// can tell by the validity of its key.
bool VIP32PubkeyProvider::GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv,
                                           CExtKey& last_hardened) const
{
    std::optional<CExtKey> root = LookupRootExtKey(arg);
    if (!root) return false;
    xprv = std::move(*root);
    for (const uint32_t step : m_path) {
        CExtKey child;
        if (!xprv.DeriveChild(child, step)) return false;
        xprv = std::move(child);
        if (step & HARDENED_BIT) last_hardened = xprv;
    }
    return true;
}

std::optional<CPubKey> VIP32PubkeyProvider::GetPubKey(int pos, const SigningProvider& arg,
                                                      FlatSigningProvider& out,
                                                      const DescriptorCache* read_cache,
                                                      DescriptorCache* write_cache) const
{
    // A negative position would become a child number with bit 31 set: a
    // hardened child where an unhardened one is meant. It names no key.
    if (IsRange() && pos < 0) return std::nullopt;
    // Without a range this value goes unused, so any position is accepted and yields the same key.
    const uint32_t child = RangeChild(pos);

    // The origin runs from the root's fingerprint through the whole path: path 0/1 with a range at
    // position 5 records 0/1/5.
    KeyOrigin origin;
    std::copy(std::begin(m_root_fingerprint), std::end(m_root_fingerprint), origin.fingerprint);
    origin.path.reserve(m_path.size() + 1);
    origin.path = m_path;
    if (IsRange()) origin.path.push_back(child);

    // From here on, parent is meant for the key at the end of the fixed path and final_xpub for
    // the key at the requested position; without a range the two coincide.
    ExtPubKey final_xpub = m_root_xpub;
    ExtPubKey parent = m_root_xpub;
    ExtPubKey last_hardened; // its key stays invalid without a hardened step

    if (read_cache) {
        // The entry for this very position is tried first, as it is the only kind a hardened range
        // can use. Otherwise the cached parent is enough, with one public step for an unhardened
        // range.
        if (!read_cache->GetCachedDerivedXpub(m_key_expr_index, static_cast<uint32_t>(pos), final_xpub)) {
            // Hardened positions cannot be derived from public data, and a
            // read cache never falls back to the root.
            if (m_derive == DeriveType::HARDENED_RANGED) return std::nullopt;
            if (!read_cache->GetCachedParentXpub(m_key_expr_index, parent)) return std::nullopt;
            final_xpub = parent;
            if (m_derive == DeriveType::UNHARDENED_RANGED && !parent.DeriveChild(final_xpub, child)) {
                return std::nullopt;
            }
        }
    } else if (IsHardened()) {
        CExtKey xprv;
        CExtKey lh;
        if (!GetDerivedExtKey(arg, xprv, lh)) return std::nullopt;
        // Taken before the range step, because the parent is what later positions are derived
        // from.
        parent = xprv.ToExtPubKey();
        if (IsRange()) {
            CExtKey derived;
            if (!xprv.DeriveChild(derived, child)) return std::nullopt;
            xprv = std::move(derived);
        }
        final_xpub = xprv.ToExtPubKey();
        // The key is invalid when the range step is the only hardened one, and there is then
        // nothing to keep.
        if (lh.key.IsValid()) last_hardened = lh.ToExtPubKey();
    } else {
        for (const uint32_t step : m_path) {
            ExtPubKey next;
            if (!parent.DeriveChild(next, step)) return std::nullopt;
            parent = next;
        }
        final_xpub = parent;
        // A hardened range makes IsHardened true and so took the private branch above.
        Assert(m_derive != DeriveType::HARDENED_RANGED);
        if (m_derive == DeriveType::UNHARDENED_RANGED && !parent.DeriveChild(final_xpub, child)) {
            return std::nullopt;
        }
    }

    RecordPubKey(out, final_xpub.pubkey, origin);

    if (write_cache) {
        // No public parent can produce hardened children, so each position is cached by itself. In
        // the other cases one parent entry serves every position.
        if (m_derive == DeriveType::HARDENED_RANGED) {
            write_cache->CacheDerivedXpub(m_key_expr_index, static_cast<uint32_t>(pos), final_xpub);
        } else {
            write_cache->CacheParentXpub(m_key_expr_index, parent);
            // Lets ToNormalizedString work later without private keys.
            if (last_hardened.pubkey.IsValid())
                write_cache->CacheLastHardenedXpub(m_key_expr_index, last_hardened);
        }
    }
    return final_xpub.pubkey;
}

namespace {
/** One private derivation step carrying only the key and chain code. */
bool StepPrivate(CKey& key, ChainCode& chaincode, uint32_t step, const CPubKey& pubkey)
{
    // Deriving into temporaries leaves the caller's key and chain code as they were when the step
    // fails.
    CKey child;
    ChainCode child_chaincode;
    if (!key.DeriveChild(child, child_chaincode, step, chaincode, pubkey)) return false;
    key = std::move(child);
    chaincode = child_chaincode;
    return true;
}
} // namespace

bool VIP32PubkeyProvider::DerivePathPrivKey(const SigningProvider& arg, CKey& key, ChainCode& chaincode) const
{
    // Only the key and chain code are carried down the path: the parent
    // fingerprints of a full extended-key step would cost one point
    // multiplication each and are not part of the result. The depth limit of
    // the full step still applies, the range step included.
    const size_t steps = m_path.size() + (IsRange() ? 1 : 0);
    // The sum is made in size_t, so it cannot wrap: a root at depth 250 with five path steps and a
    // range gives 256, over the limit of 255, and is refused.
    if (m_root_xpub.depth + steps > std::numeric_limits<unsigned char>::max()) return false;
    std::optional<CExtKey> root = LookupRootExtKey(arg);
    if (!root) return false;
    key = std::move(root->key);
    chaincode = root->chaincode;
    for (const uint32_t step : m_path) {
        // A hardened step hashes the private key and not the public one, so the empty public key
        // spares a point multiplication.
        const CPubKey pubkey = (step & HARDENED_BIT) ? CPubKey{} : key.DerivePubKey();
        if (!StepPrivate(key, chaincode, step, pubkey)) return false;
    }
    return true;
}

void VIP32PubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out) const
{
    GetPrivKeys(std::span<const int>{&pos, 1}, arg, out);
}

// Derives the path once and then takes one range step per position. Nothing reports a failure: a
// missing root key or a failed path simply leaves out without new keys.
void VIP32PubkeyProvider::GetPrivKeys(std::span<const int> positions, const SigningProvider& arg,
                                      FlatSigningProvider& out) const
{
    if (positions.empty()) return;
    // With no usable position the key lookup and the path derivation are skipped altogether.
    if (IsRange() && std::all_of(positions.begin(), positions.end(), [](int pos) { return pos < 0; })) return;
    CKey key;
    ChainCode chaincode;
    if (!DerivePathPrivKey(arg, key, chaincode)) return;
    // Without a range all positions name the same key, so it is recorded once and negative
    // positions do not matter.
    if (!IsRange()) {
        RecordPrivKey(out, key);
        return;
    }
    // The range steps all start from the key at the end of the path: its
    // public key (needed by unhardened steps) is computed once.
    const CPubKey pubkey = m_derive == DeriveType::HARDENED_RANGED ? CPubKey{} : key.DerivePubKey();
    for (const int pos : positions) {
        if (pos < 0) continue;
        // StepPrivate overwrites its arguments, so each position starts from fresh copies of the
        // path's key and chain code.
        CKey child = key;
        ChainCode child_chaincode = chaincode;
        // A failed step skips this position only; the others are still recorded.
        if (StepPrivate(child, child_chaincode, RangeChild(pos), pubkey)) RecordPrivKey(out, child);
    }
}

// The compatible form has apostrophes whatever the descriptor was written with, the public form
// keeps the writer's choice, and other forms use h.
bool VIP32PubkeyProvider::Apostrophe(StringType type) const
{
    return type == StringType::COMPAT || (type == StringType::PUBLIC && m_apostrophe);
}

std::string VIP32PubkeyProvider::PathString(bool apostrophe) const
{
    std::string text = FormatKeyPath(m_path, apostrophe);
    if (IsRange()) {
        text += "/*";
        if (m_derive == DeriveType::HARDENED_RANGED) text += apostrophe ? '\'' : 'h';
    }
    return text;
}

std::string VIP32PubkeyProvider::ToString(StringType type) const
{
    return FormatExtPubKey(m_root_xpub) + PathString(Apostrophe(type));
}

bool VIP32PubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    const std::optional<CExtKey> root = LookupRootExtKey(arg);
    if (!root) {
        // The caller still gets a usable text; only the return value tells that it holds no
        // private key.
        out = ToString(StringType::PUBLIC);
        return false;
    }
    // Uses the same hardened marks as the public form, so the two texts differ only in the key.
    out = FormatExtKey(*root) + PathString(m_apostrophe);
    return true;
}

bool VIP32PubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out,
                                             const DescriptorCache* cache) const
{
    // Here the last hardened step is the range itself, so no single public key could replace the
    // root.
    if (m_derive == DeriveType::HARDENED_RANGED) {
        out = ToString(StringType::CANONICAL);
        return true;
    }
    const auto last =
        std::find_if(m_path.rbegin(), m_path.rend(), [](uint32_t s) { return (s & HARDENED_BIT) != 0; });
    if (last == m_path.rend()) {
        out = ToString(StringType::PUBLIC);
        return true;
    }
    // The base of a reverse iterator points one past its element, so the last hardened step falls
    // into the origin: 84h/0h/1 splits into 84h/0h and 1.
    const KeyPath origin_path{m_path.begin(), last.base()};
    const KeyPath end_path{last.base(), m_path.end()};

    ExtPubKey xpub;
    // The cache comes first because it needs no private key; without a valid entry the path is
    // derived again from the root.
    if (!cache || !cache->GetCachedLastHardenedXpub(m_key_expr_index, xpub) || !xpub.pubkey.IsValid()) {
        CExtKey xprv;
        CExtKey lh;
        if (!GetDerivedExtKey(arg, xprv, lh)) return false;
        xpub = lh.ToExtPubKey();
    }
    Assert(xpub.pubkey.IsValid());

    out = "[";
    out += BytesToHex(std::span<const unsigned char>{m_root_fingerprint});
    out += FormatKeyPath(origin_path, false) + "]" + FormatExtPubKey(xpub) + FormatKeyPath(end_path, false);
    if (IsRange()) {
        Assert(m_derive == DeriveType::UNHARDENED_RANGED);
        out += "/*";
    }
    return true;
}

std::unique_ptr<PubkeyProvider> VIP32PubkeyProvider::Clone() const
{
    return std::make_unique<VIP32PubkeyProvider>(m_key_expr_index, m_root_xpub, m_path, m_derive,
                                                 m_apostrophe);
}
