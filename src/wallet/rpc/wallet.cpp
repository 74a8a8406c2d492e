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
        {"wallet", &createwallet},
        {"wallet", &exportwatchonlywallet},
        {"wallet", &getwalletinfo},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &migratewallet},
        {"wallet", &setwalletflag},
        {"wallet", &unloadwallet},
    };
    // clang-format on
    return commands;
}

} // namespace wallet
