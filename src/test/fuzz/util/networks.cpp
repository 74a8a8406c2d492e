/*
 * Builds the parameters of five networks from an ArgsManager with no options set, keeps only their
 * prefixes, and hands the same static list, main network first, to each caller.
 */
#include <test/fuzz/util/networks.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/options/args.h>
#include <util/names/chaintype.h>

namespace fuzz {

const std::vector<AddressPrefixes>& AllNetworkPrefixes()
{
    static const std::vector<AddressPrefixes> all = [] {
        const ArgsManager args;
        std::vector<AddressPrefixes> out;
        for (ChainType chain : {ChainType::Main, ChainType::Testnet, ChainType::Signet, ChainType::Regtest,
                                ChainType::Testnet4}) {
            out.push_back(MakeChainParams(args, chain)->Prefixes());
        }
        return out;
    }();
    return all;
}

} // namespace fuzz
