// JSON and hex forms of amounts, output scripts and transactions.
#include <common/textforms/core_io.h>

#include <common/chainparams/selection.h>
#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_checksum.h>
#include <common/textforms/tx_json_interruptible.h>
#include <consensus/arith/uint256.h>
#include <consensus/chain/coins.h>
#include <consensus/chain/undo.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/consensus.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>
#include <consensus/serialize/serialize.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <util/base/check.h>
#include <util/json/univalue.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

/** Adds members to a caller's object: appended while the object started
 *  out empty (each name is then new, so the search for it is skipped),
 *  else set in place over a member of the same name. */
class MemberWriter
{
public:
    //! `members` is how many the caller may add: a fresh object takes room
    //! for them at once instead of growing a member at a time.
    MemberWriter(UniValue& object, size_t members) : m_object{object}, m_fresh{object.empty()}
    {
        if (m_fresh) m_object.reserve_values(members);
    }
    void operator()(std::string name, UniValue value)
    {
        if (m_fresh) {
            m_object.append_pair(std::move(name), std::move(value));
        } else {
            m_object.set_member(std::move(name), std::move(value));
        }
    }

private:
    UniValue& m_object;
    const bool m_fresh;
};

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
    in.reserve_values(6);
    if (tx.IsCoinBase()) {
        in.append_pair("coinbase", ScriptHex(txin.scriptSig));
    } else {
        in.append_pair("txid", txin.prevout.hash.ToReversedHex());
        in.append_pair("vout", UniValue{txin.prevout.n});
        UniValue script_sig{UniValue::JOBJ};
        script_sig.reserve_values(2);
        script_sig.append_pair("asm", ScriptToAsmText(txin.scriptSig, true));
        script_sig.append_pair("hex", ScriptHex(txin.scriptSig));
        in.append_pair("scriptSig", std::move(script_sig));
    }
    if (!txin.scriptWitness.IsNull()) {
        UniValue witness{UniValue::JARR};
        witness.reserve_values(txin.scriptWitness.stack.size());
        for (const auto& item : txin.scriptWitness.stack) witness.append(BytesToHex(item));
        in.append_pair("txinwitness", std::move(witness));
    }
    if (spent) {
        UniValue prevout{UniValue::JOBJ};
        prevout.reserve_values(4);
        prevout.append_pair("generated", UniValue{static_cast<bool>(spent->fCoinBase)});
        prevout.append_pair("height", UniValue{static_cast<uint32_t>(spent->nHeight)});
        prevout.append_pair("value", AmountToUniValue(spent->out.nValue));
        prevout.append_pair("scriptPubKey", OutputScriptToUniv(spent->out.scriptPubKey));
        in.append_pair("prevout", std::move(prevout));
    }
    in.append_pair("sequence", UniValue{txin.nSequence});
    return in;
}

/** One entry of "vout". */
UniValue OutputToUniv(const CTxOut& txout, size_t n, const std::function<bool(const CTxOut&)>& is_change)
{
    UniValue out{UniValue::JOBJ};
    out.reserve_values(4);
    out.append_pair("value", AmountToUniValue(txout.nValue));
    out.append_pair("n", UniValue{static_cast<uint64_t>(n)});
    out.append_pair("scriptPubKey", OutputScriptToUniv(txout.scriptPubKey));
    if (is_change && is_change(txout)) out.append_pair("ischange", UniValue{true});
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
    // Written by hand: amounts fill every output and fee of a result, and
    // a formatter pass costs more than the digits themselves.
    char text[32];
    char* p = text;
    if (negative) *p++ = '-';
    p = std::to_chars(p, text + sizeof(text), quotient).ptr;
    *p++ = '.';
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<char>('0' + remainder % 10);
        remainder /= 10;
    }
    return UniValue{UniValue::JNUM, std::string(text, p + 8)};
}

void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex, bool include_address,
                  const SigningProvider* provider)
{
    MemberWriter put{out, 5};
    put("asm", ScriptToAsmText(script, false));
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = ClassifyScript(script, solutions);
    CTxDestination dest;
    // A bare key has a destination but no address of its own.
    const bool has_address =
        include_address && DestinationFromScript(script, dest) && type != OutputScriptType::PUBKEY;
    std::string address;
    if (has_address) address = FormatDestination(dest, GetChainParams().Prefixes());
    // Without a provider, a key hash or script hash output (legacy or version
    // 0 witness) reveals neither its key nor its script, so its inferred
    // descriptor is always addr() of its address: built here without
    // inferring one.
    const bool hash_only = type == OutputScriptType::PUBKEYHASH || type == OutputScriptType::SCRIPTHASH ||
                           type == OutputScriptType::WITNESS_V0_KEYHASH ||
                           type == OutputScriptType::WITNESS_V0_SCRIPTHASH;
    if (include_address && !provider && has_address && hash_only) {
        put("desc", AppendChecksum("addr(" + address + ")"));
    } else if (include_address) {
        const std::unique_ptr<Descriptor> desc =
            InferDescriptorFromScript(script, provider ? *provider : EMPTY_SIGNING_PROVIDER);
        // An unsolvable descriptor of a script that is its destination's own
        // is addr() of that address: the text is built from the address
        // already formatted instead of encoding it a second time.
        if (has_address && !desc->IsSolvable() && ScriptForDestination(dest) == script) {
            put("desc", AppendChecksum("addr(" + address + ")"));
        } else {
            put("desc", desc->ToString());
        }
    }
    if (include_hex) put("hex", ScriptHex(script));
    if (has_address) put("address", std::move(address));
    put("type", OutputScriptTypeName(type));
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
              const CTxUndo* txundo, TxVerbosity verbosity, const std::function<bool(const CTxOut&)>& is_change)
{
    TxToUnivInterruptible(tx, block_hash, entry, include_hex, txundo, verbosity, is_change, {});
}

void TxToUnivInterruptible(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
                           const CTxUndo* txundo, TxVerbosity verbosity,
                           const std::function<bool(const CTxOut&)>& is_change,
                           const std::function<void()>& interruption_point)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    MemberWriter put{entry, 12};

    put("txid", tx.GetHash().ToReversedHex());
    put("hash", tx.GetWitnessHash().ToReversedHex());
    put("version", UniValue{tx.version});
    const uint64_t size = GetSerializeSize(TX_FORM_WITNESS(tx));
    const uint64_t weight = (WITNESS_SCALE_FACTOR - 1) * GetSerializeSize(TX_FORM_LEGACY(tx)) + size;
    put("size", UniValue{size});
    put("vsize", UniValue{(weight + WITNESS_SCALE_FACTOR - 1) / WITNESS_SCALE_FACTOR});
    put("weight", UniValue{weight});
    put("locktime", UniValue{tx.nLockTime});

    // Sums of amounts the caller vouches for; an overflow makes the fee
    // out of range instead of wrapping.
    bool overflow = false;
    CAmount amount_in = 0;
    const bool show_prevouts = verbosity == TxVerbosity::SHOW_DETAILS_PREVOUTS;
    UniValue vin{UniValue::JARR};
    vin.reserve_values(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        if (interruption_point) interruption_point();
        const Coin* coin = txundo ? &txundo->spent_coins.at(i) : nullptr;
        if (coin) overflow |= __builtin_add_overflow(amount_in, coin->out.nValue, &amount_in);
        vin.append(InputToUniv(tx, tx.vin[i], show_prevouts ? coin : nullptr));
    }
    put("vin", std::move(vin));

    CAmount amount_out = 0;
    UniValue vout{UniValue::JARR};
    vout.reserve_values(tx.vout.size());
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        if (interruption_point) interruption_point();
        if (txundo) overflow |= __builtin_add_overflow(amount_out, tx.vout[i].nValue, &amount_out);
        vout.append(OutputToUniv(tx.vout[i], i, is_change));
    }
    put("vout", std::move(vout));

    if (txundo) {
        CAmount fee = 0;
        overflow |= __builtin_sub_overflow(amount_in, amount_out, &fee);
        if (overflow) fee = -1;
        CHECK_NONFATAL(MoneyRange(fee));
        put("fee", AmountToUniValue(fee));
    }
    if (!block_hash.IsNull()) put("blockhash", block_hash.ToReversedHex());
    if (include_hex) put("hex", TransactionToHex(tx));
}

std::string TransactionToHex(const CTransaction& tx)
{
    DataStream s;
    // Sized first: a block's JSON writes the hex of every transaction.
    s.reserve(GetSerializeSize(TX_FORM_WITNESS(tx)));
    s << TX_FORM_WITNESS(tx);
    return BytesToHex(std::span{s.data(), s.size()});
}
