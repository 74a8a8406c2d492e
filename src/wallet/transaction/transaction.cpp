/*
 * Converts a wallet transaction to and from its stored form, and keeps its chain state and
 * canonical variant in step. A state is stored as a block hash and an index, while annotations,
 * links, order position and input origins travel in a text map. Reading tries a direct parse of
 * the bytes and falls back to the stream reader. Both ways make the leading variant canonical
 * before the text map is applied, because decoding the origins looks at that transaction's inputs.
 * Other stored variants are merged last, and RefreshBlockState later checks the state against the
 * chain.
 */
#include <wallet/transaction/transaction.h>

#include <common/policy/policy.h>
#include <consensus/serialize/byte_cursor.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/interfaces/chain.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>
#include <wallet/transaction/block_answers.h>

#include <array>
#include <cassert>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string_view>

namespace wallet {

namespace {
//! Abandoned inactive transactions are stored under this block hash.
const uint256& AbandonHash() { return uint256::ONE; }

// Joins several lambdas into one callable for std::visit. Without a catch-all lambda, a new
// TxState alternative fails to compile in each visit below until it is handled there.
template<class... F> struct Overloaded : F...
{
    using F::operator()...;
};
// Spelled out for compilers that do not deduce aggregate bases by themselves.
template<class... F> Overloaded(F...) -> Overloaded<F...>;

//! The weight that orders variants, as the signed 32-bit value compared.
int32_t VariantWeight(const CTransaction& tx) { return static_cast<int32_t>(TransactionWeight(tx)); }

//! One stored entry of the input origins: 72 bytes.
struct OriginEntry
{
    // The field order and widths are the stored format: 36 bytes of outpoint, 4 of height and 32
    // of block hash. DecodeRecycleInputOrigins relies on the total of 72 for its length limit.
    COutPoint prevout;
    RecycleInputOrigin origin;
    SERIALIZE_FIELDS(OriginEntry, obj) { SER_FIELDS(obj.prevout, obj.origin.height, obj.origin.block_hash); }
};

std::string TxidText(const Txid& txid) { return txid.ToReversedHex(); }

// Gives nothing for text that is not exactly 64 hex digits, so a malformed stored link reads as an
// unset one instead of failing the whole record.
std::optional<Txid> TxidFromText(const std::string& text)
{
    if (text.size() != 64 || !IsHexString(text)) return std::nullopt;
    const auto hash = HashFromHex(text);
    if (!hash) return std::nullopt;
    return Txid::FromUint256(*hash);
}
} // namespace

// Half of the stored pair; TxStateSerializedBlockHash gives the other half, and the two must agree
// for every kind. An abandoned state, for example, is stored as (AbandonHash, -1), and
// TxStateFromSerialized recognizes it only by both values together.
int32_t TxStateSerializedIndex(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) { return s.position_in_block; },
                          [](const TxStateInMempool&) { return int32_t{0}; },
                          [](const TxStateBlockConflicted&) { return int32_t{-1}; },
                          [](const TxStateInactive& s) { return s.abandoned ? int32_t{-1} : int32_t{0}; },
                          [](const TxStateUnrecognized& s) { return s.index; },
                      },
                      state);
}

// An in-mempool state and an inactive one that is not abandoned both give the zero hash with index
// 0, so the stored pair does not tell them apart: either reads back as inactive.
uint256 TxStateSerializedBlockHash(const TxState& state)
{
    return std::visit(
        Overloaded{
            [](const TxStateConfirmed& s) { return s.confirmed_block_hash; },
            [](const TxStateInMempool&) { return uint256::ZERO; },
            [](const TxStateBlockConflicted& s) { return s.conflicting_block_hash; },
            [](const TxStateInactive& s) { return s.abandoned ? AbandonHash() : uint256::ZERO; },
            [](const TxStateUnrecognized& s) { return s.block_hash; },
        },
        state);
}

// Tests the two reserved hashes first, since they do not name a block. With a real block hash,
// index 3 is a confirmation at position 3 and -1 is a conflict.
TxState TxStateFromSerialized(const uint256& block_hash, int32_t index)
{
    if (block_hash == uint256::ZERO) {
        if (index == 0) return TxStateInactive{};
    } else if (block_hash == AbandonHash()) {
        if (index == -1) return TxStateInactive{.abandoned = true};
    } else if (index >= 0) {
        return TxStateConfirmed{block_hash, -1, index};
    } else if (index == -1) {
        return TxStateBlockConflicted{block_hash, -1};
    }
    // Reached by pairs outside those patterns, such as the zero hash with index 5, or a block hash
    // with index -2. Both values are kept, so the pair serializes unchanged.
    return TxStateUnrecognized{block_hash, index};
}

// Hashes are printed in the reversed byte order usual for display. A state fresh from a record
// shows height=-1 until RefreshBlockState fills the height in.
std::string TxStateText(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) {
                              return tinyformat::FormatToString("Confirmed (block=%s, height=%i, index=%i)",
                                                                s.confirmed_block_hash.ToReversedHex(),
                                                                s.confirmed_block_height,
                                                                s.position_in_block);
                          },
                          [](const TxStateInMempool&) { return std::string{"InMempool"}; },
                          [](const TxStateBlockConflicted& s) {
                              return tinyformat::FormatToString("BlockConflicted (block=%s, height=%i)",
                                                                s.conflicting_block_hash.ToReversedHex(),
                                                                s.conflicting_block_height);
                          },
                          [](const TxStateInactive& s) {
                              return tinyformat::FormatToString("Inactive (abandoned=%i)", s.abandoned);
                          },
                          [](const TxStateUnrecognized& s) {
                              return tinyformat::FormatToString("Unrecognized (block=%s, index=%i)",
                                                                s.block_hash.ToReversedHex(), s.index);
                          },
                      },
                      state);
}

CWalletTx::CWalletTx(CTransactionRef tx, const TxState& state) : m_state{state}
{
    Assert(tx);
    // Copied before tx is moved into the list, because tx must not be dereferenced after the move.
    const Wtxid wtxid = tx->GetWitnessHash();
    m_txs.emplace(wtxid, std::move(tx));
    SetCanonical(wtxid);
}

// One constant empty object shared by all transactions without side members, so that reading
// through Extras allocates nothing.
const WalletTxExtras& CWalletTx::NoExtras()
{
    static const WalletTxExtras none;
    return none;
}

// A call allocates the side members even if nothing is then stored in them, and HasExtras reports
// true from then on. Code that only reads should use Extras.
WalletTxExtras& CWalletTx::EditExtras()
{
    if (!m_extras.m_extras) m_extras.m_extras = std::make_unique<WalletTxExtras>();
    return *m_extras.m_extras;
}

void CWalletTx::MergeStoredVariants(const std::map<Wtxid, CTransactionRef>& variants)
{
    // A map's keys are distinct wtxids: its values are such a list.
    std::vector<CTransactionRef> list;
    list.reserve(variants.size());
    for (const auto& [wtxid, variant] : variants)
        list.push_back(variant);
    MergeStoredVariants(list);
}

// Needs a canonical variant to be set already, since the txid to compare with comes from it.
void CWalletTx::MergeStoredVariants(std::span<const CTransactionRef> variants)
{
    const Txid txid = GetHash();
    // All txids are checked before the first insertion, so a mismatch throws with m_txs unchanged.
    for (const CTransactionRef& variant : variants) {
        if (variant->GetHash() != txid) throw std::runtime_error("variant txid does not match wallet txid");
    }
    for (const CTransactionRef& variant : variants)
        m_txs.try_emplace(variant->GetWitnessHash(), variant);
    Assert(m_txs.contains(GetWitnessHash()));
}

// The wtxid must belong to a variant already in m_txs. Setting the pointer and the coinbase flag
// together keeps IsCoinBase in agreement with GetTx.
void CWalletTx::SetCanonical(const Wtxid& wtxid)
{
    m_canonical_tx = m_txs.at(wtxid);
    m_is_coinbase = m_canonical_tx->IsCoinBase();
}

void CWalletTx::RecomputeCanonical()
{
    Assert(!m_txs.empty());
    const std::span<const CTransactionRef> variants = m_txs.Entries();
    // Points into the entries of m_txs, so the list must not change until the choice is made.
    const CTransactionRef* best = &variants.front();
    int32_t best_weight = VariantWeight(**best);
    for (const CTransactionRef& variant : variants.subspan(1)) {
        const int32_t weight = VariantWeight(*variant);
        const bool witness = variant->HasWitness();
        const bool best_witness = (*best)->HasWitness();
        // With weights 400 without witness, then 560 and 520 with witness, the choice moves from
        // 400 to 560 to 520: a lighter variant without witness data never displaces one that has
        // it. The strict comparison keeps the earlier entry on a tie, which is the smaller wtxid
        // because the entries are in that order.
        if ((witness && !best_witness) || (witness == best_witness && weight < best_weight)) {
            best = &variant;
            best_weight = weight;
        }
    }
    SetCanonical((*best)->GetWitnessHash());
}

BlockStateRefresh CWalletTx::RefreshBlockState(interfaces::Chain& chain)
{
    return RefreshBlockState(chain, nullptr);
}

BlockStateRefresh CWalletTx::RefreshBlockState(interfaces::Chain& chain, BlockAnswers* answers)
{
    // Both parameters refer into m_state. The answer is therefore fetched first, and neither
    // reference is used once m_state has been replaced, which ends the life of the object they
    // point into.
    const auto check = [&chain, answers, this](const uint256& hash, int32_t& height) {
        const BlockAnswers::Answer answer{answers ? answers->Lookup(chain, hash) : BlockAnswers::Ask(chain, hash)};
        if (answer.in_active_chain) {
            height = answer.height;
            return BlockStateRefresh::Kept;
        }
        m_state = TxStateInactive{};
        // The state becomes inactive either way; the result only tells the caller whether the
        // active chain went past the block or has not reached it.
        return answer.passed_by ? BlockStateRefresh::LeftActiveChain : BlockStateRefresh::NotReached;
    };
    BlockStateRefresh result{BlockStateRefresh::Kept};
    if (auto* conf = state<TxStateConfirmed>()) {
        result = check(conf->confirmed_block_hash, conf->confirmed_block_height);
    } else if (auto* conflicted = state<TxStateBlockConflicted>()) {
        result = check(conflicted->conflicting_block_hash, conflicted->conflicting_block_height);
    }
    // Looks at m_state afresh, because conf and conflicted may dangle by now. A transaction that
    // was confirmed on entry and has just become inactive is thus included.
    if (!isConfirmed()) RecomputeCanonical();
    return result;
}

// The number in m_change_amount stays, but clearing m_change_cached marks it as out of date. The
// cached amounts are optionals and are emptied themselves.
void CWalletTx::InvalidateCachedAmounts()
{
    for (CachableAmount& amount : m_cached_amounts)
        amount.Reset();
    m_cache_empty = true;
    m_change_cached = false;
    m_spends_own_outputs.reset();
}

// Compares by position, so the same inputs or outputs in another order do not match. Signature
// scripts and witnesses are the parts of an input left out.
bool CWalletTx::MatchesIgnoringSignatures(const CWalletTx& other) const
{
    const CTransaction& a = *GetTx();
    const CTransaction& b = *other.GetTx();
    if (a.version != b.version || a.nLockTime != b.nLockTime) return false;
    if (a.vout != b.vout || a.vin.size() != b.vin.size()) return false;
    for (size_t i = 0; i < a.vin.size(); ++i) {
        if (!(a.vin[i].prevout == b.vin[i].prevout) || a.vin[i].nSequence != b.vin[i].nSequence) return false;
    }
    return true;
}

// Leaves the canonical pointer null and m_txs empty, so GetTx()-> must not be used until
// SetCanonical has run. The state is not touched here; UnserializeAfterTx assigns it afterwards.
void CWalletTx::ResetForRead()
{
    if (HasExtras()) EditExtras().m_recycle_input_origins.clear();
    m_txs.clear();
    m_change_cached = false;
    m_change_amount = 0;
    m_time_received = 0;
    m_time_smart = 0;
    // A record leaves out "n" and "timesmart" when they hold their unset values, so these defaults
    // are what a read without those entries ends up with.
    m_order_pos = -1;
    m_canonical_tx.reset();
    m_is_coinbase = false;
}

// Only members that are set get an entry, since a missing name is what reads back as unset. An
// annotation that is set but empty is still written, because the optional is tested and not its
// text.
std::map<std::string, std::string> CWalletTx::MakeValueMap() const
{
    std::map<std::string, std::string> values;
    const WalletTxExtras& extras = Extras();
    if (extras.m_from) values["from"] = *extras.m_from;
    if (extras.m_message) values["message"] = *extras.m_message;
    if (extras.m_comment) values["comment"] = *extras.m_comment;
    if (extras.m_to) values["to"] = *extras.m_to;
    if (extras.m_replaces_txid) values["replaces_txid"] = TxidText(*extras.m_replaces_txid);
    if (extras.m_replaced_by_txid) values["replaced_by_txid"] = TxidText(*extras.m_replaced_by_txid);
    if (!extras.m_recycle_input_origins.empty()) {
        values["recycle_input_origins"] = EncodeRecycleInputOrigins(extras.m_recycle_input_origins);
    }
    // Written for every transaction, though reading ignores it: SlotOf passes this name over
    // without marking it unknown.
    values["fromaccount"] = "";
    if (m_order_pos != -1) values["n"] = tinyformat::FormatToString("%d", m_order_pos);
    if (m_time_smart != 0) values["timesmart"] = tinyformat::FormatToString("%u", m_time_smart);
    return values;
}

namespace detail {

// A null result has three causes: a retired name, a repeated name, or an unknown one. Only the
// last sets m_unknown, which later makes ApplyValueMap reject the record.
std::optional<std::string>* StoredValueMap::SlotOf(std::string_view name)
{
    static constexpr std::array<std::pair<std::string_view, Name>, NAME_COUNT> NAMES{{
        {"from", FROM},
        {"message", MESSAGE},
        {"comment", COMMENT},
        {"to", TO},
        {"replaces_txid", REPLACES_TXID},
        {"replaced_by_txid", REPLACED_BY_TXID},
        {"recycle_input_origins", RECYCLE_INPUT_ORIGINS},
        {"n", ORDER_POS},
        {"timesmart", TIME_SMART},
    }};
    // Stored by older versions and no longer used.
    if (name == "fromaccount" || name == "spent") return nullptr;
    for (const auto& [known, index] : NAMES) {
        if (name != known) continue;
        // A map read keeps the first of equal keys.
        return m_values[index] ? nullptr : &m_values[index];
    }
    m_unknown = true;
    return nullptr;
}

void StoredValueMap::Note(const std::string& key, std::string& value)
{
    // The text is moved out, which is fine for Unserialize: it reads the next entry into the same
    // string.
    if (std::optional<std::string>* slot = SlotOf(key)) *slot = std::move(value);
}

void StoredValueMap::NoteBytes(std::span<const std::byte> key, std::span<const std::byte> value)
{
    const auto chars = [](std::span<const std::byte> bytes) {
        return std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    };
    // The slot gets its own copy of the characters, so the stored values do not depend on the
    // record's memory staying alive.
    if (std::optional<std::string>* slot = SlotOf(chars(key))) slot->emplace(chars(value));
}

// May leave `out` partly filled when it returns false, so the caller must then ignore it. The
// fields are taken in the order in which Serialize writes them.
bool ReadPlainRecordRest(std::span<const std::byte> rest, PlainRecordRest& out)
{
    ByteCursor cursor{rest};
    const std::byte* at;
    uint64_t count;
    // The block hash, then the legacy hash list, which must be empty.
    if (!cursor.Take(uint256::size(), at)) return false;
    std::memcpy(out.block_hash.data(), at, uint256::size());
    if (!cursor.ReadCount(count) || count != 0) return false;
    // The index, then the legacy transaction list, which must be empty.
    if (!cursor.ReadInt(out.index) || !cursor.ReadCount(count) || count != 0) return false;
    // The text map: each text of one read batch at most, as the stream
    // reader takes it in one.
    const auto read_text = [&cursor](std::span<const std::byte>& text) {
        uint64_t size;
        const std::byte* start;
        // The size is checked before any bytes are taken, which also makes the narrowing to size_t
        // below lossless.
        if (!cursor.ReadCount(size) || size > MAX_VECTOR_BATCH_BYTES || !cursor.Take(size, start)) return false;
        text = std::span{start, static_cast<size_t>(size)};
        return true;
    };
    if (!cursor.ReadCount(count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::span<const std::byte> name, text;
        if (!read_text(name) || !read_text(text)) return false;
        out.values.NoteBytes(name, text);
    }
    // An unknown name is left to the stream reader, so that the exception for it is raised on that
    // path.
    if (out.values.HasUnknownName()) return false;
    // An empty order form, then the legacy word, the time received and the
    // two legacy flags.
    uint32_t legacy_word;
    uint8_t legacy_flag;
    if (!cursor.ReadCount(count) || count != 0) return false;
    // The && operators run left to right, which fixes the reading order. Both flags go into one
    // variable because neither is used.
    return cursor.ReadInt(legacy_word) && cursor.ReadInt(out.time_received) && cursor.ReadInt(legacy_flag) &&
           cursor.ReadInt(legacy_flag);
}

} // namespace detail

CWalletTx::CWalletTx(deserialize_type, std::span<const std::byte> value, CTransactionRef leading, size_t leading_size,
                     std::span<const CTransactionRef> distinct_variants)
    : m_state{TxStateInactive{}}
{
    // subspan requires an offset within the span, so a larger leading size must stop here.
    Assert(leading_size <= value.size());
    detail::PlainRecordRest rest;
    if (detail::ReadPlainRecordRest(value.subspan(leading_size), rest)) {
        // The members UnserializeAfterTx sets; this object is new, so the
        // rest hold their initial values, as ResetForRead leaves them.
        m_time_received = rest.time_received;
        const Wtxid wtxid = leading->GetWitnessHash();
        m_txs.emplace(wtxid, std::move(leading));
        // Must come before ApplyValueMap, which passes *GetTx() to the origin decoder.
        SetCanonical(wtxid);
        m_state = TxStateFromSerialized(rest.block_hash, rest.index);
        ApplyValueMap(rest.values);
    } else {
        // Starts again from the beginning of the value and uses nothing from `rest`. `leading` is
        // still intact, since only the other branch moves from it.
        SpanReader stream{value};
        stream.ignore(leading_size);
        UnserializeAfterTx(stream, std::move(leading));
    }
    MergeStoredVariants(distinct_variants);
}

void CWalletTx::ApplyValueMap(detail::StoredValueMap& values)
{
    using Map = detail::StoredValueMap;
    // An unknown name discards the object; each entry touches only its own
    // member, so the order in which they are applied changes nothing.
    if (values.HasUnknownName()) throw std::runtime_error("Unexpected value in CWalletTx strings value map");
    if (const auto& origins = values.Value(Map::RECYCLE_INPUT_ORIGINS)) {
        // Decoded against the canonical transaction, so that only origins of outputs it spends are
        // accepted.
        auto decoded = DecodeRecycleInputOrigins(*origins, *GetTx());
        // Malformed origins read as none, which needs no side members.
        if (!decoded.empty() || HasExtras()) EditExtras().m_recycle_input_origins = std::move(decoded);
    }
    if (const auto& pos = values.Value(Map::ORDER_POS)) m_order_pos = ParseDecimalSaturating<int64_t>(*pos);
    if (const auto& smart = values.Value(Map::TIME_SMART)) {
        m_time_smart = static_cast<uint32_t>(ParseDecimalSaturating<int64_t>(*smart));
    }
    // The texts are moved out of `values`, so a StoredValueMap can be applied only once.
    if (auto& from = values.Value(Map::FROM)) EditExtras().m_from = std::move(*from);
    if (auto& message = values.Value(Map::MESSAGE)) EditExtras().m_message = std::move(*message);
    if (auto& comment = values.Value(Map::COMMENT)) EditExtras().m_comment = std::move(*comment);
    if (auto& to = values.Value(Map::TO)) EditExtras().m_to = std::move(*to);
    if (const auto& replaces = values.Value(Map::REPLACES_TXID)) {
        EditExtras().m_replaces_txid = TxidFromText(*replaces);
    }
    if (const auto& replaced_by = values.Value(Map::REPLACED_BY_TXID)) {
        EditExtras().m_replaced_by_txid = TxidFromText(*replaced_by);
    }
}

// Messages come before payment requests whatever order they were read in, because the two kinds
// are held in separate lists. Within each kind the order is kept.
std::vector<std::pair<std::string, std::string>> CWalletTx::MakeOrderForm() const
{
    std::vector<std::pair<std::string, std::string>> entries;
    const WalletTxExtras& extras = Extras();
    for (const std::string& message : extras.m_messages)
        entries.emplace_back("Message", message);
    for (const std::string& request : extras.m_payment_requests)
        entries.emplace_back("PaymentRequest", request);
    return entries;
}

// Appends to the lists without clearing them. An unknown type throws after the entries before it
// were added; in a constructor the exception discards the object anyway.
void CWalletTx::ApplyOrderForm(const std::vector<std::pair<std::string, std::string>>& entries)
{
    for (const auto& [type, content] : entries) {
        if (type == "Message") {
            EditExtras().m_messages.push_back(content);
        } else if (type == "PaymentRequest") {
            EditExtras().m_payment_requests.push_back(content);
        } else {
            throw std::runtime_error("Unknown type in CWalletTx messages and requests vector");
        }
    }
}

// Writes a compact-size count and then the entries in outpoint order, so equal maps give equal
// text. Two origins take 1 + 2 * 72 = 145 bytes, or 290 hex digits.
std::string EncodeRecycleInputOrigins(const std::map<COutPoint, RecycleInputOrigin>& origins)
{
    DataStream stream;
    PutCompactSize(stream, origins.size());
    for (const auto& [prevout, origin] : origins)
        stream << OriginEntry{prevout, origin};
    return BytesToHex(std::span<const std::byte>{stream.data(), stream.size()});
}

std::map<COutPoint, RecycleInputOrigin> DecodeRecycleInputOrigins(std::string_view hex,
                                                                  const CTransaction& tx)
{
    // Two hex digits per byte: a count of at most 9 bytes and 72 bytes per input.
    if (!IsHexString(hex) || hex.size() > 144 * tx.vin.size() + 18) return {};
    const std::vector<unsigned char> bytes = HexToBytes(hex);
    std::vector<OriginEntry> entries;
    try {
        DataStream stream{std::span<const unsigned char>{bytes}};
        // The count is only a claim by the stored text. If it exceeds the entries present, a read
        // past the end throws and the result is empty; if it is too small, the bytes left over
        // cause the same result below.
        const uint64_t count = ReadCompactSize(stream);
        for (uint64_t i = 0; i < count; ++i) {
            OriginEntry entry;
            stream >> entry;
            entries.push_back(entry);
        }
        if (!stream.empty()) return {};
    } catch (const std::ios_base::failure&) {
        return {};
    }
    std::map<COutPoint, RecycleInputOrigin> origins;
    for (const OriginEntry& entry : entries) {
        const bool spent_here = std::any_of(
            tx.vin.begin(), tx.vin.end(), [&entry](const CTxIn& in) { return in.prevout == entry.prevout; });
        // One bad entry drops all origins, not just itself. A usable entry names an outpoint this
        // transaction spends, a height of at least 1 and a block hash that is not null.
        if (!spent_here || entry.origin.height <= 0 || entry.origin.block_hash.IsNull()) return {};
        // If an outpoint is listed twice, emplace keeps the first origin.
        origins.emplace(entry.prevout, entry.origin);
    }
    return origins;
}

} // namespace wallet
