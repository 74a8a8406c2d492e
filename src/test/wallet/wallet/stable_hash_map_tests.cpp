#include <wallet/wallet/stable_hash_map.h>

#include <util/random/random.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

//! A spread hash.
struct MixHasher
{
    size_t operator()(uint64_t key) const { return key * 0x9e3779b97f4a7c15ULL ^ (key >> 29); }
};

//! Few distinct hashes: long probe runs and equal hashes of different keys.
struct CollidingHasher
{
    size_t operator()(uint64_t key) const { return key % 5; }
};

//! Hashes that differ only in their high bits: every key lands in one run.
struct HighBitsHasher
{
    size_t operator()(uint64_t key) const { return key << 40; }
};

using Reference = std::unordered_map<uint64_t, std::string>;

template <typename Map>
void ExpectSame(const Map& map, const Reference& reference)
{
    ASSERT_EQ(map.size(), reference.size());
    EXPECT_EQ(map.empty(), reference.empty());
    std::map<uint64_t, std::string> walked;
    for (const auto& [key, value] : map)
        EXPECT_TRUE(walked.emplace(key, value).second) << "key " << key << " walked twice";
    EXPECT_EQ(walked, (std::map<uint64_t, std::string>{reference.begin(), reference.end()}));
    for (const auto& [key, value] : reference) {
        ASSERT_TRUE(map.contains(key));
        EXPECT_EQ(map.at(key), value);
        EXPECT_EQ(map.find(key)->second, value);
        EXPECT_EQ(map.FindValue(key), &map.find(key)->second);
    }
}

/** Random insertions, lookups and erasures (by key and by iterator, also
 *  of absent keys) against the standard map, checked as a whole now and
 *  then. Keys come from a small range, so keys come back after erasure. */
template <typename Hasher>
void RunRandomSequence(uint64_t key_range, int steps)
{
    StableHashMap<uint64_t, std::string, Hasher> map;
    Reference reference;
    FastRandomContext rng{/*deterministic=*/true};
    for (int step = 0; step < steps; ++step) {
        const uint64_t key = rng.UniformBelow(key_range);
        switch (rng.UniformBelow(6)) {
        case 0:
        case 1:
        case 2: {
            const std::string value = std::to_string(step);
            // Every other one with the hash worked out ahead, as a load that
            // asked for the key's slot earlier files it.
            const auto [it, inserted] =
                step % 2 == 0 ? map.try_emplace(key, value) : map.TryEmplaceHashed(map.HashOf(key), key, value);
            const auto [ref_it, ref_inserted] = reference.try_emplace(key, value);
            ASSERT_EQ(inserted, ref_inserted);
            ASSERT_EQ(it->first, key);
            ASSERT_EQ(it->second, ref_it->second);
            break;
        }
        case 3:
            ASSERT_EQ(map.erase(key), reference.erase(key));
            break;
        case 4: {
            const auto it = map.find(key);
            ASSERT_EQ(it == map.end(), !reference.contains(key));
            if (it != map.end()) {
                const auto next = map.erase(it);
                reference.erase(key);
                if (next != map.end()) {
                    ASSERT_TRUE(reference.contains(next->first));
                }
            }
            break;
        }
        case 5: {
            ASSERT_EQ(map.count(key), reference.count(key));
            const std::string* value = map.FindValue(key);
            ASSERT_EQ(value == nullptr, !reference.contains(key));
            if (value) {
                ASSERT_EQ(*value, reference.at(key));
            }
            break;
        }
        }
        if (step % 997 == 0) ExpectSame(map, reference);
    }
    ExpectSame(map, reference);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_FALSE(map.contains(0));
}

TEST(StableHashMap, RandomSequencesMatchTheStandardMap)
{
    RunRandomSequence<MixHasher>(/*key_range=*/300, /*steps=*/30000);
    RunRandomSequence<MixHasher>(/*key_range=*/100000, /*steps=*/60000);
    RunRandomSequence<CollidingHasher>(/*key_range=*/200, /*steps=*/20000);
    RunRandomSequence<HighBitsHasher>(/*key_range=*/150, /*steps=*/10000);
}

TEST(StableHashMap, EntriesStayPutWhileTheMapGrows)
{
    StableHashMap<uint64_t, std::string, MixHasher> map;
    std::vector<const std::string*> places;
    const auto first = map.try_emplace(0, "zero").first;
    for (uint64_t key = 0; key < 5000; ++key) {
        places.push_back(&map.try_emplace(key, std::to_string(key)).first->second);
        if (key % 3 == 0 && key > 0) map.erase(key - 1);
    }
    // The iterator taken first still reads its entry after all the growth.
    EXPECT_EQ(first->first, 0U);
    EXPECT_EQ(first->second, "zero");
    for (uint64_t key = 0; key < 5000; ++key) {
        if (!map.contains(key)) continue;
        EXPECT_EQ(&map.at(key), places[key]);
        EXPECT_EQ(*places[key], key == 0 ? "zero" : std::to_string(key));
    }
}

TEST(StableHashMap, WalkInInsertionOrderAndEraseAlongTheWay)
{
    StableHashMap<uint64_t, std::string, MixHasher> map;
    map.reserve(10);
    for (uint64_t key = 100; key > 0; --key)
        map.try_emplace(key, std::to_string(key));
    std::vector<uint64_t> walked;
    for (const auto& [key, value] : map)
        walked.push_back(key);
    ASSERT_EQ(walked.size(), 100U);
    for (size_t i = 0; i < walked.size(); ++i)
        EXPECT_EQ(walked[i], 100 - i);

    EXPECT_EQ(erase_if(map, [](const auto& entry) { return entry.first % 2 == 0; }), 50U);
    EXPECT_EQ(map.size(), 50U);
    for (const auto& [key, value] : map)
        EXPECT_EQ(key % 2, 1U);
    // A freed place is taken again: the new entry is walked where it lies.
    map.try_emplace(1000, "new");
    EXPECT_EQ(map.at(1000), "new");
    size_t count = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        ++count;
    EXPECT_EQ(count, 51U);
}

TEST(StableHashMap, ReserveThenFill)
{
    for (const size_t count : {size_t{0}, size_t{1}, size_t{12}, size_t{13}, size_t{1000}, size_t{4096}}) {
        StableHashMap<uint64_t, uint64_t, MixHasher> map;
        map.try_emplace(7, 7);
        map.reserve(count);
        for (uint64_t key = 0; key < count; ++key)
            map.try_emplace(key, key);
        EXPECT_EQ(map.size(), count > 7 ? count : count + 1) << count;
        for (uint64_t key = 0; key < count; ++key)
            EXPECT_EQ(map.at(key), key);
    }
}

TEST(StableHashMap, TablesOfManyMegabytes)
{
    // Blocks and indexes of a huge page or more are mapped on their own:
    // they start empty (zero slots, untaken places) like the small ones,
    // and are given back and made again as the map is cleared and refilled.
    static constexpr uint64_t COUNT{200000};
    for (const bool reserved : {true, false}) {
        SCOPED_TRACE(reserved ? "reserved" : "grown one by one");
        StableHashMap<uint64_t, uint64_t, MixHasher> map;
        for (int pass = 0; pass < 2; ++pass) {
            if (reserved) map.reserve(COUNT);
            for (uint64_t key = 0; key < COUNT; ++key)
                ASSERT_TRUE(map.try_emplace(key * 3, key).second);
            ASSERT_EQ(map.size(), COUNT);
            for (uint64_t key = 0; key < COUNT; ++key) {
                ASSERT_EQ(map.at(key * 3), key);
                ASSERT_FALSE(map.contains(key * 3 + 1));
            }
            uint64_t walked = 0, sum = 0;
            for (const auto& [key, value] : map) {
                ++walked;
                sum += value;
            }
            EXPECT_EQ(walked, COUNT);
            EXPECT_EQ(sum, COUNT * (COUNT - 1) / 2);
            // Erased places are taken again before the blocks grow.
            for (uint64_t key = 0; key < COUNT; key += 2)
                ASSERT_EQ(map.erase(key * 3), 1U);
            for (uint64_t key = 0; key < COUNT; key += 2)
                ASSERT_TRUE(map.try_emplace(key * 3 + 1, key).second);
            EXPECT_EQ(map.size(), COUNT);
            EXPECT_EQ(map.at(3), 1U);
            EXPECT_EQ(map.at(1), 0U);
            EXPECT_FALSE(map.contains(0));
            map.clear();
            EXPECT_TRUE(map.empty());
            EXPECT_EQ(map.begin(), map.end());
        }
    }
}

TEST(StableHashMap, LookupsOfAbsentKeys)
{
    StableHashMap<uint64_t, std::string, CollidingHasher> map;
    EXPECT_EQ(map.find(3), map.end());
    EXPECT_EQ(map.FindValue(3), nullptr);
    EXPECT_EQ(map.erase(3), 0U);
    EXPECT_THROW(map.at(3), std::out_of_range);
    map.try_emplace(3, "three");
    // Same hash as 3, other key.
    EXPECT_FALSE(map.contains(8));
    EXPECT_EQ(map.FindValue(8), nullptr);
    EXPECT_THROW(map.at(8), std::out_of_range);
    const auto& constant = map;
    EXPECT_EQ(constant.find(8), constant.end());
    EXPECT_EQ(constant.at(3), "three");
}

//! A value whose making fails on demand.
struct Fragile
{
    explicit Fragile(bool fail)
    {
        if (fail) throw std::runtime_error("cannot make it");
    }
};

TEST(StableHashMap, AFailedInsertionLeavesTheMapAsItWas)
{
    StableHashMap<uint64_t, Fragile, MixHasher> map;
    map.try_emplace(1, false);
    EXPECT_THROW(map.try_emplace(2, true), std::runtime_error);
    EXPECT_EQ(map.size(), 1U);
    EXPECT_FALSE(map.contains(2));
    map.try_emplace(3, false);
    size_t walked = 0;
    for (const auto& entry : map) {
        EXPECT_NE(entry.first, 2U);
        ++walked;
    }
    EXPECT_EQ(walked, 2U);
}

TEST(StableHashMap, OwnedValuesAreFreedWithTheirEntries)
{
    const auto shared = std::make_shared<int>(5);
    {
        StableHashMap<uint64_t, std::shared_ptr<int>, MixHasher> map;
        for (uint64_t key = 0; key < 100; ++key)
            map.try_emplace(key, shared);
        EXPECT_EQ(shared.use_count(), 101);
        for (uint64_t key = 0; key < 40; ++key)
            map.erase(key);
        EXPECT_EQ(shared.use_count(), 61);
        // An existing key takes nothing from the arguments.
        auto moved = shared;
        map.try_emplace(50, std::move(moved));
        EXPECT_EQ(moved, shared);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

/** Random additions and erasures (one entry of a walk over a key, or every
 *  entry of a key) against the standard multimap: the same entries, and
 *  each key's entries walked in the same order. */
template <typename Hasher>
void RunRandomMultiSequence(uint64_t key_range, int steps)
{
    StableHashMultiMap<uint64_t, int, Hasher> map;
    std::unordered_multimap<uint64_t, int> reference;
    FastRandomContext rng{/*deterministic=*/true};
    const auto walk = [](const auto& range) {
        std::vector<int> values;
        for (auto it = range.first; it != range.second; ++it)
            values.push_back(it->second);
        return values;
    };
    const auto check_key = [&](uint64_t key) {
        ASSERT_EQ(walk(std::as_const(map).equal_range(key)), walk(reference.equal_range(key))) << key;
        ASSERT_EQ(map.count(key), reference.count(key));
        ASSERT_EQ(map.contains(key), reference.contains(key));
    };
    for (int step = 0; step < steps; ++step) {
        const uint64_t key = rng.UniformBelow(key_range);
        switch (rng.UniformBelow(5)) {
        case 0:
        case 1: {
            const auto it = step % 2 == 0 ? map.emplace(key, step) : map.EmplaceHashed(map.HashOf(key), key, step);
            ASSERT_EQ(it->first, key);
            ASSERT_EQ(it->second, step);
            reference.emplace(key, step);
            break;
        }
        case 2: {
            // One entry picked by its place in the walk, as a caller finds
            // a spender of an outpoint before erasing it.
            const auto [begin, end] = map.equal_range(key);
            const auto values = walk(std::pair{begin, end});
            if (values.empty()) break;
            const int picked = values[rng.UniformBelow(values.size())];
            const auto found = std::find_if(begin, end, [&](const auto& entry) { return entry.second == picked; });
            ASSERT_NE(found, end);
            map.erase(found);
            const auto [ref_begin, ref_end] = reference.equal_range(key);
            reference.erase(std::find_if(ref_begin, ref_end, [&](const auto& entry) { return entry.second == picked; }));
            break;
        }
        case 3:
            ASSERT_EQ(map.erase(key), reference.erase(key));
            break;
        case 4:
            break;
        }
        check_key(key);
        ASSERT_EQ(map.size(), reference.size());
        if (step % 499 == 0) {
            std::multiset<std::pair<uint64_t, int>> walked, expected;
            for (const auto& [k, v] : map)
                walked.emplace(k, v);
            for (const auto& [k, v] : reference)
                expected.emplace(k, v);
            ASSERT_EQ(walked, expected);
            for (uint64_t k = 0; k < key_range; ++k)
                check_key(k);
        }
    }
}

TEST(StableHashMap, MultiMapSequencesMatchTheStandardMultimap)
{
    RunRandomMultiSequence<MixHasher>(/*key_range=*/40, /*steps=*/20000);
    RunRandomMultiSequence<MixHasher>(/*key_range=*/5000, /*steps=*/20000);
    RunRandomMultiSequence<CollidingHasher>(/*key_range=*/60, /*steps=*/10000);
}

TEST(StableHashMap, MultiMapWholeWalkAndErasureByWalkPosition)
{
    StableHashMultiMap<uint64_t, int, MixHasher> map;
    map.reserve(8);
    for (int i = 0; i < 30; ++i)
        map.emplace(static_cast<uint64_t>(i % 3), i);
    EXPECT_EQ(map.size(), 30U);
    EXPECT_EQ(map.count(1), 10U);
    size_t walked = 0;
    for (auto it = map.begin(); it != map.end();) {
        if (it->second % 2 == 0) {
            it = map.erase(it);
        } else {
            ++it;
            ++walked;
        }
    }
    EXPECT_EQ(walked, 15U);
    EXPECT_EQ(map.size(), 15U);
    std::vector<int> ones;
    for (auto [it, end] = map.equal_range(1); it != end; ++it)
        ones.push_back(it->second);
    EXPECT_EQ(ones, (std::vector<int>{25, 19, 13, 7, 1}));
    EXPECT_EQ(map.erase(1), 5U);
    EXPECT_FALSE(map.contains(1));
    EXPECT_EQ(map.size(), 10U);
}

} // namespace
