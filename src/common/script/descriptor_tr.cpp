/*
 * Turns a taproot internal key with its script tree, or a bare output key, into a version 1
 * witness output. The tree is held flat: the leaves stand from left to right as subdescriptors,
 * with their depths in a parallel vector. Building the output and writing the text both recover
 * the tree from these two sequences, so their order must stay in step.
 */
#include <common/script/descriptor_types.h>

#include <common/script/taproot.h>
#include <consensus/script/interpreter.h>
#include <util/base/check.h>

#include <utility>

namespace {

std::vector<std::unique_ptr<PubkeyProvider>> OneKey(std::unique_ptr<PubkeyProvider> key)
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.push_back(std::move(key));
    return keys;
}

// Skips the prefix byte of the serialised key and keeps the 32-byte X coordinate.
XOnlyPubKey XOnlyOf(const CPubKey& key) { return XOnlyPubKey{std::span<const unsigned char>{key.data() + 1, 32}}; }

} // namespace

TRDescriptor::TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key,
                           std::vector<std::unique_ptr<DescriptorImpl>> descs, std::vector<int> depths)
    : DescriptorImpl(OneKey(std::move(internal_key)), std::move(descs), "tr"), m_depths{std::move(depths)}
{
    Assert(m_subdescriptor_args.size() == m_depths.size());
}

std::vector<CScript> TRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts,
                                               FlatSigningProvider& out) const
{
    Assert(m_depths.size() == scripts.size());
    TaprootBuilder builder;
    for (size_t i = 0; i < m_depths.size(); ++i) {
        builder.AddLeaf(m_depths[i], std::span<const unsigned char>{scripts[i].data(), scripts[i].size()},
                        TAPSCRIPT_LEAF_VERSION, /*track=*/true);
    }
    // Depths that do not close into a full tree, such as a single leaf at depth 1, yield no
    // scripts instead of an error.
    if (!builder.IsComplete()) return {};
    Assert(keys.size() == 1);
    const XOnlyPubKey internal = XOnlyOf(keys[0]);
    if (!internal.IsFullyValid()) return {};
    // Finish has to run before the output key is read and before the builder is stored under it.
    builder.Finish(internal);
    const WitnessV1Taproot output{builder.OutputKey()};
    out.taproot_builders.insert_or_assign(output, builder);
    return {ScriptForDestination(output)};
}

bool TRDescriptor::ToStringSubScriptHelper(const SigningProvider* arg, std::string& out, StringType type,
                                           const DescriptorCache* cache) const
{
    // Without leaves no private key can turn up here, so a PRIVATE request reports false.
    if (m_depths.empty()) return type != StringType::PRIVATE;
    bool any_success = false;
    // One flag per open level: false while its left child is written.
    std::vector<bool> path;
    for (size_t pos = 0; pos < m_depths.size(); ++pos) {
        if (pos) out += ',';
        // Opens levels until the path covers this leaf's depth; the root level gets no brace.
        // Depths {1, 2, 2} give "{A,{B,C}}", and a lone leaf at depth 0 gives just "A".
        while (static_cast<int>(path.size()) <= m_depths[pos]) {
            if (!path.empty()) out += '{';
            path.push_back(false);
        }
        std::string leaf;
        const bool ok = m_subdescriptor_args[pos]->ToStringHelper(arg, leaf, type, cache);
        // With PRIVATE a leaf that fails is still written, and one success among the leaves is
        // enough for the final result.
        if (!ok && type != StringType::PRIVATE) return false;
        any_success |= ok;
        out += leaf;
        // A true flag means that the right child has just ended, so the level closes and its
        // parent is examined next.
        while (!path.empty() && path.back()) {
            if (path.size() > 1) out += '}';
            path.pop_back();
        }
        if (!path.empty()) path.back() = true;
    }
    return type != StringType::PRIVATE || any_success;
}

std::unique_ptr<DescriptorImpl> TRDescriptor::Clone() const
{
    return std::make_unique<TRDescriptor>(m_key_args[0]->Clone(), CloneSubs(), m_depths);
}

RawTRDescriptor::RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key)
    : DescriptorImpl(OneKey(std::move(output_key)), "rawtr")
{}

std::vector<CScript> RawTRDescriptor::MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>,
                                                  FlatSigningProvider&) const
{
    Assert(keys.size() == 1);
    // The key becomes the output key as it stands, with no tweak and nothing recorded in the
    // provider.
    const XOnlyPubKey key = XOnlyOf(keys[0]);
    if (!key.IsFullyValid()) return {};
    return {ScriptForDestination(WitnessV1Taproot{key})};
}

std::unique_ptr<DescriptorImpl> RawTRDescriptor::Clone() const
{
    return std::make_unique<RawTRDescriptor>(m_key_args[0]->Clone());
}
