// Packages: short lists of related unconfirmed transactions, parents before
// children, that are judged together so that a child can pay for its
// parents. The context-free rules on a package's shape, the child-with-
// parents topologies, and the order-free digest of a set of transactions.
//
// Every function here is pure and keeps nothing; any thread may call it.
#ifndef ZARNOCK_COMMON_POLICY_PACKAGES_H
#define ZARNOCK_COMMON_POLICY_PACKAGES_H

#include <consensus/arith/uint256.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/validation.h>
#include <util/random/hasher.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

/** The most transactions in a package. */
static constexpr uint32_t MAX_PACKAGE_COUNT{25};
/** The largest total weight of a package of two or more transactions. */
static constexpr int64_t MAX_PACKAGE_WEIGHT{404000};

/** The class of a package-level failure. */
enum class PackageValidationResult : int32_t {
    PACKAGE_NONE = 0,         //!< nothing decided yet
    PACKAGE_POLICY_FAIL = 1,  //!< the package as a whole breaks a rule
    PACKAGE_TX_FAIL = 2,      //!< a transaction failed; its own result says why
    PACKAGE_MEMPOOL_FAIL = 3, //!< the mempool was inconsistent while submitting
};

class PackageValidationState : public ValidationState<PackageValidationResult>
{
};

/** Transactions in order, parents first; never a null reference. */
using Package = std::vector<CTransactionRef>;

/** A set of txids under a per-set random salt. */
using SaltedTxidSet = std::unordered_set<Txid, SaltedSipHasherState>;

/** The count, weight, duplicate, order and internal-conflict rules in that
 *  order; the first broken one sets PACKAGE_POLICY_FAIL with its reason.
 *  A single transaction is not judged by weight here. */
bool CheckPackageShape(const Package& txns, PackageValidationState& state);

/** No transaction spends an output of itself or of a later one. `later`
 *  must hold exactly the package's txids; each is erased once its
 *  transaction has been examined. */
bool IsParentsFirstPackage(const Package& txns, SaltedTxidSet& later);

/** Every transaction has inputs and no two spend the same outpoint. A
 *  transaction spending one outpoint twice is left to its own checks. */
bool HasNoInternalConflicts(const Package& txns);

/** At least two transactions, and every one but the last is spent by the
 *  last. The parents may spend each other. */
bool IsChildAndParents(const Package& package);

/** IsChildAndParents, and no parent spends another parent. */
bool IsChildAndIndependentParents(const Package& package);

/** SHA-256 of the wtxids sorted as 256-bit numbers, each written as its 32
 *  stored bytes: the same for any order of the same transactions. */
uint256 PackageWtxidDigest(const std::vector<CTransactionRef>& transactions);

#endif // ZARNOCK_COMMON_POLICY_PACKAGES_H
