// Block and header submission, and the VIP22 reply of a validation state,
// which the proposal mode of getblocktemplate shares.
#include <node/rpc/mining.h>
#include <node/rpc/mining_commands.h>

#include <common/rpc/protocol.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/signals.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/validation/chainstate.h>
#include <node/validation/coinbase_commitment.h>
#include <util/base/check.h>
#include <util/threads/sync.h>

#include <memory>
#include <mutex>
#include <source_location>

// Takes blocks and headers handed in over RPC, passes them to validation and turns the verdict
// into a reply. submitblock registers a catcher with the validation signals, runs ProcessNewBlock
// and then reads what the catcher heard, because the block's check state arrives through the
// BlockChecked callback. VIP22ReplyFromState maps such a state to null for a valid block, to a
// reason text for an invalid one and to an exception for an internal error. submitheader gets its
// state directly from ProcessNewBlockHeaders and throws unless it is valid.
UniValue VIP22ReplyFromState(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    // An error says that the check itself failed, not that the block is bad, so it is thrown and
    // does not reach the caller as a reject reason.
    if (state.IsError()) throw BuildRPCErrorObject(RPC_VERIFY_ERROR, state.Describe());
    if (state.IsInvalid()) {
        const std::string reason{state.GetRejectReason()};
        // An empty string would tell the caller nothing, so a rejection without a reason still
        // gets a word of its own.
        if (reason.empty()) return "rejected";
        return reason;
    }
    // Reached only if the state reports none of valid, error and invalid.
    return "valid?";
}

namespace {

/**
 * Catches the check outcome that validation reports for one block. The
 * outcome for the same block may also come from a peer's thread (the block
 * arrived over the network at the same time), so the fields are read and
 * written under the catcher's mutex.
 */
class submitblock_StateCatcher final : public CValidationInterface
{
public:
    explicit submitblock_StateCatcher(const uint256& hashIn) : hash{hashIn} {}

    // Runs for whichever block validation has just checked, so outcomes of other blocks are
    // filtered out by hash. If the wanted block is reported more than once, the last state wins.
    void BlockChecked(const std::shared_ptr<const CBlock>& block,
                      const BlockValidationState& stateIn) override
    {
        // The hash is const and set in the constructor, so it can be compared before the mutex is
        // taken.
        if (block->GetHash() != hash) return;
        LockGuard lock{m_mutex};
        found = true;
        state = stateIn;
    }

    /** Whether an outcome came, and a copy of it. */
    std::pair<bool, BlockValidationState> Outcome() const
    {
        // Both fields are copied under one lock, so the flag and the state belong together even if
        // a callback comes in at the same moment.
        LockGuard lock{m_mutex};
        return {found, state};
    }

    const uint256 hash;

private:
    mutable Mutex m_mutex;
    // Tells "no outcome yet" apart from an outcome, which the default-constructed state alone
    // could not do.
    bool found{false};
    BlockValidationState state;
};

// The signals are held as an optional pointer in the options; a null one raises an error here
// instead of being dereferenced.
ValidationSignals& SignalsOf(const ChainstateManager& chainman)
{
    return *CheckNonFatal(chainman.m_options.signals, std::source_location::current(),
                          "chainman.m_options.signals");
}

} // namespace

RPCMethod submitblock()
{
    return RPCMethod{"submitblock",
                     "Attempts to submit new block to network.\n"
                     "See the VIP22 block submission description for the full specification.\n",
                     {
                         {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
                          "the hex-encoded block data to submit"},
                         {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"ignored"},
                          "dummy value, for compatibility with VIP22. This value is ignored.",
                          RPCArgOptions{.placeholder = true}},
                     },
                     {
                         RPCResult{"If the block was accepted", RPCResult::Type::JSON_NULL, "", ""},
                         RPCResult{"Otherwise", RPCResult::Type::STR, "", "According to VIP22"},
                     },
                     RPCExamples{HelpExampleCommandLine("submitblock", "\"mydata\"") +
                                 HelpExampleJsonRpc("submitblock", "\"mydata\"")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         // Shared ownership, because ProcessNewBlock takes the block as a shared
                         // pointer and BlockChecked receives one as well.
                         auto blockptr{std::make_shared<CBlock>()};
                         if (!BlockFromHex(*blockptr, request.params[0].get_str())) {
                             throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
                         }
                         ChainstateManager& chainman{EnsureAnyChainman(request.context)};
                         {
                             // The inner scope gives up cs_main before ProcessNewBlock is called;
                             // the lock is needed for the index lookup and the use of pindex.
                             MainLock lock{cs_main};
                             const CBlockIndex* pindex{
                                 chainman.m_blockman.LookupBlockIndex(blockptr->hashPrevBlock)};
                             // With an unknown parent the block is left as it was sent and still
                             // goes to validation, which then decides on it.
                             if (pindex) AddCoinbaseWitnessNonce(*blockptr, pindex, chainman.GetConsensus());
                         }

                         const uint256 hash{blockptr->GetHash()};
                         const auto catcher{std::make_shared<submitblock_StateCatcher>(hash)};
                         // Must come before ProcessNewBlock, or an outcome reported during that
                         // call would be missed and the reply would be "inconclusive".
                         SignalsOf(chainman).AddSharedValidationInterface(catcher);
                         bool new_block{false};
                         const bool accepted{chainman.ProcessNewBlock(blockptr, /*force_accept=*/true,
                                                                      /*work_checked=*/true, &new_block)};
                         SignalsOf(chainman).RemoveSharedValidationInterface(catcher);

                         // Tested before the catcher is asked: a block that is accepted but not
                         // new is a duplicate whatever was caught. With accepted false, or with
                         // new_block true, the reply depends on the caught outcome.
                         if (!new_block && accepted) return "duplicate";
                         const auto [found, state]{catcher->Outcome()};
                         // No check was reported for this hash, so neither acceptance nor a reject
                         // reason can be claimed.
                         if (!found) return "inconclusive";
                         return VIP22ReplyFromState(state);
                     }};
}

RPCMethod submitheader()
{
    return RPCMethod{"submitheader",
                     "Decode the given hexdata as a header and submit it as a candidate chain tip if valid."
                     "\nThrows when the header is invalid.\n",
                     {
                         {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
                          "the hex-encoded block header data"},
                     },
                     RPCResult{RPCResult::Type::JSON_NULL, "", "None"},
                     RPCExamples{HelpExampleCommandLine("submitheader", "\"aabbcc\"") +
                                 HelpExampleJsonRpc("submitheader", "\"aabbcc\"")},
                     [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
                         CBlockHeader header;
                         if (!BlockHeaderFromHex(header, request.params[0].get_str())) {
                             throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                                       "Block header decode failed");
                         }
                         ChainstateManager& chainman{EnsureAnyChainman(request.context)};
                         {
                             MainLock lock{cs_main};
                             // An unknown parent gets its own message, naming the hash the caller
                             // has to submit first. The lock is dropped again before the header is
                             // processed.
                             if (!chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                                 throw BuildRPCErrorObject(RPC_VERIFY_ERROR,
                                                           "Must submit previous header (" +
                                                               header.hashPrevBlock.HexText() + ") first");
                             }
                         }
                         BlockValidationState state;
                         // The header is passed as a list of one, and the verdict comes back in
                         // state.
                         chainman.ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state);
                         if (state.IsValid()) return UniValue{};
                         if (state.IsError()) throw BuildRPCErrorObject(RPC_VERIFY_ERROR, state.Describe());
                         throw BuildRPCErrorObject(RPC_VERIFY_ERROR, state.GetRejectReason());
                     }};
}
