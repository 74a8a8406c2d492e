/*
 * Builds the compact form of a full block and derives its short transaction ids.
 */
#include <common/net/blockencodings.h>

#include <consensus/serialize/hash.h>
#include <crypto/bytes/common.h>
#include <util/base/check.h>

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in)
    : nonce{nonce_in}, header{block.GetBlockHeader()}
{
    Assert(!block.vtx.empty());
    // Must precede the loop, since GetShortID needs the hasher; its key covers the header and
    // nonce, both set in the initializer list.
    InitShortIdHasher();
    prefilled_txs.push_back(PrefilledTransaction{0, block.vtx[0]});
    short_ids.reserve(block.vtx.size() - 1);
    // Starts at 1 because the coinbase is already prefilled; a block of one transaction gets no
    // short ids.
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        short_ids.push_back(GetShortID(block.vtx[i]->GetWitnessHash()));
    }
}

void CBlockHeaderAndShortTxIDs::InitShortIdHasher()
{
    HashWriter writer;
    writer << header << nonce;
    const uint256 key{writer.GetSingleSha256()};
    m_hasher.emplace(ReadLE64(key.data()), ReadLE64(key.data() + 8));
}

uint64_t CBlockHeaderAndShortTxIDs::GetShortID(const Wtxid& wtxid) const
{
    CHECK_NONFATAL(m_hasher);
    static_assert(SHORTTXIDS_LENGTH == 6, "short ids are the low 48 bits");
    return m_hasher->HashUint256(SipHashUint256{wtxid.data(), 32}) & 0xffffffffffffULL;
}
