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
        {"wallet", &abandontransaction},
        {"wallet", &abortrescan},
        {"wallet", &addhdkey},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &derivehdkey},
        {"wallet", &encryptwallet},
        {"wallet", &exportwatchonlywallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getbalance},
        {"wallet", &gethdkeys},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getreceivedbyaddress},
        {"wallet", &getreceivedbylabel},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listlabels},
        {"wallet", &listlockunspent},
        {"wallet", &listunspent},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &lockunspent},
        {"wallet", &migratewallet},
        {"wallet", &rescanblockchain},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &setlabel},
        {"wallet", &setwalletflag},
        {"wallet", &signmessage},
        {"wallet", &unloadwallet},
        {"wallet", &walletdisplayaddress},
        {"wallet", &walletlock},
        {"wallet", &walletpassphrase},
        {"wallet", &walletpassphrasechange},
    };
    // clang-format on
    return commands;
}

} // namespace wallet
