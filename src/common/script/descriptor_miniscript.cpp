/*
 * Connects miniscript trees, whose nodes name keys by plain index, with the key expressions of
 * descriptors. KeyParser collects the keys while a tree is parsed from text or decoded from
 * script; the keys then move, in the same order, into a MiniscriptDescriptor beside the tree. From
 * there ScriptMaker turns an index into key bytes and StringMaker turns it into text, each built
 * for one call and borrowing the caller's data. KeyParser's methods are const although they
 * append, so its key list, error text and cache are mutable.
 */
#include <common/script/descriptor_miniscript.h>

#include <common/script/descriptor_infer.h>
#include <common/script/miniscript_text.h>
#include <consensus/serialize/hash.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <algorithm>
#include <utility>

using miniscript::Fragment;
using miniscript::MiniscriptContext;
using miniscript::operator""_mst;

namespace {

/** Key bytes and key hashes of the derived keys of one position. */
class ScriptMaker
{
public:
    using Key = uint32_t;
    ScriptMaker(const std::vector<CPubKey>& keys, MiniscriptContext ctx) : m_keys{keys}, m_script_ctx{ctx} {}

    std::vector<unsigned char> KeyBytes(Key key) const
    {
        const CPubKey& pubkey = m_keys[key];
        // Tapscript uses x-only keys, so the leading parity byte of the 33-byte key is dropped and
        // bytes 1 to 32 remain.
        if (miniscript::IsTapscript(m_script_ctx)) return {pubkey.begin() + 1, pubkey.begin() + 33};
        return {pubkey.begin(), pubkey.end()};
    }
    std::vector<unsigned char> KeyHash(Key key) const
    {
        // Hashing KeyBytes rather than the full key makes a tapscript key hash cover 32 bytes, the
        // same id under which MakeScripts files the key.
        const std::vector<unsigned char> bytes = KeyBytes(key);
        const uint160 hash = Hash160(std::span<const unsigned char>{bytes});
        return {hash.begin(), hash.end()};
    }

private:
    const std::vector<CPubKey>& m_keys;
    const MiniscriptContext m_script_ctx;
};

/** Key text in one descriptor string type. */
class StringMaker
{
public:
    using StringType = DescriptorImpl::StringType;
    StringMaker(const SigningProvider* arg, const std::vector<std::unique_ptr<PubkeyProvider>>& keys,
                StringType type, const DescriptorCache* cache)
        : m_arg{arg}, m_keys{keys}, m_type{type}, m_cache{cache}
    {}

    std::optional<std::string> ToString(uint32_t key, bool& has_priv_key) const
    {
        const PubkeyProvider& provider = *m_keys[key];
        switch (m_type) {
        case StringType::PUBLIC:
            return provider.ToString(PubkeyProvider::StringType::PUBLIC);
        // The compatibility text is what a descriptor's id hashes: it writes
        // every hardened step as "'" here too, so that both spellings of one
        // descriptor have one id, as they do in every other descriptor.
        case StringType::COMPAT:
            return provider.ToString(PubkeyProvider::StringType::COMPAT);
        case StringType::CANONICAL:
            return provider.ToString(PubkeyProvider::StringType::CANONICAL);
        case StringType::PRIVATE: {
            std::string text;
            // The flag reports on this one key. The text is returned whether or not a private key
            // was available.
            has_priv_key = provider.ToPrivateString(*m_arg, text);
            return text;
        }
        case StringType::NORMALIZED: {
            std::string text;
            if (!provider.ToNormalizedString(*m_arg, text, m_cache)) return std::nullopt;
            return text;
        }
        }
        Assert(false);
        return std::nullopt;
    }

private:
    // Dereferenced for PRIVATE and NORMALIZED text only; the other types do not need a provider.
    const SigningProvider* m_arg;
    const std::vector<std::unique_ptr<PubkeyProvider>>& m_keys;
    const StringType m_type;
    const DescriptorCache* m_cache;
};

} // namespace

KeyParser::KeyParser(FlatSigningProvider* out, const SigningProvider* in, MiniscriptContext ctx, uint32_t& offset)
    : m_out{out}, m_in{in}, m_script_ctx{ctx}, m_offset{offset}
{}

std::optional<KeyParser::Key> KeyParser::FromString(std::span<const char> text) const
{
    Assert(m_out);
    // The index is the position the entry will take. On failure nothing is appended, and the
    // reason stays in m_key_parsing_error for the code that started the parse.
    const Key key = static_cast<Key>(m_keys.size());
    const ParseScriptContext ctx =
        miniscript::IsTapscript(m_script_ctx) ? ParseScriptContext::P2TR : ParseScriptContext::P2WSH;
    std::vector<std::unique_ptr<PubkeyProvider>> keys = ParsePubkey(m_offset, text, ctx, *m_out, m_key_parsing_error);
    if (keys.empty()) return std::nullopt;
    m_keys.push_back(std::move(keys));
    return key;
}

std::optional<std::string> KeyParser::ToString(const Key& key, bool&) const
{
    return m_keys.at(key).at(0)->ToString();
}

// The outer optional says whether derivation was tried, the inner one whether it gave a key, so a
// failure is remembered as well and not repeated.
const std::optional<CPubKey>& KeyParser::DerivedKey(Key i) const
{
    // Keys may have been added since the last call. Growing the cache can move its slots, so a
    // returned reference holds only until a call that follows new keys.
    if (m_derived.size() < m_keys.size()) m_derived.resize(m_keys.size());
    std::optional<std::optional<CPubKey>>& slot = m_derived.at(i);
    if (!slot) {
        const SigningProvider& arg = m_out ? *m_out : m_in ? *m_in : EMPTY_SIGNING_PROVIDER;
        FlatSigningProvider scratch;
        slot = m_keys.at(i).at(0)->GetPubKey(0, arg, scratch);
    }
    return *slot;
}

bool KeyParser::KeyCompare(const Key& a, const Key& b) const
{
    // Both references stay valid together: the first call already grows the cache to its full
    // size, so the second one does not reallocate it.
    const std::optional<CPubKey>& key_a = DerivedKey(a);
    const std::optional<CPubKey>& key_b = DerivedKey(b);
    if (key_a && key_b) return *key_a < *key_b;
    // Exactly one key could be derived here, and the one that could not sorts first. Two
    // underivable keys are ordered by their text, which keeps the ordering consistent for
    // duplicate detection.
    if (key_a || key_b) return !key_a;
    return m_keys.at(a).at(0)->ToString() < m_keys.at(b).at(0)->ToString();
}

std::optional<KeyParser::Key> KeyParser::AddKey(std::unique_ptr<PubkeyProvider> key) const
{
    // A null key is the inference helpers' way of refusing it; passing that on as nullopt keeps
    // null entries out of m_keys.
    if (!key) return std::nullopt;
    const Key index = static_cast<Key>(m_keys.size());
    m_keys.emplace_back();
    m_keys.back().push_back(std::move(key));
    return index;
}

std::optional<KeyParser::Key> KeyParser::KeyFromBytes(std::span<const unsigned char> bytes) const
{
    Assert(m_in);
    if (miniscript::IsTapscript(m_script_ctx)) {
        // Only the length is checked here for tapscript. In P2WSH, InferKeyProvider judges
        // validity and compression.
        if (bytes.size() != 32) return std::nullopt;
        return AddKey(InferXOnlyKeyProvider(XOnlyPubKey{bytes}, *m_in));
    }
    return AddKey(InferKeyProvider(CPubKey{bytes}, ParseScriptContext::P2WSH, *m_in));
}

std::optional<KeyParser::Key> KeyParser::KeyFromKeyHash(std::span<const unsigned char> hash) const
{
    Assert(m_in);
    if (hash.size() != 20) return std::nullopt;
    CPubKey pubkey;
    // A hash alone cannot become a key expression, so decoding fails when the provider does not
    // know the key.
    if (!m_in->LookupPubKey(CKeyID{uint160{std::span<const uint8_t>{hash.data(), hash.size()}}}, pubkey)) {
        return std::nullopt;
    }
    const ParseScriptContext ctx =
        miniscript::IsTapscript(m_script_ctx) ? ParseScriptContext::P2TR : ParseScriptContext::P2WSH;
    return AddKey(InferKeyProvider(pubkey, ctx, *m_in));
}

void CollectRelativeTimelockWarnings(const miniscript::Node<uint32_t>& root, std::vector<std::string>& warnings)
{
    // Bit 22 selects time units in a relative lock and only the low 16 bits carry the value.
    // older(65536) gets the height warning; older(4259840), which is 4194304 + 65536, the time
    // warning; older(4194305) masks to 1 and gets none.
    constexpr uint32_t TYPE_FLAG = 1u << 22;
    // An explicit stack replaces recursion, so a deep tree costs no call stack.
    std::vector<const miniscript::Node<uint32_t>*> todo{&root};
    while (!todo.empty()) {
        const auto* node = todo.back();
        todo.pop_back();
        if (node->kind == Fragment::OLDER && (node->k & ~TYPE_FLAG) > 65535) {
            if (node->k & TYPE_FLAG) {
                warnings.push_back(tinyformat::FormatToString(
                    "time-based relative locktime: older(%u) > (65535 * 512) seconds is unsafe", node->k));
            } else {
                warnings.push_back(tinyformat::FormatToString(
                    "height-based relative locktime: older(%u) > 65535 blocks is unsafe", node->k));
            }
        }
        for (const auto& sub : node->subs)
            todo.push_back(&sub);
    }
}

MiniscriptDescriptor::MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers,
                                           miniscript::Node<uint32_t> node)
    : DescriptorImpl(std::move(providers), "?"), m_node{std::move(node)}
{
    // Reads the member, since the parameter node has already been moved from.
    CollectRelativeTimelockWarnings(m_node, m_warnings);
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatisfactionElems() const
{
    const auto& bounds = m_node.stack_bounds.satisfy;
    if (!bounds.valid) return std::nullopt;
    // The net figure compares the stack before and after. B, K and W expressions leave one element
    // behind, so one more was needed at the start: a net of 2 means 3 elements for these types and
    // 2 for V.
    const bool extra = m_node.type << "B"_mst || m_node.type << "K"_mst || m_node.type << "W"_mst;
    return static_cast<int64_t>(bounds.net) + (extra ? 1 : 0);
}

std::optional<int64_t> MiniscriptDescriptor::MaxSatSize(bool) const
{
    const auto& bounds = m_node.witness_bounds.satisfy;
    if (!bounds.valid) return std::nullopt;
    return static_cast<int64_t>(bounds.value);
}

std::vector<CScript> MiniscriptDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                       FlatSigningProvider& out) const
{
    const bool tapscript = miniscript::IsTapscript(m_node.ms_ctx);
    for (const CPubKey& key : keys) {
        // In tapscript the id covers the 32 x-only bytes, matching ScriptMaker's key hashes, so a
        // hash found in the script leads to its key in out.
        const CKeyID id = tapscript ? CKeyID{Hash160(std::span<const unsigned char>{key.begin() + 1, 32})}
                                    : key.ComputeKeyID();
        out.pubkeys.emplace(id, key);
    }
    return {m_node.ToScript(ScriptMaker(keys, m_node.ms_ctx))};
}

bool MiniscriptDescriptor::ToStringHelper(const SigningProvider* arg, std::string& out, StringType type,
                                          const DescriptorCache* cache) const
{
    bool has_priv_key = false;
    std::optional<std::string> text = m_node.ToString(StringMaker(arg, m_key_args, type, cache), has_priv_key);
    if (text) out = std::move(*text);
    // For PRIVATE the result tells whether a private key was written, and out may hold text even
    // when it is false. For the other types it tells whether text could be made at all.
    if (type == StringType::PRIVATE) return has_priv_key;
    return text.has_value();
}

std::unique_ptr<DescriptorImpl> MiniscriptDescriptor::Clone() const
{
    return std::make_unique<MiniscriptDescriptor>(CloneKeys(), m_node.Clone());
}
