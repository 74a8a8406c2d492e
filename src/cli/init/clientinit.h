// The start-up of the command-line client: its options, help and version,
// the data directory and configuration file, the network; and its process
// init object, which offers no node interfaces and no IPC.
#ifndef ZARNOCK_CLI_INIT_CLIENTINIT_H
#define ZARNOCK_CLI_INIT_CLIENTINIT_H

#include <node/interfaces/init.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

/**
 * The client's refusal of an option value (`name` without "-", its `flags`,
 * the value as written, read from the configuration file when
 * `in_config_file`) that holds a private key (HoldsPrivateKey): the client
 * shows its options' values in its errors (a host it could not reach, a
 * file it could not read) and sends some to the node (-rpcwallet in the
 * request's path, -rpcid in its body), and none of them takes a key. A
 * password's value (-rpcpassword) is the user's to choose and is neither
 * shown nor sent as text. The refusal names the option and nothing of the
 * value. None for every other value.
 */
std::optional<std::string> KeyInOptionValueRefusal(const std::string& name, unsigned int flags,
                                                   std::string_view value, bool in_config_file);

//! The client's start-up over the process-wide option registry: 0 or 1 to
//! exit with, or CONTINUE_EXECUTION.
int AppInitRPC(int argc, char* argv[]);

#endif // ZARNOCK_CLI_INIT_CLIENTINIT_H
