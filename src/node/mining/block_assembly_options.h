// The settings that shape a block template. Four of them are optional: the
// node reads them once from the command line, a mining client may set its
// own, the unset ones are filled from the node's, and whatever is still
// unset when an assembler is built gets a fixed default. The consistency
// check names the command-line option when the values came from there and
// the record field otherwise.
#ifndef ZARNOCK_NODE_MINING_BLOCK_ASSEMBLY_OPTIONS_H
#define ZARNOCK_NODE_MINING_BLOCK_ASSEMBLY_OPTIONS_H

#include <common/policy/feerate.h>
#include <consensus/script/script.h>
#include <util/base/result.h>

#include <cstdint>
#include <optional>

class ArgsManager;

//! The least weight a template may keep back for its header and coinbase.
inline constexpr uint64_t MINIMUM_BLOCK_RESERVED_WEIGHT{2000};
//! Sigops cost kept for the coinbase outputs unless a caller says otherwise.
inline constexpr uint64_t DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS{400};

struct BlockAssemblyOptions
{
    //! Draw transactions from the mempool; false gives a coinbase-only block.
    bool use_mempool{true};
    //! The least fee rate of a chunk that is taken.
    std::optional<CFeeRate> block_min_fee_rate{};
    //! Log the modified fee rate of every transaction added.
    std::optional<bool> print_modified_fee{};
    std::optional<uint64_t> block_reserved_weight{};
    std::optional<uint64_t> block_max_weight{};
    uint64_t coinbase_output_max_additional_sigops{DEFAULT_COINBASE_OUTPUT_MAX_ADDITIONAL_SIGOPS};
    //! OP_TRUE: anyone can spend.
    CScript coinbase_output_script{CScript{} << OP_1};
    //! Run the finished template through the block validity test.
    bool test_block_validity{true};
};

namespace node {

/** The options with every unset optional field at its fixed default. */
BlockAssemblyOptions ApplyBlockCreateDefaults(BlockAssemblyOptions options);

/** `options` with each unset optional field taken from `node_options` (set
 *  there or not); the other fields always stay those of `options`. */
BlockAssemblyOptions FillUnsetAssemblyOptions(BlockAssemblyOptions options,
                                              const BlockAssemblyOptions& node_options);

/** Completes `options` in place with the fixed defaults, then checks the
 *  weights and the coinbase sigops against the consensus limits. Messages
 *  name the command-line options when `from_args`, the fields otherwise. */
util::Result<void> CheckBlockAssemblyOptions(BlockAssemblyOptions& options, bool from_args);

/** The node's options from "-blockmintxfee", "-printpriority",
 *  "-blockreservedweight" and "-blockmaxweight", completed and checked. */
util::Result<BlockAssemblyOptions> BlockAssemblyOptionsFromArgs(const ArgsManager& args);

} // namespace node

#endif // ZARNOCK_NODE_MINING_BLOCK_ASSEMBLY_OPTIONS_H
