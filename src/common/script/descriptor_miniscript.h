// Miniscript inside descriptors: the descriptor over a miniscript tree and
// the key contexts through which the miniscript templates meet descriptor
// keys (parsing and decoding, printing, script building). Used by the
// descriptor units only.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_MINISCRIPT_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_MINISCRIPT_H

#include <common/script/descriptor_impl.h>
#include <common/script/miniscript.h>
#include <common/script/pubkey_parse.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** Keys from text (parsing, with m_out) or from script bytes (decoding,
 *  with m_in); a key is an index into m_keys. */
class KeyParser
{
public:
    using Key = uint32_t;

    KeyParser(FlatSigningProvider* out, const SigningProvider* in, miniscript::MiniscriptContext ctx,
              uint32_t& offset);

    miniscript::MiniscriptContext MsContext() const { return m_script_ctx; }
    std::optional<Key> FromString(std::span<const char> text) const;
    std::optional<std::string> ToString(const Key& key, bool&) const;
    bool KeyCompare(const Key& a, const Key& b) const;
    std::optional<Key> KeyFromBytes(std::span<const unsigned char> bytes) const;
    std::optional<Key> KeyFromKeyHash(std::span<const unsigned char> hash) const;

    FlatSigningProvider* m_out;
    const SigningProvider* m_in;
    //! One entry per key, each one key expression per path alternative.
    mutable std::vector<std::vector<std::unique_ptr<PubkeyProvider>>> m_keys;
    mutable std::string m_key_parsing_error;

private:
    /** The key of entry i at position 0, derived once and remembered, so a
     *  duplicate-key check costs one derivation per key. */
    const std::optional<CPubKey>& DerivedKey(Key i) const;
    std::optional<Key> AddKey(std::unique_ptr<PubkeyProvider> key) const;

    const miniscript::MiniscriptContext m_script_ctx;
    uint32_t& m_offset;
    mutable std::vector<std::optional<std::optional<CPubKey>>> m_derived;
};

class MiniscriptDescriptor final : public DescriptorImpl
{
public:
    MiniscriptDescriptor(std::vector<std::unique_ptr<PubkeyProvider>> providers, miniscript::Node<uint32_t> node);

    bool IsSolvable() const override { return true; }
    std::optional<int64_t> ScriptSize() const override { return static_cast<int64_t>(m_node.ScriptSize()); }
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                     FlatSigningProvider& out) const override;
    bool ToStringHelper(const SigningProvider* arg, std::string& out, StringType type,
                        const DescriptorCache* cache) const override;
    std::optional<int64_t> MaxSatSize(bool) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const miniscript::Node<uint32_t> m_node;
};

/** Appends a warning to warnings for every older() of node whose relative
 *  lock exceeds what the lock type can express safely. */
void CollectRelativeTimelockWarnings(const miniscript::Node<uint32_t>& node, std::vector<std::string>& warnings);

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_MINISCRIPT_H
