/*
 * Gathers the wallet command factories into one table and hands it out as a read-only view. Each
 * row pairs a category text with the address of a factory declared in the header, so the rows
 * refer to functions defined elsewhere. A command that is declared but has no row here is absent
 * from the span that callers receive. Once built, the table is not changed again, so no lock is
 * taken to read it.
 */
#include <wallet/rpc/wallet.h>

#include <vector>

namespace wallet {

// The span points into the static vector and copies nothing, so it stays valid after the call
// returns. Row order is not alphabetical throughout (getbalances follows gettransaction), so
// sorting the rows would change the order a caller walks them in. Only fundrawtransaction is
// listed under "rawtransactions".
std::span<const CRPCCommand> WalletRpcCommands()
{
    // A function-local static: built once under the language's one-time
    // guard, and built again by the next call when a row throws. Rows keep
    // the table's order.
    // clang-format off
    static const std::vector<CRPCCommand> commands{
        {"rawtransactions", &fundrawtransaction},
        {"wallet", &abandontransaction},
        {"wallet", &abortrescan},
        {"wallet", &addhdkey},
        {"wallet", &backupwallet},
        {"wallet", &bumpfee},
        {"wallet", &psbtbumpfee},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &derivehdkey},
        {"wallet", &restorewallet},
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
        {"wallet", &gettransaction},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &importdescriptors},
        {"wallet", &importprunedfunds},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listdescriptors},
        {"wallet", &listlabels},
        {"wallet", &listlockunspent},
        {"wallet", &listreceivedbyaddress},
        {"wallet", &listreceivedbylabel},
        {"wallet", &listsinceblock},
        {"wallet", &listtransactions},
        {"wallet", &listunspent},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &lockunspent},
        {"wallet", &migratewallet},
        {"wallet", &removeprunedfunds},
        {"wallet", &rescanblockchain},
        {"wallet", &send},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &setlabel},
        {"wallet", &setwalletflag},
        {"wallet", &signmessage},
        {"wallet", &signrawtransactionwithwallet},
        {"wallet", &simulaterawtransaction},
        {"wallet", &sendall},
        {"wallet", &unloadwallet},
        {"wallet", &walletcreatefundedpsbt},
        {"wallet", &walletdisplayaddress},
        {"wallet", &walletlock},
        {"wallet", &walletpassphrase},
        {"wallet", &walletpassphrasechange},
        {"wallet", &walletprocesspsbt},
    };
    // clang-format on
    return commands;
}

} // namespace wallet
