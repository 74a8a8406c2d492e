/*
 * Judges a block from its own bytes, with no look at the chain or the coins. CheckBlock drives the
 * sequence: header, signet solution, merkle root, sizes, coinbase position, each transaction and
 * the signature-operation limit, stopping at the first failure. Witness data is left out of that
 * sequence; CheckWitnessMalleation covers it and takes from its caller whether a commitment is
 * expected. IsBlockMutated reuses the merkle and witness checks to ask only whether the body
 * belongs to the header. Successful results are remembered in flags on the block, so a block
 * changed after a check would keep an outdated answer.
 */
#include <node/validation/block_checks.h>

#include <common/pow/pow.h>
#include <common/pow/signet.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/rules/consensus.h>
#include <consensus/rules/merkle.h>
#include <consensus/rules/tx_check.h>
#include <consensus/rules/witness_commitment.h>
#include <consensus/serialize/hash.h>
#include <consensus/serialize/serialize.h>
#include <node/coins/tx_verify.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <cstring>

uint64_t BlockSizeWithoutWitness(const CBlock& block) { return GetSerializeSize(TX_FORM_LEGACY(block)); }

uint64_t GetBlockWeight(const CBlock& block)
{
    // Bytes outside the witness count four times and witness bytes once. With 1000 bytes without
    // witness and 1200 with it, the weight is 3 x 1000 + 1200 = 4200.
    return BlockSizeWithoutWitness(block) * (WITNESS_SCALE_FACTOR - 1) +
           GetSerializeSize(TX_FORM_WITNESS(block));
}

bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow)
{
    // Tests the hash against the target the header itself claims. Whether nBits is the right
    // difficulty for its place depends on the previous blocks and is not decided here.
    if (check_pow && !CheckProofOfWorkOrGenesis(block.GetHash(), block.nBits, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

bool CheckMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.checked_merkle_root) return true;
    bool mutated{false};
    // An odd merkle level pairs its last hash with itself, so the transactions 1, 2, 3 and 1, 2,
    // 3, 3 give the same root. The mutated flag reveals the second form, which the root alone
    // cannot.
    const uint256 root{ComputeBlockTxMerkleRoot(block, &mutated)};
    if (block.hashMerkleRoot != root) {
        return state.Invalid(BlockValidationResult::BLOCK_DATA_MISMATCH, "bad-txnmrklroot",
                             "hashMerkleRoot mismatch");
    }
    // Rejected as a data mismatch although the root fits: the same header may belong to a valid
    // block without the repeated transactions.
    if (mutated) {
        return state.Invalid(BlockValidationResult::BLOCK_DATA_MISMATCH, "bad-txns-duplicate",
                             "duplicate transaction");
    }
    block.checked_merkle_root = true;
    return true;
}

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    static constexpr const char* kName{"CheckWitnessMalleation"};
    if (expect_witness_commitment) {
        // An empty block passes here, since there is no coinbase to read; CheckBlock is what
        // rejects it.
        if (block.checked_witness_commitment || block.vtx.empty()) return true;
        const int index{GetWitnessCommitmentIndex(block)};
        if (index != NO_WITNESS_COMMITMENT) {
            const auto& stack{block.vtx[0]->vin[0].scriptWitness.stack};
            // The coinbase input's witness must be exactly one item of 32 bytes, the reserved
            // value hashed below.
            if (stack.size() != 1 || stack[0].size() != 32) {
                return state.Invalid(
                    BlockValidationResult::BLOCK_DATA_MISMATCH, "bad-witness-nonce-size",
                    tinyformat::FormatToString("%s : invalid witness reserved value size", kName));
            }
            // The commitment is the hash of 64 bytes: the witness merkle root followed by the
            // reserved value. The order matters.
            const uint256 root{ComputeBlockWitnessMerkleRoot(block)};
            HashWriter hasher;
            hasher.write(std::as_bytes(std::span{root.begin(), root.end()}));
            hasher.write(std::as_bytes(std::span{stack[0]}));
            const uint256 commitment{hasher.GetHash()};
            const CScript& script{block.vtx[0]->vout[static_cast<size_t>(index)].scriptPubKey};
            // The output script starts with OP_RETURN, a push opcode and a four-byte tag, so the
            // committed hash occupies bytes 6 to 37.
            if (std::memcmp(commitment.begin(), script.data() + 6, 32) != 0) {
                return state.Invalid(
                    BlockValidationResult::BLOCK_DATA_MISMATCH, "bad-witness-merkle-match",
                    tinyformat::FormatToString("%s : witness merkle commitment mismatch", kName));
            }
            block.checked_witness_commitment = true;
            return true;
        }
    }
    // Reached when no commitment is expected or the coinbase has none. The transaction merkle root
    // does not cover witness data, so any found here could be altered without changing the block
    // hash.
    for (const auto& tx : block.vtx) {
        if (tx->HasWitness()) {
            return state.Invalid(BlockValidationResult::BLOCK_DATA_MISMATCH, "unexpected-witness",
                                 tinyformat::FormatToString("%s : unexpected witness data found", kName));
        }
    }
    return true;
}

bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                bool check_pow, bool check_merkle_root)
{
    if (block.checked) return true;
    if (!CheckBlockHeader(block, state, params, check_pow)) return false;
    if (params.is_signet && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig",
                             "signet block signature validation failure");
    }
    // Done before the rules on the transactions, so that their failures count against the body the
    // header commits to and not against a swapped one.
    if (check_merkle_root && !CheckMerkleRoot(block, state)) return false;

    // The transaction count is tested first, which spares serializing an absurdly long list. This
    // bounds only the size without witness; the full weight from GetBlockWeight is not tested
    // here.
    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        BlockSizeWithoutWitness(block) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    // Reading the first transaction relies on the empty block having been refused above.
    if (!block.vtx[0]->IsCoinBase()) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing",
                             "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple",
                                 "more than one coinbase");
        }
    }
    for (const auto& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransaction(*tx, tx_state)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                 tinyformat::FormatToString("Transaction check failed (tx hash %s) %s",
                                                            tx->GetHash().HexText(),
                                                            tx_state.GetDebugMessage()));
        }
    }
    // Counts only what the scripts in the block show by themselves; operations in redeem scripts
    // and witnesses need the spent outputs.
    uint32_t sigops{0};
    for (const auto& tx : block.vtx)
        sigops += CountLegacySigOps(*tx);
    // Each legacy operation costs four units: 20000 of them cost 80000 and pass, 20001 cost 80004
    // and fail.
    if (int64_t{sigops} * WITNESS_SCALE_FACTOR > MAX_BLOCK_SIGOPS_COST) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops",
                             "out-of-bounds SigOpCount");
    }
    // A run with either check switched off must not be remembered, or a later full check would
    // return early and skip it.
    if (check_pow && check_merkle_root) block.checked = true;
    return true;
}

// Needs no index entry and leaves proof of work and the other block rules aside. False means only
// that no mismatch was found, not that the block is valid.
bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!CheckMerkleRoot(block, state)) {
        LogAtDebug(KzLog::VALIDATION, "Block mutated: %s\n", state.Describe());
        return true;
    }
    if (block.vtx.empty()) return false;
    if (!block.vtx[0]->IsCoinBase()) {
        // A 64-byte transaction can pose as an inner merkle node; without a
        // coinbase nothing else pins the tree's shape.
        return std::any_of(block.vtx.begin(), block.vtx.end(),
                           [](const auto& tx) { return GetSerializeSize(TX_FORM_LEGACY(*tx)) == 64; });
    }
    // Comes after the coinbase test because the witness check reads the first transaction's input.
    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogAtDebug(KzLog::VALIDATION, "Block mutated: %s\n", state.Describe());
        return true;
    }
    return false;
}
