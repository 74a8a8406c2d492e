// What the connection manager calls: the peer manager's interface to the
// connections, and the user-interface notifications of the network.
#ifndef ZARNOCK_NODE_NET_NET_EVENTS_H
#define ZARNOCK_NODE_NET_NET_EVENTS_H

#include <common/net/service_flags.h>
#include <util/strings/translation.h>
#include <util/threads/sync.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CNode;

/** Held by the "msghand" thread for its whole life; the peer-processing code
 *  relies on it around message processing. */
extern Mutex g_message_processing_mutex;

/** The peer manager as the connection manager sees it. Objects are never
 *  destroyed through this interface. */
class NetEventsInterface
{
public:
    /** Once per node, before it joins the node list. */
    virtual void InitializeNode(const CNode& node, NodeServices our_services) = 0;
    /** Once per node, right before it is destroyed. */
    virtual void FinalizeNode(const CNode& node) = 0;
    /** The flags include every service wanted from outbound peers. */
    virtual bool HasDesiredServices(NodeServices services) = 0;
    /** On "msghand": handles received messages; true when more work is
     *  pending for this node. */
    virtual bool ProcessMessages(CNode& node, std::atomic<bool>& interrupt) = 0;
    /** On "msghand": produces the node's outgoing messages. */
    virtual bool SendMessages(CNode& node) = 0;

protected:
    ~NetEventsInterface() = default;
};

#endif // ZARNOCK_NODE_NET_NET_EVENTS_H
