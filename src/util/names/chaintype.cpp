#include <util/names/chaintype.h>

#include <util/base/check.h>

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<ChainType, std::string_view>, 5> CHAIN_TYPE_NAMES{{
    {ChainType::Main, "main"},
    {ChainType::Testnet, "test"},
    {ChainType::Signet, "signet"},
    {ChainType::Regtest, "regtest"},
    {ChainType::Testnet4, "testnet4"},
}};

} // namespace

std::string ChainTypeName(ChainType chain)
{
    for (const auto& [type, name] : CHAIN_TYPE_NAMES) {
        if (type == chain) return std::string{name};
    }
    Assert(false);
    return {};
}

std::optional<ChainType> ChainTypeFromName(std::string_view name)
{
    for (const auto& [type, type_name] : CHAIN_TYPE_NAMES) {
        if (type_name == name) return type;
    }
    return std::nullopt;
}

std::vector<ChainType> AllChainTypes()
{
    std::vector<ChainType> types;
    for (const auto& [type, name] : CHAIN_TYPE_NAMES)
        types.push_back(type);
    return types;
}
