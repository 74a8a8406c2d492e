// The raw-transaction command table and the commands that fetch, decode and
// build whole transactions: getrawtransaction, createrawtransaction,
// decoderawtransaction and createpsbt.
#include <node/rpc/rawtransaction.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/policy/policy.h>
#include <common/rpc/protocol.h>
#include <common/script/psbt_transaction.h>
#include <common/textforms/core_io.h>
#include <common/textforms/tx_json_interruptible.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/blockstorage/undo_data.h>
#include <node/index/txindex.h>
#include <node/interfaces/node_context.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/psbt_args.h>
#include <node/rpc/rawtransaction_util.h>
#include <node/rpc/result_helpers.h>
#include <node/rpc/server.h>
#include <node/rpc/tx_doc.h>
#include <node/validation/chainstate.h>
#include <util/names/shared_texts.h>
#include <util/strings/strencodings.h>
#include <util/threads/sync.h>

#include <mutex>
#include <optional>
#include <string>

namespace {
using Type = RPCResult::Type;

// Shared by two failures in WithUndoData: the undo data cannot be read at all, or it holds too few
// entries for the position of the transaction.
const std::string UNDO_UNREADABLE{
    "Undo data expected but can't be read. This could be due to disk corruption or "
    "a conflict with a pruning event."};
// Reported only once the undo data has been read, since WithUndoData reads the undo data first and
// the block second.
const std::string BLOCK_UNREADABLE{
    "Block data expected but can't be read. This could be due to disk corruption "
    "or a conflict with a pruning event."};

//! The seven block and mempool members of a verbose getrawtransaction result.
std::vector<RPCResult> BlockInfoDoc()
{
    // Only "hex" is unconditional, because the transaction is always rendered with its hex. A
    // mempool transaction has no block hash, so it lacks "blockhash", "confirmations" and both
    // times; a transaction in a block lacks "vsize_adjusted".
    return {
        {Type::BOOL, "in_active_chain", /*optional=*/true,
         "Whether specified block is in the active chain or not (only present with explicit \"blockhash\" "
         "argument)"},
        {Type::STR_HEX, "blockhash", /*optional=*/true, "the block hash"},
        {Type::NUM, "vsize_adjusted", /*optional=*/true,
         "Sigop-adjusted virtual size in bytes, present for mempool transactions."},
        {Type::NUM, "confirmations", /*optional=*/true, "The confirmations"},
        {Type::NUM_TIMESTAMP, "blocktime", /*optional=*/true, "The block time expressed in UNIX epoch time"},
        {Type::NUM, "time", /*optional=*/true, "Same as \"blocktime\""},
        {Type::STR_HEX, "hex", "The serialized, hex-encoded data for 'txid'"},
    };
}

/** TxToUniv with hex, then the block facts of `block_hash` when it is set:
 *  "blockhash", and for a known block "confirmations" with, on the active
 *  chain, "time" and "blocktime". */
void TxToUnivWithBlockInfo(const CTransaction& tx, const uint256& block_hash, UniValue& entry,
                           const Chainstate& chainstate, const CTxUndo* txundo, TxVerbosity verbosity)
{
    // The null hash stands where a block hash could go, because this function adds "blockhash"
    // itself below. The rendering comes before cs_main is taken, so a large transaction does not
    // hold up the lock here.
    TxToUniv(tx, uint256{}, entry, /*include_hex=*/true, txundo, verbosity, nullptr);
    // A null hash means that the lookup named no block, as for a mempool transaction; the entry
    // then carries no block members.
    if (block_hash.IsNull()) return;
    MainLock lock{cs_main};
    entry.append_pair("blockhash", block_hash.HexText());
    const CBlockIndex* index{chainstate.m_blockman.LookupBlockIndex(block_hash)};
    // For a hash without an index entry, "blockhash" is the only block member in the result.
    if (index == nullptr) return;
    if (chainstate.m_chain.Contains(index)) {
        // The block itself counts as the first confirmation: with the tip at height 100, a
        // transaction in block 100 has 1 + 100 - 100 = 1, and one in block 91 has 10.
        entry.append_pair("confirmations", 1 + chainstate.m_chain.Height() - index->nHeight);
        entry.append_pair("time", static_cast<int64_t>(index->nTime));
        entry.append_pair("blocktime", static_cast<int64_t>(index->nTime));
    } else {
        // A known block outside the active chain gives 0 confirmations and no times, so a caller
        // can tell it from an unknown block, which gives no "confirmations" at all.
        entry.append_pair("confirmations", 0);
    }
}

//! The not-found error of getrawtransaction for a lookup without a block.
[[noreturn]] void FailNotFound(const std::string& reason)
{
    // A full stop and the wallet hint are added here, so a reason must be passed without its own
    // final full stop. The function never returns, which lets callers go on as if the failed case
    // were excluded.
    throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                              reason + ". Use gettransaction for wallet transactions.");
}

//! Equal in every serialized field, witness included.
bool SameTransaction(const CTransaction& a, const CTransaction& b)
{
    // The txid leaves out witness data, so equal txids alone would also match a transaction with a
    // different witness. The witness hash covers that data.
    return a.GetWitnessHash() == b.GetWitnessHash() && a.GetHash() == b.GetHash();
}

/** Fills `result` at verbosity 2 for a transaction found in `index`'s
 *  block: the spent outputs and fee come from the block's undo record. */
void WithUndoData(const CTransaction& tx, const uint256& block_hash, const CBlockIndex& index,
                  const ChainstateManager& chainman, UniValue& result)
{
    const Chainstate& chainstate{chainman.CurrentChainstate()};
    CBlockUndo blockundo;
    // The undo data of the whole block is loaded, since the entry for one transaction can only be
    // picked out once its position is known.
    if (!chainman.m_blockman.ReadBlockUndo(blockundo, index)) {
        throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, UNDO_UNREADABLE);
    }
    // The undo entries are matched to transactions by position alone, so the block must be read as
    // well to learn where the transaction stands in it.
    CBlock block;
    if (!chainman.m_blockman.ReadBlock(block, index)) {
        throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, BLOCK_UNREADABLE);
    }
    // Stays null when no transaction of the block matches; the result is then rendered without
    // spent outputs.
    const CTxUndo* txundo{nullptr};
    // The search starts at 1 because position 0 is the coinbase, which spends no earlier output
    // and has no undo entry.
    for (size_t pos = 1; pos < block.vtx.size(); ++pos) {
        if (!SameTransaction(*block.vtx[pos], tx)) continue;
        // An undo record with fewer entries than the block has spending
        // transactions is damaged data, not a caller error.
        if (pos - 1 >= blockundo.tx_undos.size())
            throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, UNDO_UNREADABLE);
        // Undo entries are shifted by one against the block's transactions: the transaction at
        // position 3 uses entry 2, and the one at position 1 uses entry 0.
        txundo = &blockundo.tx_undos[pos - 1];
        break;
    }
    // txundo points into the local blockundo, so the rendering has to finish before this function
    // returns.
    TxToUnivWithBlockInfo(tx, block_hash, result, chainstate, txundo, TxVerbosity::SHOW_DETAILS_PREVOUTS);
}

// Runs in three stages: parse the arguments, find the transaction, then render it. given_block
// decides where the search goes and which error a miss gives; block_hash, filled by the lookup,
// decides which block facts are shown. cs_main and the mempool lock are taken for short reads only
// and are not held across the lookup or the disk reads, so the chain can move between two steps of
// one call.
UniValue GetRawTransaction(const RPCMethod&, const JSONRPCRequest& request)
{
    const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    ChainstateManager& chainman{EnsureChainman(node)};

    const Txid txid{Txid::FromUint256(ParseHashParam(request.params[0], "parameter 1"))};
    // The genesis block has one transaction, and the merkle root of a single-transaction block
    // equals that transaction's txid. Comparing with the root therefore recognises the genesis
    // coinbase without hashing it.
    if (txid.ToUint256() == GetChainParams().GenesisBlock().hashMerkleRoot) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                  "The genesis block coinbase is not considered an "
                                  "ordinary transaction and cannot be retrieved");
    }
    // Booleans are accepted beside numbers, which is why the argument is declared with
    // skip_type_check: a declared-type check would turn them away before this parse.
    const int verbosity{ParseVerbosityArg(request.params[1], /*default_verbosity=*/0, /*allow_bool=*/true)};

    // Null from here on means that the caller passed no block hash. An unknown hash does not end
    // up as null, because it throws below.
    const CBlockIndex* given_block{nullptr};
    if (!request.params[2].is_null()) {
        MainLock lock{cs_main};
        const uint256 hash{ParseHashParam(request.params[2], "parameter 3")};
        given_block = chainman.m_blockman.LookupBlockIndex(hash);
        if (given_block == nullptr)
            throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block hash not found");
    }

    // Recorded before the lookup and handed to ExplainMiss after a miss. An index that advances
    // during the search could otherwise look complete when the miss is explained, although it was
    // behind when it was asked. With a given block the miss is explained without the index, so
    // nothing is recorded.
    IndexLookupStart index_start;
    if (given_block == nullptr && g_txindex) index_start = g_txindex->StartLookup();

    // Output of the lookup: it names the block in which the transaction was found and stays null
    // if none was named.
    uint256 block_hash{};
    const CTransactionRef tx{
        node::LookupTransaction(given_block, node.mempool.get(), txid, chainman.m_blockman, block_hash)};
    if (!tx) {
        // With a given block a miss has two causes that the caller must be able to tell apart: the
        // node does not hold the block's data, or the block does not contain the transaction.
        if (given_block != nullptr) {
            bool have_data{false};
            {
                // nStatus is read under cs_main, and the inner scope releases the lock before an
                // error is built and thrown.
                MainLock lock{cs_main};
                have_data = (given_block->nStatus & BLOCK_HAVE_DATA) != 0;
            }
            if (!have_data) throw BuildRPCErrorObject(RPC_MISC_ERROR, "Block not available");
            FailNotFound("No such transaction found in the provided block");
        }
        if (!g_txindex) {
            FailNotFound(
                "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain "
                "transaction queries");
        }
        // Which block would hold the transaction is not known: while the
        // index waits for a snapshot's background validation, the blocks it
        // has not reached may.
        const IndexMiss miss{g_txindex->ExplainMiss(index_start, std::nullopt)};
        // A miss is not final while the index is still catching up, so the message says so. If the
        // index gives a reason for waiting, it follows after a colon; otherwise the sentence ends
        // at "indexed".
        if (miss.still_indexing) {
            FailNotFound(
                "No such mempool transaction. Blockchain transactions are still in the process of being "
                "indexed" +
                (miss.background_wait.empty() ? std::string{} : ": " + miss.background_wait));
        }
        // Every path through this branch throws, so tx is not null from here on.
        FailNotFound("No such mempool or blockchain transaction");
    }

    // Negative verbosities are treated like 0 and also return the bare hex string instead of an
    // object.
    if (verbosity <= 0) return TransactionToHex(*tx);

    UniValue result{UniValue::JOBJ};
    const CBlockIndex* found_block{nullptr};
    if (given_block != nullptr) {
        MainLock lock{cs_main};
        // Added only for an explicit block hash. Without one the member is left out, even when the
        // index found the transaction in a block.
        result.append_pair("in_active_chain", chainman.CurrentChainstate().m_chain.Contains(given_block));
        found_block = given_block;
    } else {
        {
            MainLock lock{cs_main};
            // Without a given block, the block to describe is the one the lookup reported in
            // block_hash.
            found_block = chainman.m_blockman.LookupBlockIndex(block_hash);
        }
        // No block entry and a null hash together mark a transaction that was found outside any
        // block. A set hash without an index entry is left out here, since such a transaction was
        // found in a block. The node may also run without a mempool.
        if (found_block == nullptr && block_hash.IsNull() && node.mempool) {
            std::optional<int64_t> vsize_adjusted;
            {
                // The entry belongs to the mempool, so its weight and sigop cost are read under
                // the mempool's lock. Only the computed number leaves the scope.
                LockGuard pool_lock{node.mempool->m_mutex};
                // The transaction may have left the mempool since the lookup; "vsize_adjusted" is
                // then omitted and the call still succeeds.
                if (const auto entry{node.mempool->FindEntryIter(txid)}) {
                    vsize_adjusted = VirtualSizeFromWeight((*entry)->GetTxWeight(), (*entry)->GetSigOpCost(),
                                                           g_bytes_per_sigop);
                }
            }
            if (vsize_adjusted) result.append_pair("vsize_adjusted", *vsize_adjusted);
        }
    }

    // A coinbase spends no earlier outputs, and a mempool transaction has no block with undo data,
    // so both are rendered without fee and previous outputs even at verbosity 2.
    if (verbosity >= 2 && !tx->IsCoinBase() && found_block != nullptr) {
        uint32_t status{0};
        {
            // The status is copied once under the lock, so the test below works on a single
            // consistent value.
            MainLock lock{cs_main};
            status = found_block->nStatus;
        }
        // One of the two flags is enough to enter the undo path, where a read that then fails
        // becomes an internal error. With neither flag set, as for a pruned block, the call falls
        // through and answers without the fee.
        if ((status & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) != 0) {
            WithUndoData(*tx, block_hash, *found_block, chainman, result);
            return result;
        }
    }
    // Serves verbosity 1 and those verbosity 2 requests for which no undo data applies; the null
    // undo pointer is what leaves out the fee.
    TxToUnivWithBlockInfo(*tx, block_hash, result, chainman.CurrentChainstate(), nullptr,
                          TxVerbosity::SHOW_DETAILS);
    return result;
}

// Keeps an omitted argument apart from an explicit false: nullopt leaves the choice to
// ConstructRawTransaction, while true or false is the caller's own demand.
std::optional<bool> ReplaceableFlag(const JSONRPCRequest& request)
{
    if (request.params[3].is_null()) return std::nullopt;
    return request.params[3].read_bool();
}

// Shared by createrawtransaction and createpsbt. It reads "inputs", "outputs", "locktime" and
// "replaceable" by position, so a command that calls it must begin its argument list with
// RawTxCreationArgs.
CMutableTransaction ConstructFromArgs(const RPCMethod& self, const JSONRPCRequest& request)
{
    const std::optional<bool> rbf{ReplaceableFlag(request)};
    // The position is looked up by name in the calling command's own declaration. The value type
    // has no state for an omitted argument, so this relies on the default of 2 declared for
    // "version".
    const auto version{self.ArgValue<unsigned int>(self.GetParamIndex("version"))};
    // A request may list hundreds of thousands of inputs and outputs.
    return ConstructRawTransaction(request.params[0], request.params[1], request.params[2], rbf, version,
                                   RPCInterruptionPoint);
}
} // namespace

// The default is given as text because there is no fixed value: leaving the argument out is a
// third case, in which decoderawtransaction allows both forms.
RPCArg IsWitnessArg()
{
    return {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
            "Whether the transaction hex is a serialized witness transaction.\n"
            "If iswitness is not present, heuristic tests will be used in decoding.\n"
            "If true, only witness deserialization will be tried.\n"
            "If false, only non-witness deserialization will be tried.\n"
            "This boolean should reflect whether the transaction has inputs\n"
            "(e.g. fully valid, or on-chain transactions), if known by the caller."};
}

// `lead` becomes the first line of the description, and the accepted names follow it. The list is
// help text only, so a change to the names the parser accepts has to be repeated here by hand.
RPCArg SighashTypeArg(const std::string& lead)
{
    return {"sighashtype", RPCArg::Type::STR, RPCArg::DefaultText{"DEFAULT for Taproot, ALL otherwise"},
            lead + "\n"
                   "       \"DEFAULT\"\n"
                   "       \"ALL\"\n"
                   "       \"NONE\"\n"
                   "       \"SINGLE\"\n"
                   "       \"ALL|ANYONECANPAY\"\n"
                   "       \"NONE|ANYONECANPAY\"\n"
                   "       \"SINGLE|ANYONECANPAY\"\n"};
}

// Whether an entry needs "redeemScript", "witnessScript" or "amount" depends on the script being
// spent, which a declaration cannot express. They are therefore omittable here, with the condition
// stated in their texts, and the handler has to deal with their absence. `script_text` lets each
// command describe "scriptPubKey" in its own words.
RPCArg PrevTxsArg(const std::string& script_text)
{
    return {"prevtxs",
            RPCArg::Type::ARR,
            RPCArg::Presence::OMITTABLE,
            "The previous dependent transaction outputs",
            {
                {"",
                 RPCArg::Type::OBJ,
                 RPCArg::Presence::OMITTABLE,
                 "",
                 {
                     {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                     {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                     {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, script_text},
                     {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
                      "(required for P2SH) redeem script"},
                     {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
                      "(required for P2WSH or P2SH-P2WSH) witness script"},
                     {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::OMITTABLE,
                      "(required for Segwit inputs) the amount spent"},
                 }},
            }};
}

// "errors" is the only optional member, so a caller should judge success by "complete" and not by
// looking for an error list.
RPCResult SignRawTransactionResultDoc()
{
    return RPCResult{
        Type::OBJ,
        "",
        "",
        {
            {Type::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
            {Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
            {Type::ARR,
             "errors",
             /*optional=*/true,
             "Script verification errors (if there are any)",
             {
                 {Type::OBJ,
                  "",
                  "",
                  {
                      {Type::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                      {Type::NUM, "vout", "The index of the output to spent and used as input"},
                      {Type::ARR, "witness", "", {{Type::STR_HEX, "witness", ""}}},
                      {Type::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                      {Type::NUM, "sequence", "Script sequence number"},
                      {Type::STR, "error", "Verification or signing error related to the input"},
                  }},
             }},
        },
    };
}

// The order is a contract with the handlers: "inputs", "outputs", "locktime" and "replaceable" are
// read as parameters 0 to 3, and createpsbt reads its own extra argument at 5, right after these
// five. Adding or moving an argument here means changing those indexes too. "outputs" skips the
// type check because both an array and a plain object are accepted.
std::vector<RPCArg> RawTxCreationArgs()
{
    return {
        {"inputs",
         RPCArg::Type::ARR,
         RPCArg::Presence::REQUIRED,
         "The inputs",
         {
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Presence::OMITTABLE,
              "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultText{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
        {"outputs",
         RPCArg::Type::ARR,
         RPCArg::Presence::REQUIRED,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
         "duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
         {
             {"",
              RPCArg::Type::OBJ_USER_KEYS,
              RPCArg::Presence::OMITTABLE,
              "",
              {
                  {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key (string) is the zarnock address, the value (float or string) "
                   "is "
                   "the amount in " +
                       CURRENCY_UNIT},
              }},
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Presence::OMITTABLE,
              "",
              {
                  {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a "
                   "part "
                   "of an OP_RETURN output"},
              }},
         },
         RPCArgOptions{.skip_type_check = true}},
        {"locktime", RPCArg::Type::NUM, RPCArg::Default{0},
         "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as VIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an "
         "error "
         "if explicit sequence numbers are incompatible."},
        {"version", RPCArg::Type::NUM, RPCArg::Default{2}, "Transaction version"},
    };
}

namespace {
// Puts together three result shapes, one for each verbosity. The verbosity 2 shape refers back to
// verbosity 1 for the members they share, so the help text does not print them twice.
RPCMethod MakeGetRawTransaction()
{
    TxDocOptions v1_opts{.txid_doc = "The transaction id (same as provided)"};
    // Previous outputs are marked optional because a verbosity 2 answer lacks them when no undo
    // data is used, as for a mempool transaction.
    TxDocOptions v2_opts{.txid_doc = "The transaction id",
                         .elision_mode = ElisionMode::WithoutSummary,
                         .prevout = true,
                         .prevout_optional = true,
                         .vin_inner_elision = "Same vin fields as verbosity = 1"};
    // The block members are still listed in full but shown as one summary line, so the documented
    // shape stays complete while the help stays short.
    std::vector<RPCResult> v2_members{
        ElideResultsWithSummary(BlockInfoDoc(), "Same output as verbosity = 1")};
    v2_members.push_back(
        {Type::NUM, "fee", /*optional=*/true,
         "transaction fee in " + CURRENCY_UNIT + ", omitted if block undo data is not available"});
    // The order of the documented members is block facts, then "fee", then the transaction's own
    // fields.
    v2_members = ConcatRPCResults(std::move(v2_members), TxDoc(v2_opts));
    return RPCMethod{
        "getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any "
        "block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n\n"
        "Hint: Use gettransaction for wallet transactions.\n\n"
        "If verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and "
        "prevout information.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout",
             RPCArgOptions{.skip_type_check = true}},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
             "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", Type::STR, "data",
                      "The serialized transaction as a hex-encoded string for 'txid'"},
            RPCResult{"if verbosity is set to 1", Type::OBJ, "", "",
                      ConcatRPCResults(BlockInfoDoc(), TxDoc(v1_opts))},
            RPCResult{"for verbosity = 2", Type::OBJ, "", "", std::move(v2_members)},
        },
        RPCExamples{HelpExampleCommandLine("getrawtransaction", "\"mytxid\"") +
                    HelpExampleCommandLine("getrawtransaction", "\"mytxid\" 1") +
                    HelpExampleJsonRpc("getrawtransaction", "\"mytxid\", 1") +
                    HelpExampleCommandLine("getrawtransaction", "\"mytxid\" 0 \"myblockhash\"") +
                    HelpExampleCommandLine("getrawtransaction", "\"mytxid\" 1 \"myblockhash\"") +
                    HelpExampleCommandLine("getrawtransaction", "\"mytxid\" 2 \"myblockhash\"")},
        GetRawTransaction,
    };
}
} // namespace

RPCMethod getrawtransaction()
{
    // The same for every request, and assembling its result documentation
    // costs more than the lookup it documents: assembled once, then copied.
    static const RPCMethod definition{MakeGetRawTransaction()};
    // Returned by value, so a caller that changes its copy leaves the shared definition as it was.
    // The static is initialised once even if several threads make the first call together.
    return definition;
}

RPCMethod createrawtransaction()
{
    return RPCMethod{
        "createrawtransaction",
        "Create a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        RawTxCreationArgs(),
        RPCResult{Type::STR_HEX, "transaction", "hex string of the transaction"},
        RPCExamples{
            HelpExampleCommandLine("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                                           "\"[{\\\"address\\\":0.01}]\"") +
            HelpExampleCommandLine("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                                           "\"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
            HelpExampleJsonRpc(
                "createrawtransaction",
                "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", \"[{\\\"address\\\":0.01}]\"") +
            HelpExampleJsonRpc("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", "
                                                       "\"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The mutable transaction is turned into a CTransaction for encoding; it is neither
            // stored nor sent, and its inputs carry no signatures.
            return TransactionToHex(CTransaction{ConstructFromArgs(self, request)});
        },
    };
}

RPCMethod decoderawtransaction()
{
    return RPCMethod{
        "decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            IsWitnessArg(),
        },
        RPCResult{Type::OBJ, "", "", TxDoc(TxDocOptions{.txid_doc = "The transaction id"})},
        RPCExamples{HelpExampleCommandLine("decoderawtransaction", "\"hexstring\"") +
                    HelpExampleJsonRpc("decoderawtransaction", "\"hexstring\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& iswitness{request.params[1]};
            // Omitted allows both forms, true gives witness only (true, false for the two flags),
            // and false gives non-witness only (false, true). At least one form is therefore
            // always tried.
            const bool try_witness{iswitness.is_null() ? true : iswitness.read_bool()};
            const bool try_no_witness{iswitness.is_null() ? true : !iswitness.read_bool()};
            CMutableTransaction mtx;
            // Text that is not hex and bytes that fit none of the allowed forms give the same
            // error, so a caller who set iswitness wrongly sees "TX decode failed" too.
            if (!TransactionFromHex(mtx, request.params[0].get_str(), try_no_witness, try_witness)) {
                throw BuildRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            // A transaction of a million outputs takes long to show: a
            // shutdown ends it with -9.
            UniValue result{UniValue::JOBJ};
            // The hex is left out because the caller has just supplied it, and the null hash and
            // null undo pointer reflect that the transaction is decoded from text alone, with no
            // block or fee known.
            TxToUnivInterruptible(CTransaction{std::move(mtx)}, uint256{}, result, /*include_hex=*/false, nullptr,
                                  TxVerbosity::SHOW_DETAILS, nullptr, RPCInterruptionPoint);
            return result;
        },
    };
}

RPCMethod createpsbt()
{
    return RPCMethod{
        "createpsbt",
        "Creates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        ConcatRPCArgs(
            RawTxCreationArgs(),
            {
                {"psbt_version", RPCArg::Type::NUM, RPCArg::Default{2}, "The PSBT version number to use."},
            }),
        RPCResult{Type::STR, "", "The resulting raw transaction (base64-encoded string)"},
        RPCExamples{HelpExampleCommandLine("createpsbt", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                                         "\"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The transaction is built before the PSBT version is looked at, so a request with
            // both a bad input and a bad version reports the input.
            const CMutableTransaction mtx{ConstructFromArgs(self, request)};
            // Index 5 is the first position after the five shared creation arguments, 0 to 4. The
            // fallback repeats the default declared for "psbt_version", and the two must be kept
            // equal.
            const uint32_t psbt_version{request.params[5].is_null() ? 2U
                                                                    : request.params[5].read_int<uint32_t>()};
            // PSBT versions 0 and 2 are the only ones defined; there is no version 1, so a range
            // check from 0 to 2 would let a wrong value through.
            if (psbt_version != 2 && psbt_version != 0) {
                throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "The PSBT version can only be 2 or 0");
            }
            return EncodePSBTToBase64(PartiallySignedTransaction{mtx, psbt_version});
        },
    };
}

// Each entry holds the address of a factory function such as createpsbt, so a new command needs a
// factory and a line in this array. Because the table keeps pointers, the array has to be static:
// a local one would leave them dangling as soon as this function returned.
void AppendRawTransactionRPCCommands(CRPCTable& table)
{
    // Built once, on the first call; the table keeps pointers to the entries.
    static const CRPCCommand commands[]{
        {"rawtransactions", &getrawtransaction},
        {"rawtransactions", &createrawtransaction},
        {"rawtransactions", &decoderawtransaction},
        {"rawtransactions", &decodescript},
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &signrawtransactionwithkey},
        {"rawtransactions", &decodepsbt},
        {"rawtransactions", &combinepsbt},
        {"rawtransactions", &finalizepsbt},
        {"rawtransactions", &createpsbt},
        {"rawtransactions", &converttopsbt},
        {"rawtransactions", &utxoupdatepsbt},
        {"rawtransactions", &descriptorprocesspsbt},
        {"rawtransactions", &joinpsbts},
        {"rawtransactions", &analyzepsbt},
    };
    // The loop variable must be a reference. With a copy, the address passed on would be that of a
    // temporary loop object and not of the array entry.
    for (const CRPCCommand& command : commands) {
        table.appendCommand(command.name, &command);
    }
}
