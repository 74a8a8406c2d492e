// The start-up of the command-line client: its options, help and version,
// the data directory and configuration file, the network; and its process
// init object, which offers no node interfaces and no IPC.
#ifndef ZARNOCK_CLI_INIT_CLIENTINIT_H
#define ZARNOCK_CLI_INIT_CLIENTINIT_H

#include <node/interfaces/init.h>

#include <memory>

class ArgsManager;

//! AppInitRPC's answer that start-up succeeded and the driver is to run.
inline constexpr int CONTINUE_EXECUTION{-1};
//! -rpcclienttimeout without a value, in seconds.
inline constexpr int DEFAULT_HTTP_CLIENT_TIMEOUT{900};

//! The client's init object: no node interfaces, no IPC support.
class ZarnockBasicInit : public interfaces::Init
{
public:
    interfaces::Ipc* ipc() override { return m_ipc; }

private:
    //! The process's IPC support. This system builds none, so nothing is
    //! ever held and nothing needs destroying.
    interfaces::Ipc* const m_ipc{nullptr};
};

//! A new init object for the client; its IPC member stays empty.
std::unique_ptr<interfaces::Init> MakeClientInit(const char* exe_name, const char* process_argv0);

//! Registers every option of the client on `args`, in help order.
void RegisterClientOptions(ArgsManager& args);

//! The client's start-up over the process-wide option registry: 0 or 1 to
//! exit with, or CONTINUE_EXECUTION.
int AppInitRPC(int argc, char* argv[]);

#endif // ZARNOCK_CLI_INIT_CLIENTINIT_H
