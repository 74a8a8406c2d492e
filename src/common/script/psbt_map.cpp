#include <common/script/psbt_map.h>

#include <consensus/primitives/transaction_params.h>
#include <crypto/bytes/common.h>
#include <crypto/bytes/hex_base.h>
#include <util/format/tinyformat.h>

#include <cstring>
#include <optional>
#include <set>
#include <utility>

void ThrowPSBTKeySize(const char* description, size_t required)
{
    throw std::ios_base::failure(
        tinyformat::FormatToString("Size of key was not %d for the type %s", required, description));
}

std::vector<unsigned char> ReadPSBTBytes(SpanReader& s)
{
    const uint64_t length{ReadPSBTCompactSize(s)};
    if (length > s.size()) ThrowPSBTEndOfData();
    std::vector<unsigned char> bytes(length);
    s.read(std::as_writable_bytes(std::span{bytes}));
    return bytes;
}

void ReadFramedTxOut(SpanReader& s, CTxOut& out)
{
    // Value length, 8-byte amount, script length, script: when both lengths
    // take one byte and agree, the general reader would consume exactly the
    // same bytes and find no fault, so they are copied here; anything else
    // (a longer length form, a mismatch, too little data) takes that reader
    // for its checks and messages.
    constexpr size_t AMOUNT_SIZE{sizeof(CAmount)};
    //! What a script holds without allocating.
    constexpr size_t INLINE_SCRIPT_SIZE{36};
    const std::span<const std::byte> unread{s.unread()};
    if (unread.size() > 1 + AMOUNT_SIZE) {
        const size_t length{std::to_integer<uint8_t>(unread[0])};
        const size_t script_size{std::to_integer<uint8_t>(unread[1 + AMOUNT_SIZE])};
        if (length < 253 && script_size < 253 && length == AMOUNT_SIZE + 1 + script_size &&
            unread.size() >= 1 + length) {
            const std::byte* at{unread.data() + 1};
            out.nValue = static_cast<CAmount>(ReadLE64(reinterpret_cast<const unsigned char*>(at)));
            out.scriptPubKey.resize_uninitialized(static_cast<uint32_t>(script_size));
            const std::byte* script{at + AMOUNT_SIZE + 1};
            if (script_size <= INLINE_SCRIPT_SIZE && unread.size() >= 1 + AMOUNT_SIZE + 1 + INLINE_SCRIPT_SIZE) {
                // A script's storage holds at least the in-place size, and
                // the data holds that many bytes here: a copy of fixed size
                // is a few moves, where a copy of the exact size became a
                // slow string instruction.
                std::memcpy(out.scriptPubKey.data(), script, INLINE_SCRIPT_SIZE);
            } else if (script_size != 0) {
                std::memcpy(out.scriptPubKey.data(), script, script_size);
            }
            s.ignore(1 + length);
            return;
        }
    }
    ReadFramed(s, out);
}

XOnlyPubKey ReadXOnlyPubKey(SpanReader& s)
{
    unsigned char bytes[32];
    s.read(std::as_writable_bytes(std::span{bytes}));
    return XOnlyPubKey{std::span<const unsigned char>{bytes}};
}

void UnserializeMutableTransaction(SpanReader& s, CMutableTransaction& tx, bool allow_witness)
{
    const TxFormatParams params{.allow_witness = allow_witness};
    WithParamsStream<SpanReader&, TxFormatParams> stream{s, params};
    tx.Unserialize(stream);
}

CTransactionRef ReadSharedPSBTTransaction(SpanReader& s)
{
    WithParamsStream<SpanReader&, TxFormatParams> stream{s, TX_FORM_WITNESS};
    return ReadSharedTransaction(stream);
}

namespace {

//! A framed transaction through the general path, from its length on: the
//! result, or the fault and its message, for whatever the in-place reader
//! declined.
CTransactionRef ReadFramedTransactionGenerally(SpanReader& s, std::span<const std::byte> at_length)
{
    SpanReader again{at_length};
    CTransactionRef tx;
    ReadFramedValue(again, [&](SpanReader& r) { tx = ReadSharedPSBTTransaction(r); });
    s.ignore(s.size() - again.size());
    return tx;
}

//! The stated length of a framed transaction, and the bytes it covers when
//! the data holds them all.
std::optional<std::span<const std::byte>> FramedTransactionBytes(SpanReader& s)
{
    const uint64_t length{ReadPSBTCompactSize(s)};
    if (length > s.size()) return std::nullopt;
    return s.unread().first(static_cast<size_t>(length));
}

//! Only the stated bytes are offered to the in-place reader. What it takes
//! from them is what the general path would take from the whole data
//! (fewer bytes after a transaction can only make it decline), and one that
//! would run past them is declined and left to that path for its message.
void CheckFramedTransactionLength(size_t read, size_t length)
{
    if (read != length) throw std::ios_base::failure("Size of value was not the stated size");
}

} // namespace

CTransactionRef ReadFramedSharedTransaction(SpanReader& s)
{
    const std::span<const std::byte> at_length{s.unread()};
    if (const auto bytes{FramedTransactionBytes(s)}) {
        size_t read{0};
        if (CTransactionRef tx{ReadSharedTransactionInPlace(*bytes, TX_FORM_WITNESS, read)}) {
            CheckFramedTransactionLength(read, bytes->size());
            s.ignore(read);
            return tx;
        }
    }
    return ReadFramedTransactionGenerally(s, at_length);
}

CTransactionRef ReadFramedUnhashedTransaction(SpanReader& s, UnhashedTransaction& unhashed)
{
    const std::span<const std::byte> at_length{s.unread()};
    if (const auto bytes{FramedTransactionBytes(s)}) {
        if (const size_t read{ReadUnhashedTransactionInPlace(*bytes, TX_FORM_WITNESS, unhashed)}) {
            CheckFramedTransactionLength(read, bytes->size());
            s.ignore(read);
            return nullptr;
        }
    }
    return ReadFramedTransactionGenerally(s, at_length);
}

bool PSBTSeenKeys::InsertMore(std::span<const unsigned char> key)
{
    if (!m_set.empty()) return m_set.insert(key).second;
    for (size_t i{0}; i < m_count; ++i) {
        const Entry& entry{m_list[i]};
        if (entry.size == key.size() && std::memcmp(entry.data, key.data(), key.size()) == 0) return false;
    }
    if (m_count < LINEAR_LIMIT) {
        m_list[m_count++] = Entry{key.data(), key.size()};
        return true;
    }
    for (const Entry& entry : m_list)
        m_set.emplace(entry.data, entry.size);
    m_set.insert(key);
    return true;
}

void ThrowPSBTMapEnded(const PSBTMapMessages& messages)
{
    throw std::ios_base::failure(messages.separator_missing);
}

void ThrowPSBTDuplicateKey(const PSBTMapMessages& messages, std::span<const unsigned char> key)
{
    throw std::ios_base::failure(tinyformat::FormatToString(messages.duplicate_key, BytesToHex(key)));
}

void ThrowPSBTEndOfData() { throw std::ios_base::failure("SpanReader::read(): end of data"); }

void ReadPSBTProprietary(SpanReader& s, const PSBTRecordKey& key, std::set<PSBTProprietary>& proprietary)
{
    PSBTProprietary record;
    record.identifier = ReadPSBTBytes(key.data);
    record.subtype = ReadCompactSize(key.data);
    record.key.assign(key.bytes.begin(), key.bytes.end());
    record.value = ReadPSBTBytes(s);
    proprietary.insert(std::move(record));
}

void ReadPSBTUnknown(SpanReader& s, const PSBTRecordKey& key,
                     std::map<std::vector<unsigned char>, std::vector<unsigned char>>& unknown)
{
    unknown.emplace(std::vector<unsigned char>(key.bytes.begin(), key.bytes.end()), ReadPSBTBytes(s));
}

namespace {

//! A public key from raw bytes, valid only when its header fits the length
//! and the bytes are a point.
CPubKey CheckedPubKey(std::span<const unsigned char> bytes)
{
    const CPubKey pubkey{bytes};
    if (!pubkey.IsValid() || !pubkey.IsValidPoint()) throw std::ios_base::failure("Invalid pubkey");
    return pubkey;
}

//! A compressed key (header 0x02 or 0x03) that is a point, or an invalid one.
CPubKey CompressedKeyFrom(SpanReader& data)
{
    unsigned char bytes[CPubKey::COMPRESSED_SIZE];
    data.read(std::as_writable_bytes(std::span{bytes}));
    if (bytes[0] != 0x02 && bytes[0] != 0x03) return CPubKey{};
    const CPubKey key{std::span<const unsigned char>{bytes}};
    return key.IsValidPoint() ? key : CPubKey{};
}

} // namespace

CPubKey ReadPSBTPubKey(const PSBTRecordKey& key) { return CheckedPubKey(key.bytes.subspan(1)); }

void DeserializeHDKeypaths(const PSBTRecordKey& key, SpanReader& s, std::map<CPubKey, KeyOrigin>& keypaths)
{
    if (key.bytes.size() != CPubKey::COMPRESSED_SIZE + 1 && key.bytes.size() != CPubKey::SIZE + 1) {
        throw std::ios_base::failure("Size of key was not the expected size for the type VIP32 keypath");
    }
    const CPubKey pubkey{ReadPSBTPubKey(key)};
    KeyOrigin origin;
    ReadKeyOriginValue(s, origin);
    keypaths.emplace(pubkey, std::move(origin));
}

std::pair<std::set<uint256>, KeyOrigin> ReadTaprootKeyOrigin(SpanReader& s, const char* too_long_message)
{
    const uint64_t length{ReadCompactSize(s)};
    const size_t before{s.size()};
    std::set<uint256> leaf_hashes;
    const uint64_t count{ReadCompactSize(s)};
    for (uint64_t i{0}; i < count; ++i) {
        uint256 hash;
        s >> hash;
        leaf_hashes.insert(hash);
    }
    const size_t used{before - s.size()};
    if (used > length) throw std::ios_base::failure(too_long_message);
    return {std::move(leaf_hashes), DeserializeHDKeypath(s, length - used)};
}

void DeserializeMuSig2Participants(SpanReader& key_data, SpanReader& s,
                                   std::map<CPubKey, std::vector<CPubKey>>& participants, const char* context)
{
    const CPubKey aggregate{CompressedKeyFrom(key_data)};
    if (!aggregate.IsValid())
        throw std::ios_base::failure(std::string{context} + " musig2 aggregate pubkey is invalid");
    const std::vector<unsigned char> value{ReadPSBTBytes(s)};
    SpanReader keys{std::span{value}};
    std::vector<CPubKey> list;
    while (keys.size() > 32) {
        const CPubKey participant{CompressedKeyFrom(keys)};
        if (!participant.IsValid()) {
            throw std::ios_base::failure(std::string{context} + " musig2 participant pubkey is invalid");
        }
        list.push_back(participant);
    }
    if (!keys.empty()) {
        throw std::ios_base::failure(std::string{context} +
                                     " musig2 participants pubkeys value size is not a multiple of 33");
    }
    participants.emplace(aggregate, std::move(list));
}

MuSig2RecordKey DeserializeMuSig2ParticipantKey(SpanReader& key_data)
{
    MuSig2RecordKey result;
    const CPubKey participant{CompressedKeyFrom(key_data)};
    result.aggregate = CompressedKeyFrom(key_data);
    if (!result.aggregate.IsValid()) throw std::ios_base::failure("musig2 aggregate pubkey is invalid");
    if (!participant.IsValid()) throw std::ios_base::failure("musig2 participant pubkey is invalid");
    result.participant = participant;
    if (!key_data.empty()) key_data >> result.leaf_hash;
    return result;
}
