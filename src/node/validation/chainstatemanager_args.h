// The chainstate manager's options read from the node's settings, and the
// recycle-mode questions start-up asks before loading an existing chainstate.
#ifndef ZARNOCK_NODE_VALIDATION_CHAINSTATEMANAGER_ARGS_H
#define ZARNOCK_NODE_VALIDATION_CHAINSTATEMANAGER_ARGS_H

#include <node/coins/txdb.h>
#include <node/validation/chainstate.h>
#include <util/base/result.h>
#include <util/files/fs.h>

#include <string>

class ArgsManager;

namespace node {

/** Reads the validation settings into `opts`; stops at the first invalid
 *  value with its error (later members stay untouched). `data_dir` decides
 *  whether an unconfigured recycle mode defers to recorded chain data. */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const fs::path& data_dir,
                                       ChainstateManager::Options& opts);
/** As above, with the processor count given (for tests). */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const fs::path& data_dir, int processor_count,
                                       ChainstateManager::Options& opts);

/** The data directory holds a chainstate, a snapshot chainstate or a block
 *  index. */
bool HasExistingChainData(const fs::path& data_dir);
/** The recycle mode the user configured (forced values left out), else the
 *  plain "-recyclemode" option with default "block". */
std::string GetConfiguredRecycleMode(const ArgsManager& args);
bool IsRecycleModeConfigured(const ArgsManager& args);
/** "-dbbatchsize" and "-dbcrashratio". */
void ReadCoinsDBArgs(const ArgsManager& args, CoinsDBOptions& options);

} // namespace node

#endif // ZARNOCK_NODE_VALIDATION_CHAINSTATEMANAGER_ARGS_H
