// The node's RPC server started and stopped in the order of the daemon's
// start-up and shutdown, for tests with ordinary clients. Options are node
// options (-datadir=..., -rpcport=..., -rpcauth=..., ...). It prints
// "ready <port>" while still warming up, then reads commands from standard
// input, one a line:
//   warmup <text>   SetRPCWarmupStatus; answers "ok"
//   finish          SetRPCWarmupFinished; answers "ok"
// A "stop" call, or the end of standard input, requests the shutdown; the
// main thread then interrupts and stops the servers in order, prints
// "stopped cookie=<0|1>" (whether the cookie file is left) and exits.
#include <common/rpc/authcookie.h>
#include <node/http/httpserver.h>
#include <node/rpc/httprpc.h>
#include <node/rpc/server.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/server_commands.h>
#include <test/fixtures/rpc_options.h>
#include <util/threads/signalinterrupt.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    std::string datadir;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string word{argv[i]};
        if (word.starts_with("-datadir=")) {
            datadir = word.substr(9);
        } else {
            words.push_back(word);
        }
    }
    SetRPCTestOptions(datadir, words);
    util::SignalInterrupt shutdown;
    node::NodeContext node;
    node.shutdown_request = [&] { return shutdown.Raise(); };
    SetRPCWarmupStatus("Starting test server");
    if (!InitHTTPServer(gArgs, [](const bilingual_str& m) { std::cerr << m.untranslated << "\n"; })) return 1;
    StartRPC();
    if (!StartHTTPRPC(std::any{&node})) return 1;
    StartHTTPServer();
    std::cout << "ready " << GetHTTPServer()->ListenAddresses().at(0).PortNumber() << std::endl;

    std::thread commands{[&] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.starts_with("warmup ")) {
                SetRPCWarmupStatus(line.substr(7));
            } else if (line == "finish") {
                SetRPCWarmupFinished();
            } else {
                std::cout << "unknown command" << std::endl;
                continue;
            }
            std::cout << "ok" << std::endl;
        }
        shutdown.Raise();
    }};
    commands.detach();
    shutdown.Wait();

    InterruptHTTPServer();
    InterruptHTTPRPC();
    InterruptRPC();
    StopHTTPRPC();
    StopRPC();
    StopHTTPServer();
    std::cout << "stopped cookie=" << (std::filesystem::exists(AuthCookiePath(false)) ? 1 : 0) << std::endl;
    std::_Exit(0);
}
