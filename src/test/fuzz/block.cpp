// Blocks and headers from untrusted bytes: what reads writes back to the same
// bytes, the header hash is the hash of the first 80 of them, and the merkle
// roots and the text form are computed without fault.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/serialize_checks.h>

#include <consensus/primitives/block.h>
#include <consensus/rules/merkle.h>
#include <consensus/serialize/hash.h>

namespace {

void CheckForm(std::span<const uint8_t> data, const TxFormatParams& params)
{
    auto read = fuzz::ReadPrefix<CBlock>(data, [&](SpanReader& r, CBlock& block) { r >> params(block); });
    // The stream reader, which sees no span, agrees on success.
    const auto reference =
        fuzz::ReadPrefix<CBlock, DataStream>(data, [&](DataStream& s, CBlock& block) { s >> params(block); });
    FUZZ_CHECK(reference.has_value() == read.has_value());
    if (!read) return;
    FUZZ_CHECK(read->second == reference->second);
    FUZZ_CHECK(reference->first.vtx.size() == read->first.vtx.size());
    const auto& [block, used] = *read;
    FUZZ_CHECK(used >= 81);

    DataStream again;
    again << params(block);
    FUZZ_CHECK(fuzz::SameBytes(again, data, used));

    HashWriter header_hash;
    header_hash << std::span{data.first(80)};
    FUZZ_CHECK(block.GetHash() == header_hash.GetHash());
    FUZZ_CHECK(block.GetBlockHeader().GetHash() == block.GetHash());

    bool mutated = false;
    const uint256 root = ComputeBlockTxMerkleRoot(block, &mutated);
    if (block.vtx.empty()) FUZZ_CHECK(root.IsNull());
    if (!block.vtx.empty()) (void)ComputeBlockWitnessMerkleRoot(block);
    for (const auto& tx : block.vtx) {
        if (!params.allow_witness) FUZZ_CHECK(!tx->HasWitness());
    }
    // Read in place from the span, the ids (hashed two transactions at a
    // time) are those of each transaction built on its own.
    for (const auto& tx : block.vtx) {
        const CTransaction built{CMutableTransaction{*tx}};
        FUZZ_CHECK(built.GetHash() == tx->GetHash());
        FUZZ_CHECK(built.GetWitnessHash() == tx->GetWitnessHash());
    }
    (void)block.ToString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    CheckForm(bytes, TX_FORM_WITNESS);
    CheckForm(bytes, TX_FORM_LEGACY);

    auto header = fuzz::ReadPrefix<CBlockHeader>(bytes, [](SpanReader& r, CBlockHeader& h) { r >> h; });
    FUZZ_CHECK(header.has_value() == (size >= 80));
    if (header) {
        FUZZ_CHECK(header->second == 80);
        DataStream again;
        again << header->first;
        FUZZ_CHECK(fuzz::SameBytes(again, bytes, 80));
    }
    return 0;
}
