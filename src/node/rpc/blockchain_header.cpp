// Block headers as JSON: the header object that getblockheader, every block
// object and the REST header endpoint share, and the getblockheader command.
#include <node/rpc/blockchain.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <consensus/arith/arith_uint256.h>
#include <consensus/chain/chain.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/blockchain_commands.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/rpc/result_helpers.h>
#include <node/validation/chainstate.h>
#include <util/format/tinyformat.h>
#include <util/json/univalue.h>

#include <string>

UniValue DescribeBlockHeader(const CBlockIndex& tip, const CBlockIndex& blockindex, const uint256& pow_limit)
{
    // The entry lies on the tip's chain below the tip exactly when the tip's
    // ancestor one height above it is its child.
    const CBlockIndex* next{tip.GetAncestor(blockindex.nHeight + 1)};
    if (next != nullptr && next->pprev != &blockindex) next = nullptr;
    int confirmations{-1};
    if (next != nullptr) {
        confirmations = tip.nHeight - blockindex.nHeight + 1;
    } else if (&blockindex == &tip) {
        confirmations = 1;
    }

    UniValue result{UniValue::JOBJ};
    result.reserve_values(16);
    result.append_pair("hash", blockindex.GetBlockHash().HexText());
    result.append_pair("confirmations", confirmations);
    result.append_pair("height", blockindex.nHeight);
    result.append_pair("version", blockindex.nVersion);
    result.append_pair("versionHex",
                       tinyformat::FormatToString("%08x", static_cast<uint32_t>(blockindex.nVersion)));
    result.append_pair("merkleroot", blockindex.hashMerkleRoot.HexText());
    result.append_pair("time", blockindex.nTime);
    result.append_pair("mediantime", blockindex.MedianTimeOfLast11());
    result.append_pair("nonce", blockindex.nNonce);
    result.append_pair("bits", tinyformat::FormatToString("%08x", blockindex.nBits));
    result.append_pair("target", GetTarget(blockindex, pow_limit).HexText());
    result.append_pair("difficulty", ComputeDifficulty(blockindex));
    result.append_pair("chainwork", ArithToUint256(blockindex.nChainWork).HexText());
    result.append_pair("nTx", blockindex.nTx);
    if (blockindex.pprev != nullptr) {
        result.append_pair("previousblockhash", blockindex.pprev->GetBlockHash().HexText());
    }
    if (next != nullptr) result.append_pair("nextblockhash", next->GetBlockHash().HexText());
    return result;
}

std::vector<RPCResult> BlockHeaderResultDoc(const std::string& chainwork_doc)
{
    using Type = RPCResult::Type;
    return {
        {Type::STR_HEX, "hash", "the block hash (same as provided)"},
        {Type::NUM, "confirmations",
         "The number of confirmations, or -1 if the block is not on the main chain"},
        {Type::NUM, "height", "The block height or index"},
        {Type::NUM, "version", "The block version"},
        {Type::STR_HEX, "versionHex", "The block version formatted in hexadecimal"},
        {Type::STR_HEX, "merkleroot", "The merkle root"},
        {Type::NUM_TIMESTAMP, "time", "The block time expressed in " + UNIX_EPOCH_TIME},
        {Type::NUM_TIMESTAMP, "mediantime", "The median block time expressed in " + UNIX_EPOCH_TIME},
        {Type::NUM, "nonce", "The nonce"},
        {Type::STR_HEX, "bits", "nBits: compact representation of the block difficulty target"},
        {Type::STR_HEX, "target", "The difficulty target"},
        {Type::NUM, "difficulty", "The difficulty"},
        {Type::STR_HEX, "chainwork", chainwork_doc},
        {Type::NUM, "nTx", "The number of transactions in the block"},
        {Type::STR_HEX, "previousblockhash", /*optional=*/true,
         "The hash of the previous block (if available)"},
        {Type::STR_HEX, "nextblockhash", /*optional=*/true, "The hash of the next block (if available)"},
    };
}

RPCMethod getblockheader()
{
    using Type = RPCResult::Type;
    return RPCMethod{
        "getblockheader",
        "If verbose is false, returns a string that is serialized, hex-encoded data for blockheader 'hash'.\n"
        "If verbose is true, returns an Object with information about blockheader <hash>.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The block hash"},
            {"verbose", RPCArg::Type::BOOL, RPCArg::Default{true},
             "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{
                "for verbose = true", Type::OBJ, "", "",
                BlockHeaderResultDoc("Expected number of hashes required to produce the current chain")},
            RPCResult{"for verbose=false", Type::STR_HEX, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        RPCExamples{HelpExampleCommandLine("getblockheader", EXAMPLE_BLOCK_HASH_ARG) +
                    HelpExampleJsonRpc("getblockheader", EXAMPLE_BLOCK_HASH_ARG)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash{ParseHashParam(request.params[0], "hash")};
            const bool verbose{request.params[1].is_null() || request.params[1].read_bool()};

            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const auto [pblockindex, tip]{LookupBlockAndTip(chainman, hash)};

            if (!verbose) {
                DataStream stream;
                stream << pblockindex->ToBlockHeader();
                return BytesToHex(std::span<const std::byte>{stream.data(), stream.size()});
            }
            // An entry is always at or below some tip once the chain has one.
            return DescribeBlockHeader(*CHECK_NONFATAL(tip), *pblockindex, chainman.GetConsensus().pow_limit);
        }};
}
