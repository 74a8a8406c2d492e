#include <node/interfaces/node_context.h>

#include <common/keys/key.h>
#include <node/fees/fee_estimator_manager.h>
#include <node/init/kernel_context.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/kernel/kernel_notifications.h>
#include <node/kernel/signals.h>
#include <node/kernel/warnings.h>
#include <node/mempool/txmempool.h>
#include <node/net/addrman.h>
#include <node/net/banman.h>
#include <node/net/connman.h>
#include <node/net/netgroup.h>
#include <node/net/torcontroller.h>
#include <node/p2p/peerman.h>
#include <node/validation/chainstate.h>
#include <node/validation/script_check.h>
#include <util/threads/scheduler.h>

namespace node {

// Out of line so that the owning pointers are destroyed where their types
// are complete.
NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

} // namespace node
