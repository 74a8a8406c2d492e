// The process-level factory of a program that contains the node: the first
// object the entry point makes, from which the entry and start-up code get
// the interfaces of the node, and which tells the option registration whether
// IPC listening is possible and which executable name the version text
// shows. Every operation has a neutral default, so a program overrides only
// what it provides.
#ifndef ZARNOCK_NODE_INTERFACES_INIT_H
#define ZARNOCK_NODE_INTERFACES_INIT_H

#include <common/interfaces/echo.h>

#include <memory>

namespace interfaces {

class Ipc;

/** The operations that hand out the node, chain, mining, wallet-loader and
 *  RPC interfaces join this class together with those interfaces. */
class Init
{
public:
    virtual ~Init() = default;
    virtual std::unique_ptr<Echo> makeEcho() { return nullptr; }
    //! The process's IPC service; null when the program has none.
    virtual Ipc* ipc() { return nullptr; }
    virtual bool canListenIpc() { return false; }
    //! The executable name the version text shows; null for none.
    virtual const char* exeName() { return nullptr; }
};

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_INIT_H
