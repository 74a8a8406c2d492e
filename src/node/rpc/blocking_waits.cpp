#include <node/rpc/blocking_waits.h>

#include <node/http/dispatch.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/threads/threadpool.h>

#include <mutex>

namespace {

Mutex g_blocking_mutex;
//! Guarded by g_blocking_mutex.
size_t g_blocking_waits{0};

} // namespace

BlockingWaitSlot::BlockingWaitSlot()
{
    const size_t workers{HTTPWorkerPool().WorkersCount()};
    LockGuard lock{g_blocking_mutex};
    if (workers == 0 || g_blocking_waits + 1 < workers) {
        ++g_blocking_waits;
        m_granted = true;
    }
    // Shows when a wait has taken its worker (or was refused one): a client
    // sees the command running before it gets here.
    LogAtDebug(KzLog::RPC, "A long wait %s a worker: %u of %u workers held by waits\n",
               m_granted ? "holds" : "was refused", g_blocking_waits, workers);
}

BlockingWaitSlot::~BlockingWaitSlot()
{
    if (!m_granted) return;
    LockGuard lock{g_blocking_mutex};
    --g_blocking_waits;
}
