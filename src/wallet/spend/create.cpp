/*
 * Builds a wallet payment: picks coins, lays out outputs and inputs, settles the fee, signs if
 * asked and checks the result against the limits. CreateWalletTransaction takes the wallet lock,
 * opens one grouped database write and runs the attempts inside it. An attempt is one run of
 * CreateTransactionInternal; a second may follow that spends coins in whole groups, and the two
 * fees decide between them. Within a run the amounts must be final before signing, because
 * signatures commit to them, and a reserved change address is kept only after the last check
 * passed.
 */
#include <wallet/spend/create.h>

#include <common/options/args.h>
#include <common/policy/policy.h>
#include <common/texts/messages.h>
#include <consensus/amount/moneystr.h>
#include <consensus/serialize/serialize.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/translation.h>
#include <util/time/time.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/db/write_failure.h>
#include <wallet/spend/available.h>
#include <wallet/spend/drivers.h>
#include <wallet/spend/spend.h>
#include <wallet/wallet/grouped_writes.h>
#include <wallet/wallet/wallet.h>
#include <wallet/walletdb/walletdb.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace wallet {
namespace {

util::Error Translated(const char* text)
{
    return util::Error{BilingualFromLiteral(TranslatableLiteral{text})};
}

// For states that the arithmetic of this code should rule out, as opposed to failures the user can
// cause. The default argument is evaluated at the call, so the message points at the failing check
// and not at this helper.
util::Error InternalBug(const char* text, const std::source_location& loc = std::source_location::current())
{
    return util::Error{BilingualFromText(FormatInternalBugMessage(text, loc))};
}

//! Default sequence of an input without a preset one.
constexpr uint32_t SEQUENCE_REPLACEABLE{0xFFFFFFFD};
// One below the final sequence 0xFFFFFFFF, so the transaction's lock time still binds, yet too
// high to signal replaceability, which takes a value of at most 0xFFFFFFFD.
constexpr uint32_t SEQUENCE_NOT_REPLACEABLE{0xFFFFFFFE};
//! The choices of coins made again after one that took a coin the mempool
//! spends already.
constexpr int MAX_RECHOICES{3};
//! One transaction in this many moves its lock time back.
constexpr uint64_t LOCK_TIME_BACKDATE_ODDS{10};
// The draw is below this bound, so a backdated lock time lies 0 to 99 blocks before the tip.
constexpr uint64_t LOCK_TIME_BACKDATE_RANGE{100};

CAmount OutputsValue(const CMutableTransaction& tx)
{
    CAmount total{0};
    for (const CTxOut& out : tx.vout)
        total += out.nValue;
    return total;
}

// Serialized size of an output: 8 bytes of amount, the script's length prefix and the script. A
// 22-byte script gives 8 + 1 + 22 = 31; an empty one gives 9.
size_t OutputSize(const CTxOut& out)
{
    return 8 + CompactSizeLength(out.scriptPubKey.size()) + out.scriptPubKey.size();
}

/** The value of the coins a selection left out only because they are the
 *  unconfirmed outputs of a replacement (or of a payment replaced), which
 *  either of the two may still undo: they count once confirmed. Caller
 *  holds the wallet lock. */
CAmount HeldBackReplacementValue(const CWallet& wallet, const CCoinControl& coin_control,
                                 const std::optional<CFeeRate>& feerate)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // With unsafe coins allowed the selection already saw these coins, and with automatic inputs
    // off it searched for none, so in both cases nothing was held back.
    if (coin_control.m_include_unsafe || !coin_control.m_add_inputs) return 0;
    // The search is repeated on a copy of the caller's settings that differs only in admitting
    // unsafe coins; the other limits, such as depth and presets, still apply.
    CCoinControl unsafe{coin_control};
    unsafe.m_include_unsafe = true;
    CAmount held{0};
    for (const COutput& coin :
         FindSpendableCoins(wallet, &unsafe, feerate, SpendableCoinFilter{}).Flatten()) {
        // The wider search also returns the safe coins, which the selection had at its disposal.
        if (coin.safe) continue;
        const CWalletTx* wtx{wallet.GetWalletTx(coin.outpoint.hash)};
        // A coin can be unsafe for other reasons, such as an untrusted sender. Only those whose
        // transaction replaces or was replaced by another count here, since the message speaks of
        // a fee bump.
        if (wtx && (wtx->Extras().m_replaces_txid || wtx->Extras().m_replaced_by_txid))
            held += coin.txout.nValue;
    }
    return held;
}

/** "Insufficient funds", with the cause and the way out when coins of an
 *  unconfirmed replacement were left out: the balance counts them, so the
 *  bare words would contradict it. */
util::Error InsufficientFunds(CAmount held_back)
{
    if (held_back <= 0) return Translated("Insufficient funds");
    return util::Error{tinyformat::FormatBilingual(
        TranslatableFormat{"Insufficient funds: %s of the balance is unconfirmed change of a payment that "
                           "replaces another (a fee bump), which is spent only once it has a confirmation; "
                           "wait for a confirmation"},
        FormatAmount(held_back))};
}

/** The message of a selection that found nothing: which balance fell
 *  short. `held_back` is the value of coins left out as an unconfirmed
 *  replacement's. */
util::Error ShortfallError(const CoinsResult& presets, const CoinsResult& available, CAmount recipients_sum,
                           CAmount selection_target, CAmount not_input_fees, CAmount held_back)
{
    // Compares face values first: if they do not even cover the recipients, fees play no part in
    // the failure.
    if (presets.TotalValue() + available.TotalValue() < recipients_sum) return InsufficientFunds(held_back);
    // Effective value is what a coin adds after paying for its own input. A 50300 coin with an
    // input fee of 680 adds 49620, so a target of 50420 (50000 to pay plus 420 of other fees)
    // fails here although 50300 covers the 50000. A missing total counts as 0.
    const CAmount effective{presets.TotalEffectiveValue().value_or(0) +
                            available.TotalEffectiveValue().value_or(0)};
    if (effective < selection_target) {
        return util::Error{tinyformat::FormatBilingual(
            TranslatableFormat{"The total exceeds your balance when the %s transaction fee is included."},
            FormatAmount(not_input_fees))};
    }
    // The totals would suffice, yet no selection was found, so only the general message fits.
    return InsufficientFunds(held_back);
}

/** Takes the fee from the recipients that pay it; an error for a recipient
 *  left with dust. */
util::Result<void> DeductFeeFromRecipients(CWallet& wallet, CMutableTransaction& tx,
                                           const std::vector<CRecipient>& recipients,
                                           const std::optional<unsigned int>& change_index, CAmount reduction,
                                           int payers)
{
    // Recipients and outputs are walked in step, and this relies on the outputs standing in
    // recipient order with at most the change output in between.
    bool first{true};
    unsigned int pos{0};
    for (const CRecipient& recipient : recipients) {
        // Steps over the change output. With two recipients and change at index 1, the recipients
        // are outputs 0 and 2; without the skip the second would be charged on the change.
        if (change_index && pos == *change_index) ++pos;
        CTxOut& out{tx.vout[pos]};
        if (recipient.subtract_fee) {
            // Splits the reduction evenly, rounding toward zero. A reduction of 1000 over 3 payers
            // takes 333 from each and the remainder 1 from the first, 334 in all. A reduction of
            // -10 gives each 3 back and the first 4, so the sum is exact either way.
            out.nValue -= reduction / payers;
            // The first payer takes the remainder, of either sign.
            if (first) {
                out.nValue -= reduction % payers;
                first = false;
            }
        }
        // The amounts passed the dust test before selection, but the deduction may have pushed one
        // below it. A negative amount gets its own message, as the fee then exceeds the whole
        // payment.
        if (IsDustOutput(out, wallet.chain().getDustRelayFeeRate())) {
            if (out.nValue < 0) return Translated("The transaction amount is too small to pay the fee");
            return Translated("The transaction amount is too small to send after the fee has been deducted");
        }
        ++pos;
    }
    return {};
}

} // namespace

size_t RecipientOutputSize(const CRecipient& recipient)
{
    return OutputSize(CTxOut{recipient.amount, ScriptForDestination(recipient.dest)});
}

bool IsDustRecipient(const CRecipient& recipient, const CFeeRate& dust_relay_fee)
{
    return IsDustOutput(CTxOut{recipient.amount, ScriptForDestination(recipient.dest)}, dust_relay_fee);
}

// Orders inputs by the index the user gave them; coins with an index come before those without.
// Two coins without one compare as equal, so a stable sort leaves them in their shuffled order.
// Indexes 1, none, 0 sort to 0, 1, none.
bool PresetOrderLess(const CCoinControl& coin_control, const std::shared_ptr<COutput>& a,
                     const std::shared_ptr<COutput>& b)
{
    const auto order_of = [&](const COutPoint& outpoint) -> std::optional<uint32_t> {
        const auto it = coin_control.m_preset.find(outpoint);
        return it == coin_control.m_preset.end() ? std::nullopt : it->second.GetOrderIndex();
    };
    const std::optional<uint32_t> ia{order_of(a->outpoint)};
    const std::optional<uint32_t> ib{order_of(b->outpoint)};
    if (ia && ib) return *ia < *ib;
    return ia.has_value() && !ib.has_value();
}

// Tells whether the tip is recent enough to serve as a lock time. The age is judged by the block's
// own timestamp against the local clock, and a node still in its initial download never qualifies.
// The block must be known to the chain, or the check throws.
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    if (chain.inInitialBlockDownload()) return false;
    int64_t block_time{0};
    CHECK_NONFATAL(chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time)));
    return block_time >= GetTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

// Sets a height-based lock time. The inputs must already be in place with one of the two default
// sequences, which is why the caller goes elsewhere once an input has a preset sequence.
void SetAntiFeeSnipingLockTime(CMutableTransaction& tx, FastRandomContext& rng, interfaces::Chain& chain,
                               const uint256& block_hash, int block_height)
{
    Assert(!tx.vin.empty());
    // A lock time at the tip keeps miners from rewriting the last block to
    // take its fees; the odd earlier one hides transactions that are held
    // back for a while among the others.
    if (IsCurrentForAntiFeeSniping(chain, block_hash)) {
        // A lock time equal to the tip height allows the very next block: with the tip at 800000
        // the transaction can enter block 800001 but not a rewritten block 800000.
        tx.nLockTime = block_height;
        if (rng.UniformBelow(LOCK_TIME_BACKDATE_ODDS) == 0) {
            const int back{static_cast<int>(rng.UniformBelow(LOCK_TIME_BACKDATE_RANGE))};
            // Clamped for short chains: at height 50 a draw of 80 would give -30, which as an
            // unsigned lock time would be a huge value. At height 800000 a draw of 37 gives
            // 799963.
            tx.nLockTime = std::max(0, block_height - back);
        }
    } else {
        tx.nLockTime = 0;
    }
    // Values from this threshold up are read as times, so a height has to stay below it.
    Assert(tx.nLockTime < LOCKTIME_THRESHOLD);
    Assert(tx.nLockTime <= static_cast<uint32_t>(block_height));
    for (const CTxIn& in : tx.vin) {
        // If all inputs were final, the lock time would be ignored.
        Assert(in.nSequence != CTxIn::SEQUENCE_FINAL);
        Assert(in.nSequence == SEQUENCE_NOT_REPLACEABLE || in.nSequence == SEQUENCE_REPLACEABLE);
    }
}

// Makes one attempt at the payment. The caller holds the wallet lock and passes at least one
// recipient, since the average payment is divided by their number. Expected failures come back as
// errors; the change address is reserved early because its script size enters the selection, long
// before it is known whether there will be change.
util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet,
                                                                 const std::vector<CRecipient>& recipients,
                                                                 std::optional<unsigned int> change_pos,
                                                                 const CCoinControl& coin_control, bool sign)
{
    interfaces::Chain& chain{wallet.chain()};
    FastRandomContext rng;
    CMutableTransaction tx;
    tx.version = coin_control.m_tx_version;
    SelectionParams params{rng};
    params.no_partial_spends = coin_control.m_no_partial_spends;
    params.include_unsafe = coin_control.m_include_unsafe;
    params.tx_version = coin_control.m_tx_version;
    // Without a request the limit is the default maximum, which is also the highest value that may
    // be requested.
    params.max_weight = coin_control.m_max_weight.value_or(DEFAULT_MAX_TX_WEIGHT);
    if (*params.max_weight < MIN_REQUESTED_MAX_WEIGHT || *params.max_weight > DEFAULT_MAX_TX_WEIGHT) {
        return util::Error{tinyformat::FormatBilingual(
            TranslatableFormat{"Maximum transaction weight must be between %d and %d"},
            MIN_REQUESTED_MAX_WEIGHT, DEFAULT_MAX_TX_WEIGHT)};
    }
    params.future_feerate = wallet.m_consolidate_fee_rate;
    // Counts the recipients' outputs only; the change output has its own size and fee below, as it
    // may not be needed. One recipient with a 22-byte script gives 10 + 1 + 31 = 42.
    params.size_without_inputs = 10 + static_cast<int32_t>(CompactSizeLength(recipients.size()));

    std::vector<CTxDestination> destinations;
    for (const CRecipient& recipient : recipients)
        destinations.push_back(recipient.dest);
    const OutputType change_type{wallet.ChooseChangeType(
        coin_control.m_change_output_type ? coin_control.m_change_output_type : wallet.m_change_type,
        destinations)};
    AddressReservation reservation{&wallet, change_type};

    CAmount recipients_sum{0};
    int payers{0};
    for (const CRecipient& recipient : recipients) {
        // Tests the full amount, before any fee is taken from it; DeductFeeFromRecipients tests
        // again afterwards.
        if (IsDustRecipient(recipient, chain.getDustRelayFeeRate())) {
            return Translated("Transaction amount too small");
        }
        params.size_without_inputs += static_cast<int32_t>(RecipientOutputSize(recipient));
        recipients_sum += recipient.amount;
        if (recipient.subtract_fee) {
            // Flag and count are set together, so the later division by the number of payers
            // cannot be by zero.
            params.subtract_fee_from_outputs = true;
            ++payers;
        }
    }

    CScript change_script;
    bilingual_str change_error;
    // A change destination given by the caller is used as it is, and no wallet address is
    // reserved.
    if (!std::holds_alternative<CNoDestination>(coin_control.m_change_dest)) {
        change_script = ScriptForDestination(coin_control.m_change_dest);
    } else {
        const util::Result<CTxDestination> reserved{reservation.Reserve(/*internal=*/true)};
        if (reserved) {
            change_script = ScriptForDestination(*reserved);
        } else {
            // Not returned at once: a payment that needs no change can still succeed without an
            // address. The error is kept and reported at the end if a change output was made after
            // all.
            change_error = BilingualFromLiteral(
                TranslatableLiteral{"Transaction needs a change address, but we can't generate it."});
            change_error += BilingualFromText(" ");
            change_error += ResultErrorMessage(reserved);
        }
        CHECK_NONFATAL(reserved.has_value() == !change_script.empty());
    }
    // The amount is 0 since size and dust threshold depend on the script alone. If no address was
    // available the script is empty and the sizes below are only approximate.
    const CTxOut change_prototype{0, change_script};
    params.change_output_size = static_cast<int32_t>(OutputSize(change_prototype));
    params.change_spend_size = EstimateSignedInputSize(change_prototype, &wallet, nullptr);
    // -1 means the wallet could not work out the size of an input spending this script.
    if (params.change_spend_size == -1) params.change_spend_size = DEFAULT_CHANGE_SPEND_SIZE;

    params.discard_feerate = ResolveDiscardFeeRate(wallet);
    const ResolvedFeeRate resolved{ResolveWalletFeeRate(wallet, coin_control)};
    params.target_feerate = resolved.feerate;
    // The resolved rate can come out above the requested one because of a minimum. Paying more
    // than the user asked for is refused rather than done silently.
    if (coin_control.m_fee_rate && params.target_feerate > *coin_control.m_fee_rate) {
        bilingual_str error{tinyformat::FormatBilingual(
            TranslatableFormat{"Fee rate (%s) is lower than the minimum fee rate setting (%s)."},
            coin_control.m_fee_rate->FormatText(FeeRateText::PER_VB),
            params.target_feerate.FormatText(FeeRateText::PER_VB))};
        if (resolved.reason == FeeReason::RequiredMinimum) {
            error += tinyformat::FormatBilingual(
                TranslatableFormat{"\nConsider modifying %s (%s) or %s (%s)."}, "-mintxfee",
                wallet.m_min_tx_fee.FormatText(FeeRateText::PER_VB), "-minrelaytxfee",
                chain.getMinRelayFeeRate().FormatText(FeeRateText::PER_VB));
        }
        return util::Error{error};
    }
    // A fallback rate is a fixed guess, so it is used only if the wallet's settings permit it.
    if (resolved.reason == FeeReason::Fallback && !wallet.m_allow_fallback_fee) {
        return util::Error{tinyformat::FormatBilingual(
            TranslatableFormat{
                "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s."},
            "-fallbackfee")};
    }
    params.change_output_fee = params.target_feerate.FeeForSize(params.change_output_size);
    // The price of having change: creating it now at the target rate and spending it later at the
    // discard rate. At 10 per byte a 31-byte output costs 310, and a 68-byte input at 3 costs 204,
    // together 514.
    params.change_cost =
        params.discard_feerate.FeeForSize(params.change_spend_size) + params.change_output_fee;
    const uint64_t payment{static_cast<uint64_t>(recipients_sum) / recipients.size()};
    params.change_target = DrawChangeTarget(static_cast<CAmount>(payment), params.change_output_fee, rng);
    // Change has to be worth more than spending it costs, hence the + 1, and must not be dust.
    // Below this the remainder is not made into an output.
    params.smallest_change = std::max(params.discard_feerate.FeeForSize(params.change_spend_size) + 1,
                                      DustThreshold(change_prototype, params.discard_feerate));

    // Input fees are absent because effective values already account for them. If recipients pay
    // the fee the size counts as 0, and the target is just the sum of the payments. Otherwise
    // 50000 to pay with 42 bytes at 10 gives a target of 50420.
    const CAmount not_input_fees{
        params.target_feerate.FeeForSize(params.subtract_fee_from_outputs ? 0 : params.size_without_inputs)};
    const CAmount selection_target{recipients_sum + not_input_fees};
    // With a target of 0 no coin would be needed, and a transaction must have an input; a preset
    // one satisfies that.
    if (selection_target == 0 && !coin_control.HasPresetInputs()) {
        return Translated("Transaction requires one destination of non-zero value, a non-zero feerate, or a "
                          "pre-selected input");
    }

    CoinsResult presets;
    if (coin_control.HasPresetInputs()) {
        auto collected = CollectPresetInputs(wallet, coin_control, params);
        if (!collected) return util::Error{ResultErrorMessage(collected)};
        presets = std::move(*collected);
    }
    CoinsResult available;
    // With automatic inputs off the list stays empty, so the presets have to carry the payment
    // alone.
    if (coin_control.m_add_inputs) {
        available = FindSpendableCoins(wallet, &coin_control, params.target_feerate, SpendableCoinFilter{});
    }
    auto selection = ChooseInputs(wallet, available, presets, selection_target, coin_control, params);
    // A coin the mempool spends already, by a transaction the wallet has not
    // heard of yet (one sent by another road), is chosen again: a payment of
    // it would be refused, and a bump would take the other's place.
    for (int round = 0; selection && round < MAX_RECHOICES; ++round) {
        std::unordered_set<COutPoint, SaltedSipHasherState> spent;
        for (const std::shared_ptr<COutput>& coin : selection->InputSet()) {
            // The user named this coin, so it stays even if the mempool spends it; that is how a
            // conflicting transaction can be made on purpose.
            if (coin_control.IsPreset(coin->outpoint)) continue;
            if (wallet.chain().findMempoolSpender(coin->outpoint)) spent.insert(coin->outpoint);
        }
        if (spent.empty()) break;
        // Also lowers the totals of the list, so a shortfall reported later reflects only the
        // coins that were left to choose from.
        available.RemoveCoins(spent);
        selection = ChooseInputs(wallet, available, presets, selection_target, coin_control, params);
    }
    if (!selection) {
        // A failure with its own text is passed on. An empty text means that no selection was
        // found, and the cause is then worked out from the totals.
        const bilingual_str error{ResultErrorMessage(selection)};
        if (!error.empty()) return util::Error{error};
        return ShortfallError(presets, available, recipients_sum, selection_target, not_input_fees,
                              HeldBackReplacementValue(wallet, coin_control, params.target_feerate));
    }
    const SelectionResult& result{*selection};

    tx.vout.reserve(recipients.size() + 1);
    for (const CRecipient& recipient : recipients)
        tx.vout.emplace_back(recipient.amount, ScriptForDestination(recipient.dest));

    std::optional<unsigned int> change_index;
    // What is left after the change output's own fee, or 0 if that is below the smallest change;
    // the transaction then has no change and the excess stays in the fee.
    const CAmount change_amount{result.ChangeAmount(params.smallest_change, params.change_output_fee)};
    if (change_amount > 0) {
        if (!change_pos) {
            // A random place keeps the position from revealing which output is change. With two
            // recipients the index is 0, 1 or 2, where 2 appends.
            change_index = static_cast<unsigned int>(rng.UniformBelow(tx.vout.size() + 1));
        } else if (*change_pos > tx.vout.size()) {
            // Only recipients are in the list so far, so an index equal to their number is still
            // valid.
            return Translated("Transaction change output index out of range");
        } else {
            change_index = *change_pos;
        }
        tx.vout.insert(tx.vout.begin() + *change_index, CTxOut{change_amount, change_script});
    }

    std::vector<std::shared_ptr<COutput>> inputs{result.ShuffledInputs()};
    if (coin_control.HasPresetInputs() && coin_control.m_next_order != 0 && !inputs.empty()) {
        // Must be stable: inputs without an index compare as equal and keep the shuffled order.
        std::stable_sort(inputs.begin(), inputs.end(),
                         [&](const auto& a, const auto& b) { return PresetOrderLess(coin_control, a, b); });
    }
    const bool replaceable{coin_control.m_replaceable.value_or(wallet.m_wallet_rbf)};
    const uint32_t default_sequence{replaceable ? SEQUENCE_REPLACEABLE : SEQUENCE_NOT_REPLACEABLE};
    bool anti_fee_sniping{true};
    for (const auto& coin : inputs) {
        const std::optional<uint32_t> preset_sequence{coin_control.GetPresetSequence(coin->outpoint)};
        // One preset sequence is enough to skip the automatic lock time, whose checks accept only
        // the default sequences.
        if (preset_sequence) anti_fee_sniping = false;
        tx.vin.emplace_back(coin->outpoint, CScript{}, preset_sequence.value_or(default_sequence));
        // Scripts supplied by the caller go in before the size estimate and the signing step, both
        // of which work on this transaction.
        const auto [script_sig, witness] = coin_control.GetPresetScripts(coin->outpoint);
        if (script_sig) tx.vin.back().scriptSig = *script_sig;
        if (witness) tx.vin.back().scriptWitness.stack = *witness;
    }

    if (coin_control.m_lock_time) {
        tx.nLockTime = *coin_control.m_lock_time;
    } else if (anti_fee_sniping) {
        const int height{wallet.GetLastBlockHeight()};
        Assert(height >= 0);
        SetAntiFeeSnipingLockTime(tx, rng, chain, wallet.GetLastBlockHash(), height);
    } else {
        tx.nLockTime = 0;
    }

    // Estimated with all inputs and outputs in place, so it replaces the piecewise sizes used
    // during selection as the basis of the fee.
    const TxSizeEstimate size{EstimateSignedTxSize(CTransaction{tx}, wallet, &coin_control)};
    if (size.vsize == -1) return Translated("Missing solving data for estimating transaction size");
    // The bump fees come on top: they lift unconfirmed ancestors of the chosen coins to the target
    // rate.
    const CAmount fee_needed{params.target_feerate.FeeForSize(static_cast<int32_t>(size.vsize)) +
                             result.TotalBumpFees()};
    CAmount fee_paid{result.SelectedValue() - OutputsValue(tx)};
    if (fee_paid < 0) return InternalBug("Fee paid < 0");

    // The selection may have set aside more than the final size needs; the surplus goes to the
    // change. With 100000 selected, 60000 paid and 39000 change, the fee paid is 1000; if 800 is
    // needed, change grows to 39200.
    if (change_index && fee_needed < fee_paid) {
        CTxOut& change{tx.vout.at(*change_index)};
        change.nValue += fee_paid - fee_needed;
        fee_paid = result.SelectedValue() - OutputsValue(tx);
        if (fee_paid != fee_needed) return InternalBug("Change adjustment: Fee needed != fee paid");
    }
    if (params.subtract_fee_from_outputs) {
        // Positive if the recipients still owe part of the fee. Negative if a selection without
        // change left more than the fee needs, in which case they receive the excess.
        const CAmount reduction{fee_needed - fee_paid};
        auto deducted = DeductFeeFromRecipients(wallet, tx, recipients, change_index, reduction, payers);
        if (!deducted) return util::Error{ResultErrorMessage(deducted)};
        fee_paid = result.SelectedValue() - OutputsValue(tx);
        if (fee_paid != fee_needed) return InternalBug("SFFO: Fee needed != fee paid");
    }
    // Paying more than needed is allowed here, as happens when a remainder too small for change is
    // left to the miner.
    if (fee_needed > fee_paid) return InternalBug("Fee needed > fee paid");
    // Only now is it certain that the missing address matters.
    if (change_script.empty() && change_index) return util::Error{change_error};
    // Comes after the last change to the amounts, which would invalidate the signatures.
    if (sign && !wallet.SignWalletInputs(tx)) return Translated("Signing transaction failed");

    const CTransactionRef built{MakeTransactionRef(std::move(tx))};
    // A signed transaction is weighed as it is; an unsigned one lacks its signatures, so the
    // estimate stands in.
    const int64_t weight{sign ? TransactionWeight(*built) : size.weight};
    if (weight > DEFAULT_MAX_TX_WEIGHT) return Translated("Transaction too large");
    if (fee_paid > wallet.m_max_tx_fee) {
        return util::Error{
            BilingualFromText(TransactionErrorMessage(node::TransactionError::MaxFeeExceeded).untranslated)};
    }
    if (gArgs.GetBoolOption("-walletrejectlongchains", true)) {
        const util::Result<void> limits{chain.checkClusterLimits(built)};
        if (!limits) return util::Error{ResultErrorMessage(limits)};
    }
    // Past the last failure, so the address will not be handed out again. This holds even if the
    // transaction has no change output.
    reservation.Keep();
    wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n",
                           SelectionAlgoName(result.GetAlgo()), result.GetWaste());
    wallet.WalletLogPrintf("Fee Calculation: Fee:%d Bytes:%u, Source: %s\n", fee_paid, size.vsize,
                           FeeSourceDescription(resolved.reason));
    return CreatedTransactionResult{built, fee_paid, resolved.reason, change_index, nullptr};
}

namespace {
//! Both attempts of CreateWalletTransaction and the choice between them.
util::Result<CreatedTransactionResult> CreateWalletTransactionAttempts(CWallet& wallet,
                                                                       const std::vector<CRecipient>& recipients,
                                                                       std::optional<unsigned int> change_pos,
                                                                       const CCoinControl& coin_control,
                                                                       bool sign)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    auto first = CreateTransactionInternal(wallet, recipients, change_pos, coin_control, sign);
    if (!first) return first;
    // A second attempt is pointless if the first is free or already grouped, and a negative
    // allowance turns it off.
    if (first->fee <= 0 || wallet.m_max_aps_fee < 0 || coin_control.m_no_partial_spends) return first;

    // The same payment spending whole groups of coins per script, so that
    // an address's coins are not left partly spent.
    CCoinControl grouped_control{coin_control};
    grouped_control.m_no_partial_spends = true;
    if (first->change_index) {
        // Gives the second attempt the first one's change address, so that it reserves no other.
        // If the first had no change, the second reserves its own.
        DestinationFromScript(first->tx->vout.at(*first->change_index).scriptPubKey,
                              grouped_control.m_change_dest);
    }
    auto grouped = CreateTransactionInternal(wallet, recipients, change_pos, grouped_control, sign);
    // The first attempt is valid by itself, so a failure of the grouped one is not reported.
    if (!grouped) return first;
    // Grouping may cost up to the allowance more. With a first fee of 1000 and an allowance of
    // 100, a grouped fee of 1100 is taken and 1101 is not; at equal fees grouping wins.
    const bool use_grouped{grouped->fee <= first->fee + wallet.m_max_aps_fee};
    wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", first->fee, grouped->fee,
                           use_grouped ? "grouped" : "non-grouped");
    return use_grouped ? grouped : first;
}

} // namespace

util::Result<CreatedTransactionResult> CreateWalletTransaction(CWallet& wallet,
                                                               const std::vector<CRecipient>& recipients,
                                                               std::optional<unsigned int> change_pos,
                                                               const CCoinControl& coin_control, bool sign)
{
    // These checks come before the lock and the grouped write, so a malformed request touches no
    // wallet state.
    if (recipients.empty()) return Translated("Transaction must have at least one recipient");
    if (std::any_of(recipients.begin(), recipients.end(), [](const CRecipient& r) { return r.amount < 0; })) {
        return Translated("Transaction amounts must not be negative");
    }
    LockGuard lock{wallet.m_wallet_mutex};
    // The change addresses the attempts reserve (each an advanced index and
    // a top-up of the window, kept or given back) reach the file in one
    // synced transaction, committed before the result leaves: a kill before
    // then stores none of them, and no transaction that could use one has
    // left the wallet. A failed commit puts the reservations and the window
    // back in memory too.
    std::optional<GroupedWalletWrites> writes;
    if (wallet.HasDatabase()) writes.emplace(wallet);
    auto result = CreateWalletTransactionAttempts(wallet, recipients, change_pos, coin_control, sign);
    // Runs for a failed attempt too, as that may also have moved the address window. Throwing,
    // instead of returning an error, makes sure the built transaction does not reach the caller
    // without its change address on file.
    if (writes && !writes->Commit()) {
        throw std::runtime_error(tinyformat::FormatToString(
            "Error during descriptors keypool top up. Cannot commit changes for wallet [%s]%s",
            wallet.DisplayName(), WriteFailureNote(wallet.Database())));
    }
    return result;
}

} // namespace wallet
