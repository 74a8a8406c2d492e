#include <consensus/primitives/transaction.h>

#include <consensus/serialize/byte_cursor.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/span.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>

#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace {

std::string ScriptHex(const CScript& script) { return BytesToHex(MakeByteSpan(script)); }

template<typename TxType>
bool AnyWitness(const TxType& tx)
{
    for (const CTxIn& in : tx.vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}

/** Collects the many small field writes of a transaction into a local
 *  buffer and hands the hasher large pieces: SHA-256 then compresses whole
 *  blocks straight from the buffer instead of copying each field. */
class BufferedHashWriter
{
    HashWriter& m_hasher;
    std::byte m_buf[1024];
    size_t m_len{0};

public:
    explicit BufferedHashWriter(HashWriter& hasher) : m_hasher{hasher} {}
    BufferedHashWriter(const BufferedHashWriter&) = delete;
    BufferedHashWriter& operator=(const BufferedHashWriter&) = delete;

    void write(std::span<const std::byte> src)
    {
        if (m_len + src.size() > sizeof(m_buf)) Flush();
        if (src.size() >= sizeof(m_buf)) {
            m_hasher.write(src);
            return;
        }
        std::memcpy(m_buf + m_len, src.data(), src.size());
        m_len += src.size();
    }

    void Flush()
    {
        m_hasher.write(std::span{m_buf, m_len});
        m_len = 0;
    }

    template<typename T>
    BufferedHashWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

template<typename TxType>
uint256 HashOfForm(const TxType& tx, const TxFormatParams& params)
{
    HashWriter hasher;
    BufferedHashWriter buffered{hasher};
    buffered << params(tx);
    buffered.Flush();
    return hasher.GetHash();
}

} // namespace

std::string COutPoint::ToString() const
{
    return tinyformat::FormatToString("COutPoint(%s, %u)", hash.ToReversedHex().substr(0, 10), n);
}

CTxIn::CTxIn(COutPoint prevout_in, CScript script_sig, uint32_t sequence)
    : prevout{prevout_in}, scriptSig{std::move(script_sig)}, nSequence{sequence}
{
}

CTxIn::CTxIn(const Txid& hash_prev_tx, uint32_t n_out, CScript script_sig, uint32_t sequence)
    : CTxIn(COutPoint(hash_prev_tx, n_out), std::move(script_sig), sequence)
{
}

std::string CTxIn::ToString() const
{
    std::string str = "CTxIn(" + prevout.ToString();
    if (prevout.IsNull()) {
        str += tinyformat::FormatToString(", coinbase %s", ScriptHex(scriptSig));
    } else {
        str += tinyformat::FormatToString(", scriptSig=%s", ScriptHex(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += tinyformat::FormatToString(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

CTxOut::CTxOut(const CAmount& value, CScript script) : nValue{value}, scriptPubKey{std::move(script)} {}

std::string CTxOut::ToString() const
{
    return tinyformat::FormatToString("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN,
                                      ScriptHex(scriptPubKey).substr(0, 30));
}

CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime}
{
}

bool CMutableTransaction::HasWitness() const { return AnyWitness(*this); }

Txid CMutableTransaction::ComputeTxid() const { return Txid::FromUint256(HashOfForm(*this, TX_FORM_LEGACY)); }

bool CTransaction::ComputeHasWitness() const { return AnyWitness(*this); }

Txid CTransaction::ComputeHash() const { return Txid::FromUint256(HashOfForm(*this, TX_FORM_LEGACY)); }

Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both forms are the same bytes: copy, do not rehash.
    if (!HasWitness()) return Wtxid::FromUint256(hash.ToUint256());
    return Wtxid::FromUint256(HashOfForm(*this, TX_FORM_WITNESS));
}

// The members are initialised in declaration order: the four fields, then
// has_witness, hash and witness_hash, each of which may use the ones before.
CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin{tx.vin}, vout{tx.vout}, version{tx.version}, nLockTime{tx.nLockTime},
      has_witness{ComputeHasWitness()}, hash{ComputeHash()}, witness_hash{ComputeWitnessHash()}
{
}

CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin{std::move(tx.vin)}, vout{std::move(tx.vout)}, version{tx.version}, nLockTime{tx.nLockTime},
      has_witness{ComputeHasWitness()}, hash{ComputeHash()}, witness_hash{ComputeWitnessHash()}
{
}

namespace {

/** The bytes of all witness stacks in the extended form: per input the
 *  stack's item count, then each item with its length. */
size_t WitnessBytes(const std::vector<CTxIn>& vin)
{
    size_t total = 0;
    for (const CTxIn& in : vin) {
        const auto& stack = in.scriptWitness.stack;
        total += CompactSizeLength(stack.size());
        for (const auto& item : stack)
            total += CompactSizeLength(item.size()) + item.size();
    }
    return total;
}

const unsigned char* UChars(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

/** SHA-256d of the concatenated pieces, each compressed from where it lies. */
uint256 DoubleSha256Of(std::initializer_list<std::span<const std::byte>> pieces)
{
    Sha256Hasher sha;
    for (const auto piece : pieces)
        sha.Append(UChars(piece.data()), piece.size());
    uint256 result;
    sha.Digest(result.data());
    sha.Restart().Append(result.data(), result.size()).Digest(result.data());
    return result;
}

/** Where the parts of a transaction's bytes lie. The extended form is the
 *  legacy one with the marker and flag after the version and the witness
 *  stacks (from witness_at on) before the lock time. */
struct TxBytesLayout {
    std::span<const std::byte> bytes;
    bool has_witness{false};
    size_t witness_at{0};

    std::span<const std::byte> Version() const { return bytes.first(sizeof(uint32_t)); }
    std::span<const std::byte> Body() const
    {
        return bytes.subspan(sizeof(uint32_t) + 2, witness_at - sizeof(uint32_t) - 2);
    }
    std::span<const std::byte> LockTime() const { return bytes.last(sizeof(uint32_t)); }
    size_t LegacySize() const { return 2 * sizeof(uint32_t) + Body().size(); }
};

/** The legacy form of most transactions fits a local buffer; a larger one
 *  is hashed in pieces. */
constexpr size_t LOCAL_LEGACY_BYTES = 8192;

/** Puts the legacy form of a witness transaction together in `out`. */
size_t AssembleLegacy(const TxBytesLayout& tx, std::byte* out)
{
    const auto version = tx.Version(), body = tx.Body(), lock_time = tx.LockTime();
    std::memcpy(out, version.data(), version.size());
    std::memcpy(out + version.size(), body.data(), body.size());
    std::memcpy(out + version.size() + body.size(), lock_time.data(), lock_time.size());
    return tx.LegacySize();
}

/** The txid and wtxid from the bytes of either form. Without a witness both
 *  are the hash of those bytes; with one, the legacy form is put together
 *  from the rest, and both are hashed at once. */
std::pair<uint256, uint256> IdsOfLayout(const TxBytesLayout& tx)
{
    if (!tx.has_witness) {
        const uint256 id = DoubleSha256Of({tx.bytes});
        return {id, id};
    }
    if (tx.LegacySize() > LOCAL_LEGACY_BYTES)
        return {DoubleSha256Of({tx.Version(), tx.Body(), tx.LockTime()}), DoubleSha256Of({tx.bytes})};
    std::byte legacy[LOCAL_LEGACY_BYTES];
    const size_t legacy_size = AssembleLegacy(tx, legacy);
    uint256 txid, wtxid;
    DoubleSha256Pair(UChars(legacy), legacy_size, txid.data(), UChars(tx.bytes.data()), tx.bytes.size(),
                     wtxid.data());
    return {txid, wtxid};
}

/** The ids of two transactions read one after the other. Their messages
 *  (the legacy forms of witness transactions, then the whole bytes of each)
 *  are hashed two at a time, so that the interleaved compression serves
 *  every block rather than only the common part of one transaction's two
 *  forms. */
__attribute__((noinline)) void IdsOfTwoWithWitness(const TxBytesLayout& a, const TxBytesLayout& b,
                                                   std::pair<uint256, uint256>& ids_a,
                                                   std::pair<uint256, uint256>& ids_b)
{
    if ((a.has_witness && a.LegacySize() > LOCAL_LEGACY_BYTES) ||
        (b.has_witness && b.LegacySize() > LOCAL_LEGACY_BYTES)) {
        ids_a = IdsOfLayout(a);
        ids_b = IdsOfLayout(b);
        return;
    }
    struct Message {
        const std::byte* data;
        size_t size;
        uint256* out;
    };
    std::byte legacy_a[LOCAL_LEGACY_BYTES], legacy_b[LOCAL_LEGACY_BYTES];
    Message messages[4];
    size_t count = 0;
    if (a.has_witness) messages[count++] = {legacy_a, AssembleLegacy(a, legacy_a), &ids_a.first};
    if (b.has_witness) messages[count++] = {legacy_b, AssembleLegacy(b, legacy_b), &ids_b.first};
    messages[count++] = {a.bytes.data(), a.bytes.size(), &ids_a.second};
    messages[count++] = {b.bytes.data(), b.bytes.size(), &ids_b.second};
    size_t i = 0;
    for (; i + 1 < count; i += 2) {
        DoubleSha256Pair(UChars(messages[i].data), messages[i].size, messages[i].out->data(),
                         UChars(messages[i + 1].data), messages[i + 1].size, messages[i + 1].out->data());
    }
    if (i < count) *messages[i].out = DoubleSha256Of({std::span{messages[i].data, messages[i].size}});
    // Without a witness both forms are the same bytes.
    if (!a.has_witness) ids_a.first = ids_a.second;
    if (!b.has_witness) ids_b.first = ids_b.second;
}

/** IdsOfTwoWithWitness, with two transactions without a witness (each id
 *  is the hash of its bytes) hashed here, in a frame without the buffers
 *  for assembling legacy forms (kept out of line so that it stays so). */
void IdsOfTwo(const TxBytesLayout& a, const TxBytesLayout& b, std::pair<uint256, uint256>& ids_a,
              std::pair<uint256, uint256>& ids_b)
{
    if (a.has_witness || b.has_witness) return IdsOfTwoWithWitness(a, b, ids_a, ids_b);
    DoubleSha256Pair(UChars(a.bytes.data()), a.bytes.size(), ids_a.first.data(), UChars(b.bytes.data()),
                     b.bytes.size(), ids_b.first.data());
    ids_a.second = ids_a.first;
    ids_b.second = ids_b.first;
}

/** The elements a prevector of this type holds in place. */
template<unsigned int N, typename T>
constexpr size_t InlineSize(const prevector<N, T>*)
{
    return N;
}

} // namespace

/** Parses transactions straight from memory. It makes every check the
 *  stream reader makes, and declines (returns false) wherever that reader
 *  would fail, where it would read in more than one batch, and on the one
 *  rare valid form it leaves to it (an empty input count with a zero flag):
 *  the stream reader then runs and gives the result or the fault. Every
 *  sequence is sized once from its count, as the stream reader sizes it, so
 *  the objects are the same to the byte and to the capacity. */
class TxBytesReader : private ByteCursor
{
    /** The bytes a script holds without allocating. */
    static constexpr size_t SCRIPT_INLINE_SIZE = InlineSize(static_cast<const CScriptBase*>(nullptr));

    /** A count of elements that take at least `min_bytes` each and that the
     *  stream reader would reserve in one batch. */
    template<typename T>
    bool ReadElementCount(uint64_t& n, size_t min_bytes)
    {
        return ReadCount(n) && n <= MAX_VECTOR_BATCH_BYTES / sizeof(T) && n <= Remaining() / min_bytes;
    }

    /** A length-prefixed byte string read in one batch. */
    bool ReadBytes(const std::byte*& at, size_t& size)
    {
        uint64_t n;
        if (!ReadCount(n) || n > MAX_VECTOR_BATCH_BYTES || !Take(n, at)) return false;
        size = static_cast<size_t>(n);
        return true;
    }

    bool ReadScript(CScript& script)
    {
        const std::byte* at;
        size_t size;
        if (!ReadBytes(at, size)) return false;
        script.resize_uninitialized(static_cast<uint32_t>(size));
        // A script's storage holds at least the in-place size. When the
        // script fits it and the bytes run on that far, a copy of that fixed
        // size is a few moves, where a copy of the exact size is a library
        // call (most scripts are short). An empty one (the scriptSig of
        // every witness input) copies nothing.
        if (size == 0) return true;
        if (size <= SCRIPT_INLINE_SIZE && Remaining() + size >= SCRIPT_INLINE_SIZE) {
            std::memcpy(script.data(), at, SCRIPT_INLINE_SIZE);
        } else {
            std::memcpy(script.data(), at, size);
        }
        return true;
    }

    bool ReadInputs(std::vector<CTxIn>& vin)
    {
        // Outpoint, script length and sequence.
        constexpr size_t MIN_INPUT_BYTES = 32 + 4 + 1 + 4;
        uint64_t n;
        if (!ReadElementCount<CTxIn>(n, MIN_INPUT_BYTES)) return false;
        vin.clear();
        vin.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
            const std::byte* hash;
            uint32_t index;
            if (!Take(uint256::size(), hash) || !ReadInt(index)) return false;
            uint256 id;
            std::memcpy(id.data(), hash, uint256::size());
            // Built through a constructor of its own, not value-initialised
            // (which would clear the whole element before filling it).
            CTxIn& in = vin.emplace_back(COutPoint{Txid::FromUint256(id), index});
            if (!ReadScript(in.scriptSig) || !ReadInt(in.nSequence)) return false;
        }
        return true;
    }

    bool ReadOutputs(std::vector<CTxOut>& vout)
    {
        constexpr size_t MIN_OUTPUT_BYTES = 8 + 1;
        uint64_t n;
        if (!ReadElementCount<CTxOut>(n, MIN_OUTPUT_BYTES)) return false;
        vout.clear();
        vout.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
            CAmount value;
            if (!ReadInt(value)) return false;
            CTxOut& out = vout.emplace_back(value, CScript{});
            if (!ReadScript(out.scriptPubKey)) return false;
        }
        return true;
    }

    bool ReadWitness(std::vector<std::vector<unsigned char>>& stack)
    {
        uint64_t n;
        if (!ReadElementCount<std::vector<unsigned char>>(n, 1)) return false;
        stack.clear();
        stack.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
            const std::byte* at;
            size_t size;
            if (!ReadBytes(at, size)) return false;
            stack.emplace_back(UChars(at), UChars(at) + size);
        }
        return true;
    }

public:
    explicit TxBytesReader(std::span<const std::byte> bytes) : ByteCursor{bytes} {}

    size_t Consumed(std::span<const std::byte> from) const { return static_cast<size_t>(Position() - from.data()); }

    /** One transaction, and where its parts lie. */
    bool ReadTx(CMutableTransaction& tx, bool allow_witness, TxBytesLayout& layout)
    {
        const std::byte* const start = Position();
        if (!ReadInt(tx.version)) return false;
        if (!ReadInputs(tx.vin)) return false;
        bool extended = false;
        if (tx.vin.empty() && allow_witness) {
            // The marker of the extended form; only its flag 1 is read here.
            uint8_t flags;
            if (!ReadInt(flags) || flags != 1) return false;
            extended = true;
            if (!ReadInputs(tx.vin)) return false;
        }
        if (!ReadOutputs(tx.vout)) return false;
        layout.witness_at = 0;
        if (extended) {
            layout.witness_at = static_cast<size_t>(Position() - start);
            bool any = false;
            for (CTxIn& in : tx.vin) {
                if (!ReadWitness(in.scriptWitness.stack)) return false;
                any = any || !in.scriptWitness.stack.empty();
            }
            // A witness record with every stack empty is refused.
            if (!any) return false;
        }
        if (!ReadInt(tx.nLockTime)) return false;
        layout.bytes = std::span{start, Position()};
        layout.has_witness = extended;
        return true;
    }

    static CTransactionRef MakeShared(CMutableTransaction&& tx, const std::pair<uint256, uint256>& ids)
    {
        return std::make_shared<const CTransaction>(std::move(tx), CTransaction::ReadIdsKey{}, ids.first,
                                                    ids.second);
    }

    /** One transaction, kept with where its parts lie for hashing later. */
    bool ReadUnhashed(bool allow_witness, UnhashedTransaction& tx)
    {
        TxBytesLayout layout;
        if (!ReadTx(tx.m_tx, allow_witness, layout)) return false;
        tx.m_bytes = layout.bytes;
        tx.m_witness_at = layout.witness_at;
        tx.m_has_witness = layout.has_witness;
        return true;
    }

    static TxBytesLayout LayoutOf(const UnhashedTransaction& tx)
    {
        return TxBytesLayout{.bytes = tx.m_bytes, .has_witness = tx.m_has_witness, .witness_at = tx.m_witness_at};
    }

    /** Leaves `tx` Empty and returns what it held. */
    static CMutableTransaction Release(UnhashedTransaction& tx)
    {
        tx.m_bytes = {};
        return std::move(tx.m_tx);
    }

    static CTransactionRef MakeShared(UnhashedTransaction&& tx)
    {
        const std::pair<uint256, uint256> ids = IdsOfLayout(LayoutOf(tx));
        return MakeShared(Release(tx), ids);
    }

    static std::pair<CTransactionRef, CTransactionRef> MakeShared(UnhashedTransaction&& a, UnhashedTransaction&& b)
    {
        std::pair<uint256, uint256> ids_a, ids_b;
        IdsOfTwo(LayoutOf(a), LayoutOf(b), ids_a, ids_b);
        CTransactionRef tx_a = MakeShared(Release(a), ids_a);
        return {std::move(tx_a), MakeShared(Release(b), ids_b)};
    }

    /** Reads the count and the transactions; the ids of each pair are hashed
     *  together. The transactions `vtx` holds already (a block read again into
     *  the same object) are released one place at a time, just before the new
     *  transaction for that place is read: the pieces the allocator gets back
     *  from the old one then serve the new one at once, instead of a whole
     *  block's pieces being freed first and handed out again one by one. */
    bool ReadAll(bool allow_witness, std::vector<CTransactionRef>& vtx)
    {
        // Version, two counts and the lock time.
        constexpr size_t MIN_TX_BYTES = 4 + 1 + 1 + 4;
        uint64_t n;
        if (!ReadElementCount<CTransactionRef>(n, MIN_TX_BYTES)) return false;
        const size_t count = static_cast<size_t>(n);
        if (vtx.size() > count) vtx.erase(vtx.begin() + static_cast<std::ptrdiff_t>(count), vtx.end());
        vtx.reserve(count);
        const size_t old_count = vtx.size();
        const auto release = [&](size_t i) {
            if (i < old_count) vtx[i].reset();
        };
        const auto place = [&](size_t i, CTransactionRef&& tx) {
            if (i < old_count) {
                vtx[i] = std::move(tx);
            } else {
                vtx.push_back(std::move(tx));
            }
        };
        CMutableTransaction pending[2];
        TxBytesLayout layouts[2];
        for (size_t i = 0; i < count; i += 2) {
            const bool two = i + 1 < count;
            release(i);
            if (!ReadTx(pending[0], allow_witness, layouts[0])) return false;
            if (!two) {
                place(i, MakeShared(std::move(pending[0]), IdsOfLayout(layouts[0])));
                break;
            }
            release(i + 1);
            if (!ReadTx(pending[1], allow_witness, layouts[1])) return false;
            std::pair<uint256, uint256> ids[2];
            IdsOfTwo(layouts[0], layouts[1], ids[0], ids[1]);
            place(i, MakeShared(std::move(pending[0]), ids[0]));
            place(i + 1, MakeShared(std::move(pending[1]), ids[1]));
            // Moved-from sequences are empty; start the next pair fresh.
            pending[0] = CMutableTransaction{};
            pending[1] = CMutableTransaction{};
        }
        return true;
    }
};

size_t ReadTransactionInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                              CMutableTransaction& tx)
{
    TxBytesReader reader{bytes};
    TxBytesLayout layout;
    if (!reader.ReadTx(tx, params.allow_witness, layout)) return 0;
    return reader.Consumed(bytes);
}

CTransactionRef ReadSharedTransactionInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                                             size_t& length)
{
    TxBytesReader reader{bytes};
    CMutableTransaction tx;
    TxBytesLayout layout;
    if (!reader.ReadTx(tx, params.allow_witness, layout)) return nullptr;
    length = reader.Consumed(bytes);
    return TxBytesReader::MakeShared(std::move(tx), IdsOfLayout(layout));
}

size_t ReadUnhashedTransactionInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                                      UnhashedTransaction& tx)
{
    TxBytesReader reader{bytes};
    if (!reader.ReadUnhashed(params.allow_witness, tx)) {
        TxBytesReader::Release(tx);
        return 0;
    }
    return reader.Consumed(bytes);
}

CTransactionRef MakeSharedTransaction(UnhashedTransaction&& tx)
{
    Assert(!tx.Empty());
    return TxBytesReader::MakeShared(std::move(tx));
}

std::pair<CTransactionRef, CTransactionRef> MakeSharedTransactions(UnhashedTransaction&& a,
                                                                   UnhashedTransaction&& b)
{
    Assert(!a.Empty() && !b.Empty());
    return TxBytesReader::MakeShared(std::move(a), std::move(b));
}

bool ReadSharedTransactionsInPlace(std::span<const std::byte> bytes, const TxFormatParams& params,
                                   std::vector<CTransactionRef>& vtx, size_t& length)
{
    TxBytesReader reader{bytes};
    if (!reader.ReadAll(params.allow_witness, vtx)) {
        vtx.clear();
        return false;
    }
    length = reader.Consumed(bytes);
    return true;
}

CTransaction::CTransaction(CMutableTransaction&& tx, FromReadBytes, std::span<const std::byte> bytes)
    : CTransaction(std::move(tx), IdsOfLayout(TxBytesLayout{
                                      .bytes = bytes,
                                      .has_witness = AnyWitness(tx),
                                      .witness_at = AnyWitness(tx) ? bytes.size() - sizeof(uint32_t) -
                                                                         WitnessBytes(tx.vin)
                                                                   : 0,
                                  }))
{}

CTransaction::CTransaction(CMutableTransaction&& tx, ReadIdsKey, const uint256& txid, const uint256& wtxid)
    : CTransaction(std::move(tx), std::pair{txid, wtxid})
{}

CTransaction::CTransaction(CMutableTransaction&& tx, std::pair<uint256, uint256> ids)
    : vin{std::move(tx.vin)}, vout{std::move(tx.vout)}, version{tx.version}, nLockTime{tx.nLockTime},
      has_witness{ComputeHasWitness()}, hash{Txid::FromUint256(ids.first)}, witness_hash{Wtxid::FromUint256(
                                                                                ids.second)}
{}

CAmount CTransaction::GetValueOut() const
{
    CAmount sum = 0;
    for (const CTxOut& out : vout) {
        // MoneyRange(sum) holds here, so sum + nValue cannot overflow.
        if (!MoneyRange(out.nValue) || !MoneyRange(sum + out.nValue)) {
            throw std::runtime_error(std::string(__func__) + ": value out of range");
        }
        sum += out.nValue;
    }
    return sum;
}

unsigned int CTransaction::ComputeTotalSize() const
{
    return static_cast<unsigned int>(GetSerializeSize(TX_FORM_WITNESS(*this)));
}

std::string CTransaction::ToString() const
{
    std::string str = tinyformat::FormatToString("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                                                 hash.ToReversedHex().substr(0, 10), version, vin.size(),
                                                 vout.size(), nLockTime);
    for (const CTxIn& in : vin) str += "    " + in.ToString() + "\n";
    for (const CTxIn& in : vin) str += "    " + in.scriptWitness.ToString() + "\n";
    for (const CTxOut& out : vout) str += "    " + out.ToString() + "\n";
    return str;
}
