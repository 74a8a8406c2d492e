// Blocks as JSON: the counted sizes of a block, the coinbase metadata, the
// block object that getblock and the REST block endpoint share, and the
// getblock command.
#include <node/rpc/blockchain.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/textforms/tx_json_interruptible.h>
#include <consensus/primitives/transaction.h>
#include <consensus/primitives/transaction_params.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/server.h>
#include <node/rpc/tx_doc.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/json/univalue.h>
#include <util/names/shared_texts.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The encoding is one byte for values below 253; larger values take a marker byte followed by 2, 4
// or 8 bytes. So 252 adds 1, 253 adds 3, 65535 still adds 3 and 65536 adds 5. The bounds have to
// match the serializer's, or the counted sizes drift from the real ones.
void CountCompactSize(uint64_t& size, uint64_t n)
{
    if (n < 253) {
        size += 1;
    } else if (n <= 0xffff) {
        size += 3;
    } else if (n <= 0xffffffff) {
        size += 5;
    } else {
        size += 9;
    }
}

namespace {

// A script is stored as its length and then its bytes: one of 25 bytes adds 26, one of 300 bytes
// adds 303, because its length no longer fits the one-byte form.
void CountScriptBytes(uint64_t& size, const CScript& script)
{
    CountCompactSize(size, script.size());
    size += script.size();
}

} // namespace

// Walks the fields in the order in which they are serialized, so a change of the transaction
// format has to be repeated here. With one input that has an empty script and one output with a
// 22-byte script, the plain form is 4 + 1 + 41 + 1 + 31 + 4 = 82 bytes. A witness of a single
// 64-byte item adds 2 for marker and flag, 1 for the item count and 65 for the item, which gives
// 150.
void CountTransactionBytes(uint64_t& size, const CTransaction& tx, bool with_witness)
{
    // A transaction without any witness is written in the plain form even when witnesses are asked
    // for, so it counts the same in both sizes.
    const bool extended{with_witness && tx.HasWitness()};
    size += 4;               // version
    if (extended) size += 2; // marker and flag
    CountCompactSize(size, tx.vin.size());
    for (const CTxIn& in : tx.vin) {
        size += 32 + 4; // outpoint
        CountScriptBytes(size, in.scriptSig);
        size += 4; // sequence
    }
    CountCompactSize(size, tx.vout.size());
    for (const CTxOut& out : tx.vout) {
        size += 8; // value
        CountScriptBytes(size, out.scriptPubKey);
    }
    if (extended) {
        // The stacks carry no count of their own: there is one per input, in input order. An input
        // with an empty stack therefore still adds one byte, its item count of zero.
        for (const CTxIn& in : tx.vin) {
            CountCompactSize(size, in.scriptWitness.stack.size());
            for (const auto& item : in.scriptWitness.stack) {
                CountCompactSize(size, item.size());
                size += item.size();
            }
        }
    }
    size += 4; // lock time
}

UniValue coinbaseTxToJSON(const CTransaction& coinbase_tx)
{
    // Guards the access to the first input below: a transaction without inputs ends the call with
    // an internal error instead of an out-of-range read.
    CHECK_NONFATAL(!coinbase_tx.vin.empty());
    const CTxIn& vin{coinbase_tx.vin[0]};
    UniValue result{UniValue::JOBJ};
    result.append_pair("version", coinbase_tx.version);
    result.append_pair("locktime", coinbase_tx.nLockTime);
    result.append_pair("sequence", vin.nSequence);
    result.append_pair("coinbase",
                       BytesToHex(std::span<const uint8_t>{vin.scriptSig.data(), vin.scriptSig.size()}));
    const auto& witness_stack{vin.scriptWitness.stack};
    if (!witness_stack.empty()) {
        // More than one element raises an internal error, since the result has room for one only
        // and the others would be lost without notice.
        CHECK_NONFATAL(witness_stack.size() == 1);
        result.append_pair("witness", BytesToHex(witness_stack[0]));
    }
    return result;
}

namespace {

uint64_t CountBlockBytes(const CBlock& block, bool with_witness)
{
    // The block header takes 80 bytes; the transaction count and the transactions follow it.
    uint64_t size{80};
    CountCompactSize(size, block.vtx.size());
    for (const CTransactionRef& tx : block.vtx)
        CountTransactionBytes(size, *tx, with_witness);
    return size;
}

//! The block's undo record when it is at hand: none for pruned data or an
//! entry without a stored record; a record flagged but unreadable throws.
std::optional<CBlockUndo> UndoForJSON(const node::BlockManager& blockman, const CBlockIndex& blockindex)
{
    bool have_undo;
    {
        // The pruned check and the status flag are read under one hold of the lock, so they
        // describe the same moment. The flag is copied to a local because the slow file read
        // happens after the release.
        MainLock lock{cs_main};
        if (blockman.IsBlockDataPruned(blockindex)) return std::nullopt;
        have_undo = blockindex.nStatus & BLOCK_HAVE_UNDO;
    }
    // A missing record is no error: the caller gets no undo data and builds the entries without
    // fees and prevouts.
    if (!have_undo) return std::nullopt;
    CBlockUndo blockundo;
    // Read with cs_main released; pruning in between makes the read fail,
    // which the message names.
    if (!blockman.ReadBlockUndo(blockundo, blockindex)) {
        // Reached only when the flag promised a record, so the failure is reported as an internal
        // error and not passed off as absent undo data.
        throw BuildRPCErrorObject(
            RPC_INTERNAL_ERROR,
            "Undo data expected but can't be read. This could be due to disk corruption or a "
            "conflict with a pruning event.");
    }
    return blockundo;
}

} // namespace

namespace {

//! The block object without "tx": the header, the sizes and the coinbase.
UniValue BlockObjectBeforeTx(const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex,
                             const uint256& pow_limit)
{
    UniValue result{DescribeBlockHeader(tip, blockindex, pow_limit)};
    // The block is walked twice, without and with witnesses; the difference of the two counts is
    // the witness data, including markers, flags and stack lengths.
    const uint64_t stripped_size{CountBlockBytes(block, /*with_witness=*/false)};
    const uint64_t size{CountBlockBytes(block, /*with_witness=*/true)};
    result.append_pair("strippedsize", stripped_size);
    result.append_pair("size", size);
    // Equals four units for each stripped byte and one for each witness byte. With a stripped size
    // of 1000 and a full size of 1400, 3 * 1000 + 1400 = 4400, the same as 4 * 1000 + 400.
    result.append_pair("weight", 3 * stripped_size + size);
    // The counts above cope with a block without transactions, but the next line dereferences the
    // first one.
    CHECK_NONFATAL(!block.vtx.empty());
    result.append_pair("coinbase_tx", coinbaseTxToJSON(*block.vtx[0]));
    return result;
}

//! Calls `emit` with each transaction's entry of "tx", in block order. At
//! the detailed verbosities the undo record is read first, and the
//! interruption point (when set) runs before each transaction, input and
//! output: the entries of a full block take seconds to build.
template<typename Emit>
void ForEachTxEntry(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& blockindex,
                    TxVerbosity verbosity, const std::function<void()>& interruption_point, Emit&& emit)
{
    switch (verbosity) {
    // Ids need neither undo data nor the interruption point, so this case touches no file and
    // cannot fail on a damaged undo record.
    case TxVerbosity::IDS_ONLY:
        for (const CTransactionRef& tx : block.vtx)
            emit(UniValue{tx->GetHash().HexText()});
        return;
    case TxVerbosity::SHOW_DETAILS:
    case TxVerbosity::SHOW_DETAILS_PREVOUTS: {
        // Read once for the whole block. The record has to outlive the loop, because each
        // transaction's undo pointer points into it. Without a record all those pointers stay
        // null.
        const std::optional<CBlockUndo> blockundo{UndoForJSON(blockman, blockindex)};
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            // The coinbase spends nothing; transaction i spends what the
            // (i-1)-th undo entry holds. A short record throws out_of_range.
            const CTxUndo* txundo{blockundo && i > 0 ? &blockundo->tx_undos.at(i - 1) : nullptr};
            // Runs before the entry is started, so an exception here leaves the consumer with
            // whole entries only.
            if (interruption_point) interruption_point();
            UniValue entry{UniValue::JOBJ};
            TxToUnivInterruptible(*block.vtx[i], uint256{}, entry, /*include_hex=*/true, txundo, verbosity, {},
                                  interruption_point);
            emit(std::move(entry));
        }
        return;
    }
    }
}

} // namespace

UniValue blockToJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                     const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit,
                     const std::function<void()>& interruption_point)
{
    // The header, sizes and coinbase come first, so their checks fail before any undo data is
    // read.
    UniValue result{BlockObjectBeforeTx(block, tip, blockindex, pow_limit)};
    UniValue txs{UniValue::JARR};
    txs.reserve_values(block.vtx.size());
    // Every entry is kept until the object is complete, so the memory needed grows with the whole
    // block; WriteBlockJSON avoids that.
    ForEachTxEntry(blockman, block, blockindex, verbosity, interruption_point,
                   [&](UniValue entry) { txs.append(std::move(entry)); });
    // "tx" has to stay the last member: WriteBlockJSON writes it at the end of its text, and the
    // two outputs must agree byte for byte.
    result.append_pair("tx", std::move(txs));
    return result;
}

void WriteBlockJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip,
                    const CBlockIndex& blockindex, TxVerbosity verbosity, const uint256& pow_limit,
                    std::string& out)
{
    // Built in full before `out` is touched, so an exception from this part leaves the caller's
    // text as it was.
    const UniValue head{BlockObjectBeforeTx(block, tip, blockindex, pow_limit)};
    // The head's compact text ends in its closing brace; "tx" goes in its
    // place, as blockToJSON's last member. The head is never empty.
    head.append_json(out);
    // Replaces the head's closing brace, so {"hash":"ab"} goes on as {"hash":"ab","tx":[ and both
    // brackets are closed at the end. Text that `out` held before the call is not affected, as
    // only its last character, just appended, changes.
    out.back() = ',';
    out += "\"tx\":[";
    bool first{true};
    // The empty function passed here means that no interruption point runs on this path.
    ForEachTxEntry(blockman, block, blockindex, verbosity, {}, [&](const UniValue& entry) {
        // The comma goes before each entry but the first, so the number of entries need not be
        // known and none trails the last one.
        if (!first) out += ',';
        first = false;
        // Each entry's tree is written and freed before the next is built,
        // so the memory of one transaction is reused for all of them.
        entry.append_json(out);
    });
    out += "]}";
}

namespace {

using Type = RPCResult::Type;

//! The documented block object around `tx_entry`; with a summary, every
//! entry but "tx" collapses into one help row carrying it.
std::vector<RPCResult> BlockResultDoc(const RPCResult& tx_entry,
                                      const std::optional<std::string>& summary = {})
{
    // The header members, with the block's sizes and coinbase after the
    // confirmations and "tx" after the merkle root.
    std::vector<RPCResult> entries{BlockHeaderResultDoc(
        "Expected number of hashes required to produce the chain up to this block (in hex)")};
    const std::vector<RPCResult> block_members{
        {Type::NUM, "size", "The block size"},
        {Type::NUM, "strippedsize", "The block size excluding witness data"},
        {Type::NUM, "weight", "The block weight as defined in VIP 141"},
        {Type::OBJ,
         "coinbase_tx",
         "Coinbase transaction metadata",
         {
             {Type::NUM, "version", "The coinbase transaction version"},
             {Type::NUM, "locktime", "The coinbase transaction's locktime (nLockTime)"},
             {Type::NUM, "sequence", "The coinbase input's sequence number (nSequence)"},
             {Type::STR_HEX, "coinbase", "The coinbase input's script"},
             {Type::STR_HEX, "witness", /*optional=*/true,
              "The coinbase input's first (and only) witness stack element, if present"},
         }},
    };
    // The order of the two inserts matters. "tx" goes in at index 6, right after the merkle root
    // at index 5, while the header rows still have their own positions. Inserting the four block
    // members at index 2 first would push the merkle root to index 9. Both indices rely on the
    // order of BlockHeaderResultDoc.
    entries.insert(entries.begin() + 6, tx_entry);
    entries.insert(entries.begin() + 2, block_members.begin(), block_members.end());
    if (!summary) return entries;
    bool first{true};
    for (RPCResult& entry : entries) {
        if (entry.m_key_name == "tx") continue;
        RPCResultOptions opts{entry.m_opts};
        // The first collapsed row carries the summary text and the later ones are silent, so the
        // help shows the summary once. The copied options keep whatever else the row had set.
        opts.elision = first ? RPCResultElision{*summary} : RPCResultElision{SilentElision{}};
        first = false;
        entry = RPCResult{entry, std::move(opts)};
    }
    return entries;
}

RPCResult TxArrayDoc(const TxDocOptions& opts)
{
    return RPCResult{Type::ARR, "tx", "", {RPCResult{Type::OBJ, "", "", TxDoc(opts)}}};
}

// The fee text says when the fee is left out, which matches UndoForJSON returning nothing.
TxDocOptions VerbosityTwoTxDoc()
{
    return TxDocOptions{
        .txid_doc = "The transaction id",
        .elision_mode = ElisionMode::WithSummary,
        .elision_summary =
            "The transactions in the format of the getrawtransaction RPC. Different from verbosity = 1 "
            "\"tx\" result",
        .fee = true,
        .hex = true,
        .fee_doc =
            "The transaction fee in " + CURRENCY_UNIT + ", omitted if block undo data is not available",
    };
}

} // namespace

RPCMethod getblock()
{
    return RPCMethod{
        "getblock",
        "If verbosity is 0, returns a string that is serialized, hex-encoded data for block 'hash'.\n"
        "If verbosity is 1, returns an Object with information about block <hash>.\n"
        "If verbosity is 2, returns an Object with information about block <hash> and information about each "
        "transaction.\n"
        "If verbosity is 3, returns an Object with information about block <hash> and information about each "
        "transaction, including prevout information for inputs (only for unpruned blocks in the current best "
        "chain).\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{1},
             "0 for hex-encoded data, 1 for a JSON object, 2 for JSON object with transaction data, and 3 "
             "for JSON "
             "object with transaction data including prevout information for inputs",
             RPCArgOptions{.skip_type_check = true}},
        },
        {
            RPCResult{"for verbosity = 0", Type::STR_HEX, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
            RPCResult{
                "for verbosity = 1", Type::OBJ, "", "",
                BlockResultDoc(RPCResult{
                    Type::ARR, "tx", "The transaction ids", {{Type::STR_HEX, "", "The transaction id"}}})},
            RPCResult{"for verbosity = 2", Type::OBJ, "", "",
                      BlockResultDoc(TxArrayDoc(VerbosityTwoTxDoc()), "Same output as verbosity = 1")},
            RPCResult{"for verbosity = 3", Type::OBJ, "", "",
                      BlockResultDoc(TxArrayDoc(TxDocOptions{
                                         .txid_doc = "The transaction id",
                                         .elision_mode = ElisionMode::WithoutSummary,
                                         .prevout = true,
                                         .prevout_optional = true,
                                         .fee = true,
                                         .hex = true,
                                         .vin_item_doc = "",
                                         .prevout_doc = "(Only if undo information is available)",
                                         .vin_inner_elision = "The same output as verbosity = 2",
                                     }),
                                     "Same output as verbosity = 2")},
        },
        RPCExamples{HelpExampleCommandLine("getblock", EXAMPLE_BLOCK_HASH_ARG) +
                    HelpExampleJsonRpc("getblock", EXAMPLE_BLOCK_HASH_ARG)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashParam(request.params[0], "blockhash")};
            // Booleans are allowed as well as numbers, which is why the argument is declared with
            // skip_type_check.
            const int verbosity{
                ParseVerbosityArg(request.params[1], /*default_verbosity=*/1, /*allow_bool=*/true)};

            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            // Entry and tip come from one hold of cs_main, so the confirmations are computed
            // against a tip that was current when the block was found. The lock is not held during
            // the file read and the building of the JSON.
            const auto [pblockindex, tip]{LookupBlockAndTip(chainman, hash)};

            // Both output forms start from the stored bytes, so a pruned or unreadable block fails
            // in the same way at every verbosity.
            const std::vector<std::byte> data{ReadRawBlockOrThrow(chainman.m_blockman, *pblockindex)};
            // Negative values count as 0 too. The bytes go out as stored, with no decoding.
            if (verbosity <= 0) return BytesToHex(data);

            CBlock block;
            // The stored form includes witnesses, so it has to be decoded with the witness
            // parameters for the sizes and the ids to come out right.
            SpanReader{data} >> TX_FORM_WITNESS(block);

            // The most detailed form is the starting value, so 3 and anything above it, such as 7,
            // give the same result; only 1 and 2 select less.
            TxVerbosity tx_verbosity{TxVerbosity::SHOW_DETAILS_PREVOUTS};
            if (verbosity == 1) {
                tx_verbosity = TxVerbosity::IDS_ONLY;
            } else if (verbosity == 2) {
                tx_verbosity = TxVerbosity::SHOW_DETAILS;
            }
            return blockToJSON(chainman.m_blockman, block, *CHECK_NONFATAL(tip), *pblockindex, tx_verbosity,
                               chainman.GetConsensus().pow_limit, RPCInterruptionPoint);
        }};
}
