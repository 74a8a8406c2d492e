/*
 * Verifies a block's signature by rebuilding two virtual transactions from the block and running
 * the script interpreter on the second. The genesis block returns early. For any other block,
 * Create works on a copy of the coinbase, so the block itself stays unchanged: it takes the
 * solution out, computes a merkle root over what remains, and links the signing transaction to the
 * spending one by txid. A block from which the pair cannot be built fails just like one whose
 * scripts do not verify.
 */
#include <common/pow/signet.h>

#include <consensus/rules/merkle.h>
#include <consensus/rules/witness_commitment.h>
#include <consensus/script/interpreter.h>
#include <consensus/serialize/streams.h>
#include <util/logging/logging.h>

#include <algorithm>
#include <exception>
#include <span>
#include <vector>

namespace {

//! P2SH, DERSIG, NULLDUMMY and WITNESS; taproot is not enabled for solutions.
constexpr script_verify_flags BLOCK_SCRIPT_VERIFY_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG |
                                                        SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_WITNESS};

//! Rewrites the commitment script with its first tagged push cut to the
//! tag, every push re-encoded in its shortest form. The bytes after the tag
//! are the solution; nothing when no push is tagged.
std::optional<std::vector<unsigned char>> ExtractSolution(const CScript& script, CScript& rewritten)
{
    std::optional<std::vector<unsigned char>> solution;
    const unsigned char* pc{script.data()};
    const unsigned char* const end{pc + script.size()};
    Opcode opcode;
    std::vector<unsigned char> data;
    // The first read that fails ends the loop, and bytes from there on do not reach `rewritten`.
    while (ReadScriptOp(pc, end, opcode, &data)) {
        if (data.empty()) {
            rewritten << opcode;
            continue;
        }
        // The comparison is strict, so a push of the bare four-byte tag is not a solution. A
        // 74-byte tagged push yields a 70-byte solution and leaves 4 bytes. Later tagged pushes
        // are copied whole, so the merkle root covers them.
        if (!solution && data.size() > SIGNET_HEADER.size() &&
            std::equal(SIGNET_HEADER.begin(), SIGNET_HEADER.end(), data.begin())) {
            solution.emplace(data.begin() + SIGNET_HEADER.size(), data.end());
            data.resize(SIGNET_HEADER.size());
        }
        rewritten << std::span<const unsigned char>{data};
    }
    return solution;
}

//! The solution is a script and a witness stack, and nothing more.
bool ParseSolution(const std::vector<unsigned char>& solution, CTxIn& input)
{
    try {
        SpanReader reader{std::span<const uint8_t>{solution}};
        reader >> input.scriptSig >> input.scriptWitness.stack;
        // Leftover bytes mean failure, as does a read that throws. `input` may then be partly
        // filled, so the caller must discard it.
        return reader.empty();
    } catch (const std::exception&) {
        return false;
    }
}

//! Version 0, lock time 0, one input spending the null outpoint with
//! sequence 0 and nothing in it, one output of value 0 to `script`.
CMutableTransaction VirtualTransaction(const CScript& script)
{
    CMutableTransaction tx;
    tx.version = 0;
    tx.nLockTime = 0;
    tx.vin.emplace_back();
    tx.vin[0].prevout.SetNull();
    tx.vin[0].nSequence = 0;
    tx.vout.emplace_back(0, script);
    return tx;
}

} // namespace

std::optional<SignetSolutionTxs> SignetSolutionTxs::Create(const CBlock& block, const CScript& challenge)
{
    CMutableTransaction spend{VirtualTransaction(challenge)};
    spend.vin[0].scriptSig << OP_0;
    CMutableTransaction sign{VirtualTransaction(CScript{} << OP_RETURN)};

    if (block.vtx.empty()) return std::nullopt;
    CMutableTransaction coinbase{*block.vtx[0]};
    const int commitment{GetWitnessCommitmentIndex(block)};
    if (commitment == NO_WITNESS_COMMITMENT) return std::nullopt;

    CScript& commitment_script{coinbase.vout[commitment].scriptPubKey};
    CScript rewritten;
    const std::optional<std::vector<unsigned char>> solution{ExtractSolution(commitment_script, rewritten)};
    // Without a solution the script keeps its original encoding and the signing input stays empty.
    // This is no error here: a challenge such as OP_TRUE needs no unlocking data.
    if (solution) {
        commitment_script = rewritten;
        if (!ParseSolution(*solution, sign.vin[0])) return std::nullopt;
    }

    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    // The coinbase id is computed afresh from the edited copy. With the block's own id, the
    // signature would have to cover itself.
    leaves.push_back(coinbase.ComputeTxid().ToUint256());
    for (size_t i{1}; i < block.vtx.size(); ++i)
        leaves.push_back(block.vtx[i]->GetHash().ToUint256());
    const uint256 merkle_root{ComputeMerkleRoot(std::move(leaves))};

    std::vector<unsigned char> block_data;
    ByteVectorWriter writer{block_data, 0};
    // These fields take 4 + 32 + 32 + 4 = 72 bytes; their order is part of what is signed.
    writer << block.nVersion << block.hashPrevBlock << merkle_root << block.nTime;
    spend.vin[0].scriptSig << std::span<const unsigned char>{block_data};

    // The txid covers scriptSig, so the block data must be pushed before this and `spend` moved
    // only afterwards.
    sign.vin[0].prevout = COutPoint{spend.ComputeTxid(), 0};
    return SignetSolutionTxs{std::move(spend), std::move(sign)};
}

bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& consensus)
{
    if (block.GetHash() == consensus.hashGenesisBlock) return true;

    const CScript challenge{std::span<const unsigned char>{consensus.signet_challenge}};
    const std::optional<SignetSolutionTxs> txs{SignetSolutionTxs::Create(block, challenge)};
    if (!txs) {
        LogAtDebug(KzLog::VALIDATION,
                   "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n");
        return false;
    }

    const CTxOut& spent{txs->spend_tx.vout[0]};
    PrecomputedTransactionData txdata;
    // The signature hash can depend on the spent output, which exists only in `spend_tx`, so it is
    // supplied here.
    txdata.Prepare(txs->sign_tx, std::vector<CTxOut>{spent});
    const CTxIn& input{txs->sign_tx.vin[0]};
    const MutableTransactionSignatureChecker checker{&txs->sign_tx, 0, spent.nValue, &txdata,
                                                     MissingDataBehavior::ABORT};
    if (!VerifyInputScripts(input.scriptSig, spent.scriptPubKey, &input.scriptWitness,
                            BLOCK_SCRIPT_VERIFY_FLAGS, checker)) {
        LogAtDebug(KzLog::VALIDATION, "CheckSignetBlockSolution: Errors in block (block solution invalid)\n");
        return false;
    }
    return true;
}
