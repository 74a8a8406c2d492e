// The common base of every descriptor node: key expressions, sub-descriptors
// and a name, with the text assembly, the expansion and the tree queries
// that do not depend on the kind of node. Used by the descriptor units only.
#ifndef ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_IMPL_H
#define ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_IMPL_H

#include <common/script/descriptor.h>
#include <common/script/pubkey_provider.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

/** Largest number of key expressions one parse may build (over all path
 *  alternatives), so a short multipath text cannot demand unbounded memory. */
constexpr size_t MAX_KEY_EXPRESSIONS_BUILT = 100'000;

class DescriptorImpl : public Descriptor
{
public:
    /** The kinds of text the assembly writes. */
    enum class StringType {
        PUBLIC,
        PRIVATE,
        NORMALIZED,
        CANONICAL,
        COMPAT,
    };

    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, const std::string& name);
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script,
                   const std::string& name);
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys,
                   std::vector<std::unique_ptr<DescriptorImpl>> scripts, const std::string& name);

    bool IsRange() const override;
    bool IsSolvable() const override;
    std::string ToString(bool compat_format = false) const final;
    std::string ToCanonicalString() const final;
    bool IsSingleType() const override { return true; }
    bool HasAllPrivateKeys(const SigningProvider& provider) const override;
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& provider, std::string& out,
                            const DescriptorCache* cache = nullptr) const final;
    bool CanExpandPublicly() const override;
    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                FlatSigningProvider& out, DescriptorCache* write_cache = nullptr) const final;
    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                         FlatSigningProvider& out) const final;
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const final;
    void ExpandPrivate(std::span<const int> positions, const SigningProvider& provider,
                       FlatSigningProvider& out) const final;
    std::optional<OutputType> GetOutputType() const override { return std::nullopt; }
    std::optional<int64_t> ScriptSize() const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return std::nullopt; }
    void CollectPubKeys(std::set<CPubKey>& pubkeys, std::set<ExtPubKey>& ext_pubs) const final;
    bool ProducesScripts() const override { return true; }
    std::vector<std::string> CollectWarnings() const final;
    uint32_t MaxKeyExpressionIndex() const final;
    size_t KeyExpressionCount() const final;

    /** Text written right after "(" before the key expressions. */
    virtual std::string ToStringExtra() const { return {}; }
    /** The output scripts from one key per key expression and one script per
     *  sub-descriptor. */
    virtual std::vector<CScript> MakeScripts(const std::vector<CPubKey>& pubkeys, std::span<const CScript> scripts,
                                             FlatSigningProvider& out) const = 0;
    /** Appends the sub-descriptors' texts, separated by ",". */
    virtual bool ToStringSubScriptHelper(const SigningProvider* arg, std::string& out, StringType type,
                                         const DescriptorCache* cache) const;
    /** The whole text of this node (without checksum). */
    virtual bool ToStringHelper(const SigningProvider* arg, std::string& out, StringType type,
                                const DescriptorCache* cache) const;
    /** Bytes of the satisfaction as an enclosing sh() or wsh() sees it. */
    virtual std::optional<int64_t> MaxSatSize(bool) const { return std::nullopt; }
    virtual std::unique_ptr<DescriptorImpl> Clone() const = 0;

protected:
    const std::vector<std::unique_ptr<PubkeyProvider>> m_key_args;
    const std::string m_name;
    //! Filled only by the miniscript descriptor.
    std::vector<std::string> m_warnings;
    const std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;

    /** Clones of the key expressions, in order. */
    std::vector<std::unique_ptr<PubkeyProvider>> CloneKeys() const;
    /** Clones of the sub-descriptors, in order. */
    std::vector<std::unique_ptr<DescriptorImpl>> CloneSubs() const;
    /** One key expression's text in the given string type. */
    static bool KeyToString(const PubkeyProvider& key, const SigningProvider* arg, std::string& out, StringType type,
                            const DescriptorCache* cache);

private:
    /** fn(key) for every key expression of the tree. */
    template<typename Fn> void ForEachKeyInTree(Fn fn) const;
    bool ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                      std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                      DescriptorCache* write_cache) const;
};

#endif // ZARNOCK_COMMON_SCRIPT_DESCRIPTOR_IMPL_H
