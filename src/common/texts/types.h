// Small enumerations shared by the node, the wallet, the PSBT code and the
// user messages that word them.
#ifndef ZARNOCK_COMMON_TEXTS_TYPES_H
#define ZARNOCK_COMMON_TEXTS_TYPES_H

#include <cstdint>

//! How a fee rate is estimated.
enum class FeeEstimateMode {
    Unset,
    Economical,
    Conservative,
};

//! Where a fee rate chosen by the wallet came from.
enum class FeeRateOrigin {
    Estimator,
    MempoolMinimum,
    UserSpecified,
    Fallback,
    RequiredMinimum,
};

namespace common {
//! The kinds of failure of PSBT processing; an operation that can fail
//! reports one of them, success is the absence of an error.
enum class PSBTError {
    INPUTS_MISSING,
    SIGHASH_MISMATCH,
    SIGNER_NOT_FOUND,
    SIGNER_FAILED,
    SIGNER_UNSUPPORTED,
    NEEDS_MORE_DATA,
    TX_CANNOT_BE_VALID,
};
} // namespace common

namespace node {
//! The outcome of handing a transaction to the node for broadcast.
enum class TransactionError {
    NoError,
    InputsMissingOrSpent,
    AlreadyInUtxoSet,
    MempoolRejected,
    MempoolInternalError,
    MaxFeeExceeded,
    MaxBurnExceeded,
    InvalidPackage,
    PrivateBroadcastQueueFull,
};
} // namespace node

#endif // ZARNOCK_COMMON_TEXTS_TYPES_H
