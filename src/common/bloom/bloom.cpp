#include <common/bloom/bloom.h>

#include <consensus/serialize/hash.h>
#include <consensus/primitives/transaction.h>
#include <util/random/random.h>
#include <consensus/script/script.h>
#include <consensus/script/solver.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

//! The seed step between hash functions that VIP37 fixes.
constexpr uint32_t HASH_SEED_STEP{0xFBA4C795};
//! -1 / (ln 2)^2 and ln 2.
constexpr double LN2SQUARED_INV_NEG{-2.0813689810056077};
constexpr double LN2{0.6931471805599453};

//! Truncation of a double to 32 bits that saturates instead of being
//! undefined: NaN and values below 0 give 0, values above the range its
//! maximum. Within the range it equals the plain conversion.
uint32_t SaturatingU32(double v)
{
    if (!(v > 0.0)) return 0;
    if (v >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

std::array<unsigned char, 36> OutPointKey(const COutPoint& outpoint)
{
    std::array<unsigned char, 36> key;
    std::copy(outpoint.hash.begin(), outpoint.hash.end(), key.begin());
    for (int i = 0; i < 4; ++i)
        key[32 + i] = static_cast<unsigned char>(outpoint.n >> (8 * i));
    return key;
}

//! Whether an operation of `script` pushes at least one byte that the
//! filter holds. Reading stops at the end or at a malformed push.
bool AnyPushMatches(const PeerBloomFilter& filter, const CScript& script)
{
    const unsigned char* pc{script.data()};
    const unsigned char* const end{script.data() + script.size()};
    Opcode opcode;
    std::vector<unsigned char> data;
    while (ReadScriptOp(pc, end, opcode, &data)) {
        if (!data.empty() && filter.HasKey(data)) return true;
    }
    return false;
}

} // namespace

PeerBloomFilter::PeerBloomFilter(uint32_t elements, double fp_rate, uint32_t tweak, uint8_t update_flags)
    : m_tweak{tweak}, m_update_flags{update_flags}
{
    const uint32_t bit_count{
        SaturatingU32(static_cast<double>(elements) * LN2SQUARED_INV_NEG * std::log(fp_rate))};
    m_bits.assign(std::min<uint32_t>(bit_count, MAX_BLOOM_FILTER_SIZE * 8) / 8, 0);
    if (!m_bits.empty()) {
        // Non-empty bytes imply at least one element.
        const uint32_t per_element{static_cast<uint32_t>(m_bits.size() * 8) / elements};
        m_hash_count = std::min<uint32_t>(static_cast<uint32_t>(per_element * LN2), MAX_HASH_FUNCS);
    }
}

uint32_t PeerBloomFilter::Hash(uint32_t n, std::span<const unsigned char> key) const
{
    return static_cast<uint32_t>(MurmurHash3(n * HASH_SEED_STEP + m_tweak, key) %
                                 (uint64_t{m_bits.size()} * 8));
}

void PeerBloomFilter::AddKey(std::span<const unsigned char> key)
{
    if (m_bits.empty()) return;
    for (uint32_t i = 0; i < m_hash_count; ++i) {
        const uint32_t bit{Hash(i, key)};
        m_bits[bit >> 3] |= static_cast<unsigned char>(1U << (bit & 7));
    }
}

bool PeerBloomFilter::HasKey(std::span<const unsigned char> key) const
{
    if (m_bits.empty()) return true;
    for (uint32_t i = 0; i < m_hash_count; ++i) {
        const uint32_t bit{Hash(i, key)};
        if (!(m_bits[bit >> 3] & (1U << (bit & 7)))) return false;
    }
    return true;
}

void PeerBloomFilter::AddOutPoint(const COutPoint& outpoint) { AddKey(OutPointKey(outpoint)); }

bool PeerBloomFilter::HasOutPoint(const COutPoint& outpoint) const { return HasKey(OutPointKey(outpoint)); }

bool PeerBloomFilter::IsWithinLimits() const
{
    return m_bits.size() <= MAX_BLOOM_FILTER_SIZE && m_hash_count <= MAX_HASH_FUNCS;
}

bool PeerBloomFilter::MatchAndUpdate(const CTransaction& tx)
{
    if (m_bits.empty()) return true;
    const Txid& txid{tx.GetHash()};
    bool found{HasKey(std::span{txid.begin(), txid.end()})};

    // Every output is scanned, also after a txid match, so that the filter
    // learns each matched output and catches its later spends.
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CScript& script{tx.vout[i].scriptPubKey};
        if (!AnyPushMatches(*this, script)) continue;
        found = true;
        const uint8_t mode{static_cast<uint8_t>(m_update_flags & BLOOM_UPDATE_MASK)};
        if (mode == BLOOM_UPDATE_ALL) {
            AddOutPoint(COutPoint{txid, i});
        } else if (mode == BLOOM_UPDATE_P2PUBKEY_ONLY) {
            std::vector<std::vector<unsigned char>> solutions;
            const OutputScriptType type{ClassifyScript(script, solutions)};
            if (type == OutputScriptType::PUBKEY || type == OutputScriptType::MULTISIG) {
                AddOutPoint(COutPoint{txid, i});
            }
        }
    }
    if (found) return true;

    for (const CTxIn& in : tx.vin) {
        if (HasOutPoint(in.prevout)) return true;
        if (AnyPushMatches(*this, in.scriptSig)) return true;
    }
    return false;
}

RollingBloomFilter::RollingBloomFilter(uint32_t elements, double fp_rate)
{
    const double log_rate{std::log(fp_rate)};
    // Rounded half away from zero, then limited to 1..50 (NaN: 1).
    const double hashes{std::round(log_rate / std::log(0.5))};
    m_hash_count = !(hashes >= 1.0)          ? 1
                   : hashes > MAX_HASH_FUNCS ? static_cast<int>(MAX_HASH_FUNCS)
                                             : static_cast<int>(hashes);
    m_entries_per_generation = elements / 2 + elements % 2;
    const uint32_t max_elements{3 * m_entries_per_generation};
    const uint32_t bit_count{SaturatingU32(
        std::ceil(-1.0 * m_hash_count * max_elements / std::log(1.0 - std::exp(log_rate / m_hash_count))))};
    // Two words per started group of 64 positions; at least one pair, so
    // that a degenerate rate still leaves a position to stamp.
    const size_t pairs{std::max<size_t>(bit_count / 64 + (bit_count % 64 != 0 ? 1 : 0), 1)};
    m_words.resize(pairs * 2);
    ResetWithNewTweak();
}

uint32_t RollingBloomFilter::Hash(int n, std::span<const unsigned char> key) const
{
    return MurmurHash3(static_cast<uint32_t>(n) * HASH_SEED_STEP + m_tweak, key);
}

size_t RollingBloomFilter::PairIndex(uint32_t h) const
{
    // A multiply-shift range reduction over the word count, then the pair's
    // first word.
    const uint64_t index{(uint64_t{h} * m_words.size()) >> 32};
    return static_cast<size_t>(index & ~uint64_t{1});
}

void RollingBloomFilter::AddKey(std::span<const unsigned char> key)
{
    if (static_cast<uint32_t>(m_entries_this_generation) == m_entries_per_generation) {
        m_entries_this_generation = 0;
        m_generation = m_generation == 3 ? 1 : m_generation + 1;
        // Clear exactly the positions stamped with the generation about to
        // be reused.
        const uint64_t mask1{0 - static_cast<uint64_t>(m_generation & 1)};
        const uint64_t mask2{0 - static_cast<uint64_t>(m_generation >> 1)};
        for (size_t p = 0; p < m_words.size(); p += 2) {
            const uint64_t keep{(m_words[p] ^ mask1) | (m_words[p + 1] ^ mask2)};
            m_words[p] &= keep;
            m_words[p + 1] &= keep;
        }
    }
    ++m_entries_this_generation;

    const uint64_t low{static_cast<uint64_t>(m_generation & 1)};
    const uint64_t high{static_cast<uint64_t>(m_generation >> 1)};
    for (int i = 0; i < m_hash_count; ++i) {
        const uint32_t h{Hash(i, key)};
        const int bit{static_cast<int>(h & 63)};
        const size_t p{PairIndex(h)};
        m_words[p] = (m_words[p] & ~(uint64_t{1} << bit)) | (low << bit);
        m_words[p + 1] = (m_words[p + 1] & ~(uint64_t{1} << bit)) | (high << bit);
    }
}

bool RollingBloomFilter::HasKey(std::span<const unsigned char> key) const
{
    for (int i = 0; i < m_hash_count; ++i) {
        const uint32_t h{Hash(i, key)};
        const int bit{static_cast<int>(h & 63)};
        const size_t p{PairIndex(h)};
        if (((m_words[p] | m_words[p + 1]) >> bit & 1) == 0) return false;
    }
    return true;
}

void RollingBloomFilter::ResetWithNewTweak()
{
    FastRandomContext rng;
    m_tweak = static_cast<uint32_t>(rng.NextBits(32));
    m_entries_this_generation = 0;
    m_generation = 1;
    std::fill(m_words.begin(), m_words.end(), 0);
}
