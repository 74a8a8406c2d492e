// gettxout: one unspent output as the node sees it now, from the coins
// cache and, unless declined, the mempool.
#include <node/rpc/blockchain_commands.h>

#include <common/rpc/protocol.h>
#include <common/rpc/request.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <node/blockstorage/blockmanager.h>
#include <node/coins/coinscache.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/coins_view_mempool.h>
#include <node/mempool/txmempool.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/validation/chainstate.h>
#include <util/base/check.h>
#include <util/names/shared_texts.h>
#include <util/threads/sync.h>

#include <mutex>
#include <optional>

RPCMethod gettxout()
{
    return RPCMethod{
        "gettxout",
        "Returns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"n", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "vout number"},
            {"include_mempool", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to include the mempool. Note that an unspent output that is spent in the mempool won't "
             "appear."},
        },
        {
            RPCResult{"If the UTXO was not found", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{
                "Otherwise",
                RPCResult::Type::OBJ,
                "",
                "",
                {
                    {RPCResult::Type::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                    {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                    {RPCResult::Type::AMOUNT, "value", "The transaction value in " + CURRENCY_UNIT},
                    {RPCResult::Type::OBJ,
                     "scriptPubKey",
                     "",
                     {
                         {RPCResult::Type::STR, "asm", "Disassembly of the output script"},
                         {RPCResult::Type::STR, "desc", "Inferred descriptor for the output"},
                         {RPCResult::Type::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                         {RPCResult::Type::STR, "type", "The type, eg pubkeyhash"},
                         {RPCResult::Type::STR, "address", /*optional=*/true,
                          "The Zarnock address (only if a well-defined address exists)"},
                     }},
                    {RPCResult::Type::BOOL, "coinbase", "Coinbase or not"},
                }},
        },
        RPCExamples{"\nGet unspent transactions\n" + HelpExampleCommandLine("listunspent", "") +
                    "\nView the details\n" + HelpExampleCommandLine("gettxout", "\"txid\" 1") +
                    "\nAs a JSON-RPC call\n" + HelpExampleJsonRpc("gettxout", "\"txid\", 1")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            MainLock lock{cs_main};

            const Txid hash{Txid::FromUint256(ParseHashParam(request.params[0], "txid"))};
            const COutPoint out{hash, request.params[1].read_int<uint32_t>()};
            const bool include_mempool{request.params[2].is_null() || request.params[2].read_bool()};

            Chainstate& chainstate{chainman.GetCurrentChainstate()};
            CCoinsViewCache* coins_view{&chainstate.CoinsTip()};

            std::optional<Coin> coin;
            if (include_mempool) {
                const CTxMemPool& mempool{EnsureMempool(node)};
                LockGuard mempool_lock{mempool.m_mutex};
                CCoinsViewMemPool view{coins_view, mempool};
                if (!mempool.IsOutpointSpentInPool(out)) coin = view.GetCoin(out);
            } else {
                coin = coins_view->GetCoin(out);
            }
            if (!coin) return UniValue{};

            const CBlockIndex* pindex{chainstate.m_blockman.LookupBlockIndex(coins_view->GetBestBlock())};
            CHECK_NONFATAL(pindex);
            UniValue ret{UniValue::JOBJ};
            ret.append_pair("bestblock", pindex->GetBlockHash().HexText());
            if (coin->nHeight == MEMPOOL_COIN_HEIGHT) {
                ret.append_pair("confirmations", 0);
            } else {
                ret.append_pair("confirmations", static_cast<int64_t>(pindex->nHeight - coin->nHeight + 1));
            }
            ret.append_pair("value", AmountToUniValue(coin->out.nValue));
            UniValue script{UniValue::JOBJ};
            ScriptToUniv(coin->out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            ret.append_pair("scriptPubKey", std::move(script));
            ret.append_pair("coinbase", static_cast<bool>(coin->fCoinBase));
            return ret;
        }};
}
