#include <common/chainparams/chainparamsbase.h>

#include <common/options/args.h>
#include <util/base/check.h>

namespace {

//! Empty until selection; read without a lock afterwards.
std::unique_ptr<const ChainBaseParams> globalChainBaseParams;

} // namespace

std::unique_ptr<const ChainBaseParams> MakeBaseChainParams(ChainType chain)
{
    switch (chain) {
    case ChainType::Main: return std::make_unique<const ChainBaseParams>(19332, "");
    case ChainType::Testnet: return std::make_unique<const ChainBaseParams>(18332, "testnet3");
    case ChainType::Signet: return std::make_unique<const ChainBaseParams>(38332, "signet");
    case ChainType::Regtest: return std::make_unique<const ChainBaseParams>(18443, "regtest");
    case ChainType::Testnet4: return std::make_unique<const ChainBaseParams>(48332, "testnet4");
    }
    Assert(false);
    return nullptr;
}

std::vector<std::string> NetworkDataSubdirectories()
{
    std::vector<std::string> names;
    for (const ChainType chain : AllChainTypes()) {
        std::string dir{MakeBaseChainParams(chain)->data_dir};
        if (!dir.empty()) names.push_back(std::move(dir));
    }
    return names;
}

void SelectBaseChainParams(ChainType chain)
{
    globalChainBaseParams = MakeBaseChainParams(chain);
    gArgs.SelectNetworkSection(ChainTypeName(chain));
}

const ChainBaseParams& GetBaseChainParams()
{
    return *Assert(globalChainBaseParams);
}
