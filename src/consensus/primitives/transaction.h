// The transaction model: outpoints, inputs, outputs, the editable
// CMutableTransaction and the immutable CTransaction shared through
// CTransactionRef, with their byte forms with and without witness data.
//
// Byte form (integers little-endian, counts CompactSize):
//   legacy:   version | vin | vout | nLockTime
//   extended: version | 0x00 | 0x01 | vin | vout | witness of each input | nLockTime
// The extended form is written when the stream's TxFormatParams allow
// witness data and some input has a non-empty witness stack. Every
// transaction is written and read through a parameter stream carrying
// TX_FORM_WITNESS or TX_FORM_LEGACY:  s << TX_FORM_WITNESS(tx).
#ifndef ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_H
#define ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_H

#include <consensus/amount/amount.h>
#include <consensus/primitives/transaction_identifier.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/script/script.h>
#include <consensus/serialize/serialize.h>

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <ios>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** nLockTime values below are block heights, values at or above Unix times. */
static constexpr uint32_t LOCKTIME_THRESHOLD = 500000000;

/** The output `n` of transaction `hash`. */
class COutPoint
{
public:
    /** The index of the null outpoint. */
    static constexpr uint32_t NULL_INDEX = 0xffffffff;

    Txid hash;
    uint32_t n{NULL_INDEX};

    /** The null outpoint: zero hash, index NULL_INDEX. */
    COutPoint() = default;
    COutPoint(const Txid& hash_in, uint32_t n_in) : hash{hash_in}, n{n_in} {}

    SERIALIZE_FIELDS(COutPoint, obj) { SER_FIELDS(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    /** Hash bytes in storage order as unsigned bytes, then the index. */
    friend bool operator<(const COutPoint& a, const COutPoint& b)
    {
        const int c = a.hash.Compare(b.hash);
        return c < 0 || (c == 0 && a.n < b.n);
    }
    friend bool operator==(const COutPoint& a, const COutPoint& b) { return a.hash == b.hash && a.n == b.n; }

    /** "COutPoint(<first 10 hex of the hash>, n)". */
    std::string ToString() const;
};

/** An input: the output it spends, its script, its sequence and its witness
 *  (which is not part of the txid). */
class CTxIn
{
public:
    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence{SEQUENCE_FINAL};
    CScriptWitness scriptWitness;

    /** The sequence is final; the text form omits it. */
    static constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;
    /** Set: the sequence carries no relative lock time. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = 1U << 31;
    /** Set: the relative lock time counts units of 512 seconds; clear: blocks. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = 1U << 22;
    /** The relative lock-time value. */
    static constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000ffff;

    CTxIn() = default;
    explicit CTxIn(COutPoint prevout_in, CScript script_sig = CScript(), uint32_t sequence = SEQUENCE_FINAL);
    CTxIn(const Txid& hash_prev_tx, uint32_t n_out, CScript script_sig = CScript(),
          uint32_t sequence = SEQUENCE_FINAL);

    SERIALIZE_FIELDS(CTxIn, obj) { SER_FIELDS(obj.prevout, obj.scriptSig, obj.nSequence); }

    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }

    std::string ToString() const;
};

/** An output: an amount and the script that locks it. */
class CTxOut
{
public:
    CAmount nValue{-1};
    CScript scriptPubKey;

    /** The null output: value -1, empty script. */
    CTxOut() = default;
    CTxOut(const CAmount& value, CScript script);

    SERIALIZE_FIELDS(CTxOut, obj) { SER_FIELDS(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b)
    {
        return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey;
    }

    /** "CTxOut(nValue=<whole>.<8 digits>, scriptPubKey=<first 30 hex>)". */
    std::string ToString() const;
};

struct CMutableTransaction;
class TxBytesReader;

/** Writes the legacy or the extended form (see the file comment). */
template<typename Stream, typename TxType>
void SerializeTransaction(const TxType& tx, Stream& s, const TxFormatParams& params)
{
    s << tx.version;
    const bool extended = params.allow_witness && tx.HasWitness();
    if (extended) {
        // The marker is an empty input sequence, followed by the flag.
        PutCompactSize(s, 0);
        s << uint8_t{1};
    }
    s << tx.vin;
    s << tx.vout;
    if (extended) {
        for (const CTxIn& in : tx.vin) s << in.scriptWitness.stack;
    }
    s << tx.nLockTime;
}

/** Reads either form. The extended form is recognised only when the
 *  parameters allow witness data; its flag must be exactly 1 and at least one
 *  witness stack must be non-empty. Failures are std::ios_base::failure. */
template<typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TxFormatParams& params);

/** The editable transaction, used while one is built or signed. */
struct CMutableTransaction {
    /** Version of a new transaction. */
    static constexpr uint32_t CURRENT_VERSION = 2;

    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{CURRENT_VERSION};
    uint32_t nLockTime{0};

    CMutableTransaction() = default;
    explicit CMutableTransaction(const class CTransaction& tx);

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TxFormatParams>());
    }
    template<typename Stream>
    void Unserialize(Stream& s);

    /** Some input has a non-empty witness stack; computed on every call. */
    bool HasWitness() const;
    /** The txid of the current contents; hashed on every call. */
    Txid ComputeTxid() const;
};

/** The immutable transaction. Its txid, wtxid and witness flag are computed
 *  once, at construction; reading one from a stream builds a new object. Any
 *  number of threads may read one without locks. */
class CTransaction
{
public:
    static constexpr uint32_t CURRENT_VERSION = CMutableTransaction::CURRENT_VERSION;

    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    const bool has_witness;
    const Txid hash;
    const Wtxid witness_hash;

    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;
    bool ComputeHasWitness() const;
    /** Takes over the sequences with the ids already known (txid, wtxid). */
    CTransaction(CMutableTransaction&& tx, std::pair<uint256, uint256> ids);

public:
    explicit CTransaction(const CMutableTransaction& tx);
    /** Takes over the input and output sequences. */
    explicit CTransaction(CMutableTransaction&& tx);
    /** Marks the constructor below. */
    struct FromReadBytes
    {
    };
    /** Takes over the sequences of a transaction just read, and hashes the
     *  bytes it was read from instead of serializing it again. `bytes` must
     *  be exactly what UnserializeTransaction consumed for `tx`: the reader
     *  accepts only the one encoding of each form, so those bytes are the
     *  form itself (the extended form when the transaction has a witness,
     *  else the legacy form). */
    CTransaction(CMutableTransaction&& tx, FromReadBytes, std::span<const std::byte> bytes);
    /** Only the in-place readers (transaction.cpp) make one: they pass ids
     *  they hashed from the bytes they read, several transactions at once. */
    class ReadIdsKey
    {
        friend class TxBytesReader;
        ReadIdsKey() = default;
    };
    /** Takes over the sequences with the txid and wtxid already hashed. */
    CTransaction(CMutableTransaction&& tx, ReadIdsKey, const uint256& txid, const uint256& wtxid);
    /** Copies the fields and the cached values without hashing again. */
    CTransaction(const CTransaction&) = default;
    CTransaction& operator=(const CTransaction&) = delete;

    template<typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TxFormatParams>());
    }

    const Txid& GetHash() const { return hash; }
    const Wtxid& GetWitnessHash() const { return witness_hash; }
    bool HasWitness() const { return has_witness; }

    /** One input that spends the null outpoint. */
    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    /** The sum of the output values. Throws std::runtime_error
     *  "GetValueOut: value out of range" when an output or a partial sum
     *  leaves the money range. */
    CAmount GetValueOut() const;

    /** The length of the extended form (the legacy form without witness),
     *  counted without serializing. */
    unsigned int ComputeTotalSize() const;

    /** A header line with the first 10 hex digits of the txid, then one
     *  indented line per input, per input witness and per output. */
    std::string ToString() const;
};

/** A shared immutable transaction; the count is atomic. */
using CTransactionRef = std::shared_ptr<const CTransaction>;

/** Builds the shared transaction and its count in one allocation. */
template<typename Tx>
CTransactionRef MakeTransactionRef(Tx&& tx)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(tx));
}

/** A new shared object with the same fields and cached ids (no hashing). */
inline CTransactionRef MakeSharedTransactionCopy(const CTransaction& tx)
{
    return std::make_shared<const CTransaction>(tx);
}

template<typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TxFormatParams& params)
{
    s >> tx.version;
    uint8_t flags = 0;
    tx.vin.clear();
    tx.vout.clear();
    s >> tx.vin;
    if (tx.vin.empty() && params.allow_witness) {
        // An empty input count is the marker of the extended form.
        s >> flags;
        if (flags != 0) {
            s >> tx.vin;
            s >> tx.vout;
        }
    } else {
        s >> tx.vout;
    }
    if (flags & 1) {
        flags ^= 1;
        for (CTxIn& in : tx.vin) s >> in.scriptWitness.stack;
        if (!tx.HasWitness()) throw std::ios_base::failure("Superfluous witness record");
    }
    if (flags) throw std::ios_base::failure("Unknown transaction optional data");
    s >> tx.nLockTime;
}

/** A stream that shows the bytes it will hand out and can skip them. */
template<typename Stream>
concept ShowsUnreadBytes = requires(Stream& s) {
    { s.unread() } -> std::convertible_to<std::span<const std::byte>>;
    s.ignore(size_t{0});
};

/** Reads a well-formed transaction from the front of `bytes` straight from
 *  memory and returns the number of bytes it takes, with the same result as
 *  UnserializeTransaction. Returns 0 and leaves `tx` in an unspecified state
 *  for anything else (a fault, a rare form, a length beyond one read batch):
 *  the caller then reads through the stream, which reports the fault. */
size_t ReadTransactionInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                              CMutableTransaction& tx);

/** As ReadTransactionInPlace, into a new shared transaction whose ids are
 *  hashed from the bytes read; nullptr (length unset) where it declines. */
CTransactionRef ReadSharedTransactionInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                                             size_t& length);

/** A transaction read straight from memory whose ids are not hashed yet:
 *  a reader that meets transactions apart (one in each of several records)
 *  holds each back, so that the ids of two can be hashed together, which
 *  costs less than hashing them one after the other. It refers to the bytes
 *  it was read from, which must outlive it. */
class UnhashedTransaction
{
public:
    UnhashedTransaction() = default;
    /** Moving leaves the source Empty. */
    UnhashedTransaction(UnhashedTransaction&& other) noexcept
        : m_tx{std::move(other.m_tx)}, m_bytes{std::exchange(other.m_bytes, {})},
          m_witness_at{other.m_witness_at}, m_has_witness{other.m_has_witness}
    {
    }
    UnhashedTransaction& operator=(UnhashedTransaction&& other) noexcept
    {
        m_tx = std::move(other.m_tx);
        m_bytes = std::exchange(other.m_bytes, {});
        m_witness_at = other.m_witness_at;
        m_has_witness = other.m_has_witness;
        return *this;
    }

    /** Holds no transaction. */
    bool Empty() const { return m_bytes.empty(); }

private:
    friend class TxBytesReader;
    CMutableTransaction m_tx;
    std::span<const std::byte> m_bytes;
    //! Where the witness stacks begin in the extended form; 0 in the legacy one.
    size_t m_witness_at{0};
    bool m_has_witness{false};
};

/** As ReadSharedTransactionInPlace, with the ids left to MakeSharedTransaction
 *  or MakeSharedTransactions: the number of bytes taken, or 0 where it
 *  declines (`tx` is then Empty). */
size_t ReadUnhashedTransactionInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                                      UnhashedTransaction& tx);

/** The shared transaction of `tx` (not Empty), its ids hashed from the
 *  bytes it was read from; `tx` is left Empty. */
CTransactionRef MakeSharedTransaction(UnhashedTransaction&& tx);

/** The shared transactions of `a` and `b` (neither Empty), their ids hashed
 *  together; both are left Empty. */
std::pair<CTransactionRef, CTransactionRef> MakeSharedTransactions(UnhashedTransaction&& a,
                                                                   UnhashedTransaction&& b);

/** Reads a CompactSize count and that many transactions from the front of
 *  `bytes` into `vtx` (reserved by the count; what it held is replaced place
 *  by place), hashing the ids of neighbouring transactions together. Returns
 *  false where one is declined (see ReadTransactionInPlace); `vtx` is then
 *  cleared and the caller reads through the stream. */
bool ReadSharedTransactionsInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                                   std::vector<CTransactionRef>& vtx, size_t& length);

template<typename Stream>
void CMutableTransaction::Unserialize(Stream& s)
{
    const TxFormatParams& params = s.template GetParams<TxFormatParams>();
    if constexpr (ShowsUnreadBytes<Stream>) {
        if (const size_t length = ReadTransactionInPlace(s.unread(), params, *this)) {
            s.ignore(length);
            return;
        }
    }
    UnserializeTransaction(*this, s, params);
}

/** Reads a mutable transaction from a parameter stream, then moves it into a
 *  new shared immutable one. */
template<typename Stream>
CTransactionRef ReadSharedTransaction(Stream& s)
{
    CMutableTransaction tx;
    if constexpr (ShowsUnreadBytes<Stream>) {
        // The stream shows the bytes it hands out: they are parsed and the
        // ids hashed from them in place.
        const std::span<const std::byte> before = s.unread();
        size_t read = 0;
        if (CTransactionRef ref = ReadSharedTransactionInPlace(before, s.template GetParams<TxFormatParams>(),
                                                               read)) {
            s.ignore(read);
            return ref;
        }
        // Declined: the stream reader gives the result or the fault.
        UnserializeTransaction(tx, s, s.template GetParams<TxFormatParams>());
        const size_t length = before.size() - s.unread().size();
        return std::make_shared<const CTransaction>(std::move(tx), CTransaction::FromReadBytes{},
                                                    before.first(length));
    } else {
        UnserializeTransaction(tx, s, s.template GetParams<TxFormatParams>());
        return MakeTransactionRef(std::move(tx));
    }
}

template<typename Stream>
void Serialize(Stream& s, const CTransactionRef& tx)
{
    tx->Serialize(s);
}

template<typename Stream>
void Unserialize(Stream& s, CTransactionRef& tx)
{
    tx = ReadSharedTransaction(s);
}

/** A sequence of transactions (a block's, a message's): from a stream that
 *  shows its bytes all are parsed in place, else one by one. */
template<typename Stream>
void Unserialize(Stream& s, std::vector<CTransactionRef>& vtx)
{
    if constexpr (ShowsUnreadBytes<Stream>) {
        size_t length = 0;
        if (ReadSharedTransactionsInPlace(s.unread(), s.template GetParams<TxFormatParams>(), vtx, length)) {
            s.ignore(length);
            return;
        }
    }
    ElementVectorFormatter<PlainFormatter>().Read(s, vtx);
}

#endif // ZARNOCK_CONSENSUS_PRIMITIVES_TRANSACTION_H
