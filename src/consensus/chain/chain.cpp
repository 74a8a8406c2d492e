#include <consensus/chain/chain.h>

#include <util/format/tinyformat.h>

#include <algorithm>
#include <limits>

namespace {

/** n with its lowest set bit cleared. */
int InvertLowestOne(int n) { return n & (n - 1); }

/** The height that the skip link of an entry at `height` points to. Two
 *  entries at the same height always skip to the same height. */
int GetSkipHeight(int height)
{
    if (height < 2) return 0;
    // Odd heights skip further back than even ones; combined with the even
    // rule this keeps every ancestor within O(log n) steps.
    return (height & 1) ? InvertLowestOne(InvertLowestOne(height - 1)) + 1 : InvertLowestOne(height);
}

} // namespace

std::string CBlockIndex::ToString() const
{
    return tinyformat::FormatToString("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)",
                                      static_cast<const void*>(pprev), nHeight, hashMerkleRoot.ToReversedHex(),
                                      GetBlockHash().ToReversedHex());
}

CBlockIndex* CBlockIndex::GetAncestor(int height)
{
    if (height > nHeight || height < 0) return nullptr;
    CBlockIndex* pindexWalk = this;
    int heightWalk = nHeight;
    while (heightWalk > height) {
        const int heightSkip = GetSkipHeight(heightWalk);
        const int heightSkipPrev = GetSkipHeight(heightWalk - 1);
        // Take the skip unless the predecessor's skip lands closer to the
        // target without passing it.
        if (pindexWalk->pskip != nullptr &&
            (heightSkip == height ||
             (heightSkip > height && !(heightSkipPrev < heightSkip - 2 && heightSkipPrev >= height)))) {
            pindexWalk = pindexWalk->pskip;
            heightWalk = heightSkip;
        } else {
            Assert(pindexWalk->pprev);
            pindexWalk = pindexWalk->pprev;
            --heightWalk;
        }
    }
    return pindexWalk;
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    return const_cast<CBlockIndex*>(this)->GetAncestor(height);
}

void CBlockIndex::SetSkipPointer()
{
    if (pprev) pskip = pprev->GetAncestor(GetSkipHeight(nHeight));
}

int64_t CBlockIndex::MedianTimeOfLast11() const
{
    constexpr int SPAN = 11;
    int64_t times[SPAN];
    int count = 0;
    for (const CBlockIndex* pindex = this; pindex && count < SPAN; pindex = pindex->pprev) {
        times[count++] = pindex->nTime;
    }
    std::sort(times, times + count);
    return times[count / 2];
}

void CChain::AssignTip(CBlockIndex& block)
{
    vChain.resize(static_cast<size_t>(block.nHeight) + 1);
    CBlockIndex* pindex = &block;
    while (pindex && vChain[pindex->nHeight] != pindex) {
        vChain[pindex->nHeight] = pindex;
        pindex = pindex->pprev;
    }
}

const CBlockIndex* CChain::FindIntersection(const CBlockIndex* pindex) const
{
    if (pindex->nHeight > Height()) pindex = pindex->GetAncestor(Height());
    while (pindex && !Contains(pindex)) pindex = pindex->pprev;
    return pindex;
}

CBlockIndex* CChain::FindFirstAtOrAfterTime(int64_t time, int32_t min_height) const
{
    const auto before_goal = [&](const CBlockIndex* pindex) {
        return static_cast<int64_t>(pindex->nTimeMax) < time || pindex->nHeight < min_height;
    };
    size_t first = 0;
    size_t count = vChain.size();
    while (count > 0) {
        const size_t half = count / 2;
        if (before_goal(vChain[first + half])) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first < vChain.size() ? vChain[first] : nullptr;
}

CBlockLocator CChain::MakeBlockLocator(const CBlockIndex* pindex) { return CBlockLocator{CollectLocatorHashes(pindex)}; }

std::vector<uint256> CollectLocatorHashes(const CBlockIndex* pindex)
{
    std::vector<uint256> have;
    have.reserve(32);
    int step = 1;
    while (pindex) {
        have.push_back(pindex->GetBlockHash());
        if (pindex->nHeight == 0) break;
        pindex = pindex->GetAncestor(std::max(pindex->nHeight - step, 0));
        if (have.size() > 10) step *= 2;
    }
    return have;
}

arith_uint256 GetBlockWorkFromBits(uint32_t bits)
{
    bool negative;
    bool overflow;
    arith_uint256 target;
    target.SetCompactBits(bits, &negative, &overflow);
    if (negative || overflow || target == 0) return 0;
    // 2^256 / (target + 1) does not fit 256 bits for target 0 (excluded
    // above); 2^256 - (target + 1) is ~target, so the quotient is
    // ~target / (target + 1) + 1.
    return (~target / (target + 1)) + 1;
}

int64_t GetWorkEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip,
                              int64_t target_spacing)
{
    arith_uint256 r;
    int64_t sign = 1;
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    r = r * arith_uint256(static_cast<uint64_t>(target_spacing)) / GetBlockWorkFromBits(tip.nBits);
    if (r.BitLength() > 63) return sign * std::numeric_limits<int64_t>::max();
    return sign * static_cast<int64_t>(r.Low64());
}

const CBlockIndex* FindLastCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb)
{
    if (pa->nHeight > pb->nHeight) {
        pa = pa->GetAncestor(pb->nHeight);
    } else if (pb->nHeight > pa->nHeight) {
        pb = pb->GetAncestor(pa->nHeight);
    }
    while (pa != pb && pa && pb) {
        // Both sit at the same height, so their skip links do too; differing
        // skip targets both lie above the fork, so the jump never passes it.
        while (pa->pskip && pb->pskip && pa->pskip != pb->pskip) {
            pa = pa->pskip;
            pb = pb->pskip;
        }
        pa = pa->pprev;
        pb = pb->pprev;
    }
    return pa == pb ? pa : nullptr;
}
