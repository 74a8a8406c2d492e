/*
 * Tests the two layers of a memory pool: Arena, which hands out blocks of one fixed range, and
 * LockedPool, which adds arenas as requests need them. Arena tests run on a plain heap buffer.
 * Most pool tests use FakePageAllocator, whose shared log shows which page ranges the pool took
 * and gave back, and which can refuse locking or run out of memory. The last tests use the real
 * page allocator and the process-wide pool, where exact numbers cannot be expected.
 */
#include <crypto/memory/lockedpool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Pages from the heap whose locking succeeds or fails on request, with a
 *  configurable locking limit; it records what it hands out and gets back. */
class FakePageAllocator : public LockedPageAllocator
{
public:
    // Held by shared_ptr, since the pool owns the allocator: the test can still read the log after
    // the pool and the allocator are gone.
    struct Log {
        std::vector<size_t> obtained;
        std::vector<size_t> returned;
    };

    FakePageAllocator(std::shared_ptr<Log> log, bool lock_succeeds, size_t limit, bool out_of_memory = false)
        : m_log(std::move(log)), m_lock_succeeds(lock_succeeds), m_limit(limit), m_out_of_memory(out_of_memory)
    {
    }

    void* ObtainLockedPages(size_t len, bool& locked) override
    {
        // Leaves before logging and without setting locked, so the log lists only ranges that were
        // really requested from the heap.
        if (m_out_of_memory) return nullptr;
        m_log->obtained.push_back(len);
        locked = m_lock_succeeds;
        // aligned_alloc wants a size that is a multiple of the alignment, so 992 becomes 4096. The
        // log keeps the length as the pool asked for it.
        return std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
    }
    void ReturnLockedPages(void* addr, size_t len) override
    {
        m_log->returned.push_back(len);
        std::free(addr);
    }
    size_t LockingLimit() override { return m_limit; }

private:
    std::shared_ptr<Log> m_log;
    bool m_lock_succeeds;
    size_t m_limit;
    bool m_out_of_memory;
};

constexpr size_t NO_LIMIT = SIZE_MAX;
constexpr size_t ARENA = LockedPool::ARENA_SIZE;

std::unique_ptr<FakePageAllocator> Fake(std::shared_ptr<FakePageAllocator::Log> log, bool lock_succeeds = true,
                                        size_t limit = NO_LIMIT)
{
    return std::make_unique<FakePageAllocator>(std::move(log), lock_succeeds, limit);
}

// Turns a std::runtime_error into its text, so a test can compare the message in one line. If
// nothing is thrown, the text returned matches none of the expected messages and the comparison
// fails. Other exception types pass through.
template <typename F>
std::string ErrorOf(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

// --- Arena -----------------------------------------------------------------

class ArenaTest : public ::testing::Test
{
protected:
    ArenaTest() : m_memory(ARENA), m_base(m_memory.data()), m_arena(m_base, ARENA, 16) {}
    // The order of these members matters: they are initialized as declared, and m_base and m_arena
    // both need the buffer to exist.
    std::vector<char> m_memory;
    char* m_base;
    Arena m_arena;
};

TEST_F(ArenaTest, BlocksAreCarvedFromTheEndOfTheChunk)
{
    // The first block ends where the chunk ends and the next one lies directly below it, so one
    // free chunk remains at the front.
    EXPECT_EQ(m_arena.Allocate(32), m_base + ARENA - 32);
    EXPECT_EQ(m_arena.Allocate(32), m_base + ARENA - 64);
    const Arena::ArenaStats s = m_arena.GetStats();
    EXPECT_EQ(s.used, 64u);
    EXPECT_EQ(s.free, ARENA - 64);
    EXPECT_EQ(s.total, ARENA);
    EXPECT_EQ(s.chunks_used, 2u);
    EXPECT_EQ(s.chunks_free, 1u);
}

TEST_F(ArenaTest, SizesAreRoundedToTheAlignment)
{
    struct Case {
        size_t request;
        size_t taken;
    };
    for (const Case c : {Case{1, 16}, Case{15, 16}, Case{16, 16}, Case{17, 32}, Case{100, 112}}) {
        void* p = m_arena.Allocate(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(m_arena.GetStats().used, c.taken) << c.request;
        // Released in each round, so that used shows the one block of the next case: 17 takes 32,
        // and 100 takes 112.
        m_arena.Release(p);
    }
    EXPECT_EQ(m_arena.Allocate(0), nullptr);
    // Rounding up by adding 15 would wrap for SIZE_MAX and end at 0, while SIZE_MAX - 20 still
    // rounds without wrapping to a size that is far too large. Both have to give null.
    EXPECT_EQ(m_arena.Allocate(SIZE_MAX), nullptr);
    EXPECT_EQ(m_arena.Allocate(SIZE_MAX - 20), nullptr);
    EXPECT_EQ(m_arena.GetStats().used, 0u);
}

TEST_F(ArenaTest, AWholeArenaRequestNeedsAWhollyFreeArena)
{
    void* all = m_arena.Allocate(ARENA);
    EXPECT_EQ(all, m_base);
    EXPECT_EQ(m_arena.Allocate(16), nullptr);
    m_arena.Release(all);
    // Sixteen bytes in use are enough to make the whole-arena request fail, though it worked on
    // the empty arena above.
    void* small = m_arena.Allocate(16);
    EXPECT_EQ(m_arena.Allocate(ARENA), nullptr);
    m_arena.Release(small);
    EXPECT_EQ(m_arena.Allocate(ARENA + 1), nullptr);
}

TEST_F(ArenaTest, ReleasingAFullArenaInAnyOrderLeavesOneChunk)
{
    // All are multiples of 16, so the sum in used is what the arena really takes.
    const size_t sizes[] = {16, 48, 32, 1024, 16, 64, 4096, 16};
    for (unsigned order = 0; order < 4; ++order) {
        std::vector<void*> blocks;
        size_t used = 0;
        // Stops when less than the largest size, 4096, is left, so each request in the loop fits.
        // The sizes must leave a remainder for the last block, since a request for 0 bytes gives
        // null.
        for (size_t i = 0; used + 4096 <= ARENA; ++i) {
            const size_t size = sizes[i % std::size(sizes)];
            blocks.push_back(m_arena.Allocate(size));
            ASSERT_NE(blocks.back(), nullptr);
            used += size;
        }
        blocks.push_back(m_arena.Allocate(ARENA - used)); // fills the arena exactly
        ASSERT_NE(blocks.back(), nullptr);
        EXPECT_EQ(m_arena.GetStats().free, 0u);
        EXPECT_EQ(m_arena.GetStats().chunks_free, 0u);

        // Order 0 releases as allocated, 1 backwards, 2 interleaved and 3 shuffled with a fixed
        // seed.
        if (order == 1) std::reverse(blocks.begin(), blocks.end());
        if (order == 2) {
            // Every other block first, then the rest: each of those merges with both neighbours.
            std::vector<void*> interleaved;
            for (size_t start : {0, 1}) {
                for (size_t i = start; i < blocks.size(); i += 2) interleaved.push_back(blocks[i]);
            }
            blocks = interleaved;
        }
        if (order == 3) std::shuffle(blocks.begin(), blocks.end(), std::mt19937(42));
        for (void* p : blocks) m_arena.Release(p);

        const Arena::ArenaStats s = m_arena.GetStats();
        EXPECT_EQ(s.chunks_free, 1u) << order;
        EXPECT_EQ(s.chunks_used, 0u) << order;
        EXPECT_EQ(s.free, s.total) << order;
        // Only a single merged chunk can satisfy this. The release after it matters too, since the
        // same arena is filled again for the next order.
        EXPECT_EQ(m_arena.Allocate(ARENA), m_base) << order;
        m_arena.Release(m_base);
    }
}

TEST_F(ArenaTest, AmongEqualFreeChunksTheFirstFreedIsUsedFirst)
{
    // Four 64-byte blocks with 16-byte guards between them, so no two free
    // blocks merge.
    std::vector<void*> blocks, guards;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(m_arena.Allocate(64));
        // The last guard counts as well: without it blocks[3] would touch the large free rest
        // below and merge with it when released.
        guards.push_back(m_arena.Allocate(16));
    }
    m_arena.Release(blocks[2]);
    m_arena.Release(blocks[0]);
    m_arena.Release(blocks[3]);
    // Best fit: a 64-byte chunk beats the large rest; the first freed comes first.
    EXPECT_EQ(m_arena.Allocate(64), blocks[2]);
    // blocks[0] was released second, though it has the highest address of the three; the order of
    // release decides, not the address.
    EXPECT_EQ(m_arena.Allocate(64), blocks[0]);
    EXPECT_EQ(m_arena.Allocate(64), blocks[3]);
    // A smaller request takes the end of the smallest chunk that fits.
    m_arena.Release(blocks[1]);
    // The 64-byte chunk is split: the request gets its last 16 bytes, at offset 64 - 16 = 48, and
    // the front stays free.
    EXPECT_EQ(m_arena.Allocate(16), static_cast<char*>(blocks[1]) + 48);
}

TEST_F(ArenaTest, InvalidReleasesThrowAndChangeNothing)
{
    char* block = static_cast<char*>(m_arena.Allocate(64));
    const Arena::ArenaStats before = m_arena.GetStats();
    // The first address lies inside a used block and the second is the start of the free chunk.
    // Neither is the start of an allocated block, so both are rejected.
    EXPECT_EQ(ErrorOf([&] { m_arena.Release(block + 16); }), "Arena: invalid or double free");
    EXPECT_EQ(ErrorOf([&] { m_arena.Release(m_base); }), "Arena: invalid or double free");
    EXPECT_EQ(m_arena.GetStats().used, before.used);
    EXPECT_EQ(m_arena.GetStats().chunks_free, before.chunks_free);
    m_arena.Release(block);
    EXPECT_EQ(ErrorOf([&] { m_arena.Release(block); }), "Arena: invalid or double free");
    m_arena.Release(nullptr); // does nothing
    EXPECT_EQ(m_arena.GetStats().chunks_free, 1u);
}

TEST_F(ArenaTest, ContainsIsTheHalfOpenRange)
{
    EXPECT_TRUE(m_arena.Contains(m_base));
    EXPECT_TRUE(m_arena.Contains(m_base + ARENA - 1));
    // The end address is one past the last byte and does not belong to the arena.
    EXPECT_FALSE(m_arena.Contains(m_base + ARENA));
    EXPECT_FALSE(m_arena.Contains(m_base - 1));
    EXPECT_FALSE(m_arena.Contains(nullptr));
}

// --- LockedPool --------------------------------------------------------------

TEST(LockedPool, RequestSizesOutsideTheArenaSizeGiveNull)
{
    auto log = std::make_shared<FakePageAllocator::Log>();
    LockedPool pool(Fake(log));
    EXPECT_EQ(pool.Allocate(0), nullptr);
    EXPECT_EQ(pool.Allocate(ARENA + 1), nullptr);
    // Sizes that no arena could hold are refused before any pages are requested.
    EXPECT_TRUE(log->obtained.empty());
    void* whole = pool.Allocate(ARENA);
    ASSERT_NE(whole, nullptr);
    pool.Release(whole);
}

TEST(LockedPool, ArenasAreAddedAsNeededAndStatisticsSumThem)
{
    auto log = std::make_shared<FakePageAllocator::Log>();
    {
        // The inner scope ends the pool's life before the log is checked for the returned pages.
        LockedPool pool(Fake(log));
        std::vector<void*> blocks;
        for (int i = 0; i < 5; ++i) blocks.push_back(pool.Allocate(100000)); // two fit an arena
        for (void* p : blocks) ASSERT_NE(p, nullptr);
        EXPECT_EQ(log->obtained, (std::vector<size_t>{ARENA, ARENA, ARENA}));
        LockedPool::PoolStats s = pool.GetStats();
        EXPECT_EQ(s.total, 3 * ARENA);
        EXPECT_EQ(s.locked, 3 * ARENA);
        EXPECT_EQ(s.used, 5 * 100000u);
        EXPECT_EQ(s.chunks_used, 5u);
        // Each arena has one free rest: two arenas hold two blocks and the third holds one.
        EXPECT_EQ(s.chunks_free, 3u);

        // A small request fits the first arena again.
        void* small = pool.Allocate(16);
        EXPECT_EQ(log->obtained.size(), 3u);
        for (void* p : blocks) pool.Release(p);
        pool.Release(small);
        s = pool.GetStats();
        EXPECT_EQ(s.used, 0u);
        EXPECT_EQ(s.free, 3 * ARENA);
        EXPECT_TRUE(log->returned.empty()); // arenas live as long as the pool
    }
    EXPECT_EQ(log->returned, (std::vector<size_t>{ARENA, ARENA, ARENA}));
}

TEST(LockedPool, InvalidReleasesThrowAndChangeNothing)
{
    auto log = std::make_shared<FakePageAllocator::Log>();
    LockedPool pool(Fake(log));
    char* block = static_cast<char*>(pool.Allocate(64));
    const std::unique_ptr<char[]> heap(new char[64]);
    const std::string outside = "LockedPool: invalid address not pointing to any arena";
    EXPECT_EQ(ErrorOf([&] { pool.Release(heap.get()); }), outside);
    // Unlike Arena::Release, the pool does not accept null: it looks for the arena that contains
    // the address, and none contains null.
    EXPECT_EQ(ErrorOf([&] { pool.Release(nullptr); }), outside);
    // This address lies in an arena, so the error comes from the arena and not from the pool's
    // search.
    EXPECT_EQ(ErrorOf([&] { pool.Release(block + 8); }), "Arena: invalid or double free");
    EXPECT_EQ(pool.GetStats().used, 64u);
    pool.Release(block);
    // The arena stays with the pool when its last block is released, so the address is still found
    // there and counts as a double free.
    EXPECT_EQ(ErrorOf([&] { pool.Release(block); }), "Arena: invalid or double free");
}

TEST(LockedPool, FirstArenaIsCappedAtTheLockingLimit)
{
    auto log = std::make_shared<FakePageAllocator::Log>();
    LockedPool pool(Fake(log, true, 65536));
    // The arena is added before the request turns out not to fit, and it stays in the pool. The
    // call does not go on to a second arena; the next request does.
    EXPECT_EQ(pool.Allocate(100000), nullptr); // larger than the capped first arena
    EXPECT_EQ(log->obtained, (std::vector<size_t>{65536}));
    void* big = pool.Allocate(100000); // a later arena has the full size
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(log->obtained, (std::vector<size_t>{65536, ARENA}));
    EXPECT_EQ(pool.GetStats().total, 65536 + ARENA);
    void* small = pool.Allocate(1000);
    EXPECT_EQ(log->obtained.size(), 2u); // fits the first arena
    pool.Release(big);
    pool.Release(small);
}

TEST(LockedPool, ACapThatIsNoMultipleOfTheAlignmentStillGivesAlignedBlocks)
{
    auto log = std::make_shared<FakePageAllocator::Log>();
    LockedPool pool(Fake(log, true, 1000));
    std::vector<void*> blocks;
    for (size_t size : {1, 16, 17, 100}) {
        blocks.push_back(pool.Allocate(size));
        ASSERT_NE(blocks.back(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()) % 16, 0u) << size;
    }
    // 1000 is cut down to 992 = 62 * 16. Blocks are taken from the end, so with an end at 1000 the
    // first 16-byte block would start at 984, which is no multiple of 16.
    EXPECT_EQ(log->obtained, (std::vector<size_t>{992}));
    for (void* p : blocks) pool.Release(p);
}

// The handler's result decides about an arena whose pages could not be locked: false gives the
// pages back, true keeps them in use.
bool RefuseUnlocked()
{
    return false;
}
bool AcceptUnlocked()
{
    return true;
}

TEST(LockedPool, PagesThatCannotBeLocked)
{
    struct Case {
        const char* name;
        LockedPool::LockingFailedHandler handler;
        bool used;
    };
    // Without a handler, unlocked pages are used just as if one had accepted them; they add to
    // total but not to locked.
    for (const Case& c : {Case{"no handler", nullptr, true}, Case{"accepting", AcceptUnlocked, true},
                          Case{"refusing", RefuseUnlocked, false}}) {
        auto log = std::make_shared<FakePageAllocator::Log>();
        LockedPool pool(Fake(log, false), c.handler);
        void* p = pool.Allocate(64);
        EXPECT_EQ(p != nullptr, c.used) << c.name;
        const LockedPool::PoolStats s = pool.GetStats();
        EXPECT_EQ(s.locked, 0u) << c.name;
        EXPECT_EQ(s.total, c.used ? ARENA : 0) << c.name;
        // A refused arena goes straight back.
        EXPECT_EQ(log->returned, c.used ? std::vector<size_t>{} : std::vector<size_t>{ARENA}) << c.name;
        if (p) pool.Release(p);
    }
}

TEST(LockedPool, NoPagesMeansNull)
{
    // Built directly because Fake has no parameter for running out of memory.
    LockedPool pool(std::make_unique<FakePageAllocator>(std::make_shared<FakePageAllocator::Log>(), true, NO_LIMIT,
                                                        /*out_of_memory=*/true));
    EXPECT_EQ(pool.Allocate(16), nullptr);
    EXPECT_EQ(pool.GetStats().total, 0u);
}

TEST(LockedPool, ThreadsAllocateAndReleaseConcurrently)
{
    auto log = std::make_shared<FakePageAllocator::Log>();
    LockedPool pool(Fake(log));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop variable changes while the
        // threads run.
        threads.emplace_back([&pool, t] {
            std::vector<unsigned char*> mine;
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 16 to 112 bytes in steps of 16.
                auto* p = static_cast<unsigned char*>(pool.Allocate(16 + (i % 7) * 16));
                ASSERT_NE(p, nullptr);
                *p = static_cast<unsigned char>(t);
                mine.push_back(p);
                // Every third round gives back the oldest block, so releases mix with allocations
                // while the list grows. The first byte must still hold this thread's number; a
                // block handed to two threads at once could show another.
                if (i % 3 == 2) {
                    EXPECT_EQ(*mine.front(), t);
                    pool.Release(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (unsigned char* p : mine) pool.Release(p);
        });
    }
    // The statistics are final only once all threads have ended.
    for (std::thread& t : threads) t.join();
    const LockedPool::PoolStats s = pool.GetStats();
    EXPECT_EQ(s.used, 0u);
    EXPECT_EQ(s.chunks_used, 0u);
    // With no locking limit each arena has the full size, so the division gives their number, and
    // each must have merged back into one free chunk.
    EXPECT_EQ(s.chunks_free, s.total / ARENA);
}

// --- The real pages and the global pool --------------------------------------

TEST(PosixLockedPageAllocator, PagesAreUsableAndReturned)
{
    PosixLockedPageAllocator pages;
    bool locked = false;
    // 100 bytes are requested, but the test expects a whole page, aligned and filled with zeros.
    auto* p = static_cast<unsigned char*>(pages.ObtainLockedPages(100, locked));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    p[0] = 1;
    p[4095] = 2; // the whole page is there
    // Locking may fail under a small limit, so it is required only where the limit leaves ample
    // room.
    if (pages.LockingLimit() >= 65536) {
        EXPECT_TRUE(locked);
    }
    pages.ReturnLockedPages(p, 100);
}

TEST(LockedPoolGlobal, IsOneLockedPool)
{
    LockedPool& pool = LockedPool::GlobalPool();
    EXPECT_EQ(&pool, &LockedPool::GlobalPool());
    void* p = pool.Allocate(32);
    ASSERT_NE(p, nullptr);
    const LockedPool::PoolStats s = pool.GetStats();
    EXPECT_GE(s.total, s.used);
    // Other code in the process may hold blocks of this pool, so the numbers are checked only as
    // bounds.
    EXPECT_GE(s.used, 32u);
    EXPECT_LE(s.locked, s.total);
    pool.Release(p);
}

} // namespace
