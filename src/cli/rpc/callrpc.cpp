#include <cli/rpc/callrpc.h>

#include <cli/http/httpclient.h>
#include <cli/init/clientinit.h>
#include <common/chainparams/chainparamsbase.h>
#include <common/options/args.h>
#include <common/rpc/authcookie.h>
#include <common/rpc/protocol.h>
#include <common/script/quoted_input.h>
#include <common/startup/system.h>
#include <util/files/fs.h>
#include <util/format/tinyformat.h>
#include <util/strings/ascii_forms.h>
#include <util/strings/parse_integral.h>
#include <util/strings/strencodings.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

//! Where one attempt connects.
struct Endpoint
{
    std::string host;
    uint16_t port;
};

//! The IPC option: the client has no IPC, so anything but "0" and "auto"
//! is refused.
void CheckIpcOption()
{
    const std::string ipc{gArgs.GetStringOption("-ipcconnect", "auto")};
    if (ipc == "0") return;
    if (gArgs.IsOptionSet("-rpcconnect") && !gArgs.IsOptionNegated("-rpcconnect")) {
        if (ipc == "auto") return;
        throw std::runtime_error("-rpcconnect and -ipcconnect options cannot both be enabled");
    }
    const bool has_ipc{MakeClientInit("zarnock-cli", "")->ipc() != nullptr};
    if (has_ipc || ipc == "auto") return;
    throw std::runtime_error("zarnock-cli was not built with IPC support");
}

/** How `connect` writes the "@" that parts a user's name and password from
 *  the host, as its refusal names it: "@" itself, a character that reads
 *  as one ("\uFF20", as an input method types it), or "%40", the "@" of a
 *  URL's percent-encoding. Nothing when it holds none of them: a "%40"
 *  after an IPv6 address ("fe80::1%40") is the zone of interface 40. */
std::optional<std::string> UserInfoSign(std::string_view connect)
{
    if (connect.find('@') != std::string_view::npos) return "a \"@\"";
    // The small commercial at (U+FE6B) is read as a "@" as the wide one is.
    if (AsciiForms(connect).find('@') != std::string::npos ||
        connect.find("\xEF\xB9\xAB") != std::string_view::npos) {
        return "a character that reads as \"@\"";
    }
    const std::string lower{ToLowerAscii(connect)};
    for (size_t at{lower.find("%40")}; at != std::string::npos; at = lower.find("%40", at + 1)) {
        std::string_view before{std::string_view{lower}.substr(0, at)};
        if (before.starts_with('[')) before.remove_prefix(1);
        const bool zone{before.find(':') != std::string_view::npos &&
                        before.find_first_not_of("0123456789abcdef:.") == std::string_view::npos};
        if (!zone) return "\"%40\" (a \"@\" as a URL encodes it)";
    }
    return std::nullopt;
}

//! An -rpcconnect value whose port ParseHostPort refused, as its error shows
//! it: the host as given, the port after the last colon through
//! QuoteWordPiece. A port that is no number may be anything pasted there, a
//! private key too, with a stray ":" in its middle, so it is judged by the
//! whole value's length; the host names the server the client was to reach.
std::string ConnectTextForError(const std::string& connect)
{
    const size_t port_start{connect.rfind(':') + 1};
    const std::string host{connect.substr(0, port_start == 0 ? 0 : port_start - 1)};
    return ShownHostName(host) + connect.substr(host.size(), port_start - host.size()) +
           QuoteWordPiece(connect.substr(port_start), connect, InputQuotes::Bare);
}

Endpoint ReadEndpoint()
{
    Endpoint endpoint{.host = {}, .port = GetBaseChainParams().rpc_port};
    const std::string connect{gArgs.GetStringOption("-rpcconnect", "127.0.0.1")};
    // A URL pasted with its user's name and password ("http://alice:pw@host")
    // names no host the client can reach; what is before the "@" is a
    // password, so the value is not shown at all.
    if (const auto at{UserInfoSign(connect)}) {
        throw std::runtime_error(tinyformat::FormatToString(
            "Invalid -rpcconnect: the value (%u characters, not shown) holds %s, as a user's name and "
            "password before a host do; -rpcconnect takes <host>[:<port>] only: give the user with -rpcuser "
            "and the password with -rpcpassword (or -stdinrpcpass)",
            connect.size(), *at));
    }
    uint16_t connect_port{0};
    if (!ParseHostPort(connect, connect_port, endpoint.host)) {
        throw std::runtime_error(tinyformat::FormatToString("Invalid port provided in -rpcconnect: %s",
                                                            ConnectTextForError(connect)));
    }
    if (connect_port != 0) endpoint.port = connect_port;
    if (const auto rpcport{gArgs.GetStringOptionIfSet("-rpcport")}) {
        const auto port{ParseIntegral<uint16_t>(*rpcport, 10)};
        if (!port || *port == 0) {
            // The value may be anything pasted in place of a number.
            throw std::runtime_error(tinyformat::FormatToString("Invalid port provided in -rpcport: %s",
                                                                QuoteWord(*rpcport, InputQuotes::Bare)));
        }
        endpoint.port = *port;
        if (connect_port != 0) {
            std::fprintf(stderr,
                         "Warning: Port specified in both -rpcconnect and -rpcport. Using -rpcport %u\n",
                         static_cast<unsigned>(endpoint.port));
        }
    }
    return endpoint;
}

int64_t ReadClientTimeout()
{
    const int timeout{static_cast<int>(gArgs.GetInt64Option("-rpcclienttimeout", 900))};
    return timeout > 0 ? timeout : NO_CLIENT_TIMEOUT_SECONDS;
}

//! Why the node refused the credentials; for a cookie file that could not
//! be read, `cookie_error` names it and the cause.
std::string UnauthorizedReason(const std::optional<AuthCookieResult>& cookie, const std::string& cookie_error)
{
    if (!cookie) return "Incorrect rpcuser or rpcpassword were specified.";
    switch (*cookie) {
    case AuthCookieResult::Disabled:
        return "Cookie file was disabled via -norpccookiefile and no rpcpassword was specified.";
    case AuthCookieResult::Error:
        return "Failed to read cookie file and no rpcpassword was specified. " + cookie_error + ".";
    case AuthCookieResult::Ok:
        break;
    }
    // The file read is named: the node refused what it holds, so it is a
    // cookie of another run or another node.
    return tinyformat::FormatToString(
        "Cookie file credentials were invalid and no rpcpassword was specified. The node refused the "
        "credentials in the cookie file %s: it is not the cookie of the node at this RPC port "
        "as it runs now (a cookie left by an earlier run, or another node's). Give the running node's cookie "
        "with -rpccookiefile=<file> (it lies in that node's data folder), or -rpcuser and -rpcpassword.",
        fs::PathToUtf8(AuthCookiePath()));
}

//! One attempt; throws CConnectionFailed for what -rpcwait retries.
UniValue Attempt(BaseRequestHandler& handler, const std::string& method, const std::vector<std::string>& args,
                 const std::string& target, const std::string& user, bool wait)
{
    CheckIpcOption();
    const Endpoint endpoint{ReadEndpoint()};
    const int64_t timeout{ReadClientTimeout()};

    std::string credentials;
    std::optional<AuthCookieResult> cookie;
    std::string cookie_error;
    const std::string password{gArgs.GetStringOption("-rpcpassword", "")};
    if (password.empty()) {
        cookie = ReadAuthCookie(credentials, &cookie_error);
    } else {
        credentials = user + ":" + password;
    }
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/json"},
        {"Authorization",
         "Basic " + Base64Encode(std::span{reinterpret_cast<const unsigned char*>(credentials.data()),
                                           credentials.size()})}};
    const std::string body{handler.BuildRequest(method, args).to_json() + "\n"};

    HTTPClientResponse response;
    try {
        HTTPClient client{endpoint.host, endpoint.port, timeout};
        response = client.Post(target, headers, body);
    } catch (const CConnectionFailed& e) {
        const std::string what{e.what()};
        throw CConnectionFailed(tinyformat::FormatToString(
            "Error while attempting to communicate with server %s:%d%s\n\nMake sure the zarnockd server is "
            "running "
            "and that you are connecting to the correct RPC port.\nUse \"zarnock-cli -help\" for more info.",
            ShownHostName(endpoint.host), endpoint.port, what.empty() ? std::string{} : " (" + what + ")"));
    }

    if (response.status == 401) {
        throw std::runtime_error("Authorization failed: " + UnauthorizedReason(cookie, cookie_error) +
                                 tinyformat::FormatToString(" Configuration file: (%s)",
                                                            fs::PathToUtf8(gArgs.GetConfigFilePath())));
    }
    if (response.status == 503) throw std::runtime_error("Server response: " + response.body);
    if (response.status > 400 && response.status != 404 && response.status != 500) {
        throw std::runtime_error(
            tinyformat::FormatToString("server returned HTTP error %d", response.status));
    }
    if (response.body.empty()) throw std::runtime_error("no response from server");
    UniValue parsed;
    if (!parsed.parse_json(response.body)) throw std::runtime_error("couldn't parse reply from server");
    UniValue reply{handler.HandleReply(parsed)};
    if (reply.empty()) throw std::runtime_error("expected reply to have result, error and id properties");
    if (wait) {
        const UniValue& error{reply.lookup_key("error")};
        if (!error.is_null() && error.lookup_key("code").read_int<int>() == RPC_IN_WARMUP) {
            throw CConnectionFailed("server in warmup");
        }
    }
    return reply;
}

} // namespace

std::string WalletEndpoint(const std::optional<std::string>& wallet)
{
    if (!wallet) return "/";
    return "/wallet/" + PercentEncode(*wallet);
}

UniValue CallRPCServer(BaseRequestHandler& handler, const std::string& method,
                       const std::vector<std::string>& args, const std::optional<std::string>& wallet)
{
    const bool wait{gArgs.GetBoolOption("-rpcwait", false)};
    const int wait_timeout{static_cast<int>(gArgs.GetInt64Option("-rpcwaittimeout", 0))};
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{wait_timeout}};
    const std::string target{WalletEndpoint(wallet)};
    const std::string user{gArgs.GetStringOption("-rpcuser", "")};
    while (true) {
        try {
            return Attempt(handler, method, args, target, user, wait);
        } catch (const CConnectionFailed& e) {
            if (!wait) throw;
            if (wait_timeout > 0 && std::chrono::steady_clock::now() >= deadline) {
                throw CConnectionFailed(
                    tinyformat::FormatToString("timeout on transient error: %s", e.what()));
            }
            std::this_thread::sleep_for(std::chrono::seconds{1});
        }
    }
}
