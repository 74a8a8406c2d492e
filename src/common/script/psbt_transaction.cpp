#include <common/script/psbt_transaction.h>

#include <common/script/psbt_fields.h>
#include <common/script/psbt_map.h>
#include <common/script/psbt_unsigned_tx.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

const PSBTMapMessages GLOBAL_MAP_MESSAGES{
    .separator_missing = "Separator is missing at the end of the global map",
    .duplicate_key = "Duplicate Key, global key \"%s\" already provided",
};

void Fail(const char* message) { throw std::ios_base::failure(message); }

//! The fewest bytes a version 2 input map takes: the previous txid record
//! (35), the output index record (7) and the separator.
constexpr size_t V2_SMALLEST_INPUT_MAP{43};
//! Of a version 2 output map: the amount record (11), an empty script
//! record (3) and the separator.
constexpr size_t V2_SMALLEST_OUTPUT_MAP{15};

//! Which records of the global map were read, for the version rules.
struct GlobalRecordsSeen
{
    bool tx_version{false};
    bool fallback_locktime{false};
    bool input_count{false};
    bool output_count{false};
};

//! The version rules after the global map, in their fixed order.
void CheckVersionRules(const PartiallySignedTransaction& psbt, const GlobalRecordsSeen& seen, bool unsigned_tx)
{
    if (psbt.m_version == 1U) Fail("There is no PSBT version 1");
    if (psbt.GetVersion() == 2) {
        if (!seen.tx_version) Fail("PSBT_GLOBAL_TX_VERSION is required in PSBTv2");
        if (!seen.input_count) Fail("PSBT_GLOBAL_INPUT_COUNT is required in PSBTv2");
        if (!seen.output_count) Fail("PSBT_GLOBAL_OUTPUT_COUNT is required in PSBTv2");
        if (unsigned_tx) Fail("PSBT_GLOBAL_UNSIGNED_TX is not allowed in PSBTv2");
        return;
    }
    if (!unsigned_tx) Fail("No unsigned transaction was provided");
    if (seen.tx_version) Fail("PSBT_GLOBAL_TX_VERSION is not allowed in PSBTv0");
    if (seen.fallback_locktime) Fail("PSBT_GLOBAL_FALLBACK_LOCKTIME is not allowed in PSBTv0");
    if (seen.input_count) Fail("PSBT_GLOBAL_INPUT_COUNT is not allowed in PSBTv0");
    if (seen.output_count) Fail("PSBT_GLOBAL_OUTPUT_COUNT is not allowed in PSBTv0");
    if (psbt.m_tx_modifiable) Fail("PSBT_GLOBAL_TX_MODIFIABLE is not allowed in PSBTv0");
}

//! The version 0 unsigned transaction as read: where its parts lie in the
//! data (its common shape), or as the general reader built it.
struct UnsignedTxRead
{
    std::optional<UnsignedTxLayout> layout;
    std::optional<CMutableTransaction> tx;

    bool Present() const { return layout || tx; }
};

//! Reads the unsigned transaction record's value, in place where it can.
void ReadUnsignedTx(SpanReader& s, UnsignedTxRead& read)
{
    if (std::optional<UnsignedTxLayout> layout{ReadFramedUnsignedTxInPlace(s)}) {
        read.tx.reset();
        read.layout = layout;
        return;
    }
    CMutableTransaction tx;
    ReadFramedValue(s, [&](SpanReader& r) { UnserializeMutableTransaction(r, tx, /*allow_witness=*/false); });
    for (const CTxIn& in : tx.vin) {
        if (!in.scriptSig.empty() || !in.scriptWitness.IsNull()) {
            Fail("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
        }
    }
    read.layout.reset();
    read.tx = std::move(tx);
}

//! Equal ids, compared as bytes of a fixed length: the compiler does that
//! in registers, where the id's own comparison (which also orders) is a
//! library call per input.
bool SameTxid(const Txid& a, const Txid& b) { return std::memcmp(a.data(), b.data(), Txid::size()) == 0; }

//! A non-witness UTXO must be the transaction the outpoint names.
void CheckNonWitnessUtxo(const PSBTInput& input)
{
    if (!input.m_non_witness_utxo) return;
    if (!SameTxid(input.m_non_witness_utxo->GetHash(), input.m_previous_txid)) {
        Fail("Non-witness UTXO does not match outpoint hash");
    }
    if (input.m_previous_output_index >= input.m_non_witness_utxo->vout.size()) {
        Fail("Input specifies output index that does not exist");
    }
}

/**
 * The non-witness UTXO checks of the input maps in input order, with the
 * ids of one UTXO read in place held back until the next input brings
 * another, so that the two are hashed together. Every check still runs
 * before anything that followed it in the data can fail: a fault of a
 * later map first runs the check that waits (Finish), so the decoder
 * reports the same first fault as one that checks each input at once.
 */
class NonWitnessUtxoChecks
{
public:
    explicit NonWitnessUtxoChecks(std::vector<PSBTInput>& inputs) : m_inputs{inputs} {}

    /** Where the next input's map leaves its UTXO when it is read in place;
     *  Empty. */
    UnhashedTransaction& Next() { return m_next; }

    /** After the last of the inputs was read, with its UTXO (if it was read
     *  in place) in Next(). */
    void Read()
    {
        const size_t index{m_inputs.size() - 1};
        if (m_next.Empty()) {
            Finish();
            CheckNonWitnessUtxo(m_inputs[index]);
            return;
        }
        if (m_waiting.Empty()) {
            m_waiting = std::move(m_next);
            m_waiting_index = index;
            return;
        }
        auto [first, second]{MakeSharedTransactions(std::move(m_waiting), std::move(m_next))};
        m_inputs[m_waiting_index].m_non_witness_utxo = std::move(first);
        m_inputs[index].m_non_witness_utxo = std::move(second);
        CheckNonWitnessUtxo(m_inputs[m_waiting_index]);
        CheckNonWitnessUtxo(m_inputs[index]);
    }

    /** Makes and checks the UTXO that waits, if any. */
    void Finish()
    {
        if (m_waiting.Empty()) return;
        m_inputs[m_waiting_index].m_non_witness_utxo = MakeSharedTransaction(std::move(m_waiting));
        CheckNonWitnessUtxo(m_inputs[m_waiting_index]);
    }

private:
    std::vector<PSBTInput>& m_inputs;
    UnhashedTransaction m_next;
    UnhashedTransaction m_waiting;
    size_t m_waiting_index{0};
};

//! The reader's message without the error-code text that the library
//! appends to what().
std::string FailureText(const std::ios_base::failure& e)
{
    const std::string_view what{e.what()};
    const std::string suffix{": " + std::make_error_code(std::io_errc::stream).message()};
    if (what.ends_with(suffix)) return std::string{what.substr(0, what.size() - suffix.size())};
    return std::string{what};
}

//! The version 0 unsigned transaction in the legacy form, written from
//! the records without building it: the bytes of BuildUnsignedTx() under
//! the version 0 rule (the fallback lock time alone), every scriptSig
//! empty and no witness.
struct UnsignedTxBytes
{
    const PartiallySignedTransaction& psbt;

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, psbt.m_tx_version);
        PutCompactSize(s, psbt.inputs.size());
        for (const PSBTInput& input : psbt.inputs) {
            ::Serialize(s, input.m_previous_txid);
            ::Serialize(s, input.m_previous_output_index);
            PutCompactSize(s, 0);
            ::Serialize(s, input.m_sequence.value_or(CTxIn::SEQUENCE_FINAL));
        }
        PutCompactSize(s, psbt.outputs.size());
        for (const PSBTOutput& output : psbt.outputs) {
            ::Serialize(s, output.m_amount);
            ::Serialize(s, output.m_script);
        }
        ::Serialize(s, psbt.m_fallback_locktime.value_or(0));
    }
};

} // namespace

void PartiallySignedTransaction::Unserialize(SpanReader& s)
{
    unsigned char magic[5];
    s.read(std::as_writable_bytes(std::span{magic}));
    if (std::memcmp(magic, PSBT_MAGIC_BYTES, sizeof(magic)) != 0) Fail("Invalid PSBT magic bytes");

    GlobalRecordsSeen seen;
    UnsignedTxRead unsigned_tx;
    uint64_t input_count{0};
    uint64_t output_count{0};
    ReadPSBTMap(s, GLOBAL_MAP_MESSAGES, [&](const PSBTRecordKey& key) {
        switch (key.type) {
        case PSBT_GLOBAL_UNSIGNED_TX: {
            CheckPSBTKeySize("Global Unsigned TX", key.bytes, 1);
            ReadUnsignedTx(s, unsigned_tx);
            if (unsigned_tx.layout) {
                m_tx_version = unsigned_tx.layout->version;
                m_fallback_locktime = unsigned_tx.layout->lock_time;
                input_count = unsigned_tx.layout->input_count;
                output_count = unsigned_tx.layout->output_count;
            } else {
                m_tx_version = unsigned_tx.tx->version;
                m_fallback_locktime = unsigned_tx.tx->nLockTime;
                input_count = unsigned_tx.tx->vin.size();
                output_count = unsigned_tx.tx->vout.size();
            }
            break;
        }
        case PSBT_GLOBAL_XPUB: {
            CheckPSBTKeySize("Global XPUB", key.bytes, 1 + VIP32_EXTKEY_WITH_VERSION_SIZE);
            ExtPubKey xpub;
            xpub.DecodeWithPrefix(key.bytes.data() + 1);
            if (!xpub.pubkey.IsValid()) Fail("Invalid pubkey");
            KeyOrigin origin;
            ReadKeyOriginValue(s, origin);
            m_xpubs[origin].insert(xpub);
            break;
        }
        case PSBT_GLOBAL_TX_VERSION:
            CheckPSBTKeySize("Global Transaction Version", key.bytes, 1);
            ReadFramed(s, m_tx_version);
            seen.tx_version = true;
            break;
        case PSBT_GLOBAL_FALLBACK_LOCKTIME: {
            CheckPSBTKeySize("Global Fallback Locktime", key.bytes, 1);
            uint32_t locktime;
            ReadFramed(s, locktime);
            m_fallback_locktime = locktime;
            seen.fallback_locktime = true;
            break;
        }
        case PSBT_GLOBAL_INPUT_COUNT:
        case PSBT_GLOBAL_OUTPUT_COUNT: {
            const bool inputs_count{key.type == PSBT_GLOBAL_INPUT_COUNT};
            CheckPSBTKeySize(inputs_count ? "Global Input Count" : "Global Output Count", key.bytes, 1);
            uint64_t count{0};
            ReadFramedValue(s, [&](SpanReader& r) { count = ReadCompactSize(r); });
            (inputs_count ? input_count : output_count) = count;
            (inputs_count ? seen.input_count : seen.output_count) = true;
            break;
        }
        case PSBT_GLOBAL_TX_MODIFIABLE: {
            CheckPSBTKeySize("Global TX Modifiable Flags", key.bytes, 1);
            uint8_t flags;
            ReadFramed(s, flags);
            m_tx_modifiable = flags;
            break;
        }
        case PSBT_GLOBAL_VERSION: {
            CheckPSBTKeySize("Global PSBT Version", key.bytes, 1);
            uint32_t version;
            ReadFramed(s, version);
            m_version = version;
            if (version > PSBT_HIGHEST_VERSION) Fail("Unsupported version number");
            break;
        }
        case PSBT_GLOBAL_PROPRIETARY:
            ReadPSBTProprietary(s, key, m_proprietary);
            break;
        default:
            ReadPSBTUnknown(s, key, m_unknown);
            break;
        }
    });
    CheckVersionRules(*this, seen, unsigned_tx.Present());
    if (input_count > MAX_PSBT_INPUTS_OUTPUTS) {
        throw std::ios_base::failure(
            tinyformat::FormatToString("PSBT has more than %u inputs", MAX_PSBT_INPUTS_OUTPUTS));
    }
    if (output_count > MAX_PSBT_INPUTS_OUTPUTS) {
        throw std::ios_base::failure(
            tinyformat::FormatToString("PSBT has more than %u outputs", MAX_PSBT_INPUTS_OUTPUTS));
    }

    const uint32_t version{GetVersion()};
    // Room for the records, bounded by what the data can hold: a version 0
    // transaction holds its inputs and outputs already, while a version 2
    // count is only a claim, so it reserves no more maps than the bytes left
    // could encode (a claimed count alone never costs memory).
    const auto bounded{[&](uint64_t count, size_t smallest_map) {
        return static_cast<size_t>(version == 2 ? std::min<uint64_t>(count, s.size() / smallest_map) : count);
    }};
    inputs.reserve(bounded(input_count, V2_SMALLEST_INPUT_MAP));
    NonWitnessUtxoChecks utxo_checks{inputs};
    for (uint64_t i{0}; i < input_count && !s.empty(); ++i) {
        UnhashedTransaction& utxo{utxo_checks.Next()};
        try {
            if (version == 2) {
                inputs.emplace_back(s, version, utxo);
            } else if (unsigned_tx.layout) {
                const COutPoint prevout{unsigned_tx.layout->PrevoutAt(static_cast<size_t>(i))};
                inputs.emplace_back(version, prevout.hash, prevout.n,
                                    unsigned_tx.layout->SequenceAt(static_cast<size_t>(i)));
                inputs.back().Unserialize(s, utxo);
            } else {
                const CTxIn& in{unsigned_tx.tx->vin[i]};
                inputs.emplace_back(version, in.prevout.hash, in.prevout.n, in.nSequence);
                inputs.back().Unserialize(s, utxo);
            }
        } catch (...) {
            // The earlier input's check comes first, as it came before
            // this map in the data.
            utxo_checks.Finish();
            throw;
        }
        utxo_checks.Read();
    }
    utxo_checks.Finish();
    if (inputs.size() != input_count)
        Fail("Inputs provided does not match the number of inputs in transaction.");

    outputs.reserve(bounded(output_count, V2_SMALLEST_OUTPUT_MAP));
    std::optional<UnsignedTxOutputs> in_place_outputs;
    if (unsigned_tx.layout) in_place_outputs.emplace(unsigned_tx.layout->outputs);
    for (uint64_t i{0}; i < output_count && !s.empty(); ++i) {
        if (version == 2) {
            outputs.emplace_back(s, version);
        } else if (in_place_outputs) {
            CAmount amount;
            CScript script;
            in_place_outputs->Next(amount, script);
            outputs.emplace_back(version, amount, script);
            outputs.back().Unserialize(s);
        } else {
            const CTxOut& out{unsigned_tx.tx->vout[i]};
            outputs.emplace_back(version, out.nValue, out.scriptPubKey);
            outputs.back().Unserialize(s);
        }
    }
    if (outputs.size() != output_count) {
        Fail("Outputs provided does not match the number of outputs in transaction.");
    }
}

template<typename Stream>
void PartiallySignedTransaction::Serialize(Stream& s) const
{
    s.write(std::as_bytes(std::span{PSBT_MAGIC_BYTES}));
    const uint32_t version{GetVersion()};
    if (version == 0) {
        PutCompactSizeAsValue(s, PSBT_GLOBAL_UNSIGNED_TX);
        PutSizedValues(s, UnsignedTxBytes{*this});
    }
    for (const auto& [origin, xpubs] : m_xpubs) {
        for (const ExtPubKey& xpub : xpubs) {
            unsigned char code[VIP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeWithPrefix(code);
            PutSizedValues(s, CompactSizeWriter{PSBT_GLOBAL_XPUB}, std::span<const unsigned char>{code});
            PutKeyOriginValue(s, origin);
        }
    }
    if (version == 2) {
        PutCompactSizeAsValue(s, PSBT_GLOBAL_TX_VERSION);
        PutSizedValues(s, m_tx_version);
        if (m_fallback_locktime) {
            PutCompactSizeAsValue(s, PSBT_GLOBAL_FALLBACK_LOCKTIME);
            PutSizedValues(s, *m_fallback_locktime);
        }
        PutCompactSizeAsValue(s, PSBT_GLOBAL_INPUT_COUNT);
        PutSizedValues(s, CompactSizeWriter{inputs.size()});
        PutCompactSizeAsValue(s, PSBT_GLOBAL_OUTPUT_COUNT);
        PutSizedValues(s, CompactSizeWriter{outputs.size()});
        if (m_tx_modifiable) {
            PutCompactSizeAsValue(s, PSBT_GLOBAL_TX_MODIFIABLE);
            PutSizedValues(s, *m_tx_modifiable);
        }
    }
    if (version != 0) {
        PutCompactSizeAsValue(s, PSBT_GLOBAL_VERSION);
        PutSizedValues(s, version);
    }
    PutProprietaryRecords(s, m_proprietary);
    PutUnknownRecords(s, m_unknown);
    ::Serialize(s, PSBT_SEPARATOR);
    for (const PSBTInput& input : inputs)
        input.Serialize(s);
    for (const PSBTOutput& output : outputs)
        output.Serialize(s);
}

template void PartiallySignedTransaction::Serialize(DataStream&) const;
template void PartiallySignedTransaction::Serialize(SizeCounter&) const;
template void PartiallySignedTransaction::Serialize(Base64Writer&) const;

util::Result<PartiallySignedTransaction> DecodePSBTFromBytes(std::span<const std::byte> bytes)
{
    PartiallySignedTransaction psbt;
    SpanReader s{bytes};
    try {
        psbt.Unserialize(s);
    } catch (const std::ios_base::failure& e) {
        return util::Error{BilingualFromText(FailureText(e))};
    } catch (const std::exception& e) {
        return util::Error{BilingualFromText(e.what())};
    }
    if (!s.empty()) return util::Error{BilingualFromText("extra data after PSBT")};
    return psbt;
}

util::Result<PartiallySignedTransaction> DecodePSBTFromBase64(const std::string& text)
{
    const std::optional<std::vector<unsigned char>> bytes{Base64Decode(text)};
    if (!bytes) return util::Error{BilingualFromText("invalid base64")};
    return DecodePSBTFromBytes(std::as_bytes(std::span{*bytes}));
}
