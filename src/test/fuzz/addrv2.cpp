// The VIP155 address reader on any bytes: it reads a record or throws
// std::ios_base::failure, never holds more than the longest address needs,
// and what it reads writes back to the same bytes (unknown networks and
// dropped forms excepted, which read as the default address).
#include <test/fuzz/util/fuzz.h>

#include <common/net/netaddress.h>
#include <common/net/protocol.h>
#include <consensus/serialize/streams.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <span>

namespace {

struct ProbedAddr : CNetAddr
{
    size_t Allocated() const { return m_addr.allocated_memory(); }
};

void ReadAddresses(std::span<const uint8_t> input)
{
    SpanReader reader{input};
    while (!reader.empty()) {
        const size_t before = reader.size();
        ProbedAddr addr;
        try {
            reader >> CNetAddr::VIP155(static_cast<CNetAddr&>(addr));
        } catch (const std::ios_base::failure&) {
            FUZZ_CHECK(addr.Allocated() <= ADDR_TORV3_SIZE);
            return;
        }
        FUZZ_CHECK(addr.Allocated() <= ADDR_TORV3_SIZE);
        const std::span<const uint8_t> record = input.subspan(input.size() - before, before - reader.size());
        if (static_cast<const CNetAddr&>(addr) == CNetAddr{}) continue;
        // A kept address writes back exactly, internal ones in their IPv6 form.
        DataStream out;
        out << CNetAddr::VIP155(static_cast<const CNetAddr&>(addr));
        FUZZ_CHECK(out.size() == record.size());
        FUZZ_CHECK(std::equal(record.begin(), record.end(), reinterpret_cast<const uint8_t*>(out.data())));
    }
}

void ReadRecord(std::span<const uint8_t> input, const CAddress::SerParams& params)
{
    SpanReader reader{input};
    CAddress addr;
    try {
        reader >> params(addr);
    } catch (const std::ios_base::failure&) {
        return;
    }
    // What was read writes and reads back to the same record.
    DataStream out;
    out << params(addr);
    CAddress back;
    out >> params(back);
    FUZZ_CHECK(static_cast<const CService&>(back) == static_cast<const CService&>(addr));
    FUZZ_CHECK(back.m_services == addr.m_services && back.m_time == addr.m_time);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input{data, size};
    ReadAddresses(input);
    ReadRecord(input, CAddress::VIP155_NETWORK);
    ReadRecord(input, CAddress::VIP155_DISK);
    return 0;
}
