/*
 * Looks up and edits the preset inputs of a transaction request, all held in one map keyed by
 * outpoint. The const getters go through FindPreset and turn a missing entry into an empty result,
 * while the setters create the entry they need.
 */
#include <wallet/coincontrol/coincontrol.h>

#include <common/options/args.h>
#include <util/base/check.h>

namespace wallet {

CTxOut PresetInput::GetPrevOutput() const
{
    // Stops the process on an entry without a previous output.
    Assert(m_txout.has_value());
    return *m_txout;
}

// The option is read at construction, so a later change of the argument does not reach an existing
// object.
CCoinControl::CCoinControl() : m_no_partial_spends{gArgs.GetBoolOption("-avoidpartialspends", false)} {}

const PresetInput* CCoinControl::FindPreset(const COutPoint& outpoint) const
{
    const auto it = m_preset.find(outpoint);
    return it == m_preset.end() ? nullptr : &it->second;
}

bool CCoinControl::IsExternalPreset(const COutPoint& outpoint) const
{
    const PresetInput* entry{FindPreset(outpoint)};
    return entry && entry->HasPrevOutput();
}

std::optional<CTxOut> CCoinControl::GetExternalTxOut(const COutPoint& outpoint) const
{
    const PresetInput* entry{FindPreset(outpoint)};
    if (!entry || !entry->HasPrevOutput()) return std::nullopt;
    return entry->GetPrevOutput();
}

PresetInput& CCoinControl::AddPresetInput(const COutPoint& outpoint)
{
    // An outpoint added again takes a fresh index: after A gets 0 and B gets 1, adding A again
    // gives it 2 and leaves 0 unused.
    PresetInput& entry{m_preset[outpoint]};
    entry.SetOrderIndex(m_next_order++);
    return entry;
}

std::vector<COutPoint> CCoinControl::ListPresetInputs() const
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(m_preset.size());
    for (const auto& [outpoint, entry] : m_preset)
        outpoints.push_back(outpoint);
    return outpoints;
}

void CCoinControl::SetPresetWeight(const COutPoint& outpoint, int64_t weight)
{
    m_preset[outpoint].SetWeight(weight);
}

std::optional<int64_t> CCoinControl::GetPresetWeight(const COutPoint& outpoint) const
{
    const PresetInput* entry{FindPreset(outpoint)};
    // Empty both for an unknown outpoint and for an entry without a weight.
    return entry ? entry->GetWeight() : std::nullopt;
}

std::optional<uint32_t> CCoinControl::GetPresetSequence(const COutPoint& outpoint) const
{
    const PresetInput* entry{FindPreset(outpoint)};
    return entry ? entry->GetSequenceNumber() : std::nullopt;
}

std::pair<std::optional<CScript>, std::optional<WitnessStack>>
CCoinControl::GetPresetScripts(const COutPoint& outpoint) const
{
    const PresetInput* entry{FindPreset(outpoint)};
    if (!entry) return {std::nullopt, std::nullopt};
    return entry->GetScriptData();
}

} // namespace wallet
