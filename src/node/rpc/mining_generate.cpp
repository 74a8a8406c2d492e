// Mining inside the node: the nonce search over a template's block, the loop
// over a number of blocks, and the commands that mine to an address or mine
// one block of given transactions, to an address or an output descriptor.
#include <node/rpc/mining.h>
#include <node/rpc/mining_commands.h>

#include <common/keys/addresstype.h>
#include <common/keys/key_io.h>
#include <common/pow/pow.h>
#include <common/rpc/protocol.h>
#include <common/script/descriptor.h>
#include <common/script/quoted_input.h>
#include <common/script/signingprovider.h>
#include <common/textforms/core_io.h>
#include <consensus/chain/chain.h>
#include <consensus/rules/merkle.h>
#include <consensus/serialize/streams.h>
#include <crypto/bytes/hex_base.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node_context.h>
#include <node/kernel/validation_lock.h>
#include <node/mempool/txmempool.h>
#include <node/mining/block_assembly_options.h>
#include <node/mining/block_submission.h>
#include <node/rpc/arg_parsers.h>
#include <node/rpc/context.h>
#include <node/rpc/examples.h>
#include <node/validation/chainstate.h>
#include <node/validation/contextual_checks.h>
#include <node/validation/recycle.h>
#include <util/base/check.h>
#include <util/format/tinyformat.h>
#include <util/strings/strencodings.h>
#include <util/threads/signalinterrupt.h>

#include <limits>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace {

//! The try budget of generatetoaddress when "maxtries" is left out, and of
//! generateblock always.
constexpr uint64_t DEFAULT_MAX_TRIES{1000000};
//! A nonce the search never tests: reaching it ends the template.
constexpr uint32_t NONCE_EXHAUSTED{std::numeric_limits<uint32_t>::max()};

BlockAssemblyOptions GenerationOptions(const CScript& coinbase_output_script, bool use_mempool)
{
    BlockAssemblyOptions options;
    options.use_mempool = use_mempool;
    options.coinbase_output_script = coinbase_output_script;
    options.coinbase_output_max_additional_sigops = DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS;
    options.test_block_validity = true;
    return options;
}

std::unique_ptr<interfaces::BlockTemplate> NewTemplate(interfaces::Mining& miner,
                                                       const BlockAssemblyOptions& options)
{
    std::unique_ptr<interfaces::BlockTemplate> block_template{
        miner.makeBlockTemplate(options, /*cooldown=*/false)};
    CheckNonFatal(block_template != nullptr, std::source_location::current(), "block_template");
    return block_template;
}

const std::vector<RPCResult> GENERATED_HASHES_DOC{
    {RPCResult::Type::STR_HEX, "", "blockhash"},
};

} // namespace

bool mineBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
               std::shared_ptr<const CBlock>& block_out, bool process_new_block)
{
    block_out.reset();
    block.hashMerkleRoot = ComputeBlockTxMerkleRoot(block);
    if (max_tries == 0) return false;

    const Consensus::Params& consensus{chainman.GetConsensus()};
    const util::SignalInterrupt& interrupt{chainman.GetInterrupt()};
    while (block.nNonce != NONCE_EXHAUSTED) {
        if (CheckProofOfWork(block.GetHash(), block.nBits, consensus)) break;
        if (interrupt.IsSet()) break;
        ++block.nNonce;
        if (--max_tries == 0) return false;
    }
    // A solution found while the node stops is dropped.
    if (interrupt.IsSet()) return false;
    if (block.nNonce == NONCE_EXHAUSTED) return true;

    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    std::string failure;
    if (!chainman.ProcessNewBlock(block_out, /*force_accept=*/true, /*work_checked=*/true,
                                  /*newly_stored=*/nullptr, &failure)) {
        // The reason, when there is one, tells the user which file or rule.
        throw BuildRPCErrorObject(RPC_INTERNAL_ERROR,
                                  failure.empty() ? "ProcessNewBlock, block not accepted"
                                                  : "ProcessNewBlock, block not accepted: " + failure);
    }
    return true;
}

UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner,
                        const CScript& coinbase_output_script, int nGenerate, uint64_t nMaxTries)
{
    UniValue block_hashes{UniValue::JARR};
    const BlockAssemblyOptions options{GenerationOptions(coinbase_output_script, /*use_mempool=*/true)};
    while (nGenerate > 0) {
        if (chainman.GetInterrupt().IsSet()) break;
        std::shared_ptr<const CBlock> block_out;
        {
            const std::unique_ptr<interfaces::BlockTemplate> block_template{NewTemplate(miner, options)};
            if (!mineBlock(chainman, block_template->getBlockCopy(), nMaxTries, block_out,
                           /*process_new_block=*/true)) {
                break;
            }
        }
        if (block_out) {
            --nGenerate;
            block_hashes.append(block_out->GetHash().HexText());
        }
    }
    return block_hashes;
}

bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error)
{
    FlatSigningProvider key_provider;
    const std::vector<std::unique_ptr<Descriptor>> descs{
        ParseDescriptorString(std::string{descriptor}, key_provider, error, /*require_checksum=*/false)};
    if (descs.empty()) return false;
    if (descs.size() > 1) {
        throw BuildRPCErrorObject(RPC_INVALID_PARAMETER, "Multipath descriptor not accepted");
    }
    const Descriptor& desc{*descs.front()};
    if (desc.IsRange()) {
        throw BuildRPCErrorObject(
            RPC_INVALID_PARAMETER,
            "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    }
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    if (!desc.Expand(0, key_provider, scripts, provider)) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Cannot derive script without private keys");
    }
    CheckNonFatal(!scripts.empty() && scripts.size() <= 4, std::source_location::current(),
                  "scripts.size() > 0 && scripts.size() <= 4");
    // One script pays itself; of four, the third; of two or three, the second.
    if (scripts.size() == 1) {
        script = scripts[0];
    } else if (scripts.size() == 4) {
        script = scripts[2];
    } else {
        script = scripts[1];
    }
    return true;
}

RPCMethod generatetodescriptor()
{
    return RPCMethod{
        "generatetodescriptor",
        "Mine to a specified descriptor and return the block hashes.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks are generated."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The descriptor to send the newly generated zarnock to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{static_cast<int64_t>(DEFAULT_MAX_TRIES)},
             "How many iterations to try."},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", GENERATED_HASHES_DOC},
        RPCExamples{"\nGenerate 11 blocks to mydesc\n" +
                    HelpExampleCommandLine("generatetodescriptor", "11 \"mydesc\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{self.ArgValue<int>(self.GetParamIndex("num_blocks"))};
            const uint64_t max_tries{self.ArgValue<uint64_t>(self.GetParamIndex("maxtries"))};
            const std::string_view descriptor{
                self.ArgValue<std::string_view>(self.GetParamIndex("descriptor"))};

            CScript coinbase_output_script;
            std::string error;
            if (!getScriptFromDescriptor(descriptor, coinbase_output_script, error)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            return generateBlocks(chainman, miner, coinbase_output_script, num_blocks, max_tries);
        }};
}

RPCMethod generatetoaddress()
{
    return RPCMethod{
        "generatetoaddress",
        "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "How many blocks are generated."},
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The address to send the newly generated zarnock to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{static_cast<int64_t>(DEFAULT_MAX_TRIES)},
             "How many iterations to try."},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", GENERATED_HASHES_DOC},
        RPCExamples{"\nGenerate 11 blocks to myaddress\n" +
                    HelpExampleCommandLine("generatetoaddress", "11 \"myaddress\"") +
                    "If you are using the Vornalith wallet, you can get a new address to send the newly "
                    "generated zarnock to with:\n" +
                    HelpExampleCommandLine("getnewaddress", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{request.params[0].read_int<int>()};
            // A negative count widens with its sign: -1 is the largest
            // budget there is.
            const uint64_t max_tries{request.params[2].is_null() ? DEFAULT_MAX_TRIES
                                                                 : static_cast<uint64_t>(static_cast<int64_t>(
                                                                       request.params[2].read_int<int>()))};
            const CTxDestination destination{ParseDestination(request.params[1].get_str())};
            if (!IsValidDestination(destination)) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            ChainstateManager& chainman{EnsureChainman(node)};
            return generateBlocks(chainman, miner, ScriptForDestination(destination), num_blocks, max_tries);
        }};
}

RPCMethod generate()
{
    return RPCMethod{"generate",
                     "has been replaced by the -generate cli option. Refer to -help for more information.",
                     {},
                     {},
                     RPCExamples{""},
                     [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
                         throw BuildRPCErrorObject(RPC_METHOD_NOT_FOUND, self.ToString());
                     }};
}

namespace {

/** The transactions of generateblock's list, in order: mempool transactions
 *  by txid, the others decoded from hex. An element may be a private key
 *  given in the wrong place (the secret's 64 hex digits look like a txid),
 *  so the errors name it through QuoteInput. */
std::vector<CTransactionRef> CollectTransactions(const UniValue& transactions, const CTxMemPool& mempool)
{
    std::vector<CTransactionRef> txs;
    for (const UniValue& element : transactions.element_values()) {
        const std::string& text{element.get_str()};
        // A 64-digit hex text is always a txid, never a raw transaction.
        if (text.size() == 64 && IsHexString(text)) {
            const Txid txid{Txid::FromUint256(ParseHashParam(element, "rawtx/txid"))};
            CTransactionRef tx{mempool.get(txid)};
            if (!tx) {
                throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                          tinyformat::FormatToString("Transaction %s not in mempool.",
                                                                     QuoteInput(text, InputQuotes::Bare)));
            }
            txs.push_back(std::move(tx));
            continue;
        }
        CMutableTransaction mtx;
        if (!TransactionFromHex(mtx, text, /*try_no_witness=*/false, /*try_witness=*/true)) {
            throw BuildRPCErrorObject(
                RPC_DESERIALIZATION_ERROR,
                tinyformat::FormatToString(
                    "Transaction decode failed for %s. Make sure the tx has at least one input.",
                    QuoteInput(text, InputQuotes::Bare)));
        }
        txs.push_back(MakeTransactionRef(std::move(mtx)));
    }
    return txs;
}

/** Sets the coinbase value to the subsidy plus the recycle claim of the
 *  final transaction list: the coinbase of generateblock collects no fees.
 *  Caller holds cs_main. */
void ApplyRecycleReward(CBlock& block, ChainstateManager& chainman)
{
    AssertLockHeld(cs_main);
    Chainstate& chainstate{chainman.CurrentChainstate()};
    const int height{chainstate.m_chain.Height() + 1};
    CBlock origin_block;
    if (!chainman.CanComputeRecycleForBlock(origin_block, chainstate.m_chain.Tip())) {
        throw BuildRPCErrorObject(RPC_MISC_ERROR, "Cannot read recycle expiry origin block");
    }
    const Consensus::Params& consensus{chainman.GetConsensus()};
    const bool block_mode{chainman.m_options.recycle_mode == RecycleMode::BLOCK};
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vout[0].nValue =
        ComputeBlockSubsidy(height, consensus) +
        node::recycle::ComputeRecycleReward(chainstate.CoinsTip(), block, height, consensus,
                                            block_mode ? &origin_block : nullptr);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}

/** The payout of generateblock: a descriptor's script, else an address's.
 *  The descriptor parser's error text is dropped: a text that is neither
 *  gets one message for both. */
CScript PayoutScript(const std::string& output)
{
    CScript script;
    std::string descriptor_error;
    if (getScriptFromDescriptor(output, script, descriptor_error)) return script;
    const CTxDestination destination{ParseDestination(output)};
    if (!IsValidDestination(destination)) {
        throw BuildRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address or descriptor");
    }
    return ScriptForDestination(destination);
}

std::string BlockToHex(const CBlock& block)
{
    DataStream stream;
    stream << TX_FORM_WITNESS(block);
    return BytesToHex(std::span{stream.data(), stream.size()});
}

} // namespace

RPCMethod generateblock()
{
    return RPCMethod{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.\n"
        "Transaction fees are not collected in the block reward.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The address or descriptor to send the newly generated zarnock to."},
            {"transactions",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {
                 {"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, ""},
             }},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{RPCResult::Type::OBJ,
                  "",
                  "",
                  {
                      {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                       "hex of generated block, only present when submit=false"},
                  }},
        RPCExamples{"\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
                    HelpExampleCommandLine("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CScript coinbase_output_script{PayoutScript(request.params[0].get_str())};

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            interfaces::Mining& miner{EnsureMining(node)};
            const CTxMemPool& mempool{EnsureMempool(node)};
            const std::vector<CTransactionRef> txs{
                CollectTransactions(request.params[1].as_array(), mempool)};
            const bool process_new_block{request.params[2].is_null() ? true : request.params[2].read_bool()};

            ChainstateManager& chainman{EnsureChainman(node)};
            CBlock block;
            {
                MainLock lock{cs_main};
                block = NewTemplate(miner, GenerationOptions(coinbase_output_script, /*use_mempool=*/false))
                            ->getBlockCopy();
                CHECK_NONFATAL(block.vtx.size() == 1);
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                if (chainman.GetConsensus().recycling_enabled) ApplyRecycleReward(block, chainman);
                node::RebuildWitnessCommitment(block, chainman);
                const BlockValidationState state{TestBlockValidity(chainman.CurrentChainstate(), block,
                                                                   /*check_pow=*/false,
                                                                   /*check_merkle_root=*/false)};
                if (!state.IsValid()) {
                    throw BuildRPCErrorObject(
                        RPC_VERIFY_ERROR,
                        tinyformat::FormatToString("TestBlockValidity failed: %s", state.Describe()));
                }
            }

            std::shared_ptr<const CBlock> block_out;
            uint64_t max_tries{DEFAULT_MAX_TRIES};
            if (!mineBlock(chainman, std::move(block), max_tries, block_out, process_new_block) ||
                !block_out) {
                throw BuildRPCErrorObject(RPC_MISC_ERROR, "Failed to make block.");
            }
            UniValue obj{UniValue::JOBJ};
            obj.append_pair("hash", block_out->GetHash().HexText());
            if (!process_new_block) obj.append_pair("hex", BlockToHex(*block_out));
            return obj;
        }};
}
