// JSON and hex forms of amounts, output scripts and transactions.
#include <common/textforms/core_io.h>

#include <common/keys/addresstype.h>
#include <common/chainparams/selection.h>
#include <consensus/chain/coins.h>
#include <consensus/rules/consensus.h>
#include <crypto/bytes/hex_base.h>
#include <util/json/univalue.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <util/format/tinyformat.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/undo.h>
#include <util/base/check.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

std::string ScriptHex(const CScript& script) { return BytesToHex(std::span{script.data(), script.size()}); }

UniValue OutputScriptToUniv(const CScript& script)
{
    UniValue out{UniValue::JOBJ};
    ScriptToUniv(script, out, true, true);
    return out;
}

/** One entry of "vin"; spent, when given, adds its "prevout". */
UniValue InputToUniv(const CTransaction& tx, const CTxIn& txin, const Coin* spent)
{
    UniValue in{UniValue::JOBJ};
    if (tx.IsCoinBase()) {
        in.set_member("coinbase", ScriptHex(txin.scriptSig));
    } else {
        in.set_member("txid", txin.prevout.hash.ToReversedHex());
        in.set_member("vout", UniValue{txin.prevout.n});
        UniValue script_sig{UniValue::JOBJ};
        script_sig.set_member("asm", ScriptToAsmText(txin.scriptSig, true));
        script_sig.set_member("hex", ScriptHex(txin.scriptSig));
        in.set_member("scriptSig", std::move(script_sig));
    }
    if (!txin.scriptWitness.IsNull()) {
        UniValue witness{UniValue::JARR};
        for (const auto& item : txin.scriptWitness.stack) witness.append(BytesToHex(item));
        in.set_member("txinwitness", std::move(witness));
    }
    if (spent) {
        UniValue prevout{UniValue::JOBJ};
        prevout.set_member("generated", UniValue{static_cast<bool>(spent->fCoinBase)});
        prevout.set_member("height", UniValue{static_cast<uint32_t>(spent->nHeight)});
        prevout.set_member("value", AmountToUniValue(spent->out.nValue));
        prevout.set_member("scriptPubKey", OutputScriptToUniv(spent->out.scriptPubKey));
        in.set_member("prevout", std::move(prevout));
    }
    in.set_member("sequence", UniValue{txin.nSequence});
    return in;
}

/** One entry of "vout". */
UniValue OutputToUniv(const CTxOut& txout, size_t n, const std::function<bool(const CTxOut&)>& is_change)
{
    UniValue out{UniValue::JOBJ};
    out.set_member("value", AmountToUniValue(txout.nValue));
    out.set_member("n", UniValue{static_cast<uint64_t>(n)});
    out.set_member("scriptPubKey", OutputScriptToUniv(txout.scriptPubKey));
    if (is_change && is_change(txout)) out.set_member("ischange", UniValue{true});
    return out;
}

} // namespace

UniValue AmountToUniValue(CAmount amount)
{
    constexpr int64_t units = COIN;
    // Both parts truncate towards zero, so for a negative amount both are
    // negated; the smallest 64-bit value still fits since neither part is
    // the whole amount.
    int64_t quotient = amount / units;
    int64_t remainder = amount % units;
    const bool negative = amount < 0;
    if (negative) {
        quotient = -quotient;
        remainder = -remainder;
    }
    return UniValue{UniValue::JNUM, tinyformat::FormatToString("%s%d.%08d", negative ? "-" : "", quotient, remainder)};
}

void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex, bool include_address,
                  const SigningProvider* provider)
{
    out.set_member("asm", ScriptToAsmText(script, false));
    if (include_address) {
        out.set_member("desc", InferDescriptorFromScript(script, provider ? *provider : EMPTY_SIGNING_PROVIDER)
                                   ->ToString());
    }
    if (include_hex) out.set_member("hex", ScriptHex(script));
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = ClassifyScript(script, solutions);
    CTxDestination dest;
    // A bare key has a destination but no address of its own.
    if (include_address && DestinationFromScript(script, dest) && type != OutputScriptType::PUBKEY) {
        out.set_member("address", FormatDestination(dest, GetChainParams().Prefixes()));
    }
    out.set_member("type", OutputScriptTypeName(type));
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
              const CTxUndo* txundo, TxVerbosity verbosity, const std::function<bool(const CTxOut&)>& is_change)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);

    entry.set_member("txid", tx.GetHash().ToReversedHex());
    entry.set_member("hash", tx.GetWitnessHash().ToReversedHex());
    entry.set_member("version", UniValue{tx.version});
    const uint64_t size = GetSerializeSize(TX_FORM_WITNESS(tx));
    const uint64_t weight = (WITNESS_SCALE_FACTOR - 1) * GetSerializeSize(TX_FORM_LEGACY(tx)) + size;
    entry.set_member("size", UniValue{size});
    entry.set_member("vsize", UniValue{(weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR});
    entry.set_member("weight", UniValue{weight});
    entry.set_member("locktime", UniValue{tx.nLockTime});

    // Sums of amounts the caller vouches for; an overflow makes the fee
    // out of range instead of wrapping.
    bool overflow = false;
    CAmount amount_in = 0;
    const bool show_prevouts = verbosity == TxVerbosity::SHOW_DETAILS_PREVOUTS;
    UniValue vin{UniValue::JARR};
    vin.reserve_values(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const Coin* coin = txundo ? &txundo->spent_coins.at(i) : nullptr;
        if (coin) overflow |= __builtin_add_overflow(amount_in, coin->out.nValue, &amount_in);
        vin.append(InputToUniv(tx, tx.vin[i], show_prevouts ? coin : nullptr));
    }
    entry.set_member("vin", std::move(vin));

    CAmount amount_out = 0;
    UniValue vout{UniValue::JARR};
    vout.reserve_values(tx.vout.size());
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        if (txundo) overflow |= __builtin_add_overflow(amount_out, tx.vout[i].nValue, &amount_out);
        vout.append(OutputToUniv(tx.vout[i], i, is_change));
    }
    entry.set_member("vout", std::move(vout));

    if (txundo) {
        CAmount fee = 0;
        overflow |= __builtin_sub_overflow(amount_in, amount_out, &fee);
        if (overflow) fee = -1;
        CHECK_NONFATAL(MoneyRange(fee));
        entry.set_member("fee", AmountToUniValue(fee));
    }
    if (!block_hash.IsNull()) entry.set_member("blockhash", block_hash.ToReversedHex());
    if (include_hex) entry.set_member("hex", TransactionToHex(tx));
}

std::string TransactionToHex(const CTransaction& tx)
{
    DataStream s;
    s << TX_FORM_WITNESS(tx);
    return BytesToHex(std::span{s.data(), s.size()});
}
