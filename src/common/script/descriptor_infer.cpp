/*
 * Works from an output script back to a descriptor tree, asking a signing provider for the
 * scripts, keys and origins that the script itself only commits to by hash.
 * InferDescriptorForScript is the recursive centre: script-hash and taproot cases fetch an inner
 * script and call it again with a narrower context, while key cases end in InferKeyProvider or
 * InferXOnlyKeyProvider. A null result below the top level means that nothing fits and travels up
 * to the enclosing case, which then gives up its own descriptor. The top level alone has a last
 * resort, an address or the raw script.
 */
#include <common/script/descriptor_infer.h>

#include <common/keys/addresstype.h>
#include <common/script/descriptor_miniscript.h>
#include <common/script/descriptor_types.h>
#include <common/script/miniscript_decode.h>
#include <common/script/taproot.h>
#include <common/script/taproot_tree.h>
#include <consensus/script/interpreter.h>
#include <consensus/script/solver.h>
#include <crypto/hash/ripemd160.h>
#include <util/base/check.h>

#include <utility>

namespace {

using Ctx = ParseScriptContext;
using Solutions = std::vector<std::vector<unsigned char>>;

/** A 20-byte solution as an id. */
uint160 Hash160Of(const std::vector<unsigned char>& bytes)
{
    // Callers pass the hash found in a key-hash or script-hash output, so another size is a
    // programming error and not bad input.
    Assert(bytes.size() == 20);
    return uint160{std::span<const uint8_t>{bytes}};
}

// Recognises the two leaf shapes that have a descriptor of their own, a single key check and a
// multi_a. Null only means "neither of these": the caller still tries the general rules and
// miniscript.
std::unique_ptr<DescriptorImpl> InferTaprootLeaf(const CScript& script, const SigningProvider& provider)
{
    // A single-key leaf is a push of 32 bytes (opcode 32), the key at offsets 1 to 32 and
    // OP_CHECKSIG at offset 33, 34 bytes in all. The size is tested first so that the indexes are
    // in range.
    if (script.size() == 34 && script[0] == 32 && script[33] == OP_CHECKSIG) {
        const XOnlyPubKey key{std::span<const unsigned char>{script.data() + 1, 32}};
        return std::make_unique<PKDescriptor>(InferXOnlyKeyProvider(key, provider), /*xonly=*/true);
    }
    if (auto multi_a = ParseMultiAScript(script)) {
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        for (const auto& key_bytes : multi_a->second) {
            if (key_bytes.size() != 32) return nullptr;
            keys.push_back(InferXOnlyKeyProvider(XOnlyPubKey{key_bytes}, provider));
        }
        return std::make_unique<MultiADescriptor>(multi_a->first, std::move(keys));
    }
    return nullptr;
}

// Prefers tr() with the whole tree, then rawtr() over the output key, then null. The tree is all
// or nothing: one leaf with another version or without a descriptor discards the leaves gathered
// so far, because a partial tree would commit to a different output key.
std::unique_ptr<DescriptorImpl> InferTaproot(const std::vector<unsigned char>& program,
                                             const SigningProvider& provider)
{
    const XOnlyPubKey output_key{std::span<const unsigned char>{program}};
    TaprootSpendData spend_data;
    if (provider.LookupTaprootSpendData(output_key, spend_data)) {
        if (auto tree = ReconstructTaprootTree(spend_data, output_key)) {
            std::vector<std::unique_ptr<DescriptorImpl>> leaves;
            std::vector<int> depths;
            bool ok = true;
            for (const auto& [depth, leaf_script, leaf_version] : *tree) {
                if (leaf_version != TAPSCRIPT_LEAF_VERSION) {
                    ok = false;
                    break;
                }
                auto leaf = InferDescriptorForScript(CScript(std::span<const unsigned char>{leaf_script}), Ctx::P2TR,
                                                     provider);
                if (!leaf) {
                    ok = false;
                    break;
                }
                // Leaves and depths grow together, so entry i of both lists speaks of the same
                // leaf.
                leaves.push_back(std::move(leaf));
                depths.push_back(depth);
            }
            if (ok) {
                return std::make_unique<TRDescriptor>(InferXOnlyKeyProvider(spend_data.internal_key, provider),
                                                      std::move(leaves), std::move(depths));
            }
        }
    }
    // Also reached when spend data was found but a leaf could not be explained. A program that is
    // not a valid key gives null, and the top level then falls back to an address or raw
    // descriptor.
    if (output_key.IsFullyValid()) {
        return std::make_unique<RawTRDescriptor>(InferXOnlyKeyProvider(output_key, provider));
    }
    return nullptr;
}

/** The one classification rule for the script's type, or null. */
std::unique_ptr<DescriptorImpl> InferByType(const CScript& script, Ctx ctx, const SigningProvider& provider)
{
    Solutions data;
    const OutputScriptType type = ClassifyScript(script, data);
    // Taproot leaves use x-only keys, so the types that hold full keys or their hashes are turned
    // away there and the script goes on to InferMiniscript.
    const bool keyed_ctx = ctx == Ctx::TOP || ctx == Ctx::P2SH || ctx == Ctx::P2WSH;
    switch (type) {
    case OutputScriptType::PUBKEY:
        if (!keyed_ctx) return nullptr;
        if (auto key = InferKeyProvider(CPubKey(std::span<const unsigned char>{data[0]}), ctx, provider)) {
            return std::make_unique<PKDescriptor>(std::move(key));
        }
        return nullptr;
    case OutputScriptType::PUBKEYHASH: {
        if (!keyed_ctx) return nullptr;
        CPubKey pubkey;
        // The script holds only the key's hash. Without the key in the provider no pkh() can be
        // written, even though the type is certain.
        if (!provider.LookupPubKey(CKeyID{Hash160Of(data[0])}, pubkey)) return nullptr;
        if (auto key = InferKeyProvider(pubkey, ctx, provider)) return std::make_unique<PKHDescriptor>(std::move(key));
        return nullptr;
    }
    case OutputScriptType::WITNESS_V0_KEYHASH: {
        if (ctx != Ctx::TOP && ctx != Ctx::P2SH) return nullptr;
        CPubKey pubkey;
        if (!provider.LookupPubKey(CKeyID{Hash160Of(data[0])}, pubkey)) return nullptr;
        // The P2WPKH context replaces ctx so that uncompressed keys are refused even at top level
        // or in P2SH, where InferKeyProvider would otherwise allow them.
        if (auto key = InferKeyProvider(pubkey, Ctx::P2WPKH, provider)) {
            return std::make_unique<WPKHDescriptor>(std::move(key));
        }
        return nullptr;
    }
    case OutputScriptType::MULTISIG: {
        if (!keyed_ctx) return nullptr;
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        // Entry 0 is the threshold and the last entry is not a key: with five entries i runs from
        // 1 to 3. Comparing i + 1 avoids the wraparound that size() - 1 would have on an empty
        // list.
        for (size_t i = 1; i + 1 < data.size(); ++i) {
            auto key = InferKeyProvider(CPubKey(std::span<const unsigned char>{data[i]}), ctx, provider);
            if (!key) return nullptr;
            keys.push_back(std::move(key));
        }
        return std::make_unique<MultisigDescriptor>(static_cast<int>(data[0][0]), std::move(keys));
    }
    case OutputScriptType::SCRIPTHASH: {
        if (ctx != Ctx::TOP) return nullptr;
        CScript redeem;
        if (!provider.LookupScript(ScriptId{Hash160Of(data[0])}, redeem)) return nullptr;
        if (auto inner = InferDescriptorForScript(redeem, Ctx::P2SH, provider)) {
            return std::make_unique<SHDescriptor>(std::move(inner));
        }
        return nullptr;
    }
    case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
        if (ctx != Ctx::TOP && ctx != Ctx::P2SH) return nullptr;
        uint160 id;
        // The program is the SHA256 of the witness script, while scripts are looked up by
        // RIPEMD160 of SHA256. Hashing the program once more with RIPEMD160 gives that id without
        // knowing the script.
        Ripemd160Hasher{}.Append(data[0].data(), data[0].size()).Digest(id.data());
        CScript witness_script;
        if (!provider.LookupScript(ScriptId{id}, witness_script)) return nullptr;
        if (auto inner = InferDescriptorForScript(witness_script, Ctx::P2WSH, provider)) {
            return std::make_unique<WSHDescriptor>(std::move(inner));
        }
        return nullptr;
    }
    case OutputScriptType::WITNESS_V1_TAPROOT:
        if (ctx != Ctx::TOP) return nullptr;
        return InferTaproot(data[0], provider);
    default:
        return nullptr;
    }
}

/** A sane miniscript that the script decodes to, keys from provider. */
std::unique_ptr<DescriptorImpl> InferMiniscript(const CScript& script, Ctx ctx, const SigningProvider& provider)
{
    // The parser keeps a reference to this counter, so it has to outlive the parser. Decoding does
    // not advance it; inferred keys carry expression index 0.
    uint32_t key_exp_index = 0;
    const KeyParser parser(nullptr, &provider,
                           ctx == Ctx::P2WSH ? miniscript::MiniscriptContext::P2WSH
                                             : miniscript::MiniscriptContext::TAPSCRIPT,
                           key_exp_index);
    std::optional<miniscript::Node<uint32_t>> node = miniscript::internal::NodeFromScript(script, parser);
    if (!node || !node->IsSaneTopLevel()) return nullptr;
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.reserve(parser.m_keys.size());
    // Nodes name their keys by position in m_keys, so the order must be kept. Decoding stores
    // exactly one alternative per key, hence at(0).
    for (auto& entry : parser.m_keys)
        keys.push_back(std::move(entry.at(0)));
    return std::make_unique<MiniscriptDescriptor>(std::move(keys), std::move(*node));
}

} // namespace

std::unique_ptr<PubkeyProvider> InferKeyProvider(const CPubKey& pubkey, ParseScriptContext ctx,
                                                 const SigningProvider& provider)
{
    if (!pubkey.IsValid()) return nullptr;
    const unsigned char header = pubkey.data()[0];
    // Headers 2 and 3 mark compressed keys and 4 an uncompressed one. Hybrid headers 6 and 7 match
    // neither test and are refused in every context.
    const bool compressed = header == 2 || header == 3;
    const bool uncompressed_allowed = header == 4 && (ctx == Ctx::TOP || ctx == Ctx::P2SH);
    if (!compressed && !uncompressed_allowed) return nullptr;
    std::unique_ptr<PubkeyProvider> key = std::make_unique<ConstPubkeyProvider>(0, pubkey, /*xonly=*/false);
    KeyOrigin origin;
    if (provider.LookupKeyOrigin(pubkey.ComputeKeyID(), origin)) {
        return std::make_unique<OriginPubkeyProvider>(0, std::move(origin), std::move(key), /*apostrophe=*/false);
    }
    return key;
}

std::unique_ptr<PubkeyProvider> InferXOnlyKeyProvider(const XOnlyPubKey& xkey, const SigningProvider& provider)
{
    std::unique_ptr<PubkeyProvider> key =
        std::make_unique<ConstPubkeyProvider>(0, xkey.ToEvenCompressedKey(), /*xonly=*/true);
    // An x-only key does not tell its parity, but key ids hash the full key, so more than one id
    // may lead to the origin. The first hit wins and returns at once, which is why moving key
    // inside the loop is sound.
    for (const CKeyID& id : xkey.CandidateKeyIDs()) {
        KeyOrigin origin;
        if (provider.LookupKeyOrigin(id, origin)) {
            return std::make_unique<OriginPubkeyProvider>(0, std::move(origin), std::move(key), /*apostrophe=*/false);
        }
    }
    return key;
}

// Tries the most specific reading first and the most general last, so the order of the attempts
// decides the result: a plain multisig inside wsh() becomes multi() and does not reach the
// miniscript decoder.
std::unique_ptr<DescriptorImpl> InferDescriptorForScript(const CScript& script, ParseScriptContext ctx,
                                                         const SigningProvider& provider)
{
    if (ctx == Ctx::P2TR) {
        if (auto leaf = InferTaprootLeaf(script, provider)) return leaf;
    }
    if (auto desc = InferByType(script, ctx, provider)) return desc;
    if (ctx == Ctx::P2WSH || ctx == Ctx::P2TR) return InferMiniscript(script, ctx, provider);
    if (ctx != Ctx::TOP) return nullptr;
    CTxDestination dest;
    // The address must rebuild exactly this script, otherwise addr() would stand for a different
    // output. Any other script is kept byte for byte by the raw descriptor.
    if (DestinationFromScript(script, dest) && ScriptForDestination(dest) == script) {
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}
