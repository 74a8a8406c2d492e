// Checks of the network address options made before any socket is opened:
// malformed ports and host:port values, and the warning for a listening
// port that peers are unlikely to connect to.
#ifndef ZARNOCK_NODE_INIT_HOSTPORT_CHECKS_H
#define ZARNOCK_NODE_INIT_HOSTPORT_CHECKS_H

#include <common/net/netaddress.h>
#include <node/net/connman.h>
#include <util/strings/translation.h>

#include <cstdint>
#include <optional>

class ArgsManager;

/** True when "-port", "-rpcport" and every value of the address options are
 *  acceptable; otherwise reports the first bad one as an init error
 *  ("Invalid port specified in %s: '%s'", the value as the user wrote it)
 *  and returns false. */
bool ValidateHostPortOptions(const ArgsManager& args);

/** The first listening address (white-bind, plain bind, onion bind, in
 *  that order) that occurs a second time; nothing when all differ. */
std::optional<CService> FindDuplicateBind(const CConnman::Options& options);

//! The warning for listening on a port of the bad-ports list.
bilingual_str MakeBadPortWarning(const char* option, uint16_t port);

#endif // ZARNOCK_NODE_INIT_HOSTPORT_CHECKS_H
