#include <consensus/script/sigcache_cuckoo.h>

#include <crypto/bytes/common.h>
#include <consensus/arith/uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

/** Reads the slot state of a cache. */
class CuckooCacheTester
{
public:
    explicit CuckooCacheTester(const CuckooCache& cache) : m_cache{cache} {}

    uint32_t Size() const { return m_cache.m_size; }
    uint8_t DepthLimit() const { return m_cache.m_depth_limit; }
    uint32_t EpochSize() const { return m_cache.m_epoch_size; }
    uint32_t EpochCounter() const { return m_cache.m_epoch_counter; }
    bool Collectable(uint32_t slot) const { return m_cache.IsCollectable(slot); }
    bool InEpoch(uint32_t slot) const { return m_cache.m_epoch_flags[slot]; }
    const uint256& At(uint32_t slot) const { return m_cache.m_table[slot]; }
    uintptr_t TableAddress() const { return reinterpret_cast<uintptr_t>(m_cache.m_table.data()); }
    std::array<uint32_t, 8> SlotsOf(const uint256& entry) const { return m_cache.SlotsOf(entry); }
    /** How many slots hold `entry`. */
    size_t Copies(const uint256& entry) const
    {
        size_t n = 0;
        for (const uint256& e : m_cache.m_table) n += e == entry;
        return n;
    }

private:
    const CuckooCache& m_cache;
};

namespace {

/** An entry whose eight candidate slots in a table of `size` slots are
 *  `slots`; `tag` (below 2^32 / size) tells entries with equal slots apart. */
uint256 EntryAt(uint32_t size, const std::array<uint32_t, 8>& slots, uint32_t tag = 0)
{
    uint256 entry;
    for (size_t i = 0; i < 8; ++i) {
        // The least word that lands in the slot, (p * 2^32) / size rounded up.
        const uint64_t low = ((uint64_t{slots[i]} << 32) + size - 1) / size;
        WriteLE32(entry.data() + 4 * i, static_cast<uint32_t>(low + tag));
    }
    return entry;
}

uint256 EntryAllAt(uint32_t size, uint32_t slot, uint32_t tag = 0)
{
    std::array<uint32_t, 8> slots;
    slots.fill(slot);
    return EntryAt(size, slots, tag);
}

std::vector<uint256> RandomEntries(size_t count, uint64_t seed)
{
    std::mt19937_64 rng{seed};
    std::vector<uint256> entries(count);
    for (uint256& e : entries) {
        for (auto& b : e) b = static_cast<uint8_t>(rng());
    }
    return entries;
}

struct SetupCase {
    uint32_t requested;
    uint32_t size;
    uint8_t depth;
    uint32_t epoch;
};

class CuckooSetupTest : public testing::TestWithParam<SetupCase>
{
};

TEST_P(CuckooSetupTest, SizesDepthAndEpoch)
{
    const SetupCase& c = GetParam();
    CuckooCache cache;
    EXPECT_EQ(cache.Setup(c.requested), c.size);
    const CuckooCacheTester t{cache};
    EXPECT_EQ(t.Size(), c.size);
    EXPECT_EQ(t.DepthLimit(), c.depth);
    EXPECT_EQ(t.EpochSize(), c.epoch);
    EXPECT_EQ(t.EpochCounter(), c.epoch);
    for (uint32_t slot = 0; slot < c.size; ++slot) {
        ASSERT_TRUE(t.Collectable(slot));
        ASSERT_FALSE(t.InEpoch(slot));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CuckooSetupTest,
                         testing::Values(SetupCase{0, 2, 1, 1}, SetupCase{1, 2, 1, 1}, SetupCase{2, 2, 1, 1},
                                         SetupCase{3, 3, 1, 1}, SetupCase{4, 4, 2, 1}, SetupCase{100, 100, 6, 45},
                                         SetupCase{1U << 20, 1U << 20, 20, 471859},
                                         SetupCase{(1U << 24) + 1, (1U << 24) + 1, 24, 7549747}));

TEST(CuckooCache, ALargeTableStartsZeroAndTakesEntriesAnywhere)
{
    // The table's memory is handed out zeroed by the system rather than
    // written at set-up: every slot must still read as the zero entry, and
    // entries stored at either end and in the middle must be found.
    constexpr uint32_t SIZE{1U << 22};
    CuckooCache cache;
    cache.Setup(SIZE);
    const CuckooCacheTester t{cache};
    for (const uint32_t slot : {0U, 1U, SIZE / 2, SIZE - 2, SIZE - 1}) {
        ASSERT_TRUE(t.At(slot).IsNull()) << slot;
    }
    std::vector<uint256> stored;
    for (const uint32_t slot : {0U, 4096U, SIZE / 2, SIZE - 1}) {
        stored.push_back(EntryAllAt(SIZE, slot, 1));
        EXPECT_FALSE(cache.Contains(stored.back(), false));
        cache.Insert(stored.back());
        EXPECT_EQ(t.At(slot), stored.back());
    }
    for (const uint256& e : stored) EXPECT_TRUE(cache.Contains(e, false));
    EXPECT_TRUE(t.At(1).IsNull());
    EXPECT_TRUE(t.At(SIZE - 2).IsNull());
}

TEST(CuckooCache, SettingUpAgainKeepsTheSharedSlots)
{
    CuckooCache cache;
    cache.Setup(16);
    const CuckooCacheTester t{cache};
    const uint256 low = EntryAllAt(16, 3);
    const uint256 high = EntryAllAt(16, 12);
    cache.Insert(low);
    cache.Insert(high);
    cache.Setup(32);
    EXPECT_EQ(t.Size(), 32U);
    EXPECT_EQ(t.At(3), low);
    EXPECT_EQ(t.At(12), high);
    for (uint32_t slot = 16; slot < 32; ++slot) ASSERT_TRUE(t.At(slot).IsNull()) << slot;
    cache.Setup(8);
    EXPECT_EQ(t.Size(), 8U);
    EXPECT_EQ(t.At(3), low);
}

TEST(CuckooCache, ALargeTableSetUpAgainKeepsItsEntriesOnEitherSize)
{
    // Past one huge page and not a whole number of small pages: the table
    // is aligned for huge pages, and entries on both sides of a huge-page
    // boundary and in the last, partly used page survive a second set-up
    // to a larger and then a smaller size.
    constexpr uint32_t SIZE{(1U << 17) + 3};
    constexpr uint32_t SLOTS_PER_HUGE_PAGE{(2U << 20) / 32};
    CuckooCache cache;
    EXPECT_EQ(cache.Setup(SIZE), SIZE);
    const CuckooCacheTester t{cache};
    EXPECT_EQ(t.TableAddress() % (2U << 20), 0U);
    const std::array<uint32_t, 4> slots{0, SLOTS_PER_HUGE_PAGE - 1, SLOTS_PER_HUGE_PAGE, SIZE - 1};
    std::vector<uint256> stored;
    for (const uint32_t slot : slots) {
        stored.push_back(EntryAllAt(SIZE, slot, 1));
        cache.Insert(stored.back());
        ASSERT_EQ(t.At(slot), stored.back()) << slot;
    }
    for (const uint256& e : stored) EXPECT_TRUE(cache.Contains(e, false));

    EXPECT_EQ(cache.Setup(2 * SIZE), 2 * SIZE);
    EXPECT_EQ(t.TableAddress() % (2U << 20), 0U);
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(t.At(slots[i]), stored[i]) << slots[i];
    for (const uint32_t slot : {SIZE, SIZE + SLOTS_PER_HUGE_PAGE, 2 * SIZE - 1}) {
        ASSERT_TRUE(t.At(slot).IsNull()) << slot;
    }
    const uint256 last{EntryAllAt(2 * SIZE, 2 * SIZE - 1, 1)};
    cache.Insert(last);
    EXPECT_EQ(t.At(2 * SIZE - 1), last);
    EXPECT_TRUE(cache.Contains(last, false));

    EXPECT_EQ(cache.Setup(1000), 1000U);
    EXPECT_EQ(t.At(0), stored[0]);
    EXPECT_FALSE(cache.Contains(last, false));
}

TEST(CuckooCache, SlotsComeFromTheEightWords)
{
    CuckooCache cache;
    cache.Setup(1000);
    const CuckooCacheTester t{cache};
    for (const uint256& e : RandomEntries(100, 3)) {
        const auto slots = t.SlotsOf(e);
        for (size_t w = 0; w < 8; ++w) {
            EXPECT_EQ(slots[w], static_cast<uint32_t>((uint64_t{ReadLE32(e.data() + 4 * w)} * 1000) >> 32));
        }
    }
    const std::array<uint32_t, 8> chosen{0, 999, 5, 5, 500, 1, 998, 0};
    EXPECT_EQ(t.SlotsOf(EntryAt(1000, chosen, 7)), chosen);
}

TEST(CuckooCache, InsertTakesTheFirstFreeCandidate)
{
    CuckooCache cache;
    cache.Setup(16);
    const CuckooCacheTester t{cache};
    const uint256 a = EntryAt(16, {3, 4, 5, 6, 7, 8, 9, 10});
    const uint256 b = EntryAt(16, {3, 4, 5, 6, 7, 8, 9, 10}, 1);
    EXPECT_FALSE(cache.Contains(a, false));
    cache.Insert(a);
    cache.Insert(b);
    EXPECT_EQ(t.At(3), a);
    EXPECT_EQ(t.At(4), b);
    EXPECT_FALSE(t.Collectable(3));
    EXPECT_TRUE(t.InEpoch(3));
    EXPECT_TRUE(cache.Contains(a, false));
    EXPECT_TRUE(cache.Contains(b, false));
    EXPECT_FALSE(cache.Contains(EntryAt(16, {3, 4, 5, 6, 7, 8, 9, 10}, 2), false));
}

TEST(CuckooCache, InsertingAPresentEntryOnlyRefreshesIt)
{
    CuckooCache cache;
    cache.Setup(16);
    const CuckooCacheTester t{cache};
    const uint256 e = EntryAt(16, {2, 9, 9, 9, 9, 9, 9, 9});
    cache.Insert(e);
    EXPECT_TRUE(cache.Contains(e, true));
    EXPECT_TRUE(t.Collectable(2));
    cache.Insert(e);
    EXPECT_EQ(t.Copies(e), 1U);
    EXPECT_FALSE(t.Collectable(2)) << "live again";
    EXPECT_TRUE(t.InEpoch(2));
    EXPECT_TRUE(t.Collectable(9)) << "no second copy in the next candidate";
}

TEST(CuckooCache, ErasingLookupKeepsTheEntryUntilOverwritten)
{
    CuckooCache cache;
    cache.Setup(16);
    const uint256 e = EntryAllAt(16, 5);
    const uint256 f = EntryAllAt(16, 5, 1);
    cache.Insert(e);
    EXPECT_TRUE(cache.Contains(e, true));
    EXPECT_TRUE(cache.Contains(e, false)) << "still findable";
    EXPECT_TRUE(cache.Contains(e, true));
    cache.Insert(f);
    EXPECT_FALSE(cache.Contains(e, false));
    EXPECT_TRUE(cache.Contains(f, false));
}

TEST(CuckooCache, NonErasingLookupKeepsTheSlotLive)
{
    CuckooCache cache;
    cache.Setup(16);
    const uint256 e = EntryAllAt(16, 5);
    cache.Insert(e);
    EXPECT_TRUE(cache.Contains(e, false));
    // The only candidate of f is e's live slot: f displaces e, then e in hand
    // displaces f, and so on for the 4 rounds; f is in hand at the end and
    // dropped, where after an erasing lookup it took the slot.
    const uint256 f = EntryAllAt(16, 5, 1);
    cache.Insert(f);
    EXPECT_TRUE(cache.Contains(e, false));
    EXPECT_FALSE(cache.Contains(f, false));
}

TEST(CuckooCache, EvictionWalkMovesTheDisplacedEntry)
{
    CuckooCache cache;
    cache.Setup(16); // depth limit 4
    const CuckooCacheTester t{cache};
    const uint256 e1 = EntryAllAt(16, 0);
    const uint256 e2 = EntryAt(16, {1, 2, 2, 2, 2, 2, 2, 2});
    cache.Insert(e1);
    cache.Insert(e2);
    ASSERT_EQ(t.At(0), e1);
    ASSERT_EQ(t.At(1), e2);
    // f's candidates are all live; the second one (slot 1) is displaced and
    // its entry moves on to its next free candidate, slot 2.
    const uint256 f = EntryAt(16, {0, 1, 0, 1, 0, 1, 0, 1});
    cache.Insert(f);
    EXPECT_EQ(t.At(0), e1);
    EXPECT_EQ(t.At(1), f);
    EXPECT_EQ(t.At(2), e2);
    for (const uint256& x : {e1, e2, f}) EXPECT_TRUE(cache.Contains(x, false));
}

TEST(CuckooCache, WalkCarriesEpochFlagsWithTheEntries)
{
    CuckooCache cache;
    cache.Setup(16);
    const CuckooCacheTester t{cache};
    const uint256 old_entry = EntryAt(16, {1, 2, 2, 2, 2, 2, 2, 2});
    cache.Insert(old_entry);
    ASSERT_EQ(t.At(1), old_entry);
    // Turn the epoch over by hand: fill the epoch with entries in other
    // slots until the old entry's epoch flag is cleared.
    uint32_t tag = 0;
    while (t.InEpoch(1)) {
        cache.Insert(EntryAllAt(16, 10 + tag % 6, tag / 6));
        ++tag;
    }
    ASSERT_FALSE(t.Collectable(1));
    // Displacing the old entry gives its slot the new entry's flag (current)
    // and the old entry keeps its own (previous) in its new slot.
    const uint256 blocker = EntryAllAt(16, 0);
    cache.Insert(blocker);
    const uint256 f = EntryAt(16, {0, 1, 0, 1, 0, 1, 0, 1}, 3);
    cache.Insert(f);
    EXPECT_EQ(t.At(1), f);
    EXPECT_TRUE(t.InEpoch(1));
    EXPECT_EQ(t.At(2), old_entry);
    EXPECT_FALSE(t.InEpoch(2));
}

TEST(CuckooCache, WalkGivesUpAfterTheDepthLimit)
{
    CuckooCache cache;
    cache.Setup(4); // depth limit 2
    const CuckooCacheTester t{cache};
    const uint256 e1 = EntryAllAt(4, 0);
    const uint256 e2 = EntryAllAt(4, 1);
    cache.Insert(e1);
    cache.Insert(e2);
    // Round 1: f displaces e2 from slot 1. Round 2: e2's only candidate is
    // slot 1, which f now holds: e2 displaces f back. The rounds are used
    // up and f, in hand, is dropped.
    const uint256 f = EntryAt(4, {0, 1, 0, 0, 0, 0, 0, 0});
    cache.Insert(f);
    EXPECT_FALSE(cache.Contains(f, false));
    EXPECT_EQ(t.At(0), e1);
    EXPECT_EQ(t.At(1), e2);
    EXPECT_TRUE(t.Collectable(2));
    EXPECT_TRUE(t.Collectable(3));
}

TEST(CuckooCache, EpochTurnsOverWhenItsEntriesAreLive)
{
    CuckooCache cache;
    cache.Setup(40);
    const CuckooCacheTester t{cache};
    const uint32_t epoch = t.EpochSize();
    ASSERT_EQ(epoch, 18U);
    // Entry k lives in slot k alone.
    for (uint32_t k = 0; k < epoch; ++k) cache.Insert(EntryAllAt(40, k));
    EXPECT_EQ(t.EpochCounter(), 0U);
    for (uint32_t k = 0; k < epoch; ++k) EXPECT_TRUE(t.InEpoch(k));

    cache.Insert(EntryAllAt(40, epoch)); // the first insert of a new epoch
    EXPECT_EQ(t.EpochCounter(), epoch);
    for (uint32_t k = 0; k < epoch; ++k) {
        EXPECT_FALSE(t.InEpoch(k)) << k;
        EXPECT_FALSE(t.Collectable(k)) << "the previous epoch stays live";
    }
    EXPECT_TRUE(t.InEpoch(epoch));

    for (uint32_t k = epoch + 1; k <= 2 * epoch; ++k) cache.Insert(EntryAllAt(40, k));
    EXPECT_EQ(t.EpochCounter(), 0U);
    cache.Insert(EntryAllAt(40, 2 * epoch + 1));
    // Two epochs on, the first entries may be overwritten but are still
    // found; the second epoch is now the previous one.
    for (uint32_t k = 0; k < epoch; ++k) {
        EXPECT_TRUE(t.Collectable(k)) << k;
        EXPECT_TRUE(cache.Contains(EntryAllAt(40, k), false));
    }
    for (uint32_t k = epoch; k <= 2 * epoch; ++k) {
        EXPECT_FALSE(t.Collectable(k)) << k;
        EXPECT_FALSE(t.InEpoch(k)) << k;
    }
    EXPECT_TRUE(t.InEpoch(2 * epoch + 1));
    // A collectable slot takes a new entry.
    const uint256 newcomer = EntryAllAt(40, 0, 1);
    cache.Insert(newcomer);
    EXPECT_EQ(t.At(0), newcomer);
}

TEST(CuckooCache, EpochWaitsWhileErasedEntriesLeaveItShort)
{
    CuckooCache cache;
    cache.Setup(40);
    const CuckooCacheTester t{cache};
    const uint32_t epoch = t.EpochSize();
    for (uint32_t k = 0; k < epoch; ++k) cache.Insert(EntryAllAt(40, k));
    // All but three are erased by lookups: the epoch has 3 live entries.
    for (uint32_t k = 3; k < epoch; ++k) ASSERT_TRUE(cache.Contains(EntryAllAt(40, k), true));
    cache.Insert(EntryAllAt(40, 30));
    EXPECT_EQ(t.EpochCounter(), epoch - 3);
    EXPECT_TRUE(t.InEpoch(0)) << "no turnover";

    // With almost the whole epoch erased the wait is at least epoch / 16.
    CuckooCache big;
    big.Setup(1000);
    const CuckooCacheTester bt{big};
    const uint32_t big_epoch = bt.EpochSize(); // 450
    for (uint32_t k = 0; k < big_epoch; ++k) big.Insert(EntryAllAt(1000, k));
    for (uint32_t k = 0; k < big_epoch; ++k) ASSERT_TRUE(big.Contains(EntryAllAt(1000, k), true));
    big.Insert(EntryAllAt(1000, 999));
    EXPECT_EQ(bt.EpochCounter(), big_epoch) << "nothing live: wait a whole epoch";
    for (uint32_t k = 0; k < big_epoch - 10; ++k) big.Insert(EntryAllAt(1000, k, 1));
    for (uint32_t k = 0; k < 10; ++k) big.Insert(EntryAllAt(1000, 500 + k));
    ASSERT_EQ(bt.EpochCounter(), 0U);
    for (uint32_t k = 0; k < big_epoch - 10; ++k) ASSERT_TRUE(big.Contains(EntryAllAt(1000, k, 1), true));
    big.Insert(EntryAllAt(1000, 600)); // 11 live of 450
    EXPECT_EQ(bt.EpochCounter(), big_epoch - 11);
}

TEST(CuckooCache, RandomEntriesBelowCapacityAreAllKept)
{
    CuckooCache cache;
    cache.Setup(1 << 12);
    const std::vector<uint256> entries = RandomEntries(1 << 10, 11);
    for (const uint256& e : entries) cache.Insert(e);
    for (const uint256& e : entries) EXPECT_TRUE(cache.Contains(e, false));
}

TEST(CuckooCache, OverfullTableKeepsMostRecentEntries)
{
    // Insert four times the capacity; the last quarter of the entries was
    // inserted within the last two epochs and should nearly all be found.
    CuckooCache cache;
    cache.Setup(1 << 12);
    const std::vector<uint256> entries = RandomEntries(1 << 14, 12);
    for (const uint256& e : entries) cache.Insert(e);
    size_t recent_found = 0;
    const size_t recent = 1 << 11; // the last 2048
    for (size_t i = entries.size() - recent; i < entries.size(); ++i) recent_found += cache.Contains(entries[i], false);
    EXPECT_GT(recent_found, recent * 95 / 100);
    size_t old_found = 0;
    for (size_t i = 0; i < recent; ++i) old_found += cache.Contains(entries[i], false);
    EXPECT_LT(old_found, recent / 20);
}

} // namespace
