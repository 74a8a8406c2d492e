// The mining command family: its registration, the VIP22 reply of a block
// validation state, the nonce search shared by the generation commands,
// and the process-wide block-template cache of getblocktemplate.
#ifndef ZARNOCK_NODE_RPC_MINING_H
#define ZARNOCK_NODE_RPC_MINING_H

#include <consensus/primitives/block.h>
#include <consensus/rules/validation.h>
#include <consensus/script/script.h>
#include <util/json/univalue.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CRPCTable;
class ChainstateManager;
namespace interfaces {
class Mining;
} // namespace interfaces

/** Appends the eleven mining commands to `table` in their table order; only
 *  while the RPC server is not running. The entries live until exit. */
void AppendMiningRPCCommands(CRPCTable& table);

/** Null for a valid state, the reject reason (or "rejected") for an invalid
 *  one; an error state throws -25 with the state's text. */
UniValue VIP22ReplyFromState(const BlockValidationState& state);

/**
 * Searches nonces of `block` (merkle root set first) from its own nonce up
 * to 0xfffffffe, one try of `max_tries` each. False when the tries ran out
 * or the chainstate manager was interrupted; true with `block_out` set when
 * a solution was found (and, with `process_new_block`, accepted: a block
 * that validation refuses throws -32603), true with `block_out` empty when
 * the nonce space ran out. Caller must not hold cs_main.
 */
bool mineBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
               std::shared_ptr<const CBlock>& block_out, bool process_new_block);

/** The one output script that the descriptor text pays (the second of two
 *  or three, the third of four). False with `error` set when the text is no
 *  descriptor; throws -8 for a multipath or ranged descriptor and -5 when
 *  its script needs private keys. */
bool getScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error);

/** Mines up to `nGenerate` blocks paying `coinbase_output_script`, one
 *  template each, on one shared try budget; the hashes of the blocks mined
 *  (possibly none) as a JSON array. */
UniValue generateBlocks(ChainstateManager& chainman, interfaces::Mining& miner,
                        const CScript& coinbase_output_script, int nGenerate, uint64_t nMaxTries);

/** Drops the cached block template, which points into the mining interface
 *  and the chainstate. Shutdown calls it once the RPC server and its
 *  workers have stopped, before the node's components are destroyed. Takes
 *  cs_main. */
void ReleaseBlockTemplateCache();

#endif // ZARNOCK_NODE_RPC_MINING_H
