#include <consensus/primitives/transaction.h>

#include <consensus/serialize/hash.h>
#include <consensus/serialize/span.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/sha256.h>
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

/** SHA-256d of the concatenated pieces, each compressed from where it lies. */
uint256 DoubleSha256Of(std::initializer_list<std::span<const std::byte>> pieces)
{
    Sha256Hasher sha;
    for (const auto piece : pieces)
        sha.Append(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    uint256 result;
    sha.Digest(result.data());
    sha.Restart().Append(result.data(), result.size()).Digest(result.data());
    return result;
}

/** The txid and wtxid from the bytes of either form. Without a witness both
 *  are the hash of those bytes. The extended form is the legacy one with the
 *  marker and flag after the version and the witness stacks before the lock
 *  time; the legacy form is put together from the rest, and both are hashed
 *  at once. */
std::pair<uint256, uint256> IdsOfReadBytes(std::span<const std::byte> bytes, bool has_witness,
                                           const std::vector<CTxIn>& vin)
{
    if (!has_witness) {
        const uint256 id = DoubleSha256Of({bytes});
        return {id, id};
    }
    const size_t lock_time_at = bytes.size() - sizeof(uint32_t);
    const size_t witness_at = lock_time_at - WitnessBytes(vin);
    const std::span<const std::byte> version = bytes.first(sizeof(uint32_t));
    const std::span<const std::byte> body =
        bytes.subspan(sizeof(uint32_t) + 2, witness_at - sizeof(uint32_t) - 2);
    const std::span<const std::byte> lock_time = bytes.subspan(lock_time_at);
    // Most transactions fit a local buffer; a larger one is hashed in pieces.
    constexpr size_t LOCAL_BYTES = 8192;
    const size_t legacy_size = version.size() + body.size() + lock_time.size();
    if (legacy_size > LOCAL_BYTES)
        return {DoubleSha256Of({version, body, lock_time}), DoubleSha256Of({bytes})};
    std::byte legacy[LOCAL_BYTES];
    std::memcpy(legacy, version.data(), version.size());
    std::memcpy(legacy + version.size(), body.data(), body.size());
    std::memcpy(legacy + version.size() + body.size(), lock_time.data(), lock_time.size());
    uint256 txid, wtxid;
    DoubleSha256Pair(reinterpret_cast<const unsigned char*>(legacy), legacy_size, txid.data(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), wtxid.data());
    return {txid, wtxid};
}

} // namespace

CTransaction::CTransaction(CMutableTransaction&& tx, FromReadBytes, std::span<const std::byte> bytes)
    : CTransaction(std::move(tx), IdsOfReadBytes(bytes, AnyWitness(tx), tx.vin))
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
