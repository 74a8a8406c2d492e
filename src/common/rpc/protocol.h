// The numeric codes of JSON-RPC error objects that the RPC server, the RPC
// framework and the command-line client share, and the codes that broadcast
// and PSBT failures are reported with.
#ifndef ZARNOCK_COMMON_RPC_PROTOCOL_H
#define ZARNOCK_COMMON_RPC_PROTOCOL_H

#include <common/texts/types.h>

//! The "code" member of an error object. The values are part of the
//! interface that clients see and never change.
enum RPCErrorCode : int {
    //! The body is not JSON, or neither an object nor an array; also any
    //! exception other than an error object that reaches the endpoint.
    RPC_PARSE_ERROR = -32700,
    //! A request object that is not an object, or has a malformed "jsonrpc",
    //! "method" or "params" member.
    RPC_INVALID_REQUEST = -32600,
    RPC_METHOD_NOT_FOUND = -32601,
    //! Arguments that cannot be taken together (both or neither of two).
    RPC_INVALID_PARAMS = -32602,
    //! A node component that a command needs is missing.
    RPC_INTERNAL_ERROR = -32603,

    //! Any other failure of a command, including a wrong number of arguments.
    RPC_MISC_ERROR = -1,
    //! A value has the wrong JSON type.
    RPC_TYPE_ERROR = -3,
    RPC_INVALID_ADDRESS_OR_KEY = -5,
    //! Bad or conflicting argument values, unknown or repeated named parameter.
    RPC_INVALID_PARAMETER = -8,
    RPC_SHUTTING_DOWN = -9,
    //! A mining request on the main network while no peer is connected.
    RPC_CLIENT_NOT_CONNECTED = -9,
    //! A mining request on the main network during initial block download.
    RPC_CLIENT_IN_INITIAL_DOWNLOAD = -10,
    //! The wallet a request names is not loaded.
    RPC_WALLET_NOT_FOUND = -18,
    RPC_DATABASE_ERROR = -20,
    RPC_DESERIALIZATION_ERROR = -22,
    //! The node (or ban entry) is already in the list.
    RPC_CLIENT_NODE_ALREADY_ADDED = -23,
    //! The node is not in the added-node list.
    RPC_CLIENT_NODE_NOT_ADDED = -24,
    //! The general code of transaction and PSBT failures.
    RPC_TRANSACTION_ERROR = -25,
    //! A block or header that failed its checks, under the same code.
    RPC_VERIFY_ERROR = -25,
    RPC_TRANSACTION_REJECTED = -26,
    RPC_TRANSACTION_ALREADY_IN_UTXO_SET = -27,
    //! The node is still starting.
    RPC_IN_WARMUP = -28,
    //! No connected peer matches the one named.
    RPC_CLIENT_NODE_NOT_CONNECTED = -29,
    //! An address or subnet that does not parse.
    RPC_CLIENT_INVALID_IP_OR_SUBNET = -30,
    RPC_CLIENT_P2P_DISABLED = -31,
    RPC_CLIENT_MEMPOOL_DISABLED = -33,
    //! No room for another connection of the type asked for.
    RPC_CLIENT_NODE_CAPACITY_REACHED = -34,
    RPC_PRIVATE_BROADCAST_QUEUE_FULL = -37,

    //! The wallet refused or failed an operation.
    RPC_WALLET_ERROR = -4,
    //! Not enough funds, or the transaction could not be created.
    RPC_WALLET_INSUFFICIENT_FUNDS = -6,
    //! A label that may not be used ("*").
    RPC_WALLET_INVALID_LABEL_NAME = -11,
    //! No address could be handed out (no key manager, or its pool ran out).
    RPC_WALLET_KEYPOOL_RAN_OUT = -12,
    //! The wallet is encrypted and locked.
    RPC_WALLET_UNLOCK_NEEDED = -13,
    //! The passphrase given does not decrypt the wallet.
    RPC_WALLET_PASSPHRASE_INCORRECT = -14,
    //! The wallet is encrypted where it must not be, or the other way round.
    RPC_WALLET_WRONG_ENC_STATE = -15,
    //! The wallet could not be encrypted.
    RPC_WALLET_ENCRYPTION_FAILED = -16,
    //! Several wallets are loaded and the request names none.
    RPC_WALLET_NOT_SPECIFIED = -19,
    RPC_WALLET_ALREADY_LOADED = -35,
    //! The wallet or its database exists already.
    RPC_WALLET_ALREADY_EXISTS = -36,
};

//! The code that a broadcast failure is reported with; kinds without a code
//! of their own (no error, inputs missing, unknown values) give
//! RPC_TRANSACTION_ERROR.
RPCErrorCode TransactionErrorToRPCCode(node::TransactionError error);

//! The code that a PSBT failure is reported with: a sighash mismatch is a
//! deserialization error, a signer without PSBT support an invalid
//! parameter, everything else RPC_TRANSACTION_ERROR.
RPCErrorCode PSBTErrorToRPCCode(common::PSBTError error);

#endif // ZARNOCK_COMMON_RPC_PROTOCOL_H
