// Whether the logs a store is about to recover are its own: a log file put
// in the store's folder from elsewhere (another store's log, copied there
// at a number the store recovers) would otherwise be read into the store
// as writes it made.
#ifndef ZARNOCK_NODE_KVSTORE_OWN_LOG_CHECK_H
#define ZARNOCK_NODE_KVSTORE_OWN_LOG_CHECK_H

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <string>

/** Looks at every log the store in `folder` recovers at its opening (each
 *  log from the one its manifest names on, in number order) before any of
 *  them is read by the store.
 *
 *  The store numbers its writes in one sequence. The manifest holds the
 *  number of the last write made when it was last written to; the log it
 *  names began at or before the write after that one. Each later log was
 *  made when the writes of the log before it filled the store's memory,
 *  and goes on from the write after that log's last. A log whose first write does
 *  not fit is not one the store wrote: it is refused, naming it, and
 *  nothing is read from it. What cannot be read here (no manifest, a
 *  damaged record) is left to the store, which tells it as it does.
 *  Reads go through `env`, whose refusal to open a log (a link, a pipe, a
 *  file with more names at its name) is returned. */
leveldb::Status CheckLogsToRecover(leveldb::Env& env, const std::string& folder);

#endif // ZARNOCK_NODE_KVSTORE_OWN_LOG_CHECK_H
