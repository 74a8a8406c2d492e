// A small program on the node's HTTP server for tests with ordinary HTTP
// clients. Options are node options (-rpcport=..., -rpcservertimeout=...).
// Handlers: /echo (the body back, with the method, the rest of the path and
// the peer in headers), /sleep?ms=N, /throw, /noreply, /status/N.
// It prints "ready <port>", then reads commands from standard input, one a
// line, and answers each with "ok" and what it reports:
//   threads    "ok <n>" with the server's threads (named "http...")
//   interrupt  InterruptHTTPServer
//   stop       InterruptHTTPServer and StopHTTPServer; "ok <threads>" with
//              the server's threads left
//   start      InitHTTPServer and StartHTTPServer again; "ok <milliseconds>"
//   quit       stop if running, then exit
#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <node/http/httpserver.h>
#include <test/fixtures/thread_count.h>
#include <util/names/chaintype.h>
#include <util/threads/threadnames.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

/** The server's threads: the sockets thread "http" and the workers "http.NN", as
 *  the system names them. */
size_t ServerThreadCount() { return ThreadsNamedWith(util::ThreadDescription("http")); }

void RegisterHandlers()
{
    RegisterHTTPHandler("/echo", false, [](HTTPRequest* req, const std::string& rest) {
        req->AddReplyHeader("X-Method", std::string{HTTPMethodText(req->GetMethod())});
        req->AddReplyHeader("X-Rest", rest);
        req->AddReplyHeader("X-Peer", req->PeerAddress().FormatAddressPort());
        req->SendReply(HTTP_OK, req->GetBody());
    });
    RegisterHTTPHandler("/sleep", false, [](HTTPRequest* req, const std::string&) {
        const int ms{std::atoi(req->FindQueryParameter("ms").value_or("0").c_str())};
        std::this_thread::sleep_for(std::chrono::milliseconds{ms});
        req->SendReply(HTTP_OK, "slept");
    });
    RegisterHTTPHandler("/throw", true,
                        [](HTTPRequest*, const std::string&) { throw std::runtime_error("handler failed"); });
    RegisterHTTPHandler("/noreply", true, [](HTTPRequest*, const std::string&) {});
    RegisterHTTPHandler("/status/", false, [](HTTPRequest* req, const std::string& rest) {
        req->SendReply(static_cast<HTTPStatusCode>(std::atoi(rest.c_str())), "status body");
    });
}

bool Init(const ArgsManager& args)
{
    return InitHTTPServer(args,
                          [](const bilingual_str& message) { std::cerr << message.untranslated << "\n"; });
}

} // namespace

int main(int argc, char** argv)
{
    ArgsManager args;
    for (const char* name : {"-rpcport", "-rpcbind", "-rpcallowip", "-rpcservertimeout", "-rpcmaxconnections",
                             "-rpcthreads", "-rpcworkqueue"}) {
        args.AddArg(std::string{name} + "=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    }
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    SelectBaseChainParams(ChainType::Regtest);
    if (!Init(args)) return 1;
    RegisterHandlers();
    StartHTTPServer();
    bool running{true};
    std::cout << "ready " << GetHTTPServer()->ListenAddresses().at(0).PortNumber() << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "threads") {
            std::cout << "ok " << ServerThreadCount() << std::endl;
        } else if (line == "interrupt") {
            InterruptHTTPServer();
            std::cout << "ok" << std::endl;
        } else if (line == "stop" || line == "quit") {
            if (running) {
                InterruptHTTPServer();
                StopHTTPServer();
                running = false;
            }
            std::cout << "ok " << ServerThreadCount() << std::endl;
            if (line == "quit") return 0;
        } else if (line == "start") {
            const auto begin{std::chrono::steady_clock::now()};
            if (!Init(args)) {
                std::cout << "failed" << std::endl;
                continue;
            }
            StartHTTPServer();
            running = true;
            const auto ms{std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - begin)};
            std::cout << "ok " << ms.count() << std::endl;
        } else {
            std::cout << "unknown command" << std::endl;
        }
    }
    if (running) {
        InterruptHTTPServer();
        StopHTTPServer();
    }
    return 0;
}
