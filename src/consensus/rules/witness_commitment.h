// Where a block's coinbase commits to the witness merkle root: an output
// whose script is OP_RETURN, a 36-byte push, the tag aa21a9ed and the
// 32-byte commitment (more bytes may follow).
#ifndef ZARNOCK_CONSENSUS_RULES_WITNESS_COMMITMENT_H
#define ZARNOCK_CONSENSUS_RULES_WITNESS_COMMITMENT_H

#include <consensus/primitives/block.h>

#include <array>
#include <cstddef>
#include <cstdint>

/** The shortest script that holds a witness commitment. */
inline constexpr size_t MINIMUM_WITNESS_COMMITMENT{38};
/** The index GetWitnessCommitmentIndex returns when there is none. */
inline constexpr int NO_WITNESS_COMMITMENT{-1};

/** The index of the last output of the block's first transaction that
 *  carries a witness commitment, or NO_WITNESS_COMMITMENT (also for a block
 *  without transactions). */
inline int GetWitnessCommitmentIndex(const CBlock& block)
{
    static constexpr std::array<uint8_t, 6> kPrefix{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    if (block.vtx.empty()) return NO_WITNESS_COMMITMENT;
    const auto& vout{block.vtx[0]->vout};
    for (size_t i{vout.size()}; i-- > 0;) {
        const CScript& script{vout[i].scriptPubKey};
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(kPrefix.begin(), kPrefix.end(), script.begin())) {
            return static_cast<int>(i);
        }
    }
    return NO_WITNESS_COMMITMENT;
}

#endif // ZARNOCK_CONSENSUS_RULES_WITNESS_COMMITMENT_H
