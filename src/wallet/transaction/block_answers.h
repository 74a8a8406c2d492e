// The chain's answers about blocks, asked once per block during a pass that
// refreshes the block states of many transactions.
#ifndef ZARNOCK_WALLET_TRANSACTION_BLOCK_ANSWERS_H
#define ZARNOCK_WALLET_TRANSACTION_BLOCK_ANSWERS_H

#include <consensus/arith/uint256.h>
#include <util/random/hasher.h>

#include <unordered_map>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

/**
 * Whether each block asked about is in the active chain, and at which
 * height, kept for one pass over many transactions (a wallet's load): the
 * transactions confirmed in or conflicted by one block then cost a single
 * chain lookup together instead of one each. Every answer is the one the
 * chain gave the first time the block was asked about.
 */
class BlockAnswers
{
public:
    struct Answer
    {
        //! Known to the chain and in its active chain.
        bool in_active_chain{false};
        //! The block's height; meaningful only when in the active chain.
        int height{0};
        /** Known to the chain, outside its active chain, and no higher than
         *  its tip: the active chain holds another block at that height.
         *  False for a block the chain does not know, or knows above its tip
         *  only: the active chain has not reached the block (yet). */
        bool passed_by{false};
    };

    //! The chain's answer for the block, asked now.
    static Answer Ask(interfaces::Chain& chain, const uint256& hash);
    //! The answer kept for the block, asked of the chain the first time.
    const Answer& Lookup(interfaces::Chain& chain, const uint256& hash);

private:
    std::unordered_map<uint256, Answer, SaltedSipHasherState> m_answers;
};

} // namespace wallet

#endif // ZARNOCK_WALLET_TRANSACTION_BLOCK_ANSWERS_H
