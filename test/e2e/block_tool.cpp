// The node's own view of regtest blocks, for the end-to-end tests' peer to
// check its block building against:
//   block_tool genesis   prints "<hash> <block hex> <message start hex>"
//   block_tool check     reads one block in hex a line from standard input
//                        and prints "<hash> ok" or "<hash> <reject reason>"
// The hash is in the reversed (display) order.
#include <common/chainparams/selection.h>
#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/rules/validation.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/validation/block_checks.h>
#include <util/strings/strencodings.h>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    SelectChainParams(ChainType::Regtest);
    const CChainParams& params{GetChainParams()};
    const std::string command{argc > 1 ? argv[1] : ""};
    if (command == "genesis") {
        DataStream stream;
        stream << TX_FORM_WITNESS(params.GenesisBlock());
        const auto& start{params.MessageStart()};
        std::cout << params.GenesisBlock().GetHash().ToReversedHex() << " " << BytesToHex(std::span{stream})
                  << " " << BytesToHex(std::span<const uint8_t>{start.data(), start.size()}) << "\n";
        return 0;
    }
    if (command == "check") {
        for (std::string line; std::getline(std::cin, line);) {
            const std::vector<unsigned char> bytes{HexToBytes(line)};
            DataStream stream{std::span<const uint8_t>{bytes}};
            CBlock block;
            try {
                stream >> TX_FORM_WITNESS(block);
            } catch (const std::exception& e) {
                std::cout << "- unreadable:" << e.what() << std::endl;
                continue;
            }
            BlockValidationState state;
            const bool ok{CheckBlock(block, state, params.GetConsensus()) && stream.empty()};
            std::cout << block.GetHash().ToReversedHex() << " "
                      << (ok ? std::string{"ok"}
                             : (stream.empty() ? state.GetRejectReason() : "trailing-bytes"))
                      << std::endl;
        }
        return 0;
    }
    std::cerr << "usage: block_tool genesis|check\n";
    return 2;
}
