/*
 * Builds small blocks and their undo data from raw scripts and checks the basic block filter made
 * from them, byte for byte, against a separate reference encoder. The block supplies the paid
 * scripts, the undo data the spent ones, and the block hash the key under which they are coded.
 * Undo entries pair with transactions by position, leaving out the coinbase: entry 0 belongs to
 * the second transaction of the block. Further tests chain filter headers, restore filters from
 * stored bytes and read them from a stream, where damaged input must fail with a fixed message.
 */
#include <common/blockfilter/blockfilter.h>

#include <consensus/chain/undo.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/script/script.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/gcs_reference.h>
#include <test/fixtures/stream_checks.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = gcs_reference::Bytes;

// P is the number of low bits stored for each coded difference, and M scales the range that
// elements are mapped to. Five elements use the range 5 * 784931 = 3924655. Both must equal the
// filter's own values, or each comparison with the reference fails.
constexpr uint8_t BASIC_P = 19;
constexpr uint32_t BASIC_M = 784931;

CScript Script(const Bytes& bytes) { return CScript(bytes.begin(), bytes.end()); }

uint256 DoubleSha256(const Bytes& bytes)
{
    // The second pass hashes the 32 raw bytes of the first digest, not their hex text.
    unsigned char first[32];
    Sha256Hasher().Append(bytes.data(), bytes.size()).Digest(first);
    uint256 out;
    Sha256Hasher().Append(first, 32).Digest(out.data());
    return out;
}

uint64_t LittleEndianAt(const uint256& hash, int offset)
{
    uint64_t v = 0;
    // Starts at the highest byte, so the byte at `offset` ends up lowest: bytes 10 11 .. 17 (hex)
    // give 0x1716151413121110. Eight bytes are read, so `offset` may be at most 24 in a 32-byte
    // hash.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | hash.data()[offset + i];
    return v;
}

/** The basic filter of a block hash and its elements, by the reference. */
Bytes ReferenceBasicFilter(const uint256& block_hash, const std::vector<Bytes>& elements)
{
    // Bytes 0 to 7 of the hash are the first half of the key and bytes 8 to 15 the second half.
    return gcs_reference::Encode(LittleEndianAt(block_hash, 0), LittleEndianAt(block_hash, 8), BASIC_P,
                                 BASIC_M, elements);
}

CTransactionRef Tx(const std::vector<Bytes>& output_scripts, uint32_t tag)
{
    CMutableTransaction tx;
    tx.vin.emplace_back();
    // A single input with a null prevout would make this a coinbase, so it spends an invented
    // coin. Different tags give different prevouts and so different transactions.
    tx.vin[0].prevout = COutPoint{Txid::FromUint256(DoubleSha256({static_cast<unsigned char>(tag)})), tag};
    for (const Bytes& script : output_scripts)
        tx.vout.emplace_back(1000, Script(script));
    return MakeTransactionRef(std::move(tx));
}

CTransactionRef Coinbase(const std::vector<Bytes>& output_scripts, uint32_t height)
{
    CMutableTransaction tx;
    tx.vin.emplace_back();
    // The null prevout of the only input is what marks a coinbase.
    tx.vin[0].prevout.SetNull();
    // The height keeps coinbases with equal outputs from being the same transaction.
    tx.vin[0].scriptSig = CScript{}.PushNumber(height) << OP_0;
    for (const Bytes& script : output_scripts)
        tx.vout.emplace_back(5000, Script(script));
    return MakeTransactionRef(std::move(tx));
}

CBlock Block(const uint256& prev, std::vector<CTransactionRef> txs)
{
    // The Merkle root and the nonce keep their defaults, so the block hash depends on `prev`
    // alone. Two blocks on the same `prev` share a hash, and with it the filter key, whatever
    // their transactions are.
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = prev;
    block.nTime = 1700000000;
    block.nBits = 0x207fffff;
    block.vtx = std::move(txs);
    return block;
}

CTxUndo Undo(const std::vector<Bytes>& spent_scripts)
{
    // The coins need not match the inputs that Tx builds. Tx makes one input, yet the tests pass
    // two spent scripts for it and expect both to be handled.
    CTxUndo undo;
    for (const Bytes& script : spent_scripts)
        undo.spent_coins.emplace_back(CTxOut{700, Script(script)}, 5, false);
    return undo;
}

const Bytes KEY_HASH_A{0x76, 0xa9, 0x14, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                       0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x88, 0xac};
const Bytes WITNESS_B{0x00, 0x14, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                      0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd};
const Bytes ONE_BYTE_C{0x51};
const Bytes SPENT_D{0x52, 0xae};
// Begins with OP_RETURN (0x6a). Paid by an output, such a script is no element, so it also serves
// as a query that must miss.
const Bytes DATA_OUT{0x6a, 0x04, 0xde, 0xad, 0xbe, 0xef};
// Also begins with OP_RETURN, but is used as a spent script, where it does count as an element.
const Bytes DATA_SPENT{0x6a, 0x01, 0x99};

template<typename F> void ExpectUnknownType(F&& f)
{
    // The explicit failure is needed because a call that throws nothing would otherwise pass
    // unnoticed. Exceptions of another type are not caught and fail the test themselves.
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"unknown filter_type\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown filter_type");
    }
}

TEST(BlockFilterTest, TypeNames)
{
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Basic), "basic");
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Invalid), "");
    EXPECT_EQ(BlockFilterTypeToName(static_cast<BlockFilterType>(1)), "");

    // Starts at another value than the expected one, which proves that the lookup wrote its
    // result.
    BlockFilterType type = BlockFilterType::Invalid;
    EXPECT_TRUE(BlockFilterTypeFromName("basic", type));
    EXPECT_EQ(type, BlockFilterType::Basic);
    // Names match exactly, with no trimming and no folding of case. The empty name must fail too,
    // although BlockFilterTypeToName gives it for Invalid. A failed lookup leaves the output
    // argument alone.
    for (const std::string name : {"Basic", "basic ", " basic", "", "basi", "basicx", "BASIC"}) {
        SCOPED_TRACE(name);
        BlockFilterType untouched = BlockFilterType::Invalid;
        EXPECT_FALSE(BlockFilterTypeFromName(name, untouched));
        EXPECT_EQ(untouched, BlockFilterType::Invalid);
    }

    EXPECT_EQ(AllBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::Basic});
    // Equal addresses show that each call returns a reference to the same object and not to a
    // fresh one.
    EXPECT_EQ(&AllBlockFilterTypes(), &AllBlockFilterTypes());
    EXPECT_EQ(ListBlockFilterTypeNames(), "basic");
    EXPECT_EQ(&ListBlockFilterTypeNames(), &ListBlockFilterTypeNames());
}

TEST(BlockFilterTest, ElementsOfABlock)
{
    // New outputs: empty and OP_RETURN scripts are left out; a script paid
    // twice is one element. Spent coins: only empty scripts are left out,
    // and a script both paid and spent in the block is one element.
    const CBlock block =
        Block(uint256{}, {Coinbase({KEY_HASH_A, DATA_OUT, {}}, 1), Tx({WITNESS_B, KEY_HASH_A, ONE_BYTE_C}, 1),
                          Tx({{}, DATA_OUT}, 2)});
    // The first entry belongs to the transaction with tag 1 and the second to the one with tag 2.
    // The coinbase spends nothing and has no entry.
    const std::vector<CTxUndo> undo{Undo({SPENT_D, DATA_SPENT}), Undo({{}, WITNESS_B})};

    const FilterElementSet elements = CollectBasicFilterElements(block, undo);
    // Copying into a sorted set makes the comparison independent of the order in which
    // FilterElementSet holds its elements.
    const std::set<Bytes> got(elements.begin(), elements.end());
    EXPECT_EQ(got, (std::set<Bytes>{KEY_HASH_A, WITNESS_B, ONE_BYTE_C, SPENT_D, DATA_SPENT}));
}

TEST(BlockFilterTest, FilterOfABlockEqualsReference)
{
    const CBlock block =
        Block(uint256{}, {Coinbase({KEY_HASH_A, DATA_OUT, {}}, 1), Tx({WITNESS_B, KEY_HASH_A, ONE_BYTE_C}, 1),
                          Tx({{}, DATA_OUT}, 2)});
    const std::vector<CTxUndo> undo{Undo({SPENT_D, DATA_SPENT}), Undo({{}, WITNESS_B})};
    // Listed by hand, without duplicates, so the reference does not depend on the collecting code
    // under test.
    const std::vector<Bytes> elements{KEY_HASH_A, WITNESS_B, ONE_BYTE_C, SPENT_D, DATA_SPENT};

    const BlockFilter filter{BlockFilterType::Basic, block, undo};
    EXPECT_EQ(filter.GetFilterType(), BlockFilterType::Basic);
    EXPECT_EQ(filter.GetBlockHash(), block.GetHash());
    const Bytes expected = ReferenceBasicFilter(block.GetHash(), elements);
    EXPECT_EQ(filter.GetEncodedFilter(), expected);
    EXPECT_EQ(filter.GetFilter().GetN(), elements.size());
    // The hash covers the whole encoding, including the count in front.
    EXPECT_EQ(filter.FilterHash(), DoubleSha256(expected));

    const GolombCodedFilter& gcs = filter.GetFilter();
    for (const Bytes& e : elements)
        EXPECT_TRUE(gcs.MatchOne(e));
    // A script outside the set can still hit by chance, about once in 784931. The key comes from a
    // fixed block hash, so the outcome is the same on every run, but a change to the fields set by
    // Block picks another key.
    EXPECT_FALSE(gcs.MatchOne(DATA_OUT));
    EXPECT_FALSE(gcs.MatchOne(Bytes{0x53}));
    EXPECT_TRUE(gcs.MatchAny({DATA_OUT, Bytes{0x53}, SPENT_D}));
    EXPECT_FALSE(gcs.MatchAny({DATA_OUT, Bytes{0x53}}));
}

TEST(BlockFilterTest, BlockWithoutElements)
{
    const CBlock block = Block(uint256{}, {Coinbase({DATA_OUT, {}}, 7)});
    const BlockFilter filter{BlockFilterType::Basic, block, std::vector<CTxUndo>{}};
    // With no elements the encoding is just the count, a single zero byte.
    EXPECT_EQ(filter.GetEncodedFilter(), Bytes{0x00});
    EXPECT_EQ(filter.GetFilter().GetN(), 0u);
    // The range is N * M = 0, so even a query that would map elsewhere in a filled filter gives 0.
    EXPECT_EQ(filter.GetFilter().MapToRange(DATA_OUT), 0u);
    EXPECT_FALSE(filter.GetFilter().MatchOne(DATA_OUT));
    EXPECT_FALSE(filter.GetFilter().MatchOne(Bytes{}));
    EXPECT_EQ(filter.FilterHash(), DoubleSha256({0x00}));
}

TEST(BlockFilterTest, HeaderChain)
{
    // Three blocks on each other; each header commits to its filter hash and
    // to the header before it, starting from all zero.
    std::vector<CBlock> blocks;
    std::vector<std::vector<CTxUndo>> undos;
    uint256 prev;
    for (uint32_t h = 0; h < 3; ++h) {
        // The second script changes with the height (0x51, 0x52, 0x53), so the three filters hold
        // different elements.
        std::vector<CTransactionRef> txs{
            Coinbase({KEY_HASH_A, Bytes{static_cast<unsigned char>(0x51 + h)}}, h)};
        std::vector<CTxUndo> undo;
        // Block 0 has only its coinbase and therefore an empty undo list; the later blocks add one
        // transaction and the one entry that belongs to it.
        if (h > 0) {
            txs.push_back(Tx({WITNESS_B}, h));
            undo.push_back(Undo({Bytes{0x60, static_cast<unsigned char>(h)}}));
        }
        blocks.push_back(Block(prev, txs));
        undos.push_back(undo);
        prev = blocks.back().GetHash();
    }

    uint256 header;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BlockFilter filter{BlockFilterType::Basic, blocks[i], undos[i]};
        const uint256 filter_hash = filter.FilterHash();
        // The order matters: 32 bytes of this block's filter hash, then the 32 bytes of the
        // previous header.
        Bytes preimage(filter_hash.begin(), filter_hash.end());
        preimage.insert(preimage.end(), header.begin(), header.end());
        const uint256 expected = DoubleSha256(preimage);
        EXPECT_EQ(filter.ChainHeader(header), expected);
        // Going on from the expected value keeps a wrong header at one block from causing failures
        // at the blocks after it.
        header = expected;
    }
    EXPECT_NE(header, uint256{});
}

TEST(BlockFilterTest, ParametersComeFromTheFirstSixteenBytesOfTheHash)
{
    const Bytes encoded = ReferenceBasicFilter(uint256{}, {KEY_HASH_A});
    uint256 hash;
    // Fills the hash with the bytes 0x10 to 0x2f, so each position can be recognised in the keys
    // checked below.
    for (int i = 0; i < 32; ++i)
        hash.data()[i] = static_cast<unsigned char>(0x10 + i);

    // The bytes were coded under another hash. That does no harm here, because the test reads only
    // the parameters and mapped values, and those need just the count of 1 from the encoding.
    const BlockFilter filter{BlockFilterType::Basic, hash, encoded, true};
    const GolombCodedFilter::Params& params = filter.GetFilter().GetParams();
    EXPECT_EQ(params.k0, 0x1716151413121110ULL);
    EXPECT_EQ(params.k1, 0x1f1e1d1c1b1a1918ULL);
    EXPECT_EQ(params.P, BASIC_P);
    EXPECT_EQ(params.M, BASIC_M);

    uint256 tail_changed = hash;
    // Bytes 16 and 31 are the two ends of the half that must not influence the key.
    tail_changed.data()[16] ^= 0xff;
    tail_changed.data()[31] ^= 0xff;
    const BlockFilter same{BlockFilterType::Basic, tail_changed, encoded, true};
    EXPECT_EQ(same.GetFilter().MapToRange(KEY_HASH_A), filter.GetFilter().MapToRange(KEY_HASH_A));
    EXPECT_EQ(same.GetFilter().GetParams().k0, params.k0);
    EXPECT_EQ(same.GetFilter().GetParams().k1, params.k1);

    // Bytes 0 and 15 are the ends of the half in use: the first changes k0, the second k1.
    for (const int byte : {0, 15}) {
        uint256 head_changed = hash;
        head_changed.data()[byte] ^= 0x01;
        const BlockFilter other{BlockFilterType::Basic, head_changed, encoded, true};
        EXPECT_NE(other.GetFilter().MapToRange(KEY_HASH_A), filter.GetFilter().MapToRange(KEY_HASH_A));
    }
}

TEST(BlockFilterTest, RestoringAStoredFilter)
{
    const CBlock block = Block(uint256{}, {Coinbase({KEY_HASH_A, ONE_BYTE_C}, 3), Tx({WITNESS_B}, 9)});
    const std::vector<CTxUndo> undo{Undo({SPENT_D})};
    const BlockFilter built{BlockFilterType::Basic, block, undo};

    // A correct encoding must restore to the same filter whether or not it is decoded for
    // checking.
    for (const bool skip : {false, true}) {
        const BlockFilter restored{BlockFilterType::Basic, block.GetHash(), built.GetEncodedFilter(), skip};
        EXPECT_EQ(restored.GetBlockHash(), built.GetBlockHash());
        EXPECT_EQ(restored.GetEncodedFilter(), built.GetEncodedFilter());
        EXPECT_EQ(restored.GetFilter().GetN(), built.GetFilter().GetN());
        EXPECT_EQ(restored.FilterHash(), built.FilterHash());
        EXPECT_TRUE(restored.GetFilter().MatchOne(SPENT_D));
    }

    // A stated N above the encoded values: only the checked restore fails.
    Bytes more = built.GetEncodedFilter();
    // The first byte is the count, raised here from 4 to 5. A fifth value needs at least 20 bits
    // (one for the quotient, 19 for the remainder), and the padding has at most 7.
    ++more[0];
    test_stream::ExpectStreamFailure(
        [&] { BlockFilter(BlockFilterType::Basic, block.GetHash(), more, false); },
        "SpanReader::read(): end of data");
    EXPECT_EQ(BlockFilter(BlockFilterType::Basic, block.GetHash(), more, true).GetFilter().GetN(), 5u);

    // Both constructors, from stored bytes and from a block, must refuse an unknown type.
    for (const auto type : {BlockFilterType::Invalid, static_cast<BlockFilterType>(1)}) {
        ExpectUnknownType([&] { BlockFilter(type, block.GetHash(), built.GetEncodedFilter(), true); });
        ExpectUnknownType([&] { BlockFilter(type, block, undo); });
    }

    const BlockFilter none;
    EXPECT_EQ(none.GetFilterType(), BlockFilterType::Invalid);
    EXPECT_TRUE(none.GetBlockHash().IsNull());
    EXPECT_EQ(none.GetEncodedFilter(), Bytes{0x00});
}

TEST(BlockFilterTest, SerializedForm)
{
    const CBlock block = Block(uint256{}, {Coinbase({KEY_HASH_A, WITNESS_B}, 4)});
    const BlockFilter filter{BlockFilterType::Basic, block, std::vector<CTxUndo>{}};

    DataStream stream;
    stream << filter;
    // The layout is one byte of type, 32 bytes of block hash, the length of the encoded filter and
    // then the filter. With two elements the length fits in one byte, at offset 1 + 32 = 33.
    Bytes expected{0x00};
    const uint256 hash = block.GetHash();
    expected.insert(expected.end(), hash.begin(), hash.end());
    expected.push_back(static_cast<unsigned char>(filter.GetEncodedFilter().size()));
    expected.insert(expected.end(), filter.GetEncodedFilter().begin(), filter.GetEncodedFilter().end());
    const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
    EXPECT_EQ(Bytes(data, data + stream.size()), expected);

    BlockFilter read;
    stream >> read;
    EXPECT_EQ(read.GetFilterType(), BlockFilterType::Basic);
    EXPECT_EQ(read.GetBlockHash(), block.GetHash());
    EXPECT_EQ(read.GetEncodedFilter(), filter.GetEncodedFilter());
    EXPECT_TRUE(read.GetFilter().MatchOne(WITNESS_B));

    // Bytes from a peer are decode-checked, and the type must be known.
    Bytes bad_type = expected;
    bad_type[0] = 0x01;
    DataStream bad_type_stream{std::span<const uint8_t>{bad_type}};
    ExpectUnknownType([&] { bad_type_stream >> read; });
    Bytes excess = expected;
    // Raising the length together with the appended byte keeps the stream itself complete, so the
    // failure comes from the filter's decode check.
    excess[33] += 1;
    excess.push_back(0x00);
    DataStream excess_stream{std::span<const uint8_t>{excess}};
    test_stream::ExpectStreamFailure([&] { excess_stream >> read; }, "encoded_filter contains excess data");
}

} // namespace
