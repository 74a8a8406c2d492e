// The command-line client: 200 sequential getblockcount calls of zarnock-cli
// against a running regtest node beside 200 curl calls of the same request
// with the same cookie (whole processes, wall time); the client's response
// reader on a 10 MB chunked body beside taking the same bytes as they come;
// and converting 1,000 words beside parsing the same texts with the JSON
// reader directly.
#include <bench/bench_dir.h>
#include <cli/http/httpclient.h>
#include <common/rpc/paramconversion.h>
#include <compat/spawn.h>
#include <util/format/tinyformat.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#if !defined(ZARNOCKD_PATH) || !defined(ZARNOCK_CLI_PATH) || !defined(CURL_PATH)
#error "the build names the node, the client and curl"
#endif

namespace {

constexpr int CALLS{200};

//! A loopback port that nothing listens on right now.
int FreePort()
{
    const int s{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len{sizeof(addr)};
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

//! Runs a program to its end with every stream on /dev/null; its exit code.
int RunQuietly(const std::vector<std::string>& args)
{
    const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
    int pid{-1};
    const int spawned{compat::SpawnProcess(args, devnull, devnull, devnull, pid)};
    close(devnull);
    if (spawned != 0) return -1;
    return compat::WaitForProcess(pid).exit_code;
}

//! A regtest node for the length of one benchmark, with its cookie.
class RunningNode
{
public:
    RunningNode() : m_datadir{FreshBenchDir("zarnock_cli_bench_")}, m_port{FreePort()}
    {
        const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
        compat::SpawnProcess({ZARNOCKD_PATH, "-regtest", "-datadir=" + m_datadir.string(),
                              "-rpcport=" + std::to_string(m_port), "-listen=0", "-dnsseed=0",
                              "-fixedseeds=0", "-natpmp=0", "-listenonion=0"},
                             devnull, devnull, devnull, m_pid);
        close(devnull);
    }
    ~RunningNode()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            compat::WaitForProcess(m_pid);
        }
        std::filesystem::remove_all(m_datadir);
    }

    //! Waits until the node answers the client; false when it never does.
    bool WaitReady()
    {
        return m_pid > 0 && RunQuietly({ZARNOCK_CLI_PATH, "-regtest", "-datadir=" + m_datadir.string(),
                                        "-rpcport=" + std::to_string(m_port), "-rpcwait",
                                        "-rpcwaittimeout=120", "getblockcount"}) == 0;
    }

    std::vector<std::string> CliCall() const
    {
        return {ZARNOCK_CLI_PATH, "-regtest", "-datadir=" + m_datadir.string(),
                "-rpcport=" + std::to_string(m_port), "getblockcount"};
    }

    /** The same request for curl. The cookie goes into a configuration file
     *  that curl reads, never onto its command line. */
    std::vector<std::string> CurlCall()
    {
        const std::filesystem::path config{m_datadir / "curl.conf"};
        if (!std::filesystem::exists(config)) {
            std::ifstream cookie_file{m_datadir / "regtest" / ".cookie"};
            std::string cookie;
            std::getline(cookie_file, cookie);
            // Owner-only before the cookie is written, like the cookie file.
            std::ofstream{config}.close();
            std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
            std::ofstream out{config};
            out << "user = \"" << cookie << "\"\n"
                << "header = \"Content-Type: application/json\"\n"
                << "data-binary = "
                   "\"{\\\"method\\\":\\\"getblockcount\\\",\\\"params\\\":[],\\\"id\\\":\\\"1\\\","
                   "\\\"jsonrpc\\\":\\\"2.0\\\"}\"\n"
                << "fail\nsilent\n";
        }
        return {CURL_PATH, "-K", config.string(), tinyformat::FormatToString("http://127.0.0.1:%d/", m_port)};
    }

private:
    std::filesystem::path m_datadir;
    int m_port;
    int m_pid{-1};
};

template<typename MakeCall> void SequentialCalls(benchmark::State& state, MakeCall make_call)
{
    RunningNode node;
    if (!node.WaitReady()) {
        state.SkipWithError("the node did not answer");
        return;
    }
    const std::vector<std::string> call{make_call(node)};
    for (auto _ : state) {
        for (int i{0}; i < CALLS; ++i) {
            if (RunQuietly(call) != 0) {
                state.SkipWithError("a call failed");
                return;
            }
        }
    }
}

void CliGetblockcount200(benchmark::State& state)
{
    SequentialCalls(state, [](RunningNode& node) { return node.CliCall(); });
}
BENCHMARK(CliGetblockcount200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void CliAnchorCurlGetblockcount200(benchmark::State& state)
{
    SequentialCalls(state, [](RunningNode& node) { return node.CurlCall(); });
}
BENCHMARK(CliAnchorCurlGetblockcount200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

//! A response of about 10 MB in chunks of 8000 bytes, as the node frames
//! large results.
std::string ChunkedResponse()
{
    std::string response{
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"};
    const std::string chunk(8000, 'x');
    for (int i{0}; i < 1250; ++i)
        response += "1f40\r\n" + chunk + "\r\n";
    response += "0\r\n\r\n";
    return response;
}

//! Hands out the bytes in receive-sized pieces, as the socket would.
ReceiveFn Pieces(const std::string& bytes, size_t& pos)
{
    pos = 0;
    return [&bytes, &pos]() -> std::optional<std::string> {
        if (pos >= bytes.size()) throw HTTPClient::RecvEOF();
        const size_t n{std::min<size_t>(4096, bytes.size() - pos)};
        std::string piece{bytes.substr(pos, n)};
        pos += n;
        return piece;
    };
}

void CliReadChunkedResponse10MB(benchmark::State& state)
{
    const std::string response{ChunkedResponse()};
    size_t pos{0};
    for (auto _ : state) {
        const HTTPClientResponse read{ReadHTTPResponse(Pieces(response, pos))};
        benchmark::DoNotOptimize(read.body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.size()));
}
BENCHMARK(CliReadChunkedResponse10MB)->Unit(benchmark::kMillisecond);

void CliAnchorReceiveRaw10MB(benchmark::State& state)
{
    const std::string response{ChunkedResponse()};
    size_t pos{0};
    for (auto _ : state) {
        const ReceiveFn receive{Pieces(response, pos)};
        std::string all;
        try {
            while (true)
                all += *receive();
        } catch (const HTTPClient::RecvEOF&) {
        }
        benchmark::DoNotOptimize(all.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.size()));
}
BENCHMARK(CliAnchorReceiveRaw10MB)->Unit(benchmark::kMillisecond);

//! 1,000 words: 100 calls of ten JSON words each (numbers, booleans, amounts,
//! arrays and objects).
std::vector<std::string> Words()
{
    const std::vector<std::string> kinds{"12345", "true", "0.10000000", "[1,2,3]", "{\"a\":\"b\",\"n\":5}",
                                         "-7",    "null", "\"text\"",   "[]",      "{\"rollback\":100}"};
    std::vector<std::string> words;
    for (int i{0}; i < 100; ++i)
        words.insert(words.end(), kinds.begin(), kinds.end());
    return words;
}

void CliConvert1000Words(benchmark::State& state)
{
    const std::vector<std::string> words{Words()};
    for (auto _ : state) {
        for (size_t call{0}; call < words.size(); call += 10) {
            const std::vector<std::string> ten(words.begin() + call, words.begin() + call + 10);
            benchmark::DoNotOptimize(ConvertPositionalParams("echojson", ten));
        }
    }
}
BENCHMARK(CliConvert1000Words)->Unit(benchmark::kMicrosecond);

void CliAnchorParse1000Words(benchmark::State& state)
{
    const std::vector<std::string> words{Words()};
    for (auto _ : state) {
        for (size_t call{0}; call < words.size(); call += 10) {
            const std::vector<std::string> ten(words.begin() + call, words.begin() + call + 10);
            UniValue params{UniValue::JARR};
            for (const std::string& word : ten) {
                UniValue value;
                value.parse_json(word);
                params.append(std::move(value));
            }
            benchmark::DoNotOptimize(params);
        }
    }
}
BENCHMARK(CliAnchorParse1000Words)->Unit(benchmark::kMicrosecond);

} // namespace
