/*
 * Two stateless switches map broadcast and PSBT failures to client-visible numbers, each with a
 * default so that every input yields a code.
 */
#include <common/rpc/protocol.h>

RPCErrorCode TransactionErrorToRPCCode(node::TransactionError error)
{
    switch (error) {
    case node::TransactionError::AlreadyInUtxoSet:
        return RPC_TRANSACTION_ALREADY_IN_UTXO_SET;
    case node::TransactionError::MempoolRejected:
        return RPC_TRANSACTION_REJECTED;
    case node::TransactionError::PrivateBroadcastQueueFull:
        return RPC_PRIVATE_BROADCAST_QUEUE_FULL;
    // A success value would also become -25 here, so callers test for failure first.
    default:
        return RPC_TRANSACTION_ERROR;
    }
}

RPCErrorCode PSBTErrorToRPCCode(common::PSBTError error)
{
    switch (error) {
    case common::PSBTError::SIGHASH_MISMATCH:
        return RPC_DESERIALIZATION_ERROR;
    case common::PSBTError::SIGNER_UNSUPPORTED:
        return RPC_INVALID_PARAMETER;
    // An enumerator added later lands here until it gets its own case.
    default:
        return RPC_TRANSACTION_ERROR;
    }
}
