// The REST interface's life: its handlers are registered on the HTTP server
// at start-up (only with -rest) and removed at shutdown.
#ifndef ZARNOCK_NODE_REST_REST_H
#define ZARNOCK_NODE_REST_REST_H

#include <any>

/** Registers one prefix handler per endpoint, in the endpoint table's
 *  order; each keeps a copy of `context` (a node::NodeContext pointer).
 *  Between InitHTTPServer and StartHTTPServer. */
void StartREST(const std::any& context);

/** The REST interface's interrupt step; it holds nothing to interrupt. */
void InterruptREST();

/** Removes the handlers that StartREST registered; harmless when it never
 *  ran. Before the HTTP server stops. */
void UnregisterRESTHandlers();

#endif // ZARNOCK_NODE_REST_REST_H
