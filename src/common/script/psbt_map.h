// Reading the key-value maps of a partially signed transaction: the record
// framing, the duplicate-key rule, the key-length rule, framed values, raw
// byte values, transactions inside values and the proprietary and unknown
// records that every map keeps. Every failure throws std::ios_base::failure
// with a fixed message; nothing is repaired or skipped.
#ifndef ZARNOCK_COMMON_SCRIPT_PSBT_MAP_H
#define ZARNOCK_COMMON_SCRIPT_PSBT_MAP_H

#include <common/script/psbt.h>
#include <consensus/primitives/transaction.h>
#include <consensus/serialize/streams.h>
#include <util/threads/paced_check.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ios>
#include <map>
#include <set>
#include <span>
#include <vector>

/** Throws the key-size message below; kept out of line, off the readers'
 *  common path. */
[[noreturn]] void ThrowPSBTKeySize(const char* description, size_t required);

/** Throws "Size of key was not <required> for the type <description>" when
 *  the key (type included) has another length. */
inline void CheckPSBTKeySize(const char* description, std::span<const unsigned char> key, size_t required)
{
    if (key.size() != required) ThrowPSBTKeySize(description, required);
}

/** A compact size, read as ReadCompactSize reads it (same checks, same
 *  messages), with the one-byte form (every key and most value lengths)
 *  taken without a call. */
inline uint64_t ReadPSBTCompactSize(SpanReader& s)
{
    const std::span<const std::byte> unread{s.unread()};
    if (!unread.empty()) {
        const auto marker{std::to_integer<uint8_t>(unread[0])};
        if (marker < 253) {
            s.ignore(1);
            return marker;
        }
    }
    return ReadCompactSize(s);
}

/** A compact-size length (range-checked) and that many bytes; a length past
 *  the end of the data throws "SpanReader::read(): end of data" before
 *  anything is allocated. */
std::vector<unsigned char> ReadPSBTBytes(SpanReader& s);

/** A value that holds exactly one field: its compact-size length, then the
 *  field read by `read`; throws "Size of value was not the stated size"
 *  when the field took another number of bytes. */
template<typename Read> void ReadFramedValue(SpanReader& s, Read&& read)
{
    const uint64_t length{ReadPSBTCompactSize(s)};
    const size_t before{s.size()};
    read(s);
    if (before - s.size() != length) throw std::ios_base::failure("Size of value was not the stated size");
}

/** A framed value of a plain serializable type. */
template<typename T> void ReadFramed(SpanReader& s, T& value)
{
    ReadFramedValue(s, [&](SpanReader& r) { r >> value; });
}

/** A framed output (amount, then script): ReadFramed's result, checks and
 *  messages, with the common shape (one-byte lengths, a value holding
 *  exactly the output, all of it present) copied straight from the data. */
void ReadFramedTxOut(SpanReader& s, CTxOut& out);

/** 32 bytes as an x-only key (not checked for validity). */
XOnlyPubKey ReadXOnlyPubKey(SpanReader& s);

/** One transaction in the network encoding, with or without the witness
 *  form, into `tx`. */
void UnserializeMutableTransaction(SpanReader& s, CMutableTransaction& tx, bool allow_witness);

/** A transaction with the witness form allowed, as a shared immutable
 *  transaction whose ids are hashed from the bytes read. */
CTransactionRef ReadSharedPSBTTransaction(SpanReader& s);

/** A framed transaction (a non-witness UTXO): ReadFramedValue over
 *  ReadSharedPSBTTransaction, same result, checks and messages, with a
 *  well-formed transaction that fills its stated length exactly parsed
 *  and hashed straight from the data. */
CTransactionRef ReadFramedSharedTransaction(SpanReader& s);

/** ReadFramedSharedTransaction with the same checks and messages, except
 *  that a transaction the in-place reader takes is left in `unhashed` with
 *  its ids not yet hashed, and nullptr comes back; one read through the
 *  general path comes back hashed, `unhashed` left Empty. */
CTransactionRef ReadFramedUnhashedTransaction(SpanReader& s, UnhashedTransaction& unhashed);

/** The key types and data of one record as the map handlers see them. */
struct PSBTRecordKey
{
    //! The whole key, type included, inside the data being read.
    std::span<const unsigned char> bytes;
    uint64_t type;
    //! Positioned at the key data after the type.
    SpanReader& data;
};

/** The messages of one kind of map. */
struct PSBTMapMessages
{
    const char* separator_missing;
    //! A format with one "%s" for the key's hexadecimal text.
    const char* duplicate_key;
};

/** The keys of one map seen so far: a short list searched in order (maps
 *  are small), turned into an ordered set once it grows. */
class PSBTSeenKeys
{
public:
    //! False when the key was seen before.
    bool Insert(std::span<const unsigned char> key)
    {
        // The first key of a map needs no search.
        if (m_count == 0) {
            m_list[m_count++] = Entry{key.data(), key.size()};
            return true;
        }
        return InsertMore(key);
    }

private:
    bool InsertMore(std::span<const unsigned char> key);

    static constexpr size_t LINEAR_LIMIT{32};
    //! A key as a plain pointer and length: the list is left uninitialised
    //! (only the first m_count entries are ever read), since clearing it
    //! for every map cost more than reading most maps.
    struct Entry
    {
        const unsigned char* data;
        size_t size;
    };
    //! Held in place: most maps never allocate for their keys.
    Entry m_list[LINEAR_LIMIT];
    size_t m_count{0};
    struct Less
    {
        bool operator()(std::span<const unsigned char> a, std::span<const unsigned char> b) const
        {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        }
    };
    std::set<std::span<const unsigned char>, Less> m_set;
};

//! The messages below, out of line.
[[noreturn]] void ThrowPSBTMapEnded(const PSBTMapMessages& messages);
[[noreturn]] void ThrowPSBTDuplicateKey(const PSBTMapMessages& messages, std::span<const unsigned char> key);
[[noreturn]] void ThrowPSBTEndOfData();

//! The separator message when the data has ended.
inline void CheckPSBTMapNotEnded(const SpanReader& s, const PSBTMapMessages& messages)
{
    if (s.empty()) ThrowPSBTMapEnded(messages);
}

/** Reads the next record's key, leaving it where it is in the data (the
 *  reader's span outlives the map); an empty span is the separator. Throws
 *  the duplicate message for a key seen before in this map. */
inline std::span<const unsigned char> ReadPSBTMapKey(SpanReader& s, const PSBTMapMessages& messages,
                                                     PSBTSeenKeys& seen)
{
    const uint64_t length{ReadPSBTCompactSize(s)};
    if (length > s.size()) ThrowPSBTEndOfData();
    const std::span<const std::byte> unread{s.unread()};
    const std::span<const unsigned char> key{reinterpret_cast<const unsigned char*>(unread.data()),
                                             static_cast<size_t>(length)};
    s.ignore(key.size());
    if (key.empty()) return key;
    // The duplicate test sees the whole key before its type is read.
    if (!seen.Insert(key)) ThrowPSBTDuplicateKey(messages, key);
    return key;
}

inline constexpr uint32_t PSBT_RECORD_CHECK_INTERVAL{1024};

struct PSBTRecordCheckTag;

/**
 * While an object lives, every PSBT record counted on its thread (each one
 * the maps read, separators included, and each one a caller shows) adds to
 * a count that runs its check once every PSBT_RECORD_CHECK_INTERVAL records;
 * the count starts at the object. A caller can so end the work on a PSBT of
 * millions of records while small ones never run the check; an exception
 * that the check throws leaves the work with it. Objects nest: the innermost
 * one counts. An empty check turns the checks off for its lifetime.
 */
using PSBTRecordCheck = util::PacedCheck<PSBTRecordCheckTag, PSBT_RECORD_CHECK_INTERVAL>;

/** Counts one record for the thread's PSBTRecordCheck, running its check
 *  when the count reaches the interval. */
inline void CountPSBTRecord() { PSBTRecordCheck::Count(); }

/** Inserts the records of `from` whose key `into` lacks, counting each one
 *  for the thread's PSBTRecordCheck: merging maps of millions of records
 *  then runs its check as reading them does. */
template<typename Map> void AddCountedRecords(Map& into, const Map& from)
{
    for (const auto& record : from) {
        CountPSBTRecord();
        into.insert(record);
    }
}

/**
 * Reads records up to and including the separator, handing each to
 * `handle` after the duplicate test and the reading of its key type; the
 * handler reads the value from `s`. Throws the separator message when the
 * data ends before a record or right after one. Each record and the
 * separator count for the thread's PSBTRecordCheck. A template, so that
 * each map's handler is called directly for every record.
 */
template<typename Handle> void ReadPSBTMap(SpanReader& s, const PSBTMapMessages& messages, Handle&& handle)
{
    CheckPSBTMapNotEnded(s, messages);
    PSBTSeenKeys seen;
    while (true) {
        CountPSBTRecord();
        const std::span<const unsigned char> key{ReadPSBTMapKey(s, messages, seen)};
        if (key.empty()) return;
        SpanReader data{key};
        const uint64_t type{ReadPSBTCompactSize(data)};
        handle(PSBTRecordKey{.bytes = key, .type = type, .data = data});
        CheckPSBTMapNotEnded(s, messages);
    }
}

/** A proprietary record: identifier and subtype from the key data, the
 *  value as bytes. */
void ReadPSBTProprietary(SpanReader& s, const PSBTRecordKey& key, std::set<PSBTProprietary>& proprietary);

/** A record of a type the map does not know: its value as bytes under the
 *  whole key. */
void ReadPSBTUnknown(SpanReader& s, const PSBTRecordKey& key,
                     std::map<std::vector<unsigned char>, std::vector<unsigned char>>& unknown);

/**
 * A VIP 32 derivation record (input type 0x06, output type 0x02): key
 * length 34 or 66 ("Size of key was not the expected size for the type
 * VIP32 keypath"), a public key whose header fits its length and that is a
 * curve point ("Invalid pubkey"), and a key origin value. The first origin
 * of a key stays.
 */
void DeserializeHDKeypaths(const PSBTRecordKey& key, SpanReader& s, std::map<CPubKey, KeyOrigin>& keypaths);

/** A public key of 33 or 65 bytes from the key data after the type; throws
 *  "Invalid pubkey" unless its header fits its length and it is a point. */
CPubKey ReadPSBTPubKey(const PSBTRecordKey& key);

/**
 * A taproot VIP 32 derivation value (input type 0x16, output type 0x07):
 * the value length, the set of leaf hashes, then a key origin filling the
 * rest; `too_long_message` when the hashes take more than the value length.
 */
std::pair<std::set<uint256>, KeyOrigin> ReadTaprootKeyOrigin(SpanReader& s, const char* too_long_message);

/**
 * MuSig2 participants (input type 0x1A, output type 0x08): the aggregate
 * key from the key data and the participant keys, 33 bytes each, from the
 * value; `context` ("Input" or "Output") begins the messages. The first
 * list of an aggregate key stays.
 */
void DeserializeMuSig2Participants(SpanReader& key_data, SpanReader& s,
                                   std::map<CPubKey, std::vector<CPubKey>>& participants,
                                   const char* context);

/** The participant key, the aggregate key and the leaf hash (zero when the
 *  key data ends after the two keys) of a MuSig2 nonce or partial signature
 *  key. */
struct MuSig2RecordKey
{
    CPubKey aggregate;
    CPubKey participant;
    uint256 leaf_hash;
};
MuSig2RecordKey DeserializeMuSig2ParticipantKey(SpanReader& key_data);

#endif // ZARNOCK_COMMON_SCRIPT_PSBT_MAP_H
