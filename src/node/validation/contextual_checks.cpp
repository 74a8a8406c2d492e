/*
 * Judges a header and then a block body against the chain position that the previous index entry
 * gives them, and derives the script flags and subsidy that depend on height. Both checks stop at
 * the first broken rule and leave its reject reason in the caller's state, so the order of tests
 * decides which reason is reported. RuleActive is the shared height test behind the version,
 * finality, coinbase, witness and script flag decisions. Nothing is kept between calls. The header
 * check insists on a parent, while the body check treats a null parent as height 0.
 */
#include <node/validation/contextual_checks.h>

#include <common/pow/pow.h>
#include <consensus/chain/chain.h>
#include <consensus/rules/consensus.h>
#include <node/coins/tx_verify.h>
#include <node/validation/block_checks.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/time/time.h>

#include <algorithm>
#include <chrono>

namespace {

//! How far before its parent a block at a retarget height may be dated.
constexpr int64_t MAX_TIMEWARP{600};

// Takes the height of the block being judged, not of its parent, and the comparison is inclusive:
// with a buried height of 100, block 100 is the first one bound by the rule.
bool RuleActive(int height, Consensus::BuriedDeploymentId dep, const Consensus::Params& params)
{
    return height >= params.BuriedHeight(dep);
}

} // namespace

bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state,
                                const Consensus::Params& params, const CBlockIndex* prev)
{
    Assert(prev != nullptr);
    const int height{prev->nHeight + 1};
    if (block.nBits != ComputeNextWorkRequired(prev, block, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "bad-diffbits",
                             "incorrect proof of work");
    }
    // The time must be strictly above the median, so a block dated exactly at it fails.
    if (int64_t{block.nTime} <= prev->MedianTimeOfLast11()) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old",
                             "block's timestamp is too early");
    }
    // Applies only to the first block of a retarget period. With a parent time of 1,000,000 a
    // block dated 999,400 passes and one dated 999,399 fails.
    if (params.enforce_vip94 && height % params.RetargetInterval() == 0 &&
        int64_t{block.nTime} < int64_t{prev->nTime} - MAX_TIMEWARP) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-timewarp-attack",
                             "block's timestamp is too early on diff adjustment block");
    }
    const auto block_time{std::chrono::seconds{block.nTime}};
    // The outcome depends on the clock, so a header refused here can pass later unchanged. That is
    // why it gets its own result, BLOCK_TOO_NEW, rather than BLOCK_BAD_HEADER.
    if (NodeClock::time_point{block_time} > NodeClock::now() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
        return state.Invalid(BlockValidationResult::BLOCK_TOO_NEW, "time-too-new",
                             "block timestamp too far in the future");
    }
    if ((block.nVersion < 2 && RuleActive(height, Consensus::Vip34, params)) ||
        (block.nVersion < 3 && RuleActive(height, Consensus::Vip66, params)) ||
        (block.nVersion < 4 && RuleActive(height, Consensus::Vip65, params))) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER,
                             tinyformat::FormatToString("bad-version(0x%08x)", block.nVersion),
                             tinyformat::FormatToString("rejected nVersion=0x%08x block", block.nVersion));
    }
    return true;
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                          const CBlockIndex* prev)
{
    const int height{prev == nullptr ? 0 : prev->nHeight + 1};
    const bool csv{RuleActive(height, Consensus::Csv, params)};
    // Only genesis lacks a parent, and no network activates CSV at genesis
    // while checking genesis through here.
    Assert(prev != nullptr || !csv);
    // The parent is read only when CSV is active, which the assertion above ties to a non-null
    // parent.
    const int64_t cutoff{csv ? prev->MedianTimeOfLast11() : int64_t{block.nTime}};
    for (const auto& tx : block.vtx) {
        if (!IsFinalTx(*tx, height, cutoff)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                                 "non-final transaction");
        }
    }
    if (RuleActive(height, Consensus::Vip34, params)) {
        const CScript expected{CScript{}.PushNumber(height)};
        const CScript& sig{block.vtx[0]->vin[0].scriptSig};
        // Only a prefix is compared, so a coinbase may carry more data after the height. The size
        // test must come first, or std::equal would read past the end of a short script. The
        // indexing above needs a first transaction with an input.
        if (sig.size() < expected.size() || !std::equal(expected.begin(), expected.end(), sig.begin())) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height",
                                 "block height mismatch in coinbase");
        }
    }
    if (!CheckWitnessMalleation(block, RuleActive(height, Consensus::Segwit, params), state)) return false;
    // Weight counts witness data, which the block hash covers only through the commitment. Testing
    // it after the witness check keeps altered witness data from being reported as a weight
    // failure of the block.
    if (GetBlockWeight(block) > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight",
                             tinyformat::FormatToString("%s : weight limit failed", "ContextualCheckBlock"));
    }
    return true;
}

script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params)
{
    script_verify_flags flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
    const auto over{params.script_flag_overrides.find(block_index.GetBlockHash())};
    // An override replaces the three base flags, yet the height-based flags below are still added
    // to it.
    if (over != params.script_flag_overrides.end()) flags = over->second;
    const int height{block_index.nHeight};
    if (RuleActive(height, Consensus::Vip66, params)) flags |= SCRIPT_VERIFY_DERSIG;
    if (RuleActive(height, Consensus::Vip65, params)) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (RuleActive(height, Consensus::Csv, params)) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (RuleActive(height, Consensus::Segwit, params)) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

CAmount ComputeBlockSubsidy(int height, const Consensus::Params& params)
{
    const int halvings{height / params.subsidy_halving_interval};
    // Shifting a 64-bit amount by 64 or more is undefined, so this return must precede the shift.
    // With an interval of 150, height 149 gives 0 halvings and 50 coins, and height 150 gives 1
    // and 25 coins.
    if (halvings >= 64) return 0;
    return CAmount{50 * COIN} >> halvings;
}
