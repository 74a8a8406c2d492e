// Block solutions of signet networks, whose blocks must be signed.
//
// The network's challenge script is the locking script of a virtual
// transaction that commits to the block (version, previous hash, time, and
// the merkle root with the coinbase taken without its solution); the
// solution, carried in the witness commitment output of the coinbase behind
// the header ecc7daa2, is the unlocking data of a second virtual transaction
// that spends it. Nonce and bits are not committed to.
#ifndef ZARNOCK_COMMON_POW_SIGNET_H
#define ZARNOCK_COMMON_POW_SIGNET_H

#include <consensus/primitives/block.h>
#include <consensus/primitives/transaction.h>
#include <consensus/rules/params.h>
#include <consensus/script/script.h>

#include <array>
#include <cstdint>
#include <optional>

/** The four bytes that tag the solution push in the commitment script. */
inline constexpr std::array<uint8_t, 4> SIGNET_HEADER{0xec, 0xc7, 0xda, 0xa2};

/** The two virtual transactions of one block's signet check. */
class SignetSolutionTxs
{
public:
    CMutableTransaction spend_tx;
    CMutableTransaction sign_tx;

    /** Builds both transactions for `block` and `challenge`; nothing when the
     *  block has no transactions or no witness commitment, or its solution
     *  cannot be parsed. */
    static std::optional<SignetSolutionTxs> Create(const CBlock& block, const CScript& challenge);

private:
    SignetSolutionTxs(CMutableTransaction spend, CMutableTransaction sign)
        : spend_tx{std::move(spend)}, sign_tx{std::move(sign)}
    {}
};

/** True for the genesis block and for a block whose solution satisfies the
 *  network's challenge; false (with a validation debug line) otherwise. */
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensus);

#endif // ZARNOCK_COMMON_POW_SIGNET_H
