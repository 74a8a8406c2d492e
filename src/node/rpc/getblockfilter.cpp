// getblockfilter: the compact filter of one block and its filter header,
// from the running block filter index of the requested type, telling apart
// why none can be returned.
#include <node/rpc/blockchain_commands.h>

#include <common/blockfilter/blockfilter.h>
#include <common/rpc/protocol.h>
#include <consensus/chain/chain.h>
#include <crypto/bytes/hex_base.h>
#include <node/blockstorage/blockmanager.h>
#include <node/index/blockfilterindex.h>
#include <node/kernel/validation_lock.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/validation/chainstate.h>
#include <util/format/tinyformat.h>

#include <string>

// Serves a block's compact filter and filter header from the index of the requested type. The
// handler checks its inputs from cheap to costly: hash, filter type, whether that index is
// running, then the block itself under cs_main. It notes the index state before reading, and uses
// that note together with the block's chain status to explain a failed read. The result is built
// only when both filter and header were read.
RPCMethod getblockfilter()
{
    return RPCMethod{
        "getblockfilter",
        "Retrieve a VIP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hash of the block"},
            {"filtertype", RPCArg::Type::STR, RPCArg::Default{BlockFilterTypeToName(BlockFilterType::Basic)},
             "The type name of the filter"},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_HEX, "filter", "the hex-encoded filter data"},
                      {RPCResult::Type::STR_HEX, "header", "the hex-encoded filter header"},
                  }},
        RPCExamples{HelpExampleCommandLine("getblockfilter", EXAMPLE_BLOCK_HASH_ARG + " \"basic\"") +
                    HelpExampleJsonRpc("getblockfilter", EXAMPLE_BLOCK_HASH_ARG + ", \"basic\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const uint256 block_hash{ParseHashParam(request.params[0], "blockhash")};
            const std::string filtertype_name{self.ArgValue<std::string_view>(1)};
            BlockFilterType filtertype;
            if (!BlockFilterTypeFromName(filtertype_name, filtertype)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
            }
            // A null result means no index of this type is running, which is reported separately
            // from a block that has no filter.
            BlockFilterIndex* index{FindBlockFilterIndex(filtertype)};
            if (!index) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, FilterIndexOffText(filtertype_name));
            }
            ChainstateManager& chainman{EnsureAnyChainman(request.context)};
            const CBlockIndex* block_index;
            bool block_was_connected;
            bool block_on_active_chain;
            {
                // One lock covers the lookup and both chain facts, so they describe the same
                // moment. It is released before the index reads; the block pointer stays usable
                // because block index entries are not freed while the node runs.
                MainLock lock{cs_main};
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (!block_index) throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                block_was_connected = FilterBlockWasConnected(*block_index);
                block_on_active_chain = chainman.CurrentChainstate().m_chain.Contains(block_index);
            }
            // Must be taken before the reads below, since DescribeMissingFilter receives it as the
            // state the lookup started from.
            const IndexLookupStart start{index->StartLookup()};

            BlockFilter filter;
            uint256 filter_header;
            // The header is tried only if the filter was read; a failure of either takes the same
            // path.
            if (!index->ReadFilterForBlock(block_index, filter) ||
                !index->GetFilterHeader(block_index, filter_header)) {
                const FilterMiss miss{DescribeMissingFilter(*index, start, *block_index, block_was_connected,
                                                            block_on_active_chain)};
                // Other kinds of miss keep the general code. A block that is not in the index
                // counts as a bad key, and damaged data as an internal error.
                int code{RPC_MISC_ERROR};
                if (miss.kind == FilterMiss::Kind::NotInIndex) code = RPC_INVALID_ADDRESS_OR_KEY;
                if (miss.kind == FilterMiss::Kind::Damaged) code = RPC_INTERNAL_ERROR;
                throw BuildRPCErrorObject(code, miss.text);
            }
            UniValue result{UniValue::JOBJ};
            result.append_pair("filter", BytesToHex(filter.GetEncodedFilter()));
            result.append_pair("header", filter_header.HexText());
            return result;
        }};
}
