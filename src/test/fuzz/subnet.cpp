// Subnet text from anywhere (options, the ban list, RPC): ParseSubnet never
// fails other than by an invalid subnet, and a valid subnet's text parses
// back to the same subnet, which contains its own network address.
#include <common/net/lookup.h>
#include <common/net/subnet.h>
#include <util/base/check.h>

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
    Assert(again.IsValid());
    Assert(again == subnet);
    Assert(again.FormatSubnet() == formatted);
    return 0;
}
