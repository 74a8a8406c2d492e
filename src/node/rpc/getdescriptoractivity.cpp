// getdescriptoractivity: the spends, receives and (on recycling networks)
// expiries of a set of descriptors' scripts in given blocks of the active
// chain, read from the blocks and their undo data, and optionally in the
// mempool.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/scan_help.h>
#include <node/rpc/scan_object.h>
#include <node/validation/chainstate.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

//! The script objects of one call: the watched scripts are few and each
//! recurs in many events, and inferring a script's descriptor costs more
//! than reading the block it occurs in.
class ScriptJSONCache
{
public:
    // Builds the object on the first request for a script and returns the stored one afterwards.
    // The reference stays valid while later scripts are added, because a std::map does not move
    // its nodes on insertion; it ends with the cache itself. There is no lock here, so a cache
    // belongs to one call on one thread, as in DescriptorActivity.
    const UniValue& Get(const CScript& script)
    {
        auto it{m_objects.find(script)};
        if (it == m_objects.end()) {
            UniValue spk{UniValue::JOBJ};
            ScriptToUniv(script, spk, /*include_hex=*/true, /*include_address=*/true);
            // emplace returns an iterator to the new node, so the hit and the miss path share the
            // return below without a second search.
            it = m_objects.emplace(script, std::move(spk)).first;
        }
        return it->second;
    }

private:
    // Keyed by the whole script, so two outputs share an object exactly when their scripts are
    // equal. An entry is made when an event first needs it, not when a script is put on the watch
    // list.
    std::map<CScript, UniValue> m_objects;
};

//! One mempool transaction with the outputs its inputs spend (null where an
//! input's parent has no such output), copied under the locks.
struct MempoolSpends
{
    // Shared ownership keeps the transaction alive even if it leaves the mempool after the locks
    // are released.
    CTransactionRef tx;
    // Runs parallel to tx->vin: entry j is the output spent by input j. CopyMempoolSpends either
    // stores a value for an input or throws, and DescriptorActivity relies on that when it
    // dereferences the entries without a test.
    std::vector<std::optional<CTxOut>> spent;
};

// Builds the event for one input. The input itself names just an outpoint, so the caller must
// supply the script and value of the spent output, from undo data for a block or from
// CopyMempoolSpends for the mempool. A null block marks an unconfirmed spend and leaves out
// blockhash and height.
UniValue SpendEventToJSON(ScriptJSONCache& scripts, const CScript& spent_script, CAmount spent_value,
                          const CTransaction& tx, uint32_t vin, const CTxIn& txin, const CBlockIndex* block)
{
    UniValue event{UniValue::JOBJ};
    event.append_pair("type", "spend");
    event.append_pair("amount", AmountToUniValue(spent_value));
    if (block) {
        event.append_pair("blockhash", block->GetBlockHash().HexText());
        event.append_pair("height", block->nHeight);
    }
    event.append_pair("spend_txid", tx.GetHash().HexText());
    event.append_pair("spend_vin", vin);
    event.append_pair("prevout_txid", txin.prevout.hash.HexText());
    event.append_pair("prevout_vout", txin.prevout.n);
    event.append_pair("prevout_spk", scripts.Get(spent_script));
    return event;
}

// Builds the event for one new output. A null block marks an unconfirmed receive, which has no
// blockhash, height or expiry_height; vout must be the index of txout within tx, since it is
// reported as given.
UniValue ReceiveEventToJSON(ScriptJSONCache& scripts, bool include_expiry, const Consensus::Params& consensus,
                            const CTxOut& txout, const CBlockIndex* block, uint32_t vout,
                            const CTransaction& tx)
{
    UniValue event{UniValue::JOBJ};
    event.append_pair("type", "receive");
    event.append_pair("amount", AmountToUniValue(txout.nValue));
    if (block) {
        event.append_pair("blockhash", block->GetBlockHash().HexText());
        event.append_pair("height", block->nHeight);
    }
    event.append_pair("txid", tx.GetHash().HexText());
    event.append_pair("vout", vout);
    event.append_pair("output_spk", scripts.Get(txout.scriptPubKey));
    // An expiry height needs a creation height to count from, so a mempool output gets none, and
    // neither does an unspendable one. Both operands are widened before the addition, so the sum
    // is formed in 64 bits: with expiry_blocks at 500, an output created at height 1000 is
    // reported with 1500.
    if (block && include_expiry && consensus.recycling_enabled && !txout.scriptPubKey.IsUnspendable()) {
        event.append_pair("expiry_height", int64_t{block->nHeight} + int64_t{consensus.expiry_blocks});
    }
    return event;
}

// Takes the block by reference because an expiry comes from a block's undo data and so has no
// unconfirmed form. Two heights are reported: height is the block that removed the coin,
// creation_height the one stored in the coin when it was made.
UniValue ExpireEventToJSON(ScriptJSONCache& scripts, const ExpiredCoin& expired, const CBlockIndex& block)
{
    UniValue event{UniValue::JOBJ};
    event.append_pair("type", "expire");
    event.append_pair("amount", AmountToUniValue(expired.coin.out.nValue));
    event.append_pair("blockhash", block.GetBlockHash().HexText());
    event.append_pair("height", block.nHeight);
    event.append_pair("creation_height", static_cast<int64_t>(expired.coin.nHeight));
    event.append_pair("prevout_txid", expired.outpoint.hash.HexText());
    event.append_pair("prevout_vout", expired.outpoint.n);
    event.append_pair("prevout_spk", scripts.Get(expired.coin.out.scriptPubKey));
    return event;
}

// Orders block pointers by height, so that a set of them is walked from the oldest block to the
// newest. Two blocks of equal height count as the same element, which is correct just for blocks
// of a single chain; DescriptorActivity checks chain membership before it inserts.
struct HeightOrder
{
    // Both pointers are dereferenced, so a null must not get into the set; a failed lookup throws
    // before the insertion.
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return a->nHeight < b->nHeight; }
};

// Appends the events of one block in a fixed order: transaction by transaction, the matching
// inputs and then the matching outputs, and after the last transaction the expiries. An output
// that is created and spent within the same block yields both a receive and a spend event. Scripts
// match by exact equality.
void AppendBlockActivity(const ChainstateManager& chainman, const node::BlockManager& blockman,
                         const CBlockIndex& block_index, const std::set<CScript>& scripts,
                         bool include_expired, ScriptJSONCache& script_json, UniValue& activity)
{
    const Consensus::Params& consensus{chainman.GetConsensus()};
    // The block gives the outputs and the outpoints spent, while the undo data gives the scripts
    // and values of the coins those outpoints referred to. Both are needed, and a failed read of
    // either ends the whole call with an error instead of a partial list.
    const CBlock block{ReadBlockOrThrow(blockman, block_index)};
    const CBlockUndo block_undo{ReadBlockUndoOrThrow(blockman, block_index)};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        // A coinbase spends no existing coin, so it has no undo entry and its input is skipped.
        // Its outputs are still examined below.
        if (!tx.IsCoinBase()) {
            // The undo list starts with the first transaction after the coinbase, hence the shift
            // by one: transaction 3 of the block uses entry 2. at() throws if the undo data is
            // shorter than the block requires, where plain indexing would read out of bounds.
            const CTxUndo& tx_undo{block_undo.tx_undos.at(i - 1)};
            for (uint32_t j = 0; j < tx.vin.size(); ++j) {
                // Spent coins are stored in input order, so input j and coin j belong together.
                const Coin& coin{tx_undo.spent_coins.at(j)};
                if (scripts.contains(coin.out.scriptPubKey)) {
                    activity.append(SpendEventToJSON(script_json, coin.out.scriptPubKey, coin.out.nValue, tx,
                                                     j, tx.vin[j], &block_index));
                }
            }
        }
        // Runs for the coinbase too, so that mined rewards paid to a watched script are reported.
        for (uint32_t k = 0; k < tx.vout.size(); ++k) {
            if (scripts.contains(tx.vout[k].scriptPubKey)) {
                activity.append(ReceiveEventToJSON(script_json, include_expired, consensus, tx.vout[k],
                                                   &block_index, k, tx));
            }
        }
    }
    // Expiry records are consulted when the caller asked for them and the recycling rules apply at
    // this height; otherwise the block contributes spends and receives alone.
    if (include_expired && node::recycle::IsActiveAtHeight(block_index.nHeight, consensus)) {
        // The shape of the undo data is checked against the height and the transaction count
        // before its expiry list is used, so inconsistent data fails the call. The message is a
        // fixed text and does not follow the local variable names.
        CheckNonFatal(
            node::recycle::HasExpectedUndo(block_undo, block_index.nHeight, block.vtx.size(), consensus),
            std::source_location::current(),
            "node::recycle::HasExpectedUndo(block_undo, blockindex->nHeight, block.vtx.size(), "
            "chainman.GetConsensus())");
        // Expired coins belong to the block as a whole and not to one of its transactions, which
        // is why they are handled outside the loop above.
        for (const ExpiredCoin& expired : block_undo.recycle.expired) {
            if (scripts.contains(expired.coin.out.scriptPubKey)) {
                activity.append(ExpireEventToJSON(script_json, expired, block_index));
            }
        }
    }
}

//! Copies each mempool transaction with the outputs it spends, so that the
//! events are built after both locks are released.
std::vector<MempoolSpends> CopyMempoolSpends(ChainstateManager& chainman, const CTxMemPool& mempool)
{
    std::vector<MempoolSpends> copies;
    // cs_main is taken before the mempool's mutex, and code that needs both must keep to one order
    // or two threads can block each other. Holding both for the whole copy keeps the chain tip and
    // the mempool from changing between the two lookups made for an input.
    MainLock main_lock{cs_main};
    LockGuard pool_lock{mempool.m_mutex};
    // A temporary view on top of the tip's coins. It is not flushed here and is dropped on return,
    // so this function changes nothing in the chain state.
    CCoinsViewCache coins{&chainman.GetCurrentChainstate().CoinsTip()};
    for (const CTxMemPool::EntryRef& entry : mempool.AllEntries()) {
        // The reference is good for this iteration only, since the next emplace_back may
        // reallocate the vector.
        MempoolSpends& copy{copies.emplace_back()};
        copy.tx = entry.get().GetSharedTx();
        for (const CTxIn& txin : copy.tx->vin) {
            // Confirmed outputs are looked up first. An output that is not among the tip's coins
            // must come from another unconfirmed transaction, which the lines below fetch from the
            // mempool.
            if (std::optional<Coin> coin{coins.GetCoin(txin.prevout)}) {
                copy.spent.emplace_back(coin->out);
                continue;
            }
            // With both locks held, an input that has neither a coin nor a parent in the mempool
            // breaks an internal assumption, so the call fails with an error instead of skipping
            // the input.
            const CTransactionRef parent{CheckNonFatal(mempool.get(txin.prevout.hash),
                                                       std::source_location::current(),
                                                       "mempool.get(txin.prevout.hash)")};
            // Guards the index used on the next line: a parent with two outputs allows n to be 0
            // or 1, and 2 throws.
            if (txin.prevout.n >= parent->vout.size()) throw std::runtime_error("Invalid output index");
            copy.spent.emplace_back(parent->vout[txin.prevout.n]);
        }
    }
    return copies;
}

// Checks the hashes and expands the descriptors before reading the first block, so a bad argument
// fails before the expensive part. Then it walks the blocks, adds the mempool if asked, and
// returns the events in a single array.
UniValue DescriptorActivity(const RPCMethod& self, const JSONRPCRequest& request)
{
    node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};

    // The set both sorts and removes duplicates: hashes for heights 120, 100 and 120 give two
    // blocks, 100 first. The order in which the caller lists the hashes therefore has no effect on
    // the result.
    std::set<const CBlockIndex*, HeightOrder> blocks;
    {
        // Held just while hashes are resolved and checked against the active chain. It is released
        // before descriptors are expanded and blocks are read, so that slow work does not stall
        // validation. Membership in the chain is judged at this moment.
        MainLock lock{cs_main};
        const CChain& chain{chainman.GetCurrentChainstate().m_chain};
        for (const UniValue& hash_value : request.params[0].as_array().element_values()) {
            const uint256 hash{ParseHashParam(hash_value, "blockhash")};
            const CBlockIndex* block_index{chainman.m_blockman.LookupBlockIndex(hash)};
            // An unknown hash and a known block outside the active chain are reported with
            // different error codes, so a caller can tell a mistyped hash from a stale block.
            if (!block_index) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
            if (!chain.Contains(block_index)) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
            }
            blocks.insert(block_index);
        }
    }

    // Refused as a whole before the first position is derived.
    CheckScanObjectsPositions(request.params[1].as_array());
    // A set, so that descriptors or ranges that overlap do not repeat events: an output is tested
    // once against the set, however many scan objects produced its script.
    std::set<CScript> scripts;
    for (const UniValue& scanobject : request.params[1].as_array().element_values()) {
        for (CScript& script : ScanObjectScripts(scanobject, node.rpc_interruption_point)) {
            scripts.insert(std::move(script));
        }
    }

    // These indexes, like params[0] and params[1] above, are the argument positions declared in
    // getdescriptoractivity, which also supplies the defaults: true for the mempool and false for
    // expiries.
    const bool include_mempool{self.ArgValue<bool>(2)};
    const bool include_expired{self.ArgValue<bool>(3)};
    // The lambda is called at once and limits the lock to fetching the pointer. The block reads
    // that follow run without cs_main.
    const node::BlockManager* blockman{[&] {
        MainLock lock{cs_main};
        return CheckNonFatal(&chainman.GetCurrentChainstate().m_blockman, std::source_location::current(),
                             "&active_chainstate.m_blockman");
    }()};

    UniValue activity{UniValue::JARR};
    // One cache serves the blocks and the mempool, so a script seen in both is described once.
    ScriptJSONCache script_json;
    for (const CBlockIndex* block_index : blocks) {
        // Any number of blocks may be asked for: let a shutdown end the walk.
        node.rpc_interruption_point();
        AppendBlockActivity(chainman, *blockman, *block_index, scripts, include_expired, script_json,
                            activity);
    }

    if (include_mempool) {
        // Looked up inside the condition, so a call with include_mempool set to false does not
        // depend on a mempool being there.
        const CTxMemPool& mempool{EnsureMempool(node)};
        const Consensus::Params& consensus{chainman.GetConsensus()};
        // The returned vector lives until the loop ends, and both locks were released when the
        // function returned. Matching scripts and building JSON therefore hold up neither
        // validation nor the mempool.
        for (const MempoolSpends& copy : CopyMempoolSpends(chainman, mempool)) {
            const CTransaction& tx{*copy.tx};
            for (uint32_t j = 0; j < tx.vin.size(); ++j) {
                const CTxOut& spent{*copy.spent[j]};
                if (scripts.contains(spent.scriptPubKey)) {
                    activity.append(SpendEventToJSON(script_json, spent.scriptPubKey, spent.nValue, tx, j,
                                                     tx.vin[j], nullptr));
                }
            }
            for (uint32_t k = 0; k < tx.vout.size(); ++k) {
                if (scripts.contains(tx.vout[k].scriptPubKey)) {
                    // The null block leaves out expiry_height even when include_expired is set,
                    // because an unconfirmed output has no creation height yet.
                    activity.append(ReceiveEventToJSON(script_json, include_expired, consensus, tx.vout[k],
                                                       nullptr, k, tx));
                }
            }
        }
    }

    UniValue result{UniValue::JOBJ};
    // When nothing matched, the key is still present and holds an empty array.
    result.append_pair("activity", std::move(activity));
    return result;
}

// Documents the object that ScriptToUniv fills, shared by the prevout_spk and output_spk keys. It
// is marked optional because a single event carries one of the two: spends and expiries the
// former, receives the latter.
RPCResult ScriptDoc(const std::string& key, const std::string& description)
{
    return {RPCResult::Type::OBJ,
            key,
            /*optional=*/true,
            description,
            {
                {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
                {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                {RPCResult::Type::STR, "address", /*optional=*/true,
                 "The address (only if a well-defined address exists)"},
                {RPCResult::Type::STR, "type", "The type of the output script"},
            }};
}

} // namespace

// Declares the arguments, the result and the handler. The order of the arguments is a contract
// with DescriptorActivity, which reads them by position, so inserting one means renumbering there.
// The three event kinds are documented as one object holding the union of their keys; everything
// but type and amount is optional, and a key added to one of the event builders needs an entry
// here too.
RPCMethod getdescriptoractivity()
{
    return RPCMethod{
        "getdescriptoractivity",
        "Get spend and receive activity associated with a set of descriptors for a set of blocks. This "
        "command "
        "pairs well with the `relevant_blocks` output of `scanblocks()`.\n"
        "On recycling networks, include_expired additionally reports expiry events and the expiry heights of "
        "confirmed outputs. Blocks in which a watched output only expired are not found by scanblocks, so "
        "the "
        "tracked expiry heights must be queried explicitly.\n"
        "This call may take several minutes. If you encounter timeouts, try specifying no RPC timeout "
        "(zarnock-cli -rpcclienttimeout=0)",
        {
            {"blockhashes",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The list of blockhashes to examine for activity. Order doesn't matter. Must be along main "
             "chain or an "
             "error is thrown.\n",
             {{"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A valid blockhash"}}},
            {"scanobjects",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The list of descriptors (scan objects) to examine for activity. Every scan object is either a "
             "string "
             "descriptor or an object:",
             {
                 {"descriptor", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "An output descriptor"},
                 SCAN_OBJECT_ELEMENT,
             },
             RPCArgOptions{.oneline_description = "[scanobjects,...]"}},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include unconfirmed activity"},
            {"include_expired", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Include UTXO expiry events and expiry heights on recycling networks"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::ARR,
                       "activity",
                       "events",
                       {
                           {RPCResult::Type::OBJ,
                            "",
                            "A spend, receive or expire event; the keys of the other types are absent",
                            {
                                {RPCResult::Type::STR, "type", "'spend', 'receive' or 'expire'"},
                                {RPCResult::Type::AMOUNT, "amount",
                                 "The total amount in " + CURRENCY_UNIT +
                                     " of the spent output (spend), of the new output (receive), or the "
                                     "amount removed "
                                     "by expiry (expire)"},
                                {RPCResult::Type::STR_HEX, "blockhash", /*optional=*/true,
                                 "The block of the spend or receive (omitted if unconfirmed), or the block "
                                 "at which the "
                                 "output expired"},
                                {RPCResult::Type::NUM, "height", /*optional=*/true,
                                 "The height of that block (omitted if unconfirmed)"},
                                {RPCResult::Type::STR_HEX, "spend_txid", /*optional=*/true,
                                 "spend: the txid of the spending transaction"},
                                {RPCResult::Type::NUM, "spend_vin", /*optional=*/true,
                                 "spend: the vin of the spend"},
                                {RPCResult::Type::STR_HEX, "txid", /*optional=*/true,
                                 "receive: the txid of the receiving transaction"},
                                {RPCResult::Type::NUM, "vout", /*optional=*/true,
                                 "receive: the vout of the receiving output"},
                                {RPCResult::Type::NUM, "creation_height", /*optional=*/true,
                                 "expire: the height of the block that created the output"},
                                {RPCResult::Type::STR_HEX, "prevout_txid", /*optional=*/true,
                                 "spend, expire: the txid of the spent or expired output"},
                                {RPCResult::Type::NUM, "prevout_vout", /*optional=*/true,
                                 "spend, expire: the vout of the spent or expired output"},
                                ScriptDoc("prevout_spk",
                                          "spend, expire: the script of the spent or expired output"),
                                ScriptDoc("output_spk", "receive: the script of the new output"),
                                {RPCResult::Type::NUM, "expiry_height", /*optional=*/true,
                                 "receive: the height at which the output expires if still unspent (with "
                                 "include_expired "
                                 "on recycling networks)"},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCommandLine(
            "getdescriptoractivity",
            "'[" + EXAMPLE_BLOCK_HASH_ARG + "]' '[\"addr(zqnt1qw508d6qejxtdg4y5r3zarvary0c5xw7kpymejj)\"]'")},
        DescriptorActivity};
}
