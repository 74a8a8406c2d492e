// The node's user-agent text as announced in "version": fixed once at
// start-up (with the user's comments), read by the peer manager.
#ifndef ZARNOCK_NODE_P2P_USER_AGENT_H
#define ZARNOCK_NODE_P2P_USER_AGENT_H

#include <string>

/** The text set by SetUserAgentText, or the plain agent of this release
 *  before it is set. */
std::string UserAgentText();
/** Start-up only, before the network threads run. */
void SetUserAgentText(std::string text);

#endif // ZARNOCK_NODE_P2P_USER_AGENT_H
