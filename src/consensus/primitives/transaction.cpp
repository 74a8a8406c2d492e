#include <consensus/primitives/transaction.h>

#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/span.h>
#include <util/format/tinyformat.h>

#include <cstring>
#include <stdexcept>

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
