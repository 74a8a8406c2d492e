// getchainstates: the chainstates the chainstate manager keeps, the one
// validating history in the background (while there is one) first and the
// current one last, each with its tip, cache sizes and validation state.
#include <node/rpc/blockchain.h>

#include <consensus/chain/chain.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/context.h>
#include <node/rpc/result_helpers.h>
#include <node/validation/chainstate.h>
#include <util/format/tinyformat.h>

#include <cstdint>
#include <vector>

namespace {

// Built once by the unit's static initialisation; the factory copies it.
const std::vector<RPCResult> CHAINSTATE_RESULT_DOC{
    {RPCResult::Type::NUM, "blocks", "number of blocks in this chainstate"},
    {RPCResult::Type::STR_HEX, "bestblockhash", "blockhash of the tip"},
    {RPCResult::Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
    {RPCResult::Type::STR_HEX, "target", "The difficulty target"},
    {RPCResult::Type::NUM, "difficulty", "difficulty of the tip"},
    {RPCResult::Type::NUM, "verificationprogress", "progress towards the network tip"},
    {RPCResult::Type::STR_HEX, "snapshot_blockhash", true,
     "the base block of the snapshot this chainstate is based on, if any"},
    {RPCResult::Type::NUM, "coins_db_cache_bytes", "size of the coinsdb cache"},
    {RPCResult::Type::NUM, "coins_tip_cache_bytes", "size of the coinstip cache"},
    {RPCResult::Type::BOOL, "validated",
     "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false "
     "if "
     "the chain is based on a snapshot and the snapshot has not yet been validated."},
};

/** The object of one chainstate; empty for a chainstate without a tip.
 *  Caller holds cs_main. */
UniValue ChainstateObject(const ChainstateManager& chainman, const Chainstate& chainstate)
{
    AssertLockHeld(cs_main);
    UniValue data{UniValue::JOBJ};
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    // All the members below are derived from the tip, so a chainstate whose chain is still empty
    // yields the bare object.
    if (!tip) return data;
    data.append_pair("blocks", chainstate.m_chain.Height());
    data.append_pair("bestblockhash", tip->GetBlockHash().HexText());
    // Padded to eight hex digits, so a leading zero of the compact form is kept: 0x04123456
    // becomes "04123456".
    data.append_pair("bits", tinyformat::FormatToString("%08x", tip->nBits));
    data.append_pair("target", GetTarget(*tip, chainman.GetConsensus().pow_limit).HexText());
    data.append_pair("difficulty", ComputeDifficulty(*tip));
    data.append_pair("verificationprogress", chainman.GuessVerificationProgress(tip));
    // The braces make the conversion to 64 bits refuse a narrowing source type at compile time,
    // here and in the next line.
    data.append_pair("coins_db_cache_bytes", uint64_t{chainstate.m_coins_db_cache_bytes});
    data.append_pair("coins_tip_cache_bytes", uint64_t{chainstate.m_coins_tip_cache_bytes});
    // The key is left out for a chainstate that was not started from a snapshot; its absence is
    // how a client tells the two kinds apart.
    if (chainstate.m_from_snapshot_blockhash) {
        data.append_pair("snapshot_blockhash", chainstate.m_from_snapshot_blockhash->HexText());
    }
    // Any state other than VALIDATED, an invalid one included, is reported as false.
    data.append_pair("validated", chainstate.m_assumeutxo == Assumeutxo::VALIDATED);
    return data;
}

/** The chainstate validating history up to a snapshot's base, while it has
 *  not recorded its target UTXO hash; null otherwise. Caller holds cs_main. */
const Chainstate* BackgroundChainstate(const ChainstateManager& chainman)
{
    for (const auto& chainstate : chainman.m_chainstates) {
        // The slot may be empty, so the pointer is tested first. A target block marks a chainstate
        // that works towards a snapshot's base, and a recorded UTXO hash means that it has got
        // there. One marked invalid is passed over.
        if (chainstate && chainstate->m_assumeutxo != Assumeutxo::INVALID && chainstate->m_target_blockhash &&
            !chainstate->m_target_utxohash) {
            // The first match wins. The manager keeps ownership, so the raw pointer is to be used
            // only while the caller still holds cs_main.
            return chainstate.get();
        }
    }
    return nullptr;
}

} // namespace

RPCMethod getchainstates()
{
    return RPCMethod{
        "getchainstates",
        "Return information about chainstates.\n",
        {},
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::NUM, "headers", "the number of headers seen so far"},
                      {RPCResult::Type::ARR,
                       "chainstates",
                       "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                       {{RPCResult::Type::OBJ, "", "", CHAINSTATE_RESULT_DOC}}},
                  }},
        RPCExamples{HelpExampleCommandLine("getchainstates", "") + HelpExampleJsonRpc("getchainstates", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Held until the object is complete, so both chainstates and the header count belong
            // to the same moment, and the pointer from BackgroundChainstate stays good while it is
            // used. ChainstateObject asserts this lock.
            MainLock lock{cs_main};
            const ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            UniValue chainstates{UniValue::JARR};
            // Appended before the current chainstate, because the documented order puts the active
            // one last. Without a background chainstate the array has a single element.
            if (const Chainstate * background{BackgroundChainstate(chainman)}) {
                chainstates.append(ChainstateObject(chainman, *background));
            }
            chainstates.append(ChainstateObject(chainman, chainman.CurrentChainstate()));
            UniValue obj{UniValue::JOBJ};
            // Before any header is known there is no best header, and the count is reported as -1.
            // A height of 0 would mean that the genesis header is there.
            obj.append_pair("headers", chainman.m_best_header ? chainman.m_best_header->nHeight : -1);
            obj.append_pair("chainstates", std::move(chainstates));
            return obj;
        }};
}
