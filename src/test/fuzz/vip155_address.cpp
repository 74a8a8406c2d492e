// Address records as peers and the address file send them, in the legacy
// and the VIP155 encodings, with and without the disk version word. Any
// bytes either fail to read or give a record whose bytes read back to the
// same record and write again to the same bytes; a VIP155 length above the
// bound is refused before anything is allocated.
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/serialize_checks.h>

#include <common/net/netaddress.h>
#include <common/net/protocol.h>
#include <consensus/serialize/streams.h>

#include <vector>

namespace {

void CheckForm(std::span<const uint8_t> data, const CAddress::SerParams& params)
{
    auto read = fuzz::ReadPrefix<CAddress>(data, [&](SpanReader& r, CAddress& a) { r >> params(a); });
    if (!read) return;
    const CAddress& first = read->first;

    DataStream written;
    written << params(first);
    CAddress second;
    written >> params(second);
    FUZZ_CHECK(written.empty());
    FUZZ_CHECK(second == first);
    FUZZ_CHECK(second.m_time == first.m_time && second.m_services == first.m_services);
    DataStream again;
    again << params(second);
    DataStream once;
    once << params(first);
    FUZZ_CHECK(
        std::ranges::equal(std::span{again.data(), again.size()}, std::span{once.data(), once.size()}));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    for (const auto* params : {&CAddress::LEGACY_NETWORK, &CAddress::VIP155_NETWORK, &CAddress::LEGACY_DISK,
                               &CAddress::VIP155_DISK}) {
        CheckForm(bytes, *params);
    }

    // An address message: a list of records.
    auto list = fuzz::ReadPrefix<std::vector<CAddress>>(
        bytes, [](SpanReader& r, std::vector<CAddress>& v) { r >> CAddress::VIP155_NETWORK(v); });
    if (list) {
        DataStream written;
        written << CAddress::VIP155_NETWORK(list->first);
        std::vector<CAddress> back;
        written >> CAddress::VIP155_NETWORK(back);
        FUZZ_CHECK(back == list->first);
    }

    // The bare address with its port, in both encodings.
    for (const auto* params : {&CNetAddr::LEGACY, &CNetAddr::VIP155}) {
        auto service =
            fuzz::ReadPrefix<CService>(bytes, [&](SpanReader& r, CService& s) { r >> (*params)(s); });
        if (!service) continue;
        DataStream written;
        written << (*params)(service->first);
        CService back;
        written >> (*params)(back);
        FUZZ_CHECK(back == service->first && back.PortNumber() == service->first.PortNumber());
    }
    return 0;
}
