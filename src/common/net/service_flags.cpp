#include <common/net/service_flags.h>

#include <util/format/tinyformat.h>

namespace {

std::string ServiceFlagText(unsigned bit)
{
    switch (uint64_t{1} << bit) {
    case NODE_NETWORK:
        return "NETWORK";
    case NODE_BLOOM:
        return "BLOOM";
    case NODE_WITNESS:
        return "WITNESS";
    case NODE_COMPACT_FILTERS:
        return "COMPACT_FILTERS";
    case NODE_NETWORK_LIMITED:
        return "NETWORK_LIMITED";
    case NODE_P2P_V2:
        return "P2P_V2";
    default:
        return tinyformat::FormatToString("UNKNOWN[2^%u]", bit);
    }
}

} // namespace

std::vector<std::string> ServiceFlagNames(uint64_t flags)
{
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (flags & (uint64_t{1} << bit)) names.push_back(ServiceFlagText(bit));
    }
    return names;
}
