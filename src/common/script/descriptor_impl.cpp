/*
 * Implements the work shared by the nodes of a descriptor tree, each owning its key arguments and
 * its sub-descriptors. Queries, printing and expansion follow one pattern: handle the node's own
 * keys, recurse into the subs and combine the answers. The public text methods go through
 * ToStringHelper and add the checksum once, at the outermost level. Both ways of expanding go
 * through ExpandHelper, which differs only in the provider and the caches it is handed, and leaves
 * building the scripts to MakeScripts.
 */
#include <common/script/descriptor_impl.h>

#include <common/script/descriptor_checksum.h>
#include <crypto/hash/sha256.h>
#include <util/base/check.h>

#include <algorithm>
#include <utility>

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, const std::string& name)
    : m_key_args{std::move(pubkeys)}, m_name{name}, m_subdescriptor_args{}
{}

namespace {
// A braced initialiser list would have to copy the unique_ptr, so the one-element vector is built
// by a push.
std::vector<std::unique_ptr<DescriptorImpl>> OneSub(std::unique_ptr<DescriptorImpl> script)
{
    std::vector<std::unique_ptr<DescriptorImpl>> subs;
    subs.push_back(std::move(script));
    return subs;
}
} // namespace

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys,
                               std::unique_ptr<DescriptorImpl> script, const std::string& name)
    : m_key_args{std::move(pubkeys)}, m_name{name}, m_subdescriptor_args{OneSub(std::move(script))}
{}

DescriptorImpl::DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys,
                               std::vector<std::unique_ptr<DescriptorImpl>> scripts, const std::string& name)
    : m_key_args{std::move(pubkeys)}, m_name{name}, m_subdescriptor_args{std::move(scripts)}
{}

bool DescriptorImpl::IsRange() const
{
    for (const auto& key : m_key_args) {
        if (key->IsRange()) return true;
    }
    for (const auto& sub : m_subdescriptor_args) {
        if (sub->IsRange()) return true;
    }
    return false;
}

// Keys are not consulted: a node without subs counts as solvable here.
bool DescriptorImpl::IsSolvable() const
{
    for (const auto& sub : m_subdescriptor_args) {
        if (!sub->IsSolvable()) return false;
    }
    return true;
}

bool DescriptorImpl::HasAllPrivateKeys(const SigningProvider& provider) const
{
    // With no keys and no subs both loops below would pass vacuously and claim private keys that
    // do not exist. As a sub, such a node makes the whole tree answer false.
    if (m_key_args.empty() && m_subdescriptor_args.empty()) return false;
    for (const auto& sub : m_subdescriptor_args) {
        if (!sub->HasAllPrivateKeys(provider)) return false;
    }
    for (const auto& key : m_key_args) {
        if (!key->HasPrivateKeys(provider)) return false;
    }
    return true;
}

bool DescriptorImpl::CanExpandPublicly() const
{
    for (const auto& key : m_key_args) {
        if (!key->CanExpandPublicly()) return false;
    }
    for (const auto& sub : m_subdescriptor_args) {
        if (!sub->CanExpandPublicly()) return false;
    }
    return true;
}

bool DescriptorImpl::KeyToString(const PubkeyProvider& key, const SigningProvider* arg, std::string& out,
                                 StringType type, const DescriptorCache* cache)
{
    // The provider is dereferenced for PRIVATE and NORMALIZED only, which is why the public forms
    // can pass a null one.
    switch (type) {
    case StringType::PUBLIC:
        out = key.ToString(PubkeyProvider::StringType::PUBLIC);
        return true;
    case StringType::CANONICAL:
        out = key.ToString(PubkeyProvider::StringType::CANONICAL);
        return true;
    case StringType::COMPAT:
        out = key.ToString(PubkeyProvider::StringType::COMPAT);
        return true;
    case StringType::PRIVATE:
        return key.ToPrivateString(*arg, out);
    case StringType::NORMALIZED:
        return key.ToNormalizedString(*arg, out, cache);
    }
    Assert(false);
    return false;
}

bool DescriptorImpl::ToStringSubScriptHelper(const SigningProvider* arg, std::string& out, StringType type,
                                             const DescriptorCache* cache) const
{
    // For PRIVATE the result starts false and one successful sub turns it true. The other forms
    // start true and leave at the first failure.
    bool result = type != StringType::PRIVATE;
    size_t pos = 0;
    for (const auto& sub : m_subdescriptor_args) {
        std::string sub_text;
        const bool ok = sub->ToStringHelper(arg, sub_text, type, cache);
        if (!ok && type != StringType::PRIVATE) return false;
        if (pos++) out += ",";
        // In PRIVATE form the text of a sub is added even when it knew no private key, so the
        // output still has every argument.
        out += sub_text;
        result |= ok;
    }
    return result;
}

bool DescriptorImpl::ToStringHelper(const SigningProvider* arg, std::string& out, StringType type,
                                    const DescriptorCache* cache) const
{
    const std::string extra = ToStringExtra();
    // Counts the arguments written so far, the extra text being the first. With extra "2" and keys
    // A and B, pos starts at 1 and the arguments become "2,A,B"; without extra text the first key
    // gets no comma.
    size_t pos = extra.empty() ? 0 : 1;
    // Room for the text of a descriptor without arguments, its closing
    // bracket and the "#" and checksum that ToString appends, so that a
    // long one (a raw script) is not copied again as it grows.
    std::string ret;
    // The 11 is two brackets, the "#" and eight checksum characters.
    ret.reserve(m_name.size() + extra.size() + 11);
    ret += m_name;
    ret += '(';
    ret += extra;
    bool any_private = type != StringType::PRIVATE;
    for (const auto& key : m_key_args) {
        if (pos++) ret += ",";
        std::string key_text;
        const bool ok = KeyToString(*key, arg, key_text, type, cache);
        // One key that cannot be normalised spoils the whole text, and out is then left
        // unassigned. A key that fails in PRIVATE form only fails to set any_private.
        if (type == StringType::NORMALIZED && !ok) return false;
        if (type == StringType::PRIVATE && ok) any_private = true;
        ret += key_text;
    }
    std::string sub_text;
    const bool sub_ok = ToStringSubScriptHelper(arg, sub_text, type, cache);
    if (!sub_ok && type != StringType::PRIVATE) return false;
    // A comma is due only if something stands on both sides of it; pos is nonzero after extra text
    // or a key.
    if (pos && !sub_text.empty()) ret += ",";
    out = std::move(ret) + sub_text + ")";
    // For PRIVATE this means that at least one key or sub had a private key, not that all of them
    // did.
    return sub_ok || any_private;
}

std::string DescriptorImpl::ToString(bool compat_format) const
{
    std::string text;
    ToStringHelper(nullptr, text, compat_format ? StringType::COMPAT : StringType::PUBLIC, nullptr);
    return AppendChecksum(std::move(text));
}

std::string DescriptorImpl::ToCanonicalString() const
{
    std::string text;
    ToStringHelper(nullptr, text, StringType::CANONICAL, nullptr);
    return AppendChecksum(std::move(text));
}

bool DescriptorImpl::ToPrivateString(const SigningProvider& provider, std::string& out) const
{
    const bool ok = ToStringHelper(&provider, out, StringType::PRIVATE, nullptr);
    out = AppendChecksum(std::move(out));
    return ok;
}

bool DescriptorImpl::ToNormalizedString(const SigningProvider& provider, std::string& out,
                                        const DescriptorCache* cache) const
{
    // The text counts only when ok is true, because ToStringHelper gives up on a failure before it
    // sets out.
    const bool ok = ToStringHelper(&provider, out, StringType::NORMALIZED, cache);
    out = AppendChecksum(std::move(out));
    return ok;
}

bool DescriptorImpl::ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                                  std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                                  DescriptorCache* write_cache) const
{
    // Keys and origins of this node and its subs gather here first, so that a failure halfway does
    // not leave part of them in out. Entries already written to write_cache stay there.
    FlatSigningProvider subprovider;
    std::vector<CPubKey> pubkeys;
    pubkeys.reserve(m_key_args.size());
    for (const auto& key : m_key_args) {
        std::optional<CPubKey> pubkey = key->GetPubKey(pos, arg, subprovider, read_cache, write_cache);
        if (!pubkey) return false;
        pubkeys.push_back(*pubkey);
    }
    std::vector<CScript> subscripts;
    for (const auto& sub : m_subdescriptor_args) {
        std::vector<CScript> outscripts;
        // The same caches go down the whole tree; key expressions stay apart in them by their
        // index.
        if (!sub->ExpandHelper(pos, arg, read_cache, outscripts, subprovider, write_cache)) return false;
        // MakeScripts takes one script per sub, in argument order, so a nested descriptor that
        // expands to several scripts cannot be used here.
        Assert(outscripts.size() == 1);
        subscripts.push_back(std::move(outscripts[0]));
    }
    // Merged before MakeScripts runs, as that call receives out itself and so finds the data of
    // the keys and subs already in it.
    out.Merge(std::move(subprovider));
    // Replaces whatever output_scripts held; results of several positions do not accumulate.
    output_scripts = MakeScripts(pubkeys, std::span<const CScript>{subscripts}, out);
    return true;
}

bool DescriptorImpl::Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                            FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    return ExpandHelper(pos, provider, nullptr, output_scripts, out, write_cache);
}

bool DescriptorImpl::ExpandFromCache(int pos, const DescriptorCache& read_cache,
                                     std::vector<CScript>& output_scripts, FlatSigningProvider& out) const
{
    // The empty provider has no private keys to offer, so what the tree does not hold itself must
    // come from read_cache. Nothing is written back.
    return ExpandHelper(pos, EMPTY_SIGNING_PROVIDER, &read_cache, output_scripts, out, nullptr);
}

// Reports no failure: a caller that needs every key has to check out for it.
void DescriptorImpl::ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const
{
    for (const auto& key : m_key_args)
        key->GetPrivKey(pos, provider, out);
    for (const auto& sub : m_subdescriptor_args)
        sub->ExpandPrivate(pos, provider, out);
}

void DescriptorImpl::ExpandPrivate(std::span<const int> positions, const SigningProvider& provider,
                                   FlatSigningProvider& out) const
{
    // Each key gets the whole span in one call, so it can do the steps common to all positions
    // once. Two keys at 100 positions take 2 calls here, against 200 through the overload for a
    // single position.
    for (const auto& key : m_key_args)
        key->GetPrivKeys(positions, provider, out);
    for (const auto& sub : m_subdescriptor_args)
        sub->ExpandPrivate(positions, provider, out);
}

void DescriptorImpl::CollectPubKeys(std::set<CPubKey>& pubkeys, std::set<ExtPubKey>& ext_pubs) const
{
    for (const auto& key : m_key_args) {
        // Either root may be absent, and the sets fold a key that occurs several times in the tree
        // into one entry.
        if (std::optional<CPubKey> root = key->GetRootPubKey()) pubkeys.insert(*root);
        if (std::optional<ExtPubKey> xpub = key->GetRootXpub()) ext_pubs.insert(*xpub);
    }
    for (const auto& sub : m_subdescriptor_args)
        sub->CollectPubKeys(pubkeys, ext_pubs);
}

std::vector<std::string> DescriptorImpl::CollectWarnings() const
{
    // The node's own warnings come first, then those of each sub in argument order; repeated ones
    // are kept.
    std::vector<std::string> warnings = m_warnings;
    for (const auto& sub : m_subdescriptor_args) {
        std::vector<std::string> sub_warnings = sub->CollectWarnings();
        warnings.insert(warnings.end(), sub_warnings.begin(), sub_warnings.end());
    }
    return warnings;
}

// Subs are taken from the back of the stack, so the last one is visited first. fn must not depend
// on the order, which holds for the maximum and the sum computed below. The raw pointers stay
// valid because the tree owns its nodes and is not changed during the walk.
template<typename Fn> void DescriptorImpl::ForEachKeyInTree(Fn fn) const
{
    // An explicit stack: the tree may be deep, the walk never recurses.
    std::vector<const DescriptorImpl*> todo{this};
    while (!todo.empty()) {
        const DescriptorImpl* node = todo.back();
        todo.pop_back();
        for (const auto& key : node->m_key_args)
            fn(*key);
        for (const auto& sub : node->m_subdescriptor_args)
            todo.push_back(sub.get());
    }
}

uint32_t DescriptorImpl::MaxKeyExpressionIndex() const
{
    // A tree without keys also gives 0, the same answer as one whose highest index is 0.
    uint32_t max_index = 0;
    ForEachKeyInTree([&](const PubkeyProvider& key) { max_index = std::max(max_index, key.m_key_expr_index); });
    return max_index;
}

size_t DescriptorImpl::KeyExpressionCount() const
{
    size_t count = 0;
    // Asks each key for its count instead of adding one, so a key argument may stand for several
    // key expressions.
    ForEachKeyInTree([&](const PubkeyProvider& key) { count += key.KeyExpressionCount(); });
    return count;
}

// Deep copies, since each node is the sole owner of its keys; their order is kept because
// MakeScripts receives the public keys in it.
std::vector<std::unique_ptr<PubkeyProvider>> DescriptorImpl::CloneKeys() const
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.reserve(m_key_args.size());
    for (const auto& key : m_key_args)
        keys.push_back(key->Clone());
    return keys;
}

std::vector<std::unique_ptr<DescriptorImpl>> DescriptorImpl::CloneSubs() const
{
    std::vector<std::unique_ptr<DescriptorImpl>> subs;
    subs.reserve(m_subdescriptor_args.size());
    for (const auto& sub : m_subdescriptor_args)
        subs.push_back(sub->Clone());
    return subs;
}

uint256 ComputeDescriptorId(const Descriptor& descriptor)
{
    // The compatibility form gives one id to a descriptor whether its hardened steps were typed as
    // "h" or "'". Any change to this text, its checksum included, would change the ids of
    // descriptors already stored.
    const std::string text = descriptor.ToString(/*compat_format=*/true);
    uint256 id;
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Digest(id.data());
    return id;
}
