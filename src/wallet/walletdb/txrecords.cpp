// The transaction records of a wallet file held for their load, and their
// quick decoding from memory.
#include <wallet/walletdb/txrecords.h>

#include <compat/system.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/common.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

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

namespace {

std::atomic<unsigned> g_decode_thread_limit{0};
std::atomic<uint64_t> g_decode_workers_started{0};
std::atomic<uint64_t> g_records_decoded_ahead{0};

//! Walked "tx" rows handed to a worker at once. A wallet of fewer rows
//! starts no worker: the records are decoded as they are filed.
constexpr size_t DECODE_BATCH{512};
/** Decoding a record costs about one and a half times walking it, and the
 *  filing that follows the walk reads the decoded ones: a few workers keep
 *  up with the walk, and more only wait for rows. */
constexpr unsigned MAX_DECODE_WORKERS{4};

//! The workers a walk may start beside the walking thread.
unsigned DecodeWorkerBound()
{
    const unsigned limit = g_decode_thread_limit.load(std::memory_order_relaxed);
    unsigned threads = limit;
    if (threads == 0) threads = static_cast<unsigned>(std::max(compat::AffinityProcessorCount(), 0));
    if (threads == 0) threads = std::thread::hardware_concurrency();
    return std::min(threads > 1 ? threads - 1 : 0u, MAX_DECODE_WORKERS);
}

} // namespace

/**
 * The walked "tx" rows of a claimed layout decoded on worker threads while
 * the walk goes on. Each row is handed over with its key, its value and a
 * copy of its claimed variants in key order: the same input the filing
 * would give DecodeHeldTx, which reads nothing else, so its output is the
 * filing's own. The rows go in batches of DECODE_BATCH in walk order; a
 * worker takes the next batch not yet taken and decodes it into the
 * batch's own results. The filing thread takes a batch nobody has taken
 * itself rather than wait. The workers touch nothing but the held bytes
 * (stable until the records go) and their batches; destruction stops the
 * pending work and joins every worker.
 */
class HeldTxDecoding
{
public:
    explicit HeldTxDecoding(unsigned max_workers) : m_max_workers{max_workers} {}
    ~HeldTxDecoding() { Stop(); }
    HeldTxDecoding(const HeldTxDecoding&) = delete;
    HeldTxDecoding& operator=(const HeldTxDecoding&) = delete;

    //! The next walked row (key a txid alone) with its claimed variants.
    void Add(std::span<const std::byte> key, std::span<const std::byte> value, std::span<const HeldRow> claimed)
    {
        if (!m_filling) {
            m_filling = std::make_unique<Batch>();
            m_filling->items.reserve(DECODE_BATCH);
        }
        Batch& batch = *m_filling;
        const auto begin = static_cast<uint32_t>(batch.variants.size());
        batch.variants.insert(batch.variants.end(), claimed.begin(), claimed.end());
        const std::span<HeldRow> variants = std::span<HeldRow>{batch.variants}.subspan(begin);
        // In key order, as the filing's pairing gives them.
        if (variants.size() > 1) {
            std::sort(variants.begin(), variants.end(),
                      [](const HeldRow& a, const HeldRow& b) { return KeyBytesBefore(a.key, b.key); });
        }
        batch.items.push_back(Item{key, value, begin, static_cast<uint32_t>(batch.variants.size())});
        if (batch.items.size() == DECODE_BATCH) Submit(/*start_worker=*/true);
    }

    /** No more rows: the last, partial batch goes to the workers running.
     *  False, with nothing handed over, when no batch was full: the rows
     *  are then too few for a worker, and the filing decodes them. */
    bool Close()
    {
        if (m_batches.empty()) return false;
        if (m_filling) Submit(/*start_worker=*/false);
        {
            std::lock_guard lock{m_mutex};
            m_closed = true;
        }
        m_work.notify_all();
        return true;
    }

    //! Stops the pending work and joins the workers; nothing is read after.
    void Stop()
    {
        m_stop.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock{m_mutex};
            m_closed = true;
        }
        m_work.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
        m_workers.clear();
    }

    //! The result of the row walked at `walk_index`, after Close.
    std::optional<CWalletTx>& Decoded(size_t walk_index)
    {
        Batch& batch = *m_batches[walk_index / DECODE_BATCH];
        if (batch.state.load(std::memory_order_acquire) != DONE && !TakeAndDecode(batch)) {
            std::unique_lock lock{m_mutex};
            m_done.wait(lock, [&batch] { return batch.state.load(std::memory_order_acquire) == DONE; });
        }
        return batch.decoded[walk_index % DECODE_BATCH];
    }

    //! The result of the row walked at `walk_index` when it is ready.
    const std::optional<CWalletTx>* Ready(size_t walk_index) const
    {
        const Batch& batch = *m_batches[walk_index / DECODE_BATCH];
        if (batch.state.load(std::memory_order_acquire) != DONE) return nullptr;
        return &batch.decoded[walk_index % DECODE_BATCH];
    }

private:
    struct Item
    {
        std::span<const std::byte> key;
        std::span<const std::byte> value;
        //! The item's variants in the batch's list.
        uint32_t variants_begin;
        uint32_t variants_end;
    };
    enum State : int { PENDING, RUNNING, DONE };
    struct Batch
    {
        std::vector<Item> items;
        std::vector<HeldRow> variants;
        std::unique_ptr<std::optional<CWalletTx>[]> decoded;
        std::atomic<int> state{PENDING};
    };

    void Submit(bool start_worker)
    {
        std::unique_ptr<Batch> batch = std::move(m_filling);
        batch->decoded = std::make_unique<std::optional<CWalletTx>[]>(batch->items.size());
        {
            std::lock_guard lock{m_mutex};
            m_batches.push_back(std::move(batch));
        }
        m_work.notify_one();
        // One more worker for each full batch, up to the bound: a wallet
        // of a few batches starts few threads.
        if (start_worker && m_workers.size() < m_max_workers) {
            try {
                m_workers.emplace_back(&HeldTxDecoding::WorkerLoop, this);
                g_decode_workers_started.fetch_add(1, std::memory_order_relaxed);
            } catch (const std::system_error&) {
                // No thread to be had: those running, and the filing
                // thread, decode the rest.
                m_max_workers = static_cast<unsigned>(m_workers.size());
            }
        }
    }

    /** Decodes `batch` and marks it done, when no thread has taken it yet;
     *  false when one has. */
    bool TakeAndDecode(Batch& batch)
    {
        int pending = PENDING;
        if (!batch.state.compare_exchange_strong(pending, RUNNING, std::memory_order_acquire)) return false;
        Decode(batch);
        {
            std::lock_guard lock{m_mutex};
            batch.state.store(DONE, std::memory_order_release);
        }
        m_done.notify_all();
        return true;
    }

    //! Decodes every item of `batch`, unless the decoding stops meanwhile.
    void Decode(Batch& batch) const
    {
        for (size_t i = 0; i < batch.items.size(); ++i) {
            if (m_stop.load(std::memory_order_relaxed)) return;
            const Item& item = batch.items[i];
            uint256 txid;
            std::memcpy(txid.data(), item.key.data(), uint256::size());
            const std::span<const HeldRow> variants =
                std::span<const HeldRow>{batch.variants}.subspan(item.variants_begin, item.variants_end - item.variants_begin);
            // An item not made stays empty, and the filing reads it through
            // the stream, which gives its verdict. DecodeHeldTx declines
            // rather than throw; nothing may leave a worker thread.
            try {
                DecodeHeldTx(txid, item.value, variants, batch.decoded[i]);
            } catch (...) {
                batch.decoded[i].reset();
            }
        }
    }

    void WorkerLoop()
    {
        while (true) {
            Batch* batch;
            {
                std::unique_lock lock{m_mutex};
                m_work.wait(lock, [this] {
                    return m_next < m_batches.size() || m_closed || m_stop.load(std::memory_order_relaxed);
                });
                if (m_stop.load(std::memory_order_relaxed) || m_next == m_batches.size()) return;
                batch = m_batches[m_next++].get();
            }
            // The filing thread may have taken it first.
            TakeAndDecode(*batch);
        }
    }

    unsigned m_max_workers;
    std::unique_ptr<Batch> m_filling;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    //! Appended under m_mutex by the walking thread only; fixed after Close.
    std::vector<std::unique_ptr<Batch>> m_batches;
    //! The next batch a worker takes, under m_mutex.
    size_t m_next{0};
    bool m_closed{false};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_workers;
};

HeldTxRecords::HeldTxRecords() = default;
HeldTxRecords::~HeldTxRecords() = default;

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
    if (const unsigned workers = DecodeWorkerBound(); workers > 0) m_decoding = std::make_unique<HeldTxDecoding>(workers);
    // A walk that fails or raises leaves nothing to decode.
    struct StopUnlessWalked
    {
        std::unique_ptr<HeldTxDecoding>& decoding;
        bool walked{false};
        ~StopUnlessWalked()
        {
            if (!walked) decoding.reset();
        }
    } stop_unless_walked{m_decoding};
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
    stop_unless_walked.walked = true;
    // The workers' results are used only where every row's claim held to
    // the end: then each was given what the filing gives it.
    if (m_decoding && (!EveryVariantClaimed() || !m_decoding->Close())) m_decoding.reset();
    Sort();
    return true;
}

void HeldTxRecords::ClaimVariants(std::span<const std::byte> tx_key)
{
    if (!m_claimed_all) return;
    // Only a key that is a txid alone: no other "tx" key can share its
    // txid, so the row is its txid's first in key order, which takes the
    // txid's variants.
    // Another layout: the pairing after the walk gives the variants, and
    // the filing decodes each record itself.
    const auto give_up = [this] {
        m_claimed_all = false;
        m_decoding.reset();
    };
    if (tx_key.size() != TXID_SIZE || m_variant_rows.size() > std::numeric_limits<uint32_t>::max()) {
        give_up();
        return;
    }
    const size_t begin = m_claim_ends.empty() ? 0 : m_claim_ends.back();
    for (size_t i = begin; i < m_variant_rows.size(); ++i) {
        if (std::memcmp(m_variant_rows[i].key.data(), tx_key.data(), TXID_SIZE) != 0) {
            give_up();
            return;
        }
    }
    m_claim_ends.push_back(static_cast<uint32_t>(m_variant_rows.size()));
    if (m_decoding) {
        m_decoding->Add(tx_key, m_tx_rows.back().value,
                        std::span<const HeldRow>{m_variant_rows}.subspan(begin, m_variant_rows.size() - begin));
    }
}

bool HeldTxRecords::EveryVariantClaimed() const
{
    const size_t claimed = m_claim_ends.empty() ? 0 : m_claim_ends.back();
    return m_claimed_all && claimed == m_variant_rows.size();
}

void HeldTxRecords::Sort()
{
    // Every variant claimed: each txid's variants are all with its one row.
    // Otherwise Read has already dropped the decoder.
    if (!EveryVariantClaimed()) {
        PairInKeyOrder();
        return;
    }
    // The variant rows are laid out again in the transactions' order: the
    // load reads them in that order, and a row looked up in walk order
    // would be a cache miss for each transaction.
    std::vector<HeldRow> ordered;
    ordered.reserve(m_variant_rows.size());
    m_txs.reserve(m_tx_rows.size());
    if (m_decoding) {
        m_walk_order.reserve(m_tx_rows.size());
        g_records_decoded_ahead.fetch_add(m_tx_rows.size(), std::memory_order_relaxed);
    }
    for (const size_t i : KeyOrder(m_tx_rows, m_tx_words)) {
        if (m_decoding) m_walk_order.push_back(static_cast<uint32_t>(i));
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

std::optional<CWalletTx>* HeldTxRecords::DecodedAhead(size_t i)
{
    if (!m_decoding) return nullptr;
    return &m_decoding->Decoded(m_walk_order[i]);
}

void HeldTxRecords::PrefetchDecodedAhead(size_t i, int depth) const
{
    if (!m_decoding) return;
    const std::optional<CWalletTx>* decoded = m_decoding->Ready(m_walk_order[i]);
    if (!decoded) return;
    if (depth == 0) {
        detail::PrefetchBytes(std::as_bytes(std::span{decoded, 1}));
        return;
    }
    if (!*decoded) return;
    const CTransaction& tx = *(*decoded)->GetTx();
    if (depth == 1) {
        detail::PrefetchBytes(std::as_bytes(std::span{&tx, 1}));
        return;
    }
    // The filing reads each input's outpoint and each output's script.
    static constexpr size_t FEW{4};
    detail::PrefetchBytes(std::as_bytes(std::span{tx.vin}.first(std::min(tx.vin.size(), FEW))));
    detail::PrefetchBytes(std::as_bytes(std::span{tx.vout}.first(std::min(tx.vout.size(), FEW))));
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

void SetHeldDecodeThreadLimit(unsigned limit) { g_decode_thread_limit.store(limit, std::memory_order_relaxed); }

uint64_t HeldDecodeWorkersStarted() { return g_decode_workers_started.load(std::memory_order_relaxed); }

uint64_t HeldRecordsDecodedAhead() { return g_records_decoded_ahead.load(std::memory_order_relaxed); }

} // namespace wallet
