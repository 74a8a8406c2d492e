// Turning the mempool's command-line and configuration options into the
// fields of its options record, refusing inconsistent or out-of-range
// settings before any mempool exists.
#ifndef ZARNOCK_NODE_MEMPOOL_MEMPOOL_ARGS_H
#define ZARNOCK_NODE_MEMPOOL_MEMPOOL_ARGS_H

#include <node/mempool/mempool_options.h>
#include <util/base/result.h>

class ArgsManager;
class CChainParams;

/**
 * Overwrites the fields of `opts` whose options are set (the others keep
 * their value) in a fixed order. On an error the fields handled before it
 * stay updated and the later ones are left alone. Values that are scaled
 * into bytes or seconds, and values stored in fewer bits than they were
 * given in, must fit: an out-of-range value is an error, never a wrapped
 * number.
 */
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                       kernel::MemPoolOptions& opts);

#endif // ZARNOCK_NODE_MEMPOOL_MEMPOOL_ARGS_H
