// What a caller says about one transaction the wallet is about to build,
// beyond its recipients: the coins that must be spent and their per-input
// settings, where change goes, the fee policy, version, lock time and weight
// limit, and the confirmation window of the coins that may be used.
#ifndef ZARNOCK_WALLET_COINCONTROL_COINCONTROL_H
#define ZARNOCK_WALLET_COINCONTROL_COINCONTROL_H

#include <common/keys/addresstype.h>
#include <common/keys/outputtype.h>
#include <common/policy/feerate.h>
#include <common/script/signingprovider.h>
#include <common/texts/types.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

//! A witness stack as the caller gives it: one byte vector per element.
using WitnessStack = std::vector<std::vector<unsigned char>>;

/** The settings of one preset input. Every field starts empty; setters store
 *  a copy and replace an earlier value. */
class PresetInput
{
public:
    void SetPrevOutput(const CTxOut& txout) { m_txout = txout; }
    //! Requires HasPrevOutput(): callers that are not sure use
    //! CCoinControl::GetExternalTxOut.
    CTxOut GetPrevOutput() const;
    bool HasPrevOutput() const { return m_txout.has_value(); }

    void SetWeight(int64_t weight) { m_input_weight = weight; }
    std::optional<int64_t> GetWeight() const { return m_input_weight; }

    void SetSequenceNumber(uint32_t sequence) { m_sequence_number = sequence; }
    std::optional<uint32_t> GetSequenceNumber() const { return m_sequence_number; }

    void SetSigScript(const CScript& script) { m_sig_script = script; }
    void SetWitnessStack(const WitnessStack& stack) { m_witness_stack = stack; }
    bool HasScriptData() const { return m_sig_script.has_value() || m_witness_stack.has_value(); }
    std::pair<std::optional<CScript>, std::optional<WitnessStack>> GetScriptData() const
    {
        return {m_sig_script, m_witness_stack};
    }

    void SetOrderIndex(uint32_t index) { m_order_index = index; }
    std::optional<uint32_t> GetOrderIndex() const { return m_order_index; }

private:
    //! The previous output, for an input the wallet does not own or know.
    std::optional<CTxOut> m_txout;
    //! The caller's weight of the input; overrides the wallet's estimate.
    std::optional<int64_t> m_input_weight;
    std::optional<uint32_t> m_sequence_number;
    std::optional<CScript> m_sig_script;
    std::optional<WitnessStack> m_witness_stack;
    //! Place of the input in the order in which the caller chose inputs.
    std::optional<uint32_t> m_order_index;
};

/** One request's wishes for a transaction. A plain value: copied freely,
 *  never shared between threads and never stored. */
class CCoinControl
{
public:
    //! Change destination; CNoDestination lets the wallet pick one.
    CTxDestination m_change_dest{CNoDestination{}};
    //! Type of a wallet-made change address; empty means the wallet default.
    std::optional<OutputType> m_change_output_type;
    //! Coins classed as unsafe may be used.
    bool m_include_unsafe{false};
    //! Automatic selection may add wallet coins to the preset inputs.
    bool m_add_inputs{true};
    //! m_fee_rate is used even below the wallet's required minimum.
    bool m_fee_rate_forced{false};
    std::optional<CFeeRate> m_fee_rate;
    //! Confirmation target for estimation; empty means the wallet default.
    std::optional<uint32_t> m_conf_target;
    //! Whether inputs signal replaceability; empty means the wallet default.
    std::optional<bool> m_replaceable;
    //! Coins paying one script are spent all together or not at all.
    bool m_no_partial_spends;
    //! Coins paying an address marked as used are left out (avoid_reuse
    //! wallets only).
    bool m_skip_reused{false};
    FeeEstimateMode m_estimate_mode{FeeEstimateMode::Unset};
    int32_t m_min_conf{0};
    int32_t m_max_conf{9999999};
    //! Keys, scripts and origins for sizing inputs the wallet cannot sign.
    FlatSigningProvider m_solving_data;
    uint32_t m_tx_version{2};
    //! Empty: the wallet chooses the lock time.
    std::optional<uint32_t> m_lock_time;
    std::optional<int32_t> m_max_weight;
    //! The preset inputs in outpoint order. Read freely (transaction
    //! creation orders inputs by their order index); change it only through
    //! the operations below, which keep the order indexes unique.
    std::map<COutPoint, PresetInput> m_preset;
    //! Order index handed out by the next AddPresetInput; only grows.
    uint32_t m_next_order{0};

    //! Reads -avoidpartialspends (default false) from the process arguments;
    //! every other field takes its constant default.
    CCoinControl();

    bool HasPresetInputs() const { return !m_preset.empty(); }
    bool IsPreset(const COutPoint& outpoint) const { return m_preset.contains(outpoint); }
    //! Preset and carrying the previous output.
    bool IsExternalPreset(const COutPoint& outpoint) const;
    std::optional<CTxOut> GetExternalTxOut(const COutPoint& outpoint) const;

    //! Creates the entry when absent and gives it the next order index (an
    //! entry already present keeps its settings and moves to the end of the
    //! order). Returns the entry for the caller to fill.
    PresetInput& AddPresetInput(const COutPoint& outpoint);
    void RemovePresetInput(const COutPoint& outpoint) { m_preset.erase(outpoint); }
    //! Erases every entry; order indexes keep counting from where they were.
    void ClearPresetInputs() { m_preset.clear(); }
    //! The preset outpoints in outpoint order.
    std::vector<COutPoint> ListPresetInputs() const;

    //! Creates the entry when absent (without an order index).
    void SetPresetWeight(const COutPoint& outpoint, int64_t weight);
    std::optional<int64_t> GetPresetWeight(const COutPoint& outpoint) const;
    std::optional<uint32_t> GetPresetSequence(const COutPoint& outpoint) const;
    //! Both empty when the outpoint is not preset.
    std::pair<std::optional<CScript>, std::optional<WitnessStack>>
    GetPresetScripts(const COutPoint& outpoint) const;

private:
    const PresetInput* FindPreset(const COutPoint& outpoint) const;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_COINCONTROL_COINCONTROL_H
