// The argument help that the wallet's signing commands share.
#ifndef ZARNOCK_WALLET_RPC_SIGNING_ARGS_H
#define ZARNOCK_WALLET_RPC_SIGNING_ARGS_H

#include <node/rpc/util.h>

#include <string>

namespace wallet {

/** The "sighashtype" argument: `lead`, then each accepted name on its own
 *  line, indented and quoted, with no line break after the last. */
RPCArg WalletSighashArg(const std::string& lead);

} // namespace wallet

#endif // ZARNOCK_WALLET_RPC_SIGNING_ARGS_H
