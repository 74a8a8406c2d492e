#include <wallet/wallet/loadable_range.h>

#include <wallet/scriptpubkeyman/descriptor_spkm.h>

namespace wallet {

int64_t MaxLoadablePositions(int64_t keypool_target)
{
    const int64_t target{
        std::clamp<int64_t>(keypool_target, 0, DescriptorScriptPubKeyMan::MAX_DERIVATION_INDEX)};
    return MAX_USED_POSITIONS + std::max(MAX_WRITTEN_WINDOW, target);
}

int64_t PositionsToLoad(const WalletDescriptor& desc)
{
    if (!desc.descriptor->IsRange()) return 1;
    const int64_t last{std::max<int64_t>(desc.GetEnd(), desc.m_next_index)};
    return std::max<int64_t>(last - desc.m_range_start, 0);
}

bool IsLoadableRange(const WalletDescriptor& desc, int64_t keypool_target)
{
    return PositionsToLoad(desc) <= MaxLoadablePositions(keypool_target);
}

} // namespace wallet
