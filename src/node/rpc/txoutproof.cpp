// Transaction-output proofs: gettxoutproof writes the merkle block that
// commits to a set of transactions of one block, verifytxoutproof checks one
// against the active chain and returns the ids it commits to.
#include <node/rpc/rawtransaction.h>

#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <consensus/chain/chain.h>
#include <consensus/chain/merkleblock.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/index/txindex.h>
#include <node/interfaces/tx_broadcast.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blockchain.h>
#include <node/rpc/context.h>
#include <node/rpc/server.h>
#include <node/validation/chainstate.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace {
using Type = RPCResult::Type;

/** The active-chain block holding an unspent output of the first id, in set
 *  order, that has one; null when none does. The lock is taken per id and a
 *  stop request is honoured between ids, so that a long list neither holds
 *  up validation nor outlives the node's shutdown. */
const CBlockIndex* FindBlockByUnspentOutput(ChainstateManager& chainman, const std::set<Txid>& txids)
{
    for (const Txid& txid : txids) {
        RPCInterruptionPoint();
        // The lock was just released. A yield alone lets this thread take it
        // straight back before a waiter on another core wakes up, which kept
        // block connection out for the whole walk; a short pause lets a
        // waiting thread in first (10,000 ids cost about a second).
        std::this_thread::sleep_for(std::chrono::microseconds{100});
        MainLock lock{cs_main};
        Chainstate& chainstate{chainman.GetCurrentChainstate()};
        const Coin& coin{FindCoinByTxid(chainstate.CoinsTip(), txid)};
        // The coin records the height of the block that created it, and the active chain's entry
        // at that height is the block: a coin of height 500 yields m_chain[500]. Lookup and
        // indexing share one hold of cs_main, so the chain can't change in between.
        if (!coin.IsSpent()) return chainstate.m_chain[static_cast<int>(coin.nHeight)];
    }
    return nullptr;
}

// Resolves one id through the transaction lookup, which reports the containing block's hash in
// block_hash. Failure throws and null is never returned, so the caller can use the result
// unchecked.
const CBlockIndex* FindBlockByIndex(ChainstateManager& chainman, const Txid& txid)
{
    uint256 block_hash{};
    const CTransactionRef tx{
        node::LookupTransaction(nullptr, nullptr, txid, chainman.m_blockman, block_hash)};
    // A transaction found without a block hash gets the same error as one not found, since neither
    // gives a block to prove against.
    if (!tx || block_hash.IsNull()) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not yet in block");
    }
    MainLock lock{cs_main};
    const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(block_hash)};
    if (index == nullptr) throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Transaction index corrupt");
    return index;
}

// Settles on one block, reads it, confirms that it holds every requested id and returns the
// serialized merkle block as hex. The block comes from the given hash or, without one, from an
// unspent output and then from the transaction lookup.
UniValue GetTxOutProof(const RPCMethod&, const JSONRPCRequest& request)
{
    const UniValue txid_values{request.params[0].as_array()};
    if (txid_values.empty()) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txids' cannot be empty");
    }
    std::set<Txid> txids;
    for (const UniValue& value : txid_values.element_values()) {
        const Txid txid{Txid::FromUint256(ParseHashParam(value, "txid"))};
        if (!txids.insert(txid).second) {
            // Any 64 hex digits make a txid, a private key's among them.
            throw BuildRPCErrorObject(RPC_INVALID_PARAMETER,
                                      "Invalid parameter, duplicated txid: " +
                                          QuoteInput(value.get_str(), InputQuotes::Bare));
        }
    }
    ChainstateManager& chainman{EnsureAnyChainman(request.context)};

    const CBlockIndex* index{nullptr};
    // A block named by hash need only be in the block index; no test for the active chain is made
    // here, whereas VerifyTxOutProof makes one.
    if (!request.params[1].is_null()) {
        MainLock lock{cs_main};
        index = chainman.m_blockman.LookupBlockIndex(ParseHashParam(request.params[1], "blockhash"));
        if (index == nullptr) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    } else {
        index = FindBlockByUnspentOutput(chainman, txids);
        // The wait happens only when the unspent-output search came up empty, and this function
        // holds no cs_main during it. The lookup that follows tries just the first id in set
        // order; the count further down covers the rest.
        if (index == nullptr && g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
        if (index == nullptr) index = FindBlockByIndex(chainman, *txids.begin());
    }

    {
        MainLock lock{cs_main};
        // A proof needs the block's transactions but no undo data, hence check_for_undo is false.
        // The lock ends with this scope, so the disk read runs without it.
        EnsureBlockDataAvailable(chainman.m_blockman, *index, /*check_for_undo=*/false);
    }
    CBlock block;
    if (!chainman.m_blockman.ReadBlock(block, *index)) {
        throw BuildRPCErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
    }
    // Ids are distinct in the set and within a block, so equal counts mean that every requested id
    // is there. Three ids with two in the block give 2 against 3, and an error instead of a
    // partial proof.
    size_t found{0};
    for (const CTransactionRef& tx : block.vtx) {
        if (txids.contains(tx->GetHash())) ++found;
    }
    if (found != txids.size()) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                  "Not all transactions found in specified or retrieved block");
    }
    DataStream stream;
    stream << MerkleBlock{block, nullptr, &txids};
    return BytesToHex(std::span<const std::byte>{stream.data(), stream.size()});
}

// Works in two stages: first the proof against itself, before cs_main is taken, then its header
// against the active chain. A mismatch of root or transaction count returns an empty array, while
// an unknown or inactive block throws.
UniValue VerifyTxOutProof(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::vector<unsigned char> bytes{ParseHexParam(request.params[0], "proof")};
    SpanReader reader{std::span<const unsigned char>{bytes}};
    MerkleBlock proof;
    reader >> proof;

    UniValue result{UniValue::JARR};
    std::vector<Txid> matches;
    std::vector<uint32_t> positions;
    // ExtractMatches computes the root from the tree and fills matches on the way, so matches
    // count for something only once that root equals the header's.
    if (proof.tree.ExtractMatches(matches, positions) != proof.header.hashMerkleRoot) return result;

    ChainstateManager& chainman{EnsureAnyChainman(request.context)};
    MainLock lock{cs_main};
    const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(proof.header.GetHash())};
    if (index == nullptr || !chainman.CurrentChainstate().m_chain.Contains(index) || index->nTx == 0) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
    }
    // nTotalTx comes from the proof and isn't covered by the header hash, yet it sets the shape of
    // the tree, so it must equal the block's own count. A proof claiming 8 transactions for a
    // block of 7 returns an empty array.
    if (index->nTx == proof.tree.nTotalTx) {
        for (const Txid& txid : matches)
            result.append(txid.HexText());
    }
    return result;
}

} // namespace

RPCMethod gettxoutproof()
{
    return RPCMethod{
        "gettxoutproof",
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n\n"
        "NOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The txids to filter",
             {
                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A transaction hash"},
             }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
             "If specified, looks for txid in the block with this hash"},
        },
        RPCResult{Type::STR, "data", "A string that is a serialized, hex-encoded data for the proof."},
        RPCExamples{""},
        GetTxOutProof,
    };
}

RPCMethod verifytxoutproof()
{
    return RPCMethod{
        "verifytxoutproof",
        "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
             "The hex-encoded proof generated by gettxoutproof"},
        },
        RPCResult{
            Type::ARR,
            "",
            "",
            {
                {Type::STR_HEX, "txid",
                 "The txid(s) which the proof commits to, or empty array if the proof can not be validated."},
            }},
        RPCExamples{""},
        VerifyTxOutProof,
    };
}

void AppendTxoutProofRPCCommands(CRPCTable& table)
{
    // The table is handed the address of each entry, so the array is static to outlive this call,
    // and the loop binds by reference because the address of a loop copy would dangle.
    static const CRPCCommand commands[]{
        {"blockchain", &gettxoutproof},
        {"blockchain", &verifytxoutproof},
    };
    for (const CRPCCommand& command : commands) {
        table.appendCommand(command.name, &command);
    }
}
