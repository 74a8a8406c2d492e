#include <node/rpc/call_positions.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <util/base/overflow.h>
#include <util/format/tinyformat.h>

#include <limits>

uint64_t DescriptorPositions(uint64_t range_size, uint64_t alternatives)
{
    return CheckedMul(range_size, alternatives).value_or(std::numeric_limits<uint64_t>::max());
}

uint64_t RangeSize(int64_t begin, int64_t end)
{
    if (end < begin) return 0;
    // The difference of two int64_t values fits in uint64_t once it is not
    // negative; one more position cannot wrap unless it spans everything.
    const uint64_t span{static_cast<uint64_t>(end) - static_cast<uint64_t>(begin)};
    return SaturatingAdd<uint64_t>(span, 1);
}

void CallPositions::Add(uint64_t positions) { m_total = SaturatingAdd(m_total, positions); }

void CallPositions::Check() const
{
    if (m_total <= m_limit) return;
    throw BuildRPCErrorObject(
        RPC_INVALID_PARAMETER,
        tinyformat::FormatToString("Descriptors cover %u positions in total, more than the limit of %u",
                                   m_total, m_limit));
}
