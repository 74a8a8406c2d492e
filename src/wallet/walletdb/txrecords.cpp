// The transaction records of a wallet file held for their load, and their
// quick decoding from memory.
#include <wallet/walletdb/txrecords.h>

#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/common.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <string_view>

namespace wallet {

namespace {

//! The key of a record of `type` starts with its length byte and its letters.
bool HasType(std::span<const std::byte> key, std::string_view type)
{
    if (key.size() < 1 + type.size() || std::to_integer<size_t>(key[0]) != type.size()) return false;
    return std::memcmp(key.data() + 1, type.data(), type.size()) == 0;
}

//! The first eight bytes as a big-endian number (zero bytes past the end):
//! its order is the bytewise order of those bytes.
uint64_t LeadingWord(std::span<const std::byte> bytes)
{
    std::array<uint8_t, 8> lead{};
    if (!bytes.empty()) std::memcpy(lead.data(), bytes.data(), std::min(bytes.size(), lead.size()));
    return ReadBE64(lead.data());
}

/** A row's place in its list with the leading word of its key: the sort
 *  compares numbers and looks at the key bytes only on a tie, and moves
 *  sixteen bytes per row rather than the row itself. */
struct SortedRow
{
    uint64_t word;
    size_t index;
};

//! Bytewise order of two keys, as the table's key index orders its keys.
bool KeyBytesBefore(std::span<const std::byte> a, std::span<const std::byte> b)
{
    const size_t common = std::min(a.size(), b.size());
    const int cmp = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (cmp != 0) return cmp < 0;
    return a.size() < b.size();
}

/** The places of `rows` in key order; `words` holds the leading word of
 *  each row's key. The leading words of a table's keys are mostly spread
 *  evenly (a txid follows the type): the rows are first dealt into buckets
 *  by the top bits of their word, in two passes, and only the few rows of
 *  each bucket are compared. Keys that do not spread end up in few buckets,
 *  which are then sorted as a whole: the order is the same. */
std::vector<size_t> KeyOrder(const std::vector<HeldRow>& rows, const std::vector<uint64_t>& words)
{
    const auto before = [&rows](const SortedRow& a, const SortedRow& b) {
        if (a.word != b.word) return a.word < b.word;
        return KeyBytesBefore(rows[a.index].key, rows[b.index].key);
    };
    // A few rows go into one bucket; more, about four to eight a bucket.
    static constexpr size_t FEW{1024};
    int bits = 0;
    if (rows.size() >= FEW) {
        bits = 1;
        while ((size_t{1} << (bits + 2)) <= rows.size() && bits < 24)
            ++bits;
    }
    const auto bucket = [bits](uint64_t word) { return bits == 0 ? size_t{0} : static_cast<size_t>(word >> (64 - bits)); };
    std::vector<size_t> starts((size_t{1} << bits) + 1, 0);
    for (const uint64_t word : words)
        ++starts[bucket(word) + 1];
    for (size_t i = 1; i < starts.size(); ++i)
        starts[i] += starts[i - 1];
    std::vector<SortedRow> dealt(rows.size());
    {
        std::vector<size_t> next(starts.begin(), starts.end() - 1);
        for (size_t i = 0; i < rows.size(); ++i)
            dealt[next[bucket(words[i])]++] = SortedRow{words[i], i};
    }
    for (size_t b = 0; b + 1 < starts.size(); ++b) {
        if (starts[b + 1] - starts[b] > 1) std::sort(dealt.begin() + starts[b], dealt.begin() + starts[b + 1], before);
    }
    std::vector<size_t> order;
    order.reserve(rows.size());
    for (const SortedRow& row : dealt)
        order.push_back(row.index);
    return order;
}

//! Puts `rows` in key order.
void SortByKey(std::vector<HeldRow>& rows, const std::vector<uint64_t>& words)
{
    std::vector<HeldRow> ordered;
    ordered.reserve(rows.size());
    for (const size_t i : KeyOrder(rows, words))
        ordered.push_back(rows[i]);
    rows = std::move(ordered);
}

constexpr size_t TXID_SIZE{32};

//! The txid at the front of a key, for keys long enough to hold one.
std::optional<std::span<const std::byte>> KeyTxid(std::span<const std::byte> key)
{
    if (key.size() < TXID_SIZE) return std::nullopt;
    return key.first(TXID_SIZE);
}

bool SameBytes(std::span<const std::byte> a, std::span<const std::byte> b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::span<const std::byte> HeldTxRecords::Keep(std::span<const std::byte> bytes)
{
    if (bytes.empty()) return {};
    if (bytes.size() > m_block_size - m_block_used) {
        m_block_size = std::max(BLOCK_SIZE, bytes.size());
        m_blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(m_block_size));
        m_block_used = 0;
    }
    std::byte* at = m_blocks.back().get() + m_block_used;
    std::memcpy(at, bytes.data(), bytes.size());
    m_block_used += bytes.size();
    m_last_kept = {at, bytes.size()};
    return m_last_kept;
}

std::span<const std::byte> HeldTxRecords::KeepAfterLast(std::span<const std::byte> bytes)
{
    const std::span<const std::byte> last = m_last_kept;
    // The bytes kept last end the current block: when they are the leading
    // bytes of `bytes`, only the rest is copied, right after them.
    if (last.empty() || last.size() > bytes.size() || bytes.size() - last.size() > m_block_size - m_block_used ||
        std::memcmp(last.data(), bytes.data(), last.size()) != 0) {
        return Keep(bytes);
    }
    std::byte* const rest = m_blocks.back().get() + m_block_used;
    const size_t rest_size = bytes.size() - last.size();
    if (rest_size > 0) std::memcpy(rest, bytes.data() + last.size(), rest_size);
    m_block_used += rest_size;
    m_last_kept = {last.data(), bytes.size()};
    return m_last_kept;
}

bool HeldTxRecords::Read(DatabaseBatch& batch)
{
    static constexpr std::string_view TX_TYPE{"tx"};
    static constexpr std::string_view VARIANT_TYPE{"wtxvariant"};
    auto cursor = batch.GetNewCursor();
    if (!cursor) return false;
    // Each row is looked at where the cursor holds it, and copied once,
    // into the blocks, only when it is kept.
    while (true) {
        std::span<const std::byte> key_bytes, value_bytes;
        const DatabaseCursor::Status status = cursor->NextView(key_bytes, value_bytes);
        if (status == DatabaseCursor::Status::End) break;
        if (status == DatabaseCursor::Status::Failed) return false;
        if (HasType(key_bytes, TX_TYPE)) {
            const auto after_type = key_bytes.subspan(1 + TX_TYPE.size());
            m_tx_words.push_back(LeadingWord(after_type));
            // The value first: a variant written just before its record
            // (the wallet writes them so) is kept last, and a record's
            // value starts with its leading transaction, mostly that very
            // variant. Its bytes are then kept once, for both.
            const std::span<const std::byte> value = KeepAfterLast(value_bytes);
            m_tx_rows.push_back(HeldRow{Keep(after_type), value});
            ClaimVariants(m_tx_rows.back().key);
        } else if (HasType(key_bytes, VARIANT_TYPE)) {
            const auto after_type = key_bytes.subspan(1 + VARIANT_TYPE.size());
            // A key too short for a txid belongs to no transaction.
            if (after_type.size() < TXID_SIZE) continue;
            m_variant_words.push_back(LeadingWord(after_type));
            m_variant_rows.push_back(HeldRow{Keep(after_type), Keep(value_bytes)});
        }
    }
    Sort();
    return true;
}

void HeldTxRecords::ClaimVariants(std::span<const std::byte> tx_key)
{
    if (!m_claimed_all) return;
    // Only a key that is a txid alone: no other "tx" key can share its
    // txid, so the row is its txid's first in key order, which takes the
    // txid's variants.
    if (tx_key.size() != TXID_SIZE || m_variant_rows.size() > std::numeric_limits<uint32_t>::max()) {
        m_claimed_all = false;
        return;
    }
    const size_t begin = m_claim_ends.empty() ? 0 : m_claim_ends.back();
    for (size_t i = begin; i < m_variant_rows.size(); ++i) {
        if (std::memcmp(m_variant_rows[i].key.data(), tx_key.data(), TXID_SIZE) != 0) {
            m_claimed_all = false;
            return;
        }
    }
    m_claim_ends.push_back(static_cast<uint32_t>(m_variant_rows.size()));
}

void HeldTxRecords::Sort()
{
    const size_t claimed = m_claim_ends.empty() ? 0 : m_claim_ends.back();
    // Every variant claimed: each txid's variants are all with its one row.
    if (!m_claimed_all || claimed != m_variant_rows.size()) {
        PairInKeyOrder();
        return;
    }
    // The variant rows are laid out again in the transactions' order: the
    // load reads them in that order, and a row looked up in walk order
    // would be a cache miss for each transaction.
    std::vector<HeldRow> ordered;
    ordered.reserve(m_variant_rows.size());
    m_txs.reserve(m_tx_rows.size());
    for (const size_t i : KeyOrder(m_tx_rows, m_tx_words)) {
        const size_t begin = i == 0 ? 0 : m_claim_ends[i - 1];
        const size_t first = ordered.size();
        ordered.insert(ordered.end(), m_variant_rows.begin() + begin, m_variant_rows.begin() + m_claim_ends[i]);
        const std::span<HeldRow> variants = std::span<HeldRow>{ordered}.subspan(first);
        if (variants.size() > 1) {
            std::sort(variants.begin(), variants.end(),
                      [](const HeldRow& a, const HeldRow& b) { return KeyBytesBefore(a.key, b.key); });
        }
        m_txs.push_back(Tx{m_tx_rows[i], variants});
    }
    m_variant_rows = std::move(ordered);
}

void HeldTxRecords::PairInKeyOrder()
{
    SortByKey(m_tx_rows, m_tx_words);
    SortByKey(m_variant_rows, m_variant_words);
    m_txs.reserve(m_tx_rows.size());
    // The keys long enough for a txid run in txid order in both lists (a
    // key too short for one may stand anywhere among them and gets no
    // variants): one pass pairs them.
    auto next_variant = m_variant_rows.begin();
    std::optional<std::span<const std::byte>> last_given;
    // The keys lie in walk order in the blocks: each is asked for a few
    // rows before it is compared.
    static constexpr size_t FETCH_AHEAD{8};
    const auto fetch_key = [](const std::vector<HeldRow>& rows, size_t i) {
        if (i < rows.size() && !rows[i].key.empty()) __builtin_prefetch(rows[i].key.data());
    };
    for (size_t i = 0; i < FETCH_AHEAD; ++i) {
        fetch_key(m_tx_rows, i);
        fetch_key(m_variant_rows, i);
    }
    for (size_t i = 0; i < m_tx_rows.size(); ++i) {
        const HeldRow& row = m_tx_rows[i];
        fetch_key(m_tx_rows, i + FETCH_AHEAD);
        fetch_key(m_variant_rows, static_cast<size_t>(next_variant - m_variant_rows.begin()) + FETCH_AHEAD);
        Tx tx{row, {}};
        const auto txid = KeyTxid(row.key);
        if (txid && !(last_given && SameBytes(*last_given, *txid))) {
            while (next_variant != m_variant_rows.end() &&
                   std::memcmp(next_variant->key.data(), txid->data(), TXID_SIZE) < 0)
                ++next_variant;
            auto end = next_variant;
            while (end != m_variant_rows.end() && std::memcmp(end->key.data(), txid->data(), TXID_SIZE) == 0)
                ++end;
            tx.variants = std::span<const HeldRow>{next_variant, end};
            next_variant = end;
            last_given = txid;
        }
        m_txs.push_back(tx);
    }
}

bool DecodeHeldTx(const uint256& txid, std::span<const std::byte> value, std::span<const HeldRow> variants,
                  std::optional<CWalletTx>& out)
{
    try {
        size_t leading_size = 0;
        CTransactionRef leading = ReadSharedTransactionInPlace(value, TX_FORM_WITNESS, leading_size);
        if (!leading) return false;
        // A file holds a few variants of a transaction at most: past that
        // the list's check for a repeated wtxid would cost more than a map.
        static constexpr size_t FEW_VARIANTS{16};
        if (variants.size() > FEW_VARIANTS) return false;
        std::array<CTransactionRef, FEW_VARIANTS> stored;
        size_t stored_count = 0;
        for (const HeldRow& variant : variants) {
            CTransactionRef tx;
            // The reader is deterministic: a variant whose value starts with
            // the bytes that read as the leading transaction holds it.
            if (variant.value.size() >= leading_size &&
                std::memcmp(variant.value.data(), value.data(), leading_size) == 0) {
                tx = leading;
            } else {
                size_t size = 0;
                tx = ReadSharedTransactionInPlace(variant.value, TX_FORM_WITNESS, size);
                if (!tx) return false;
            }
            if (tx->GetHash().ToUint256() != txid) return false;
            const Wtxid& wtxid = tx->GetWitnessHash();
            for (size_t i = 0; i < stored_count; ++i) {
                if (stored[i]->GetWitnessHash() == wtxid) return false;
            }
            stored[stored_count++] = std::move(tx);
        }
        out.emplace(deserialize, value, std::move(leading), leading_size,
                    std::span<const CTransactionRef>{stored.data(), stored_count});
        return true;
    } catch (const std::exception&) {
        // A constructor that throws leaves nothing made.
        out.reset();
        return false;
    }
}

} // namespace wallet
