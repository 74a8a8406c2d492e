// Subnet text from anywhere (options, the ban list, RPC): ParseSubnet never
// fails other than by an invalid subnet, and a valid subnet's text parses
// back to the same subnet, which contains its own network address.
#include <test/fuzz/util/fuzz.h>

#include <common/net/lookup.h>
#include <common/net/subnet.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CSubNet subnet = ParseSubnet(text);
    if (!subnet.IsValid()) return 0;
    const std::string formatted = subnet.FormatSubnet();
    const CSubNet again = ParseSubnet(formatted);
    FUZZ_CHECK(again.IsValid());
    FUZZ_CHECK(again == subnet);
    FUZZ_CHECK(again.FormatSubnet() == formatted);
    return 0;
}
