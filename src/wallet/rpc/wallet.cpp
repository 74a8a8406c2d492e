#include <wallet/rpc/wallet.h>

#include <vector>

namespace wallet {

std::span<const CRPCCommand> WalletRpcCommands()
{
    // A function-local static: built once under the language's one-time
    // guard, and built again by the next call when a row throws. Rows keep
    // the table's order.
    // clang-format off
    static const std::vector<CRPCCommand> commands{
        {"wallet", &addhdkey},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &derivehdkey},
        {"wallet", &exportwatchonlywallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &gethdkeys},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getwalletinfo},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listlabels},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &setlabel},
        {"wallet", &setwalletflag},
        {"wallet", &unloadwallet},
        {"wallet", &walletdisplayaddress},
    };
    // clang-format on
    return commands;
}

} // namespace wallet
