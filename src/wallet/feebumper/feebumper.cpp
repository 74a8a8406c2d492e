/*
 * Replaces an unconfirmed wallet transaction by one that pays a higher fee, in three steps:
 * CreateFeeBumpTransaction builds the unsigned replacement, SignBumpTransaction signs it, and
 * CommitBumpTransaction stores it and marks the original as replaced. Each step takes the wallet
 * lock for itself, so the wallet may change in between, and CheckBumpPreconditions is therefore
 * run at creation and again at commit. Fees are held to the mempool's replacement rules in two
 * places: CheckBumpFeeRate tests a rate the caller gave against the original's inputs, and
 * BuildReplacement tests the built transaction, added coins included.
 */
#include <wallet/feebumper/feebumper.h>

#include <common/keys/addresstype.h>
#include <common/policy/policy.h>
#include <common/script/psbt_sign.h>
#include <common/script/psbt_transaction.h>
#include <consensus/amount/moneystr.h>
#include <consensus/chain/coins.h>
#include <consensus/rules/consensus.h>
#include <consensus/serialize/serialize.h>
#include <node/interfaces/chain.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <wallet/coincontrol/coincontrol.h>
#include <wallet/fees/fees.h>
#include <wallet/spend/create.h>
#include <wallet/spend/spend.h>
#include <wallet/wallet/balances.h>
#include <wallet/wallet/wallet.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace wallet::feebumper {
namespace {

//! The bump rate never rises by less than this per 1000 virtual bytes.
constexpr CAmount MIN_BUMP_INCREMENT{5000};

//! The builds of a replacement whose fee the mempool's rules may still raise.
constexpr int MAX_REPLACEMENT_BUILDS{3};

Result Fail(std::vector<bilingual_str>& errors, Result code, std::string message)
{
    errors.push_back(BilingualFromText(std::move(message)));
    return code;
}

//! A rate as whole pellions per 1000 virtual bytes, rounded down.
CAmount PerKvb(const CFeeRate& rate) { return rate.FeePerKvb(); }

/** The largest weight of an external input: as it is now, with every
 *  signature its scripts check grown to 72 bytes. */
int64_t MaxExternalInputWeight(const CTransaction& tx, unsigned int index, const CTxOut& spent,
                               const PrecomputedTransactionData& txdata)
{
    const CTxIn& in{tx.vin[index]};
    // Weight counts the input's own fields four times and its witness once. An input with an empty
    // scriptSig is 41 bytes, so 164; a witness of one 71-byte signature and a 33-byte key is 1 +
    // 72 + 34 = 107, giving 271. The gap added at the end brings the signature to 72 bytes, so
    // 272.
    const int64_t base{3 * int64_t(GetSerializeSize(in)) + int64_t(GetSerializeSize(in)) +
                       int64_t(GetSerializeSize(in.scriptWitness.stack))};
    SignatureWeights weights;
    const TransactionSignatureChecker checker{&tx, index, spent.nValue, &txdata, MissingDataBehavior::FAIL};
    const SignatureWeightChecker counting{weights, checker};
    // Only the signatures met count; whether the scripts pass does not.
    VerifyInputScripts(in.scriptSig, spent.scriptPubKey, &in.scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS,
                       counting);
    return base + weights.MaxWeightGap();
}

/** Builds the replacement of `old_tx` and checks its fee against the
 *  mempool's replacement rules at the replacement's largest signed size. A
 *  replacement at the wallet's own rate that falls short (one smaller than
 *  the original, or one whose added coins change its size) is built again
 *  at the rate that meets them; one at the caller's rate is refused, and so
 *  is one whose needed fee is above -maxtxfee. */
Result BuildReplacement(CWallet& wallet, const CTransaction& old_tx, CAmount old_fee,
                        const std::vector<CRecipient>& recipients, CCoinControl& control, bool caller_rate,
                        std::vector<bilingual_str>& errors, CAmount& new_fee, CMutableTransaction& mtx)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const int64_t old_weight{TransactionWeight(old_tx)};
    const CFeeRate incremental{wallet.chain().getIncrementalRelayFeeRate()};
    // The loop ends by a return alone: a fee that suffices, a refusal, or the third build falling
    // short, so the rate is raised at most twice.
    for (int build = 1;; ++build) {
        auto created = CreateWalletTransaction(wallet, recipients, std::nullopt, control, /*sign=*/false);
        if (!created) {
            bilingual_str message{BilingualFromText("Unable to create transaction.")};
            message += BilingualFromText(" ");
            message += ResultErrorMessage(created);
            errors.push_back(message);
            return Result::WalletError;
        }
        const TxSizeEstimate size{EstimateSignedTxSize(*created->tx, wallet, &control)};
        if (size.vsize < 0) {
            return Fail(errors, Result::MiscError,
                        "Unable to estimate the size of the replacement transaction");
        }
        const CAmount needed{MinReplacementFee(old_fee, old_weight, size.weight, incremental)};
        if (created->fee >= needed) {
            new_fee = created->fee;
            mtx = CMutableTransaction{*created->tx};
            return Result::Ok;
        }
        if (needed > wallet.m_max_tx_fee) {
            return Fail(
                errors, Result::WalletError,
                tinyformat::FormatToString("The fee %s that the mempool requires to replace transaction %s "
                                           "is higher than -maxtxfee %s",
                                           FormatAmount(needed), old_tx.GetHash().HexText(),
                                           FormatAmount(wallet.m_max_tx_fee)));
        }
        if (caller_rate) {
            return Fail(errors, Result::InvalidParameter,
                        tinyformat::FormatToString(
                            "Insufficient fee %s, the mempool requires at least %s to replace transaction %s "
                            "(the old fee with the incremental relay fee, at no lower fee rate)",
                            FormatAmount(created->fee), FormatAmount(needed), old_tx.GetHash().HexText()));
        }
        if (build == MAX_REPLACEMENT_BUILDS) {
            return Fail(
                errors, Result::WalletError,
                tinyformat::FormatToString("Unable to find a fee for the replacement of transaction %s "
                                           "that the mempool requires",
                                           old_tx.GetHash().HexText()));
        }
        // The needed fee spread over the signed size: 3000 for 200 virtual bytes is 15000 per
        // 1000. The rate is never lowered, so a later build cannot fall back. m_fee_rate must be
        // set on entry, which both branches of CreateFeeBumpTransaction see to.
        const CFeeRate raised{needed, static_cast<int32_t>(size.vsize)};
        if (raised > *control.m_fee_rate) control.m_fee_rate = raised;
    }
}

} // namespace

// Four times the fee over the weight is the fee per virtual byte without the size being rounded up
// first. A fee of 1000 at weight 561 gives about 7130 per 1000 virtual bytes, where the rounded
// size of 141 would give 7092. The weight has to fit 32 bits.
CFeeRate WeightedFeeRate(CAmount fee, int64_t weight)
{
    return CFeeRate{fee * WITNESS_SCALE_FACTOR, static_cast<int32_t>(weight)};
}

// The highest of three lower bounds. With an old fee of 1000 at weight 400, a new weight of 600
// and an increment of 1000 per 1000 virtual bytes, by_relay is 1000 + 150 = 1150, by_rate is 1000
// * 600 / 400 = 1500 and by_gain is 1001, so the answer is 1500. At an unchanged weight by_relay
// wins with 1100. old_weight must not be zero, as it divides.
CAmount MinReplacementFee(CAmount old_fee, int64_t old_weight, int64_t new_weight,
                          const CFeeRate& incremental)
{
    const int64_t new_vsize{(new_weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR};
    // The replacement pays for its own relay on top of what it evicts.
    const CAmount by_relay{old_fee + incremental.FeeForSize(static_cast<int32_t>(new_vsize))};
    // It pays no less per weight unit: new_fee / new_weight is at least
    // old_fee / old_weight, rounded up to whole pellions.
    const __int128 scaled{__int128{old_fee} * new_weight};
    // The product is 128 bits wide because it can pass the 64-bit limit of about 9.2 * 10^18: a
    // fee of 10^14 at weight 100000 is 10^19. The remainder adds one, so 1000 * 301 / 300 = 1003.3
    // becomes 1004; rounded down, the new rate would be just below the old.
    const CAmount by_rate{static_cast<CAmount>(scaled / old_weight + (scaled % old_weight != 0 ? 1 : 0))};
    // And its diagram is better somewhere: a replacement no smaller than the
    // original pays more than it.
    const CAmount by_gain{new_weight >= old_weight ? old_fee + 1 : old_fee};
    // by_gain decides where the other two stand still: with a zero increment and equal weights
    // they give the old fee itself.
    return std::max({by_relay, by_rate, by_gain});
}

// Passes on the wrapped checker's verdict and, as a side effect, sums up the signatures that hold.
// One that fails is not counted, so a multisig signature tried against several keys counts once,
// at the key it matches.
bool SignatureWeightChecker::CheckEcdsaSignature(const std::vector<unsigned char>& sig,
                                                 const std::vector<unsigned char>& pubkey,
                                                 const CScript& script_code, SigVersion sigversion) const
{
    if (!m_checker.CheckEcdsaSignature(sig, pubkey, script_code, sigversion)) return false;
    // Both sums are in weight units: a signature in scriptSig weighs four per byte, so one of 71
    // bytes adds 4 and 284, leaving 4 * 72 - 284 = 4 to grow; in a version 0 witness it adds 1 and
    // 71, leaving 1.
    switch (sigversion) {
    case SigVersion::BASE:
        m_weights.m_sig_count += 4;
        m_weights.m_sig_weight += 4 * int64_t(sig.size());
        break;
    case SigVersion::WITNESS_V0:
        m_weights.m_sig_count += 1;
        m_weights.m_sig_weight += int64_t(sig.size());
        break;
    // Taproot and tapscript check Schnorr signatures, not ECDSA ones, so neither is expected to
    // reach this method.
    case SigVersion::TAPROOT:
    case SigVersion::TAPSCRIPT:
        Assert(false);
    }
    return true;
}

// Refuses a bump that would take outputs from a later transaction, repeat an earlier bump or
// replace something no longer pending. It reads wallet and mempool state, and its callers here
// hold the wallet lock across it. The first failing test decides the code and the message.
Result CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine,
                              std::vector<bilingual_str>& errors)
{
    if (wallet.AnyOutputSpent(wtx.GetTx())) {
        return Fail(errors, Result::InvalidParameter, "Transaction has descendants in the wallet");
    }
    // A payment being made (its coins chosen, its commit still to come)
    // that spends an output would be left spending a coin the bump takes
    // away.
    for (uint32_t n = 0; n < wtx.GetTx()->vout.size(); ++n) {
        if (wallet.IsCoinHeldForPayment(COutPoint{wtx.GetHash(), n})) {
            return Fail(
                errors, Result::InvalidParameter,
                tinyformat::FormatToString("Transaction has descendants in the wallet: a payment being "
                                           "made spends its output %s:%u",
                                           wtx.GetHash().HexText(), n));
        }
    }
    if (wallet.chain().hasMempoolDescendants(wtx.GetHash())) {
        return Fail(errors, Result::InvalidParameter, "Transaction has descendants in the mempool");
    }
    // Abandoning a payment frees its coins for the wallet's later payments;
    // a bump of it would spend the coin again, and once offered would take
    // it from the later payment the user was told was made.
    if (wtx.isAbandoned()) {
        if (const auto later{wallet.LaterStandingSpenderOf(wtx)}) {
            return Fail(errors, Result::InvalidParameter,
                        tinyformat::FormatToString(
                            "Transaction was abandoned and transaction %s of this wallet, made after it, "
                            "spends its coin %s:%u",
                            later->first.HexText(), later->second.hash.HexText(), later->second.n));
        }
    }
    if (wallet.TxConfirmationDepth(wtx) != 0) {
        return Fail(errors, Result::WalletError,
                    "Transaction has been mined, or is conflicted with a mined transaction");
    }
    if (wtx.Extras().m_replaced_by_txid) {
        return Fail(errors, Result::WalletError,
                    tinyformat::FormatToString(
                        "Cannot bump transaction %s which was already bumped by transaction %s",
                        wtx.GetHash().HexText(), wtx.Extras().m_replaced_by_txid->HexText()));
    }
    if (require_mine && !AllInputsSpendWalletOutputs(wallet, *wtx.GetTx())) {
        return Fail(errors, Result::WalletError,
                    "Transaction contains inputs that don't belong to this wallet");
    }
    return Result::Ok;
}

// Judges a rate the caller chose, before coins are picked. Of mtx only the inputs are read; its
// size comes in as max_tx_size, the signed size the caller estimated. The first test that fails
// gives the message.
Result CheckBumpFeeRate(const CWallet& wallet, const CMutableTransaction& mtx, const CFeeRate& new_feerate,
                        int64_t max_tx_size, CAmount old_fee, int64_t old_weight,
                        std::vector<bilingual_str>& errors)
{
    interfaces::Chain& chain{wallet.chain()};
    const CFeeRate min_mempool{chain.getMempoolMinFeeRate()};
    if (PerKvb(min_mempool) > PerKvb(new_feerate)) {
        return Fail(errors, Result::WalletError,
                    tinyformat::FormatToString(
                        "New fee rate (%s) is lower than the minimum fee rate (%s) to get into "
                        "the mempool -- ",
                        FormatAmount(PerKvb(new_feerate)), FormatAmount(PerKvb(min_mempool))));
    }
    std::vector<COutPoint> outpoints;
    for (const CTxIn& in : mtx.vin)
        outpoints.push_back(in.prevout);
    // The extra fee that lifts unconfirmed ancestors of the inputs to the new rate; it counts
    // towards the new total below.
    const std::optional<CAmount> combined_bump{chain.computeCombinedBumpFee(outpoints, new_feerate)};
    if (!combined_bump) {
        return Fail(
            errors, Result::WalletError,
            "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of "
            "unconfirmed transactions.");
    }
    const int32_t size{static_cast<int32_t>(max_tx_size)};
    const CAmount new_total{new_feerate.FeeForSize(size) + *combined_bump};
    const CAmount incremental{chain.getIncrementalRelayFeeRate().FeeForSize(size)};
    const CAmount min_total{old_fee + incremental};
    // For 200 virtual bytes at 10000 per 1000 the new total is 2000; with an old fee of 1500 and
    // an increment of 1000 per 1000, at least 1500 + 200 = 1700 is needed, so it passes.
    if (new_total < min_total) {
        return Fail(errors, Result::InvalidParameter,
                    tinyformat::FormatToString("Insufficient total fee %s, must be at least %s (oldFee %s + "
                                               "incrementalFee %s)",
                                               FormatAmount(new_total), FormatAmount(min_total),
                                               FormatAmount(old_fee), FormatAmount(incremental)));
    }
    // A higher total fee from added coins is not enough: the mempool keeps
    // a transaction over a replacement paying less per weight unit.
    const CFeeRate old_rate{WeightedFeeRate(old_fee, old_weight)};
    // Say the original paid 1000 at weight 400, or 10 per virtual byte. A replacement of 200
    // virtual bytes at 8 pays 1600, enough for the total above, and is still refused here.
    if (new_feerate < old_rate) {
        return Fail(errors, Result::InvalidParameter,
                    tinyformat::FormatToString(
                        "New fee rate (%s) is lower than the fee rate of the transaction it "
                        "replaces (%s) -- the mempool takes no replacement that pays less "
                        "per virtual byte",
                        FormatAmount(PerKvb(new_feerate)), FormatAmount(old_rate.FeeForSize(1000))));
    }
    const CAmount required{RequiredWalletFee(wallet, size)};
    if (new_total < required) {
        return Fail(errors, Result::InvalidParameter,
                    tinyformat::FormatToString("Insufficient total fee (cannot be less than required fee %s)",
                                               FormatAmount(required)));
    }
    if (new_total > wallet.m_max_tx_fee) {
        return Fail(
            errors, Result::WalletError,
            tinyformat::FormatToString("Specified or calculated fee %s is too high (cannot be higher than "
                                       "-maxtxfee %s)",
                                       FormatAmount(new_total), FormatAmount(wallet.m_max_tx_fee)));
    }
    return Result::Ok;
}

CFeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee,
                             const CCoinControl& coin_control)
{
    // Above the old rate as the mempool weighs it, per weight unit: its
    // rate over its rounded-up virtual size may be lower.
    const CAmount old_per_kvb{WeightedFeeRate(old_fee, TransactionWeight(*wtx.GetTx())).FeePerKvb() + 1};
    const CFeeRate node_increment{wallet.chain().getIncrementalRelayFeeRate()};
    const CFeeRate increment{node_increment >= CFeeRate{MIN_BUMP_INCREMENT} ? node_increment
                                                                            : CFeeRate{MIN_BUMP_INCREMENT}};
    const CFeeRate rate{old_per_kvb + increment.FeePerKvb()};
    // The wallet's usual rate for these options is a lower bound: when it is higher, the bump goes
    // straight to it.
    const CFeeRate floor{ResolveWalletFeeRate(wallet, coin_control).feerate};
    return floor > rate ? floor : rate;
}

// The answer can be out of date once the lock is released, so creation and commit test again for
// themselves. The reasons are thrown away.
bool CanBumpTransaction(const CWallet& wallet, const Txid& txid)
{
    LockGuard lock{wallet.m_wallet_mutex};
    const CWalletTx* wtx{wallet.GetWalletTx(txid)};
    if (!wtx) return false;
    std::vector<bilingual_str> dropped;
    return CheckBumpPreconditions(wallet, *wtx, /*require_mine=*/true, dropped) == Result::Ok;
}

// old_fee, new_fee and mtx are results. old_fee is set once the preconditions hold, so it may be
// written even when a later step fails, while new_fee and mtx are written only on success.
Result CreateFeeBumpTransaction(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                                std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                CMutableTransaction& mtx, bool require_mine,
                                const std::vector<CTxOut>& outputs,
                                std::optional<uint32_t> original_change_index)
{
    if (!outputs.empty() && original_change_index) {
        return Fail(errors, Result::InvalidParameter,
                    "The options 'outputs' and 'original_change_index' are incompatible. You can only either "
                    "specify a new set of outputs, or designate a change output to be recycled.");
    }
    // A copy, since the inputs, change address and rate are filled in on the way. coin_control
    // keeps what the caller asked for, and its m_fee_rate tells further down whether the rate was
    // the caller's.
    CCoinControl control{coin_control};
    LockGuard lock{wallet.m_wallet_mutex};
    errors.clear();
    const CWalletTx* wtx{wallet.GetWalletTx(txid)};
    if (!wtx) return Fail(errors, Result::InvalidAddressOrKey, "Invalid or non-wallet transaction id");
    const CTransactionRef old_tx{wtx->GetTx()};
    if (original_change_index && *original_change_index >= old_tx->vout.size()) {
        return Fail(errors, Result::InvalidParameter, "Change position is out of range");
    }

    std::map<COutPoint, Coin> coins;
    // Indexing makes an empty entry for each input, which serves as the request; a coin still null
    // after the lookup was not found unspent.
    for (const CTxIn& in : old_tx->vin)
        coins[in.prevout];
    wallet.chain().lookupCoins(coins);
    CAmount input_total{0};
    std::vector<CTxOut> spent_outputs;
    for (const CTxIn& in : old_tx->vin) {
        const Coin& coin{coins.at(in.prevout)};
        if (coin.out.IsNull()) {
            return Fail(errors, Result::MiscError,
                        tinyformat::FormatToString("%s:%u is already spent", in.prevout.hash.HexText(),
                                                   in.prevout.n));
        }
        PresetInput& preset{control.AddPresetInput(in.prevout)};
        if (!wallet.IsMineOutpoint(in.prevout)) preset.SetPrevOutput(coin.out);
        input_total += coin.out.nValue;
        spent_outputs.push_back(coin.out);
    }

    PrecomputedTransactionData txdata;
    // Takes the outputs spent by the whole transaction, so it has to wait until the loop above has
    // gathered them. They are passed as a copy because the next loop reads spent_outputs again.
    txdata.Prepare(*old_tx, std::vector<CTxOut>{spent_outputs}, /*force=*/true);
    for (unsigned int i = 0; i < old_tx->vin.size(); ++i) {
        const COutPoint& prevout{old_tx->vin[i].prevout};
        if (!control.IsExternalPreset(prevout)) continue;
        control.SetPresetWeight(prevout, MaxExternalInputWeight(*old_tx, i, spent_outputs[i], txdata));
    }

    // Run after the coin lookup, so an input that is already spent is told first, whatever else
    // would refuse the bump.
    if (const Result checked{CheckBumpPreconditions(wallet, *wtx, require_mine, errors)};
        checked != Result::Ok) {
        return checked;
    }
    CAmount old_outputs{0};
    for (const CTxOut& out : old_tx->vout)
        old_outputs += out.nValue;
    old_fee = input_total - old_outputs;

    const std::vector<CTxOut>& kept{outputs.empty() ? old_tx->vout : outputs};
    std::vector<CRecipient> recipients;
    CAmount new_outputs_total{0};
    for (uint32_t i = 0; i < kept.size(); ++i) {
        CTxDestination dest;
        DestinationFromScript(kept[i].scriptPubKey, dest);
        // A designated index replaces the wallet's own detection entirely. Change is not passed on
        // as a recipient: only its address is kept, and the build works out a new amount, which is
        // how the higher fee can come out of the change.
        const bool is_change{original_change_index ? *original_change_index == i
                                                   : IsChangeOutput(wallet, kept[i])};
        if (is_change) {
            control.m_change_dest = dest;
        } else {
            recipients.push_back(CRecipient{dest, kept[i].nValue, false});
        }
        new_outputs_total += kept[i].nValue;
    }
    if (recipients.empty()) {
        if (std::holds_alternative<CNoDestination>(control.m_change_dest)) {
            return Fail(errors, Result::InvalidParameter,
                        "Unable to create transaction. Transaction must have at least one recipient");
        }
        // Only change: its one output pays the fee.
        recipients.push_back(CRecipient{control.m_change_dest, new_outputs_total, true});
        // The address is a recipient's now, so it must not be the change address as well.
        control.m_change_dest = CNoDestination{};
    }

    if (coin_control.m_fee_rate) {
        CMutableTransaction shaped{*old_tx};
        for (CTxIn& in : shaped.vin) {
            in.scriptSig.clear();
            in.scriptWitness.stack.clear();
        }
        shaped.vout = kept;
        const TxSizeEstimate size{EstimateSignedTxSize(CTransaction{shaped}, wallet, &control)};
        // A replacement whose size cannot be known cannot have its fee
        // checked.
        if (size.vsize < 0) {
            return Fail(errors, Result::MiscError,
                        "Unable to estimate the size of the replacement transaction");
        }
        // The size is that of the original inputs with the kept outputs; coins added later are
        // accounted for by BuildReplacement.
        if (const Result checked{CheckBumpFeeRate(wallet, shaped, *control.m_fee_rate, size.vsize, old_fee,
                                                  TransactionWeight(*old_tx), errors)};
            checked != Result::Ok) {
            return checked;
        }
    } else {
        control.m_fee_rate = EstimateBumpFeeRate(wallet, *wtx, old_fee, control);
    }

    for (const CTxIn& in : old_tx->vin)
        control.AddPresetInput(in.prevout);
    // More coins may join the original's when those cannot carry the higher fee. m_min_conf asks
    // one confirmation of them, so that the replacement brings in no new unconfirmed parent.
    control.m_add_inputs = true;
    control.m_min_conf = 1;
    return BuildReplacement(wallet, *old_tx, old_fee, recipients, control,
                            coin_control.m_fee_rate.has_value(), errors, new_fee, mtx);
}

bool SignBumpTransaction(CWallet& wallet, CMutableTransaction& mtx)
{
    LockGuard lock{wallet.m_wallet_mutex};
    if (wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        PartiallySignedTransaction psbt{mtx, 2};
        bool complete{false};
        common::PSBTFillOptions fill;
        // The first pass signs nothing: it fills in the wallet's data for the device to work with,
        // and its result is not looked at. The second pass does the signing, and an error there
        // makes the function return false.
        fill.sign = false;
        fill.finalize = true;
        fill.vip32_derivs = true;
        wallet.CompletePsbt(psbt, fill, complete);
        fill.sign = true;
        fill.vip32_derivs = false;
        if (wallet.CompletePsbt(psbt, fill, complete)) return false;
        // Fails when an input is still not final, so complete needs no test of its own.
        return FinalizeAndExtractPSBT(psbt, mtx);
    }
    return wallet.SignWalletInputs(mtx);
}

Result CommitBumpTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                             std::vector<bilingual_str>& errors, Txid& bumped_txid)
{
    LockGuard lock{wallet.m_wallet_mutex};
    // A list that still holds errors from an earlier step stops the commit, so a failed creation
    // is not stored by mistake.
    if (!errors.empty()) return Result::MiscError;
    const CWalletTx* old{txid.IsNull() ? nullptr : wallet.GetWalletTx(txid)};
    if (!old) return Fail(errors, Result::MiscError, "Invalid or non-wallet transaction id");
    // Tested again because the lock was free since creation: a block, a payment or another bump
    // may have come in between. Whether the inputs must be the wallet's was settled at creation,
    // so it is not asked here.
    if (const Result checked{CheckBumpPreconditions(wallet, *old, /*require_mine=*/false, errors)};
        checked != Result::Ok) {
        return checked;
    }
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    const Txid old_txid{old->GetHash()};
    // The original's replaced marks join the database transaction of the
    // replacement's own records: a crash leaves the wallet as it was before
    // the bump or with all of it, never one without the other.
    bool marks_set{false};
    bool marks_written{false};
    try {
        wallet.CommitTransaction(tx, old_txid, old->Extras().m_comment, old->Extras().m_to,
                                 old->Extras().m_messages, old->Extras().m_payment_requests,
                                 [&](WalletBatch& batch) {
                                     // Set before the write is tried, so the handler below also
                                     // clears the marks when the write itself throws.
                                     marks_set = true;
                                     marks_written =
                                         wallet.WriteReplacedMarks(batch, old_txid, tx->GetHash());
                                 });
    } catch (...) {
        // The replacement was not stored, so the original is not replaced.
        if (marks_set) wallet.ClearReplacedMarks(old_txid);
        throw;
    }
    bumped_txid = tx->GetHash();
    wallet.RefreshReplaced(old_txid);
    // The replacement is stored by now, so the result stays Ok and bumped_txid is set. A caller
    // has to read errors even then.
    if (!marks_written) {
        errors.push_back(BilingualFromText("Created new bumpfee transaction but could not mark the original "
                                           "transaction as replaced"));
    }
    return Result::Ok;
}

} // namespace wallet::feebumper
