/*
 * Exercises prevector, a container that keeps up to N elements inside the object and uses a heap
 * buffer beyond that, first alone and then through the stream operators together with CScript.
 * Filled builds known values, Contents turns a result into a std::vector for comparison, and
 * data(), capacity() and allocated_memory() reveal which storage is in use. With N = 36, inline
 * storage shows as capacity 36 and no allocated memory. One test mirrors random operations on
 * std::vector; the stream tests check exact bytes, round trips and how far a claimed length makes
 * a read allocate.
 */
#include <crypto/bytes/hex_base.h>
#include <consensus/serialize/prevector.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Script = prevector<36, uint8_t>;
using Bytes = std::vector<uint8_t>;

// Pushes one element at a time, so beyond 36 the capacity follows the growth rule: Filled(50) ends
// with capacity 55, not 50. Values wrap modulo 256.
Script Filled(uint32_t n, uint8_t first = 1)
{
    Script s;
    for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<uint8_t>(first + i));
    return s;
}

template<unsigned N, typename T>
std::vector<T> Contents(const prevector<N, T>& v)
{
    return std::vector<T>(v.begin(), v.end());
}

TEST(PrevectorTest, LayoutIsInlineAreaThenSizeWord)
{
    // The inline area is followed by a 4-byte size, and the total rounds up to a multiple of 8: 33
    // bytes pad to 36, plus 4 gives 40; 16 + 4 = 20 becomes 24.
    EXPECT_EQ(sizeof(Script), 40u);
    EXPECT_EQ(sizeof(prevector<16, uint8_t>), 24u);
    EXPECT_EQ(sizeof(prevector<33, uint8_t>), 40u);
    EXPECT_EQ(sizeof(prevector<4, uint32_t>), 24u);
}

TEST(PrevectorTest, SetCapacityMovesBetweenInlineAndHeap)
{
    Script v = Filled(10);
    // Address of the inline area, kept to recognise later whether the elements live inside v or on
    // the heap.
    const uint8_t* inline_data = v.data();
    v.set_capacity(36);
    EXPECT_EQ(v.data(), inline_data);
    EXPECT_EQ(v.capacity(), 36u);
    EXPECT_EQ(v.allocated_memory(), 0u);

    v.set_capacity(50);
    EXPECT_EQ(v.capacity(), 50u);
    EXPECT_EQ(v.allocated_memory(), 50u);
    EXPECT_NE(v.data(), inline_data);
    EXPECT_EQ(Contents(v), Contents(Filled(10)));

    v.set_capacity(36); // size 10 <= N: back inline, buffer freed
    EXPECT_EQ(v.data(), inline_data);
    EXPECT_EQ(v.capacity(), 36u);
    EXPECT_EQ(v.allocated_memory(), 0u);
    EXPECT_EQ(Contents(v), Contents(Filled(10)));
}

TEST(PrevectorTest, ClearAndShrinkingResizeKeepTheHeapBuffer)
{
    Script v = Filled(50);
    const uint32_t cap = v.capacity();
    v.resize(0);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), cap);
    EXPECT_GT(v.allocated_memory(), 0u);
    // The temporary grew by the same steps as the first value, so the capacity equals cap whether
    // v keeps its own buffer or takes the new one.
    v = Filled(50);
    v.clear();
    EXPECT_EQ(v.capacity(), cap);
    EXPECT_GT(v.allocated_memory(), 0u);
    v.shrink_to_fit();
    EXPECT_EQ(v.allocated_memory(), 0u);
    EXPECT_EQ(v.capacity(), 36u);
}

TEST(PrevectorTest, CopiesAreExactFit)
{
    Script heap_small = Filled(50);
    heap_small.resize(20);
    // The source has capacity 55 but only 20 elements, and a copy is sized by the elements, so it
    // fits inline.
    const Script a{heap_small};
    EXPECT_EQ(a.allocated_memory(), 0u);
    EXPECT_EQ(Contents(a), Contents(heap_small));

    Script big = Filled(50);
    big.reserve(75);
    ASSERT_EQ(big.capacity(), 75u);
    const Script b{big};
    EXPECT_EQ(b.capacity(), 50u);
    EXPECT_EQ(Contents(b), Contents(big));
    EXPECT_TRUE(b == big);
}

TEST(PrevectorTest, AssignmentKeepsALargeEnoughBuffer)
{
    const Script ten = Filled(10), forty = Filled(40);
    Script target;
    target.reserve(100);
    // Ten elements would fit inline, yet the reserved buffer of 100 stays: assignment reallocates
    // only when the target is too small.
    target = ten;
    EXPECT_EQ(target.capacity(), 100u);
    EXPECT_EQ(target.size(), 10u);
    EXPECT_EQ(Contents(target), Contents(Filled(10)));

    Script small;
    // Here the target must grow, and it grows to exactly 40 although the source, built by pushes,
    // has capacity 55.
    small = forty;
    EXPECT_EQ(small.capacity(), 40u);
    EXPECT_EQ(small.allocated_memory(), 40u);

    Script self = Filled(40);
    // Self-assignment through a reference: an assignment that cleared the target before reading
    // the source would lose the 40 elements.
    const auto& same = self;
    self = same;
    EXPECT_EQ(Contents(self), Contents(Filled(40)));
}

TEST(PrevectorTest, MoveTakesTheStorage)
{
    Script src = Filled(50);
    const uint8_t* heap = src.data();
    Script dst{std::move(src)};
    EXPECT_EQ(dst.data(), heap);
    EXPECT_EQ(dst.size(), 50u);
    // The source must let go of the buffer, since otherwise both destructors would free it.
    EXPECT_TRUE(src.empty());          // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(src.allocated_memory(), 0u); // NOLINT(bugprone-use-after-move)

    Script other = Filled(60);
    other = std::move(dst);
    EXPECT_EQ(other.data(), heap);
    EXPECT_EQ(other.size(), 50u);
}

TEST(PrevectorTest, GrowthRules)
{
    Script full = Filled(36);
    ASSERT_EQ(full.allocated_memory(), 0u);
    // Element 37 does not fit inline; a single-element insert asks for half as much again as the
    // new size.
    full.insert(full.end(), uint8_t{0xAA});
    EXPECT_EQ(full.capacity(), 55u); // 37 + 37 / 2

    prevector<4, uint32_t> list;
    for (uint32_t i = 0; i < 4; ++i) list.push_back(i);
    EXPECT_EQ(list.capacity(), 4u);
    list.push_back(4);
    EXPECT_EQ(list.capacity(), 7u); // 5 + 5 / 2
    EXPECT_EQ(Contents(list), (std::vector<uint32_t>{0, 1, 2, 3, 4}));

    Script r = Filled(10);
    // Unlike push_back and insert, resize allocates exactly the requested size, and the 30 new
    // elements must read as zero.
    r.resize(40);
    EXPECT_EQ(r.capacity(), 40u);
    EXPECT_EQ(Contents(r).back(), 0);
    for (uint32_t i = 10; i < 40; ++i) EXPECT_EQ(r[i], 0) << i;
    EXPECT_EQ(r[9], 10);
}

TEST(PrevectorTest, InsertEraseAndSelfReferences)
{
    Script v = Filled(5); // 1 2 3 4 5
    // The typed literals select the count-and-value form; two arguments of one type could match
    // the iterator-pair form instead.
    v.insert(v.begin() + 2, uint32_t{2}, uint8_t{9});
    EXPECT_EQ(Contents(v), (Bytes{1, 2, 9, 9, 3, 4, 5}));
    v.erase(v.begin() + 1, v.begin() + 3);
    EXPECT_EQ(Contents(v), (Bytes{1, 9, 3, 4, 5}));
    v.erase(v.begin());
    EXPECT_EQ(Contents(v), (Bytes{9, 3, 4, 5}));
    v.pop_back();
    EXPECT_EQ(Contents(v), (Bytes{9, 3, 4}));

    // Inserting a range of its own elements, across the move to the heap.
    Script w = Filled(30);
    // 30 + 30 = 60 elements exceed 36, so the source range lies in the inline area that the insert
    // gives up; it must be read before that area is reused.
    w.insert(w.begin(), w.begin(), w.end());
    Bytes expected = Contents(Filled(30));
    expected.insert(expected.end(), expected.begin(), expected.end());
    EXPECT_EQ(Contents(w), expected);

    Script x = Filled(36);
    // The argument refers into the inline area, which stops holding elements when the 37th forces
    // a heap buffer, so the value must be taken first.
    x.push_back(x[0]);
    EXPECT_EQ(x.back(), 1);

    const Bytes src{7, 8};
    Script y;
    y.insert(y.end(), src.begin(), src.end());
    // Set iterators are not contiguous, so this insert has to go element by element and cannot
    // copy a memory block.
    const std::set<uint8_t> from_set{5, 6};
    y.insert(y.begin(), from_set.begin(), from_set.end());
    EXPECT_EQ(Contents(y), (Bytes{5, 6, 7, 8}));
    // The source overlaps the destination, shifted by one element.
    y.assign(y.begin() + 1, y.end());
    EXPECT_EQ(Contents(y), (Bytes{6, 7, 8}));
}

TEST(PrevectorTest, OrderingIsBySizeThenUnsignedElements)
{
    const Bytes one_byte{0xFF};
    const Script one(one_byte.begin(), one_byte.end());
    const Bytes two_bytes{0x00, 0x00};
    const Script two(two_bytes.begin(), two_bytes.end());
    // Size decides first, so {FF} sorts before {00, 00}; std::vector would compare FF with 00 and
    // answer the opposite.
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(two < one);
    const Bytes hi{0x80}, lo{0x7F};
    // As signed bytes 0x80 would be -128 and sort below 0x7F.
    EXPECT_TRUE(Script(lo.begin(), lo.end()) < Script(hi.begin(), hi.end()));
    EXPECT_FALSE(one < one);
    EXPECT_TRUE(one == one);
    EXPECT_FALSE(one == two);
}

TEST(PrevectorTest, SwapExchangesStorage)
{
    // One side is inline and the other on the heap, so the swap has to exchange two different
    // kinds of storage.
    Script a = Filled(3), b = Filled(50, 100);
    a.swap(b);
    EXPECT_EQ(a.size(), 50u);
    EXPECT_EQ(a[0], 100);
    EXPECT_EQ(Contents(b), (Bytes{1, 2, 3}));
}

// A random sequence of operations mirrored on std::vector.
TEST(PrevectorTest, MatchesStdVectorUnderRandomOperations)
{
    // A fixed seed makes each run repeat the same sequence, so a reported round and step can be
    // reproduced.
    std::mt19937 rng{7};
    for (int round = 0; round < 50; ++round) {
        Script p;
        Bytes v;
        for (int step = 0; step < 400; ++step) {
            const int op = static_cast<int>(rng() % 9);
            const uint8_t val = static_cast<uint8_t>(rng());
            switch (op) {
            case 0: p.push_back(val); v.push_back(val); break;
            case 1: {
                // Sizes 0 to 79 cross the inline limit of 36 in both directions.
                const uint32_t n = rng() % 80;
                p.resize(n);
                v.resize(n);
                break;
            }
            case 2: {
                const uint32_t pos = v.empty() ? 0 : rng() % (v.size() + 1);
                const uint32_t cnt = rng() % 20;
                p.insert(p.begin() + pos, cnt, val);
                v.insert(v.begin() + pos, cnt, val);
                break;
            }
            case 3:
                if (!v.empty()) {
                    // a is a valid index and b lies in a..size, so empty ranges and erasing up to
                    // the end both occur.
                    const uint32_t a = rng() % v.size();
                    const uint32_t b = a + rng() % (v.size() - a + 1);
                    p.erase(p.begin() + a, p.begin() + b);
                    v.erase(v.begin() + a, v.begin() + b);
                }
                break;
            case 4: p.shrink_to_fit(); break;
            case 5: {
                Script copy{p};
                p = copy;
                break;
            }
            case 6: {
                Script moved{std::move(p)};
                p = std::move(moved);
                break;
            }
            // Only capacity may change here, as with shrink_to_fit, so the std::vector needs no
            // matching step.
            case 7: p.reserve(rng() % 120); break;
            case 8:
                if (!v.empty()) {
                    p[val % v.size()] = val;
                    v[val % v.size()] = val;
                }
                break;
            }
            ASSERT_EQ(Contents(p), v) << "round " << round << " step " << step << " op " << op;
            ASSERT_GE(p.capacity(), p.size());
            // Holds both ways: a heap buffer never has the inline capacity of 36, and inline
            // storage never reports another capacity.
            ASSERT_EQ(p.allocated_memory() == 0, p.capacity() == 36u);
        }
    }
}

TEST(PrevectorSerializeTest, CountThenRawBytes)
{
    DataStream s;
    s << Script{};
    const Script v = Filled(3, 0xA0);
    s << v;
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{s.data(), s.size()}), "0003a0a1a2");
    // a starts with a heap buffer so that reading the empty value can show the buffer is kept.
    Script a = Filled(50), b;
    s >> a >> b;
    EXPECT_TRUE(a.empty());
    EXPECT_GT(a.allocated_memory(), 0u); // reading length 0 keeps the storage
    EXPECT_EQ(b, v);

    prevector<4, uint32_t> list;
    list.push_back(1);
    list.push_back(0x01020304);
    DataStream t;
    t << list;
    // Count 02, then each element as four little-endian bytes: 01000000 and 04030201.
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{t.data(), t.size()}), "020100000004030201");
    prevector<4, uint32_t> list_back;
    t >> list_back;
    EXPECT_TRUE(list_back == list);
}

TEST(PrevectorSerializeTest, ScriptsRoundTripThroughEveryMemoryStream)
{
    Bytes raw(300);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
    const CScript script(raw.begin(), raw.end());
    DataStream s;
    s << script;
    // 300 is above 252, so the length prefix takes three bytes.
    EXPECT_EQ(s.size(), 3 + 300u);
    EXPECT_EQ(GetSerializeSize(script), 303u);
    Bytes copy(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
    CScript back;
    s >> back;
    EXPECT_EQ(back, script);
    SpanReader r{copy};
    CScript back2;
    r >> back2;
    EXPECT_EQ(back2, script);

    const std::vector<CScript> scripts{script, CScript{}, CScript(raw.begin(), raw.begin() + 5)};
    DataStream vs;
    vs << scripts;
    std::vector<CScript> scripts_back;
    vs >> scripts_back;
    EXPECT_EQ(scripts_back, scripts);
}

TEST(PrevectorSerializeTest, ClaimedLengthAllocatesOneBlockAhead)
{
    Bytes input{0xFE, 0x00, 0x00, 0x00, 0x02}; // 0x02000000 bytes claimed
    input.resize(input.size() + 10, 0x33);
    DataStream s{input};
    CScript script;
    EXPECT_THROW(s >> script, std::ios_base::failure);
    // The script grows by one block before that block is read, so the failed read leaves it one
    // block long instead of 0x02000000 bytes.
    EXPECT_EQ(script.size(), MAX_VECTOR_BATCH_BYTES);
    EXPECT_EQ(script.allocated_memory(), MAX_VECTOR_BATCH_BYTES);

    // 0x02000001 is one above the largest length accepted, so the prefix itself is refused.
    DataStream too_large{Bytes{0xFE, 0x01, 0x00, 0x00, 0x02}};
    EXPECT_THROW(too_large >> script, std::ios_base::failure);
}

TEST(PrevectorSerializeTest, LongScriptsReadInBlocks)
{
    // One full block and a short one of 17 bytes, so the second read must append after the first.
    Bytes raw(MAX_VECTOR_BATCH_BYTES + 17);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 13);
    const CScript script(raw.begin(), raw.end());
    DataStream s;
    s << script;
    CScript back;
    s >> back;
    EXPECT_EQ(back, script);
}

TEST(ScriptWitnessTest, ToString)
{
    CScriptWitness w;
    EXPECT_TRUE(w.IsNull());
    EXPECT_EQ(w.ToString(), "CScriptWitness()");
    // An empty stack item prints as nothing between its separators.
    w.stack = {{0x01, 0xAB}, {}, {0xFF}};
    EXPECT_FALSE(w.IsNull());
    EXPECT_EQ(w.ToString(), "CScriptWitness(01ab, , ff)");
    w.SetNull();
    EXPECT_TRUE(w.IsNull());
}

} // namespace
