// The result of a fee-rate estimate, whichever estimator produced it.
#ifndef ZARNOCK_NODE_FEES_FEE_ESTIMATION_H
#define ZARNOCK_NODE_FEES_FEE_ESTIMATION_H

#include <common/policy/feerate.h>
#include <util/base/expected.h>
#include <util/fees/fees.h>

#include <cstdint>
#include <string>

/** A fee rate an estimator found. */
struct FeeRateEstimation
{
    FeeSource source; //!< the estimator that answered; never Auto
    CFeeRate feerate;
    int32_t target; //!< the confirmation target the answer is for
};

/** Why an estimator found no fee rate. */
struct FeeRateEstimationError
{
    FeeSource source; //!< the estimator that failed
    CFeeRate feerate; //!< always the empty rate
    int32_t target;   //!< the target the estimator reached
    std::string message;
};

#endif // ZARNOCK_NODE_FEES_FEE_ESTIMATION_H
