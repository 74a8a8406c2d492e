/*
 * Checks the Golomb-coded set against a reference encoder, against values worked by hand and
 * against the statistics of false hits. A set maps its N elements into a range of N * M, sorts the
 * values and stores their differences after the count N; a query is mapped the same way and looked
 * up. The reference's hash is itself tested on published vectors, since the other expectations
 * rest on it. Random elements come from generators with fixed seeds, so each run sees the same
 * data.
 */
#include <common/blockfilter/golomb_coded_filter.h>

#include <test/fixtures/gcs_reference.h>
#include <test/fixtures/stream_checks.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ios>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = gcs_reference::Bytes;
using Params = GolombCodedFilter::Params;

std::vector<Bytes> RandomElements(std::mt19937_64& rng, size_t count)
{
    // The set drops duplicates, so exactly `count` distinct elements come back, in sorted order.
    // Without this, GetN would fall below the count the tests expect.
    std::set<Bytes> distinct;
    while (distinct.size() < count) {
        // Lengths run from 0 to 39 bytes, so the empty element can occur.
        Bytes e(rng() % 40);
        for (auto& b : e)
            b = static_cast<unsigned char>(rng());
        distinct.insert(e);
    }
    return {distinct.begin(), distinct.end()};
}

FilterElementSet ToSet(const std::vector<Bytes>& elements) { return {elements.begin(), elements.end()}; }

/** A four-byte element whose mapped value under the reference is `target`. */
Bytes ElementMappingTo(const Params& params, uint64_t range, uint64_t target, uint32_t skip = 0)
{
    // Searches by counting up, so `target` must be below `range`: a value outside it is never
    // reached and the loop would not end. For a range of 24 a hit comes after about 24 tries on
    // average.
    for (uint32_t i = 0;; ++i) {
        const Bytes e{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                      static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 24)};
        // `skip` goes down only when the value matches, because && does not evaluate its right
        // side otherwise. With skip = 1 the first match is passed over and the second returned.
        if (gcs_reference::Map(params.k0, params.k1, range, e) == target && skip-- == 0) return e;
    }
}

TEST(GolombCodedFilterTest, ReferenceSipHashMatchesPublishedVectors)
{
    // The SipHash-2-4 vectors of its authors: key 00..0f, messages 00..(n-1).
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    Bytes msg;
    EXPECT_EQ(gcs_reference::SipHash24(k0, k1, msg), 0x726fdb47dd0e0e31ULL);
    // Fifteen bytes make one full block of eight and a tail of seven, while the empty message
    // above has no full block.
    for (unsigned char i = 0; i < 15; ++i)
        msg.push_back(i);
    EXPECT_EQ(gcs_reference::SipHash24(k0, k1, msg), 0xa129ca6149be45e5ULL);
}

TEST(GolombCodedFilterTest, EncodingEqualsReference)
{
    struct Case
    {
        Params params;
        size_t count;
    };
    // The cases reach the limits of the coding. With P = 0 no remainder bits are written; with P =
    // 1 and M = 1000 a difference of 1000 needs 500 one-bits; with P = 64 each quotient is zero
    // and each value takes 65 bits.
    const std::vector<Case> cases{
        {{0x0123456789abcdefULL, 0xfedcba9876543210ULL, 19, 784931}, 1},
        {{0x0123456789abcdefULL, 0xfedcba9876543210ULL, 19, 784931}, 57},
        {{1, 2, 19, 784931}, 300}, // three-byte CompactSize
        {{3, 4, 0, 1}, 20},        // unary codes only
        {{5, 6, 2, 4}, 40},
        {{7, 8, 7, 100}, 90},
        {{9, 10, 1, 1000}, 5}, // long unary runs
        {{11, 12, 64, 0xffffffff}, 10},
    };
    // One generator serves all cases in turn, so inserting or reordering a case changes the
    // elements of those after it.
    std::mt19937_64 rng{42};
    for (const Case& c : cases) {
        // P is printed as an int because a uint8_t would appear as a character.
        SCOPED_TRACE(testing::Message()
                     << "P=" << int{c.params.P} << " M=" << c.params.M << " N=" << c.count);
        const std::vector<Bytes> elements = RandomElements(rng, c.count);
        const GolombCodedFilter filter{c.params, ToSet(elements)};
        EXPECT_EQ(filter.GetN(), c.count);
        EXPECT_EQ(filter.GetEncoded(),
                  gcs_reference::Encode(c.params.k0, c.params.k1, c.params.P, c.params.M, elements));

        // The product needs 64 bits: 10 * 0xffffffff is 42949672950.
        const uint64_t range = uint64_t{c.count} * c.params.M;
        for (const Bytes& e : elements) {
            EXPECT_EQ(filter.MapToRange(e), gcs_reference::Map(c.params.k0, c.params.k1, range, e));
            EXPECT_TRUE(filter.MatchOne(e));
        }
        EXPECT_TRUE(filter.MatchAny(ToSet(elements)));

        // Restoring, with and without the decode check, gives the same set.
        for (const bool skip : {false, true}) {
            const GolombCodedFilter restored{c.params, filter.GetEncoded(), skip};
            EXPECT_EQ(restored.GetN(), filter.GetN());
            EXPECT_EQ(restored.GetEncoded(), filter.GetEncoded());
            for (const Bytes& e : elements)
                EXPECT_TRUE(restored.MatchOne(e));
        }
    }
}

// Worked by hand with P = 2 and a range of 3 * 8 = 24: mapped values 5, 5
// and 14 give the deltas 5, 0 and 9, coded as 1|0|01, 0|00 and 11|0|01,
// that is the bits 1001 0001 1001 and four bits of padding: 0x91 0x90.
TEST(GolombCodedFilterTest, HandWorkedSet)
{
    const Params params{0xa5a5a5a5a5a5a5a5ULL, 0x5a5a5a5a5a5a5a5aULL, 2, 8};
    const uint64_t range = 24;
    const Bytes at5 = ElementMappingTo(params, range, 5);
    // Skipping one match gives different bytes with the same mapped value, so the set keeps both
    // and the difference 0 gets coded.
    const Bytes at5b = ElementMappingTo(params, range, 5, 1);
    const Bytes at14 = ElementMappingTo(params, range, 14);
    // The count of 3, followed by the two bytes derived above.
    const Bytes expected{0x03, 0x91, 0x90};

    const GolombCodedFilter built{params, FilterElementSet{at5, at5b, at14}};
    EXPECT_EQ(built.GetN(), 3u); // both elements on 5 count
    EXPECT_EQ(built.GetEncoded(), expected);

    const GolombCodedFilter restored{params, expected, false};
    EXPECT_EQ(restored.GetN(), 3u);
    for (const Bytes& e : {at5, at5b, at14})
        EXPECT_TRUE(restored.MatchOne(e));
    // The misses lie right beside the members 5 and 14 and at both ends of the range, 0 and 23,
    // where an error by one would show.
    for (const uint64_t miss : {0, 4, 6, 13, 15, 23}) {
        SCOPED_TRACE(miss);
        EXPECT_FALSE(restored.MatchOne(ElementMappingTo(params, range, miss)));
    }
    const Bytes at0 = ElementMappingTo(params, range, 0), at23 = ElementMappingTo(params, range, 23);
    const Bytes at6 = ElementMappingTo(params, range, 6);
    // The queries fall before, between and after the members, so the search must pass over all of
    // them without a hit.
    EXPECT_FALSE(restored.MatchAny({at0, at6, at23}));
    EXPECT_TRUE(restored.MatchAny({at0, at6, at14, at23}));
    EXPECT_TRUE(restored.MatchAny({at0, at5}));

    // With P = 2 the padding holds a whole value: a stated N of 4 decodes.
    EXPECT_EQ(GolombCodedFilter(params, Bytes{0x04, 0x91, 0x90}, false).GetN(), 4u);
    // The fourth value took 3 of the 4 padding bits. A fifth needs 3 more and only one is left.
    test_stream::ExpectStreamFailure(
        [&] {
            GolombCodedFilter(params, Bytes{0x05, 0x91, 0x90}, false);
        },
        "SpanReader::read(): end of data");
    // Leftover bits within the last byte are allowed as padding, but a whole unread byte is not.
    test_stream::ExpectStreamFailure(
        [&] {
            GolombCodedFilter(params, Bytes{0x03, 0x91, 0x90, 0x00}, false);
        },
        "encoded_filter contains excess data");
}

TEST(GolombCodedFilterTest, EmptySet)
{
    const Params params{1, 2, 19, 784931};
    const GolombCodedFilter from_params{params};
    const GolombCodedFilter from_nothing{params, FilterElementSet{}};
    const GolombCodedFilter restored{params, Bytes{0x00}, false};
    // The three ways to an empty set, from parameters alone, from an empty set of elements and
    // from the stored zero count, must behave alike.
    for (const GolombCodedFilter* filter : {&from_params, &from_nothing, &restored}) {
        EXPECT_EQ(filter->GetN(), 0u);
        EXPECT_EQ(filter->GetEncoded(), Bytes{0x00});
        EXPECT_EQ(filter->MapToRange(Bytes{1, 2, 3}), 0u); // the range is empty
        EXPECT_FALSE(filter->MatchOne(Bytes{1, 2, 3}));
        EXPECT_FALSE(filter->MatchOne(Bytes{}));
        EXPECT_FALSE(filter->MatchAny({Bytes{1}, Bytes{2}}));
    }
    const GolombCodedFilter defaults;
    EXPECT_EQ(defaults.GetParams().k0, 0u);
    EXPECT_EQ(defaults.GetParams().k1, 0u);
    EXPECT_EQ(defaults.GetParams().P, 0);
    EXPECT_EQ(defaults.GetParams().M, 1u);
    EXPECT_EQ(defaults.GetEncoded(), Bytes{0x00});
}

// With no element to look up there is nothing to match, even though the filter holds 30 elements.
TEST(GolombCodedFilterTest, EmptyQueryNeverMatches)
{
    std::mt19937_64 rng{7};
    const std::vector<Bytes> elements = RandomElements(rng, 30);
    const GolombCodedFilter filter{{1, 2, 19, 784931}, ToSet(elements)};
    EXPECT_FALSE(filter.MatchAny(FilterElementSet{}));
}

TEST(GolombCodedFilterTest, BadEncodingsFailTheCheck)
{
    const Params basic{0x1111, 0x2222, 19, 784931};
    std::mt19937_64 rng{3};
    const Bytes valid = GolombCodedFilter{basic, ToSet(RandomElements(rng, 10))}.GetEncoded();
    Bytes more = valid;
    more[0] = 11; // one value more than encoded: the padding cannot hold 20 bits
    // The last byte holds at least one bit of the last value, as padding is at most 7 bits, so
    // cutting it off always leaves that value short.
    const Bytes truncated(valid.begin(), valid.end() - 1);
    Bytes excess = valid;
    excess.push_back(0x00);

    // The last two cases fail in the count itself: fd 10 00 writes 16 in three bytes where one is
    // enough, and fe 01 00 00 02 is 0x02000001, one above the largest size accepted.
    const std::vector<std::pair<Bytes, std::string>> cases{
        {{}, "SpanReader::read(): end of data"},
        {{0x00, 0x00}, "encoded_filter contains excess data"},
        {more, "SpanReader::read(): end of data"},
        {truncated, "SpanReader::read(): end of data"},
        {excess, "encoded_filter contains excess data"},
        {{0xfd, 0x10, 0x00}, "non-canonical ReadCompactSize()"},
        {{0xfe, 0x01, 0x00, 0x00, 0x02}, "ReadCompactSize(): size too large"},
    };
    for (const auto& [bytes, what] : cases) {
        SCOPED_TRACE(what);
        test_stream::ExpectStreamFailure([&] { GolombCodedFilter(basic, bytes, false); }, what);
    }

    // Unchecked, a stated N above the encoded values is taken as it is.
    EXPECT_EQ(GolombCodedFilter(basic, more, true).GetN(), 11u);
    // The surplus byte goes unnoticed as well, since the values are not decoded when the check is
    // skipped.
    EXPECT_EQ(GolombCodedFilter(basic, excess, true).GetN(), 10u);
    // The count itself is always read.
    test_stream::ExpectStreamFailure([&] { GolombCodedFilter(basic, Bytes{}, true); },
                                     "SpanReader::read(): end of data");
}

TEST(GolombCodedFilterTest, RiceParameterAbove64IsRefused)
{
    const Params params{1, 2, 65, 10};
    EXPECT_THROW(GolombCodedFilter(params, FilterElementSet{Bytes{1}}), std::out_of_range);
    // Nine zero bytes follow the count. These 72 bits are more than the 66 that one value would
    // take with P = 65, so the error comes from the parameter and not from the end of the data.
    EXPECT_THROW(
        GolombCodedFilter(params, Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false),
        std::out_of_range);
    // An empty set writes no value and needs no parameter check.
    EXPECT_EQ(GolombCodedFilter(params, FilterElementSet{}).GetEncoded(), Bytes{0x00});
}

// A query of several elements matches exactly when one of them matches
// alone: the merge pass must neither skip a value nor stop early.
TEST(GolombCodedFilterTest, MatchAnyAgreesWithMatchOne)
{
    // Fifty members in a range of 50 * 16 = 800 leave a random element a chance of roughly 1 in 16
    // to hit.
    const Params params{77, 88, 4, 16}; // small range: many hits and near misses
    std::mt19937_64 rng{11};
    const std::vector<Bytes> members = RandomElements(rng, 50);
    const GolombCodedFilter filter{params, ToSet(members)};
    int hits = 0;
    for (int round = 0; round < 400; ++round) {
        FilterElementSet query;
        // Queries hold one to six elements before a member may be added.
        const size_t size = 1 + rng() % 6;
        for (const Bytes& e : RandomElements(rng, size))
            query.insert(e);
        // Every fifth round adds a true member, so at least 80 of the 400 rounds hit.
        if (round % 5 == 0) query.insert(members[rng() % members.size()]);
        bool any = false;
        // The expected answer comes from single lookups, which do not depend on how a query of
        // several elements is merged.
        for (const Bytes& e : query)
            any = any || filter.MatchOne(e);
        EXPECT_EQ(filter.MatchAny(query), any);
        hits += any;
    }
    // Both outcomes occur, so the comparison above tested both ways.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, 400);
}

TEST(GolombCodedFilterTest, FalsePositiveRate)
{
    struct Case
    {
        uint8_t p;
        uint32_t m;
    };
    std::mt19937_64 rng{2024};
    // In both pairs M is 2 to the power P: 64 for 6 and 512 for 9.
    for (const Case c : {Case{6, 64}, Case{9, 512}}) {
        SCOPED_TRACE(c.m);
        // Values in braces are evaluated from left to right, so the first draw is always k0 and
        // the second k1.
        const Params params{rng(), rng(), c.p, c.m};
        const std::vector<Bytes> members = RandomElements(rng, 200);
        const std::set<Bytes> member_set(members.begin(), members.end());
        const GolombCodedFilter filter{params, ToSet(members)};
        // A missed member stops the test here, because counting false hits of a filter that loses
        // members would tell nothing.
        for (const Bytes& e : members)
            ASSERT_TRUE(filter.MatchOne(e));

        const int queries = 40000;
        int false_positives = 0;
        for (int i = 0; i < queries; ++i) {
            Bytes q(8 + rng() % 24);
            for (auto& b : q)
                b = static_cast<unsigned char>(rng());
            // A query that happens to be a member is a true hit and must not be counted as a false
            // one.
            if (member_set.count(q)) continue;
            false_positives += filter.MatchOne(q);
        }
        // A non-member hits when it lands on one of the N values of a range of
        // N * M: about 1 / M. Five standard deviations either side.
        const double n = static_cast<double>(members.size());
        // For M = 64 and 200 members the rate is about 0.0155, which gives a mean near 620 hits
        // and a tolerance of about 125. For M = 512 the mean is near 78 and the tolerance about
        // 44.
        const double rate = 1.0 - std::pow(1.0 - 1.0 / (n * c.m), n);
        const double mean = queries * rate;
        // Hits are rare and independent, so their variance is close to the mean and its square
        // root serves as the standard deviation.
        EXPECT_NEAR(false_positives, mean, 5 * std::sqrt(mean));
    }
}

} // namespace
