// The two signing contexts through which miniscript decodes and satisfies a
// script while signing: P2WSH witness scripts (full keys, ECDSA) and
// tapscript leaves (x-only keys, Schnorr). Both borrow everything they hold.
#ifndef ZARNOCK_COMMON_SCRIPT_SIGN_SATISFIER_H
#define ZARNOCK_COMMON_SCRIPT_SIGN_SATISFIER_H

#include <common/script/miniscript.h>
#include <common/script/miniscript_decode.h>
#include <common/script/miniscript_satisfy.h>
#include <common/script/miniscript_stack.h>
#include <common/script/miniscript_types.h>
#include <common/script/sign.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/** What both contexts answer alike: time locks and hash preimages. */
class SatisfierBase
{
public:
    SatisfierBase(const SigningProvider& provider, SignatureData& sigdata,
                  const BaseSignatureCreator& creator, const CScript& script,
                  miniscript::MiniscriptContext ms_ctx)
        : m_provider{provider}, m_sigdata{sigdata}, m_creator{creator}, m_script{script}, m_ms_ctx{ms_ctx}
    {}

    miniscript::MiniscriptContext MsContext() const { return m_ms_ctx; }
    bool CheckAfter(uint32_t value) const;
    bool CheckOlder(uint32_t value) const;
    using Bytes = std::vector<unsigned char>;
    miniscript::Availability LookupSha256Preimage(const Bytes& hash, Bytes& preimage) const;
    miniscript::Availability LookupHash256Preimage(const Bytes& hash, Bytes& preimage) const;
    miniscript::Availability LookupRipemd160Preimage(const Bytes& hash, Bytes& preimage) const;
    miniscript::Availability LookupHash160Preimage(const Bytes& hash, Bytes& preimage) const;

protected:
    /** The full key behind a 20-byte key hash; a miss is recorded. */
    std::optional<CPubKey> PubKeyFromKeyHash(std::span<const unsigned char> hash) const;

    const SigningProvider& m_provider;
    SignatureData& m_sigdata;
    const BaseSignatureCreator& m_creator;
    const CScript& m_script;
    miniscript::MiniscriptContext m_ms_ctx;
};

/** The context of a P2WSH witness script. */
class WshSatisfier : public SatisfierBase
{
public:
    using Key = CPubKey;

    WshSatisfier(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator,
                 const CScript& witness_script)
        : SatisfierBase{provider, sigdata, creator, witness_script, miniscript::MiniscriptContext::P2WSH}
    {}

    /** 33 bytes starting 02/03, or 65 bytes starting 04/06/07; not checked
     *  to be on the curve. */
    static std::optional<CPubKey> KeyFromBytes(std::span<const unsigned char> bytes);
    std::optional<CPubKey> KeyFromKeyHash(std::span<const unsigned char> hash) const;
    std::vector<unsigned char> KeyBytes(const CPubKey& key) const { return {key.begin(), key.end()}; }
    std::vector<unsigned char> KeyHash(const CPubKey& key) const;
    bool KeyCompare(const CPubKey& a, const CPubKey& b) const { return a < b; }
    miniscript::Availability Sign(const CPubKey& key, std::vector<unsigned char>& sig) const;
};

/** The context of one tapscript leaf. */
class TapSatisfier : public SatisfierBase
{
public:
    using Key = XOnlyPubKey;

    TapSatisfier(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator,
                 const CScript& script, const uint256& leaf_hash)
        : SatisfierBase{provider, sigdata, creator, script, miniscript::MiniscriptContext::TAPSCRIPT},
          m_leaf_hash{leaf_hash}
    {}

    static std::optional<XOnlyPubKey> KeyFromBytes(std::span<const unsigned char> bytes);
    std::optional<XOnlyPubKey> KeyFromKeyHash(std::span<const unsigned char> hash) const;
    std::vector<unsigned char> KeyBytes(const XOnlyPubKey& key) const { return {key.begin(), key.end()}; }
    std::vector<unsigned char> KeyHash(const XOnlyPubKey& key) const;
    bool KeyCompare(const XOnlyPubKey& a, const XOnlyPubKey& b) const { return a < b; }
    miniscript::Availability Sign(const XOnlyPubKey& key, std::vector<unsigned char>& sig) const;

private:
    const uint256& m_leaf_hash;
};

/** Decodes script as miniscript in ctx and satisfies it. Only a
 *  non-malleable satisfaction holding a signature is taken (items become its
 *  stack); true when it is available for sure. */
template<typename Ctx>
bool SatisfyMiniscript(const CScript& script, const Ctx& ctx, std::vector<std::vector<unsigned char>>& items)
{
    const auto node = miniscript::internal::NodeFromScript(script, ctx);
    if (!node) return false;
    const miniscript::internal::InputStack sat = node->ProduceInput(ctx).sat;
    if (sat.malleable || !sat.has_sig) return false;
    items = sat.stack.ToVector();
    return sat.available == miniscript::Availability::YES;
}

#endif // ZARNOCK_COMMON_SCRIPT_SIGN_SATISFIER_H
