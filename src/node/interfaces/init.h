// The process-level factory of a program that contains the node: the first
// object the entry point makes, from which the entry and start-up code get
// the interfaces of the node, and which tells the option registration whether
// IPC listening is possible and which executable name the version text
// shows. Every operation has a neutral default, so a program overrides only
// what it provides.
#ifndef ZARNOCK_NODE_INTERFACES_INIT_H
#define ZARNOCK_NODE_INTERFACES_INIT_H

#include <common/interfaces/echo.h>
#include <node/interfaces/chain.h>
#include <node/interfaces/mining.h>
#include <node/interfaces/node.h>
#include <node/interfaces/rpc.h>
#include <node/interfaces/wallet_loader.h>
#include <node/interfaces/zmq_steps.h>

#include <memory>
#include <stdexcept>

namespace interfaces {

class Ipc;

class Init
{
public:
    virtual ~Init() = default;
    virtual std::unique_ptr<Node> makeNode() { return nullptr; }
    virtual std::unique_ptr<Chain> makeChain() { return nullptr; }
    virtual std::unique_ptr<Mining> makeMining() { return nullptr; }
    virtual std::unique_ptr<WalletLoader> makeWalletLoader(Chain& /*chain*/) { return nullptr; }
    virtual std::unique_ptr<Echo> makeEcho() { return nullptr; }
    virtual std::unique_ptr<Rpc> makeRpc() { return nullptr; }
    //! The ZeroMQ notification steps of start-up and shutdown; null when
    //! the program has none.
    virtual ZmqSteps* zmqSteps() { return nullptr; }
    //! The process's IPC service; null when the program has none.
    virtual Ipc* ipc() { return nullptr; }
    virtual bool canListenIpc() { return false; }
    //! The executable name the version text shows; null for none.
    virtual const char* exeName() { return nullptr; }
    //! The maker of an earlier mining interface, which clients of that
    //! generation still call; always refused.
    virtual std::unique_ptr<Mining> makeMiningOld2()
    {
        throw std::runtime_error("Old mining interface (@2) not supported. Please update your client!");
    }
};

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_INIT_H
