// The JSON-RPC endpoint in this process on a loopback port: the HTTP server,
// the RPC server and the endpoint start once for the suite (the RPC server's
// start and stop are once per process) and stop at its end, which also
// checks that stopping deletes the cookie and cuts a waiting "stop" short.
#include <node/rpc/httprpc.h>

#include <common/rpc/authcookie.h>
#include <common/rpc/protocol.h>
#include <node/http/httpserver.h>
#include <node/rpc/auth.h>
#include <node/rpc/server.h>
#include <node/interfaces/node_context.h>
#include <node/rpc/server_commands.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/loopback_sockets.h>
#include <test/fixtures/rpc_http_client.h>
#include <test/fixtures/rpc_options.h>
#include <util/base/check.h>
#include <util/threads/signalinterrupt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace stdfs = std::filesystem;

// A text that does not parse is recorded as a failure but does not end the test, so the caller
// goes on with whatever the value then holds.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

// Atomic because handlers run on the server's threads while the tests read it. It is never set
// back, so tests compare it with a value read beforehand.
std::atomic<int> g_echo_calls{0};

//! Commands the tests call besides the server's own.
const CRPCCommand g_test_commands[]{
    {"test",
     "test.echo",
     [](const JSONRPCRequest& request, UniValue& result, bool) {
         // Help listings call every handler; only real calls count.
         if (request.mode != JSONRPCRequest::EXECUTE) return true;
         ++g_echo_calls;
         result = request.params;
         return true;
     },
     {{"a", false}, {"b", false}},
     1},
    {"test",
     "test.fail",
     [](const JSONRPCRequest& request, UniValue&, bool) -> bool {
         // The throw has to be confined to real calls, since a help listing reaches this handler
         // as well.
         if (request.mode != JSONRPCRequest::EXECUTE) return true;
         throw BuildRPCErrorObject(-8, "bad value");
     },
     {},
     2},
    {"test",
     "test.uri",
     [](const JSONRPCRequest& request, UniValue& result, bool) {
         // Echoes the target and the user the endpoint settled on, so a test can check both in one
         // string: bob calling /wallet/w1 gets "/wallet/w1 bob".
         result = request.uri + " " + request.auth_user;
         return true;
     },
     {},
     3},
};

// GoogleTest builds a new object of this class for each test, so everything that must last as long
// as the servers is static. The tests share one running endpoint and change only its
// authentication tables, through Configure().
class RPCEndpoint : public ::testing::Test
{
protected:
    static inline std::unique_ptr<TempLogDir> s_dir;
    static inline uint16_t s_port{0};
    // Stands in for the process's shutdown flag. A test that calls "stop" has to reset it, or the
    // wait in TearDownTestSuite() would find it already set and not wait for its own call.
    static inline util::SignalInterrupt s_shutdown;
    // The endpoint is handed a pointer to this, so it has to outlive the endpoint.
    static inline node::NodeContext s_node;

    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempLogDir>();
        // The call fills s_port; the listener it returns is a temporary that is destroyed at the
        // end of this statement.
        MakeLoopbackListener(s_port); // the port is free again once the socket is gone
        // ManyClientsAndBadLoginsTogether runs 20 + 16 = 36 clients at a time, which fits within
        // the 64 connections allowed here.
        SetRPCTestOptions(s_dir->Path(),
                          {"-rpcport=" + std::to_string(s_port), "-rpcthreads=16", "-rpcmaxconnections=64"});
        // Has to come before StartRPC(): once the RPC server runs, the table throws on additions,
        // as TableIsClosedWhileRunning checks. The table gets pointers into g_test_commands, which
        // lives as long as the process.
        for (const CRPCCommand& command : g_test_commands)
            g_rpc_table.appendCommand(command.name, &command);
        // "stop" ends up here. Raising the flag stops no server by itself, which lets a test call
        // "stop" and carry on.
        s_node.shutdown_request = [] { return s_shutdown.Raise(); };
        ASSERT_TRUE(InitHTTPServer(gArgs, [](const bilingual_str& m) { ADD_FAILURE() << m.untranslated; }));
        StartRPC();
        ASSERT_TRUE(StartHTTPRPC(std::any{&s_node}));
        // Started last, so that the RPC server and the endpoint are in place before requests are
        // served.
        StartHTTPServer();
    }

    static void TearDownTestSuite()
    {
        // A "stop" that asks to wait is answered after the whole wait, even
        // though the shutdown it requested interrupts the servers meanwhile.
        Configure({});
        // Read now, while the file exists; it has to be gone once the endpoint has stopped, as
        // checked further down.
        const std::string cookie{CookieAuthorization()};
        // Taken before the request is sent, so connecting and sending can only lengthen the
        // measured time and a full wait of 1500 ms cannot appear too short.
        const auto start{std::chrono::steady_clock::now()};
        // The call blocks until its reply arrives, so it needs a thread of its own while this one
        // interrupts the servers. That thread also takes the time of the answer, which keeps the
        // work done here out of the measurement.
        auto waiting{std::async(std::launch::async, [&] {
            RPCHttpClient client{s_port};
            RPCHttpReply reply{client.Call(R"({"method":"stop","params":[1500],"id":1})", cookie)};
            return std::pair{std::move(reply), std::chrono::steady_clock::now()};
        })};
        // Waits up to 500 * 10 ms = 5 s for the flag, which shows that the command has been
        // reached. Interrupting earlier could hit the request before it is being handled.
        for (int i = 0; i < 500 && !s_shutdown.IsSet(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(s_shutdown.IsSet());
        // All three interrupts come while "stop" is still in its wait; the reply checked below has
        // to be complete in spite of them.
        InterruptHTTPServer();
        InterruptHTTPRPC();
        InterruptRPC();
        // Long commands now give up at their interruption points.
        EXPECT_THROW(RPCInterruptionPoint(), UniValue);
        EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
        const auto [reply, answered]{waiting.get()};
        EXPECT_GE(answered - start, 1500ms);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"result\":\"Vornalith stopping\",\"error\":null,\"id\":1}\n");
        // The servers are stopped only after the reply has been collected, so the stops cannot be
        // what ended the wait.
        StopHTTPRPC();
        StopRPC();
        StopHTTPServer();
        // Configure({}) above wrote a cookie, so its absence now is the work of the stop.
        EXPECT_FALSE(stdfs::exists(AuthCookiePath(false)));
        for (const CRPCCommand& command : g_test_commands)
            g_rpc_table.removeCommand(command.name, &command);
        // The directory goes last, since the cookie's path lies inside it.
        s_node.shutdown_request = nullptr;
        s_dir.reset();
    }

    // Ends the warm-up for whichever test comes first, so each test can also be run alone. The one
    // test that needs the warm-up is recognised by its name, so renaming it means changing the
    // string here too.
    void SetUp() override
    {
        const std::string name{::testing::UnitTest::GetInstance()->current_test_info()->name()};
        if (IsRPCInWarmup(nullptr) && name != "WarmupRefusesEveryMethodWithTheStatusText")
            SetRPCWarmupFinished();
    }

    //! New authentication tables from these options (the cookie is written
    //! again unless -rpcpassword is given).
    static void Configure(const std::vector<std::string>& words)
    {
        // Each new set of options repeats the port, so that they keep naming the one the server
        // already listens on.
        std::vector<std::string> all{"-rpcport=" + std::to_string(s_port)};
        all.insert(all.end(), words.begin(), words.end());
        SetRPCTestOptions(s_dir->Path(), all);
        // A failed ASSERT returns from this function only; the calling test is marked as failed
        // but keeps running.
        ASSERT_TRUE(InitRPCAuthentication());
    }

    // Turns the cookie file into a Basic header by splitting at the first colon: "__cookie__:abc"
    // gives the user "__cookie__" and the password "abc". Call it after Configure(), which may
    // have written a new cookie and so made an earlier header useless.
    static std::string CookieAuthorization()
    {
        std::string cookie;
        EXPECT_EQ(ReadAuthCookie(cookie), AuthCookieResult::Ok);
        const size_t colon{cookie.find(':')};
        return BasicAuthorization(cookie.substr(0, colon), cookie.substr(colon + 1));
    }

    // Makes one request on a client of its own. A null authorization sends no such header at all,
    // which the endpoint treats differently from a wrong one.
    static RPCHttpReply Call(const std::string& body, const std::optional<std::string>& authorization,
                             const std::string& target = "/")
    {
        RPCHttpClient client{s_port};
        return client.Call(body, authorization, target);
    }
};

// Runs first in the process (and alone under CTest), while start-up has not
// finished.
TEST_F(RPCEndpoint, WarmupRefusesEveryMethodWithTheStatusText)
{
    // Needs a process in which no other test has ended the warm-up; otherwise it stops here with
    // the reason instead of failing on each reply.
    ASSERT_TRUE(IsRPCInWarmup(nullptr)) << "the warm-up ended before this test ran";
    Configure({});
    SetRPCWarmupStatus("Loading wallet…");
    // "nosuchmethod" gets -28 like the others rather than "Method not found", so the warm-up check
    // comes before the method is looked up. "stop" is refused too, which is why the flag must
    // still be unset after the loop.
    for (const std::string method : {"help", "stop", "uptime", "nosuchmethod"}) {
        const RPCHttpReply reply{Call(R"({"method":")" + method + R"(","id":7})", CookieAuthorization())};
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body,
                  "{\"result\":null,\"error\":{\"code\":-28,\"message\":\"Loading wallet…\"},\"id\":7}\n");
    }
    EXPECT_FALSE(s_shutdown.IsSet());
    SetRPCWarmupFinished();
    EXPECT_EQ(Call(R"({"method":"uptime","id":7})", CookieAuthorization()).status, 200);
}

TEST_F(RPCEndpoint, CookieIsOwnerOnlyAndReachesTheServerCommands)
{
    // With this mask a plainly created file would be readable by group and others, so the
    // owner-only mode checked below has to come from the cookie's own code. The mask belongs to
    // the whole process and is put back at once.
    const mode_t old_mask{umask(022)};
    Configure({});
    umask(old_mask);
    const stdfs::path path{s_dir->Path() / "regtest" / ".cookie"};
    // 10 characters of "__cookie__", the colon and 64 characters of password make 75, with no line
    // end.
    EXPECT_EQ(stdfs::file_size(path), 75u);
    EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::mask,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    const std::string auth{CookieAuthorization()};

    RPCHttpClient client{s_port};
    const RPCHttpReply up{client.Call(R"({"jsonrpc":"2.0","method":"uptime","id":"u"})", auth)};
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.Header("Content-Type"), "application/json");
    const UniValue up_reply{Json(up.body)};
    EXPECT_GE(up_reply["result"].read_int<int64_t>(), 0);
    EXPECT_EQ(up_reply["id"].get_str(), "u");

    const UniValue help_reply{
        Json(client.Call(R"({"method":"help","params":["uptime"],"id":1})", auth).body)};
    EXPECT_TRUE(
        help_reply["result"].get_str().starts_with("uptime\n\nReturns the total uptime of the server.\n"));

    const UniValue info{Json(client.Call(R"({"method":"getrpcinfo","id":1})", auth).body)};
    // The command sees itself as the one active call, so the calls before it must have left the
    // list. The ASSERT guards the index on the next line.
    ASSERT_EQ(info["result"]["active_commands"].size(), 1u);
    EXPECT_EQ(info["result"]["active_commands"][0]["method"].get_str(), "getrpcinfo");

    const UniValue discover{Json(client.Call(R"({"method":"rpc.discover","id":1})", auth).body)};
    EXPECT_EQ(discover["result"]["openrpc"].get_str(), "1.4.1");
    const UniValue same{
        Json(client.Call(R"({"method":"getopenrpcinfo","params":{"show_hidden":false},"id":1})", auth).body)};
    // Compared as JSON text, so the order of the members has to agree as well.
    EXPECT_EQ(same["result"].to_json(), discover["result"].to_json());

    // Without a number to wait for, the reply comes straight away, and the flag is already up when
    // it arrives.
    const RPCHttpReply stop_reply{client.Call(R"({"method":"stop","id":2})", auth)};
    EXPECT_EQ(stop_reply.body, "{\"result\":\"Vornalith stopping\",\"error\":null,\"id\":2}\n");
    EXPECT_TRUE(s_shutdown.IsSet());
    // Later tests and the wait in TearDownTestSuite() rely on finding the flag unset.
    s_shutdown.Reset();
}

TEST_F(RPCEndpoint, TableIsClosedWhileRunning)
{
    ASSERT_TRUE(IsRPCRunning());
    // Silent while the server runs; the same call throws in TearDownTestSuite() after
    // InterruptRPC().
    EXPECT_NO_THROW(RPCInterruptionPoint());
    const std::vector<std::string> before{g_rpc_table.listCommands()};
    // The refusal must also leave the table as it was, hence the comparison with the earlier list.
    EXPECT_THROW(g_rpc_table.appendCommand("late", &g_test_commands[0]), NonFatalCheckError);
    EXPECT_EQ(g_rpc_table.listCommands(), before);
}

TEST_F(RPCEndpoint, SaltedCredentialsAndWrongPasswords)
{
    const std::string salt{"f00dfeedc0ffee"};
    // Alice's first hash is written out and so does not depend on HmacHex(), as the other three
    // do. Her two entries are both valid, so either password logs in. Bob's password contains
    // colons, so only the first colon of the decoded text may end the user name. Carol's hash is
    // in upper case and must not match, even with the right password.
    Configure({"-rpcauth=alice:0123abcd$3250c94379b52de8d3d8af566994a284c4dee4f4bbf5729a73ba09915ef15744",
               "-rpcauth=bob:" + salt + "$" + HmacHex(salt, "pass:with:colons"),
               "-rpcauth=alice:deadbeef$" + HmacHex("deadbeef", "second"),
               "-rpcauth=carol:aa$" + ToUpperAscii(HmacHex("aa", "upper"))});
    const std::string body{R"({"method":"test.uri","id":1})"};
    EXPECT_EQ(Json(Call(body, BasicAuthorization("alice", "hunter2")).body)["result"].get_str(), "/ alice");
    EXPECT_EQ(Call(body, BasicAuthorization("alice", "second")).status, 200);
    EXPECT_EQ(Json(Call(body, BasicAuthorization("bob", "pass:with:colons"), "/wallet/w1").body)["result"]
                  .get_str(),
              "/wallet/w1 bob");
    // Spaces and tabs around the Base64 text are accepted.
    EXPECT_EQ(Call(body, "Basic \t " + BasicAuthorization("alice", "hunter2").substr(6) + " ").status, 200);
    // The cookie still works beside -rpcauth.
    EXPECT_EQ(Call(body, CookieAuthorization()).status, 200);

    LogCapture log;
    // Covers a password in the wrong case, an unknown user, a scheme in lower case, a missing or
    // undecodable text and empty parts. All must look the same from outside: the delay, then 401
    // with an empty body.
    const std::vector<std::string> refused{BasicAuthorization("alice", "Hunter2"),
                                           BasicAuthorization("carol", "upper"),
                                           BasicAuthorization("mallory", "hunter2"),
                                           "basic " + BasicAuthorization("alice", "hunter2").substr(6),
                                           "Basic",
                                           "Basic !!!!",
                                           "Basic " + BasicAuthorization("", "").substr(6),
                                           BasicAuthorization("alice", "")};
    for (const std::string& authorization : refused) {
        const auto start{std::chrono::steady_clock::now()};
        const RPCHttpReply reply{Call(body, authorization)};
        EXPECT_GE(std::chrono::steady_clock::now() - start, RPC_AUTH_BRUTE_FORCE_DELAY) << authorization;
        EXPECT_EQ(reply.status, 401) << authorization;
        EXPECT_EQ(reply.Header("WWW-Authenticate"), "Basic realm=\"jsonrpc\"");
        EXPECT_EQ(reply.body, "");
    }
    const auto lines{log.Lines()};
    // Exactly one line for each refusal, so eight here. The cast is there because count_if()
    // returns a signed number and size() an unsigned one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("incorrect password attempt from 127.0.0.1:") != l.npos;
                            }),
              static_cast<long>(refused.size()));
    // Neither the valid password nor the mistyped one may appear in any captured line.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("Hunter2"), std::string::npos) << line;
    }

    // No header at all: refused at once, nothing logged.
    log.Clear();
    const auto start{std::chrono::steady_clock::now()};
    EXPECT_EQ(Call(body, std::nullopt).status, 401);
    EXPECT_LT(std::chrono::steady_clock::now() - start, RPC_AUTH_BRUTE_FORCE_DELAY);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RPCEndpoint, InvalidAuthenticationOptionsFailTheSetUp)
{
    // In turn: no colon, no '$', two '$', two colons, and an unknown word for the cookie's
    // permissions.
    for (const std::string word : {"-rpcauth=user", "-rpcauth=user:salt", "-rpcauth=user:a$b$c",
                                   "-rpcauth=a:b:c$d", "-rpccookieperms=everyone"}) {
        SetRPCTestOptions(s_dir->Path(), {word});
        EXPECT_FALSE(InitRPCAuthentication()) << word;
    }
    // The log line names the user and what is wrong, never the salt or
    // the hash (nor a whole value whose user cannot be told apart).
    const std::string form{"; the form is <user>:<salt>$<hash>."};
    // The colons are counted first, then the '$' after the colon. "alice:Salt0123$Hash1$Hash2" has
    // one colon, so alice can be named. "a:Salt0123:Hash1$Hash2" has two, so only its length is
    // given: 1 + 1 + 8 + 1 + 5 + 1 + 5 = 22.
    const std::vector<std::pair<std::string, std::string>> told{
        {"alice", "A value (5 characters, not shown) has 0 ':' where one must follow the user name"},
        {"alice:Salt0123", "The value for the user \"alice\" has 0 '$' after the ':' where one must stand "
                           "between the salt and the hash"},
        {"alice:Salt0123$Hash1$Hash2", "The value for the user \"alice\" has 2 '$' after the ':' where one "
                                       "must stand between the salt and the hash"},
        {"a:Salt0123:Hash1$Hash2", "A value (22 characters, not shown) has 2 ':' where one must follow the "
                                   "user name"},
    };
    for (const auto& [value, why] : told) {
        // A new capture for each value, so the line found below cannot stem from an earlier one.
        LogCapture log;
        SetRPCTestOptions(s_dir->Path(), {"-rpcauth=" + value});
        // The start's error gives the same text as the log.
        std::string reason;
        EXPECT_FALSE(InitRPCAuthentication(&reason)) << value;
        EXPECT_EQ(reason, "Invalid -rpcauth argument. " + why + form);
        const std::vector<std::string> lines{log.Lines()};
        const auto line{std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Invalid -rpcauth argument.") != std::string::npos;
        })};
        // An ASSERT, because the iterator is dereferenced next.
        ASSERT_NE(line, lines.end()) << value;
        std::string text{*line};
        // A line end left on the captured text would make the ends_with() check fail.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        // Only the end is compared, so the logger may put anything in front of the message.
        EXPECT_TRUE(text.ends_with("Invalid -rpcauth argument. " + why + form)) << text;
        for (const char* secret : {"Salt0123", "Hash1", "Hash2"})
            EXPECT_EQ(line->find(secret), std::string::npos) << *line;
    }
    {
        SetRPCTestOptions(s_dir->Path(), {"-rpccookieperms=everyone"});
        std::string reason;
        EXPECT_FALSE(InitRPCAuthentication(&reason));
        EXPECT_EQ(reason, "Invalid -rpccookieperms=everyone; must be one of 'owner', 'group', or 'all'.");
    }
    // A password without a user: the empty user name logs in.
    Configure({"-rpcpassword=only"});
    EXPECT_EQ(Call(R"({"method":"uptime","id":1})", BasicAuthorization("", "only")).status, 200);
}

TEST_F(RPCEndpoint, WhitelistsRefuseWith403)
{
    const std::string salt{"5a17"};
    std::vector<std::string> words;
    for (const char* user : {"u1", "u2", "u3"})
        words.push_back(std::string{"-rpcauth="} + user + ":" + salt + "$" + HmacHex(salt, "pw"));
    // The space after the comma does not belong to the name: u1 may call uptime below.
    words.push_back("-rpcwhitelist=u1:test.echo, uptime");
    words.push_back("-rpcwhitelist=u2:test.echo,help");
    words.push_back("-rpcwhitelist=u2:help,uptime");
    Configure(words);
    const auto as{[](const char* user) { return BasicAuthorization(user, "pw"); }};
    struct Case
    {
        const char* user;
        std::string body;
        int status;
    };
    const int calls_before{g_echo_calls};
    // For u3, the body 17 gives 403, while a user without restrictions gets a 500 parse error for
    // it, so refusing a user with no list comes before the body's shape matters. In u1's last two
    // batches an entry without a method gives 500 and one that is no object gives 400.
    const std::vector<Case> cases{
        {"u1", R"({"method":"test.echo","id":1})", 200},
        {"u1", R"({"method":"uptime","id":1})", 200},
        {"u1", R"({"method":"help","id":1})", 403},
        // u2's two lists intersect to "help".
        {"u2", R"({"method":"help","id":1})", 200},
        {"u2", R"({"method":"uptime","id":1})", 403},
        {"u2", R"({"method":"test.echo","id":1})", 403},
        // Without a list of its own, whitelisting by default refuses all.
        {"u3", R"({"method":"uptime","id":1})", 403},
        {"u3", R"(17)", 403},
        // A batch is refused whole when one call is not allowed.
        {"u1", R"([{"method":"test.echo","id":1},{"method":"help","id":2}])", 403},
        {"u1", R"([{"method":"test.echo","id":1},{"id":2}])", 500},
        {"u1", R"([{"method":"test.echo","id":1},5])", 400},
    };
    for (const Case& c : cases) {
        const RPCHttpReply reply{Call(c.body, as(c.user))};
        EXPECT_EQ(reply.status, c.status) << c.user << " " << c.body << " " << reply.body;
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "");
        }
    }
    // Only u1's first case runs test.echo. The three batches contain an allowed test.echo too, but
    // each fails as a whole before any of its calls runs.
    EXPECT_EQ(g_echo_calls - calls_before, 1);

    // u3 has no list while u1 has one; with the default set to 0 that no longer refuses u3.
    Configure({"-rpcauth=u3:" + salt + "$" + HmacHex(salt, "pw"), "-rpcwhitelist=u1:uptime",
               "-rpcwhitelistdefault=0"});
    EXPECT_EQ(Call(R"({"method":"help","id":1})", as("u3")).status, 200);
    // With the default set to 1 and no list at all, even the cookie's user is refused.
    Configure({"-rpcwhitelistdefault=1"});
    EXPECT_EQ(Call(R"({"method":"uptime","id":1})", CookieAuthorization()).status, 403);
}

TEST_F(RPCEndpoint, StatusesOfSingleCallsBatchesAndNotifications)
{
    Configure({});
    const std::string auth{CookieAuthorization()};
    struct Case
    {
        std::string body;
        int status;
        // Without the newline that ends each reply; empty means that no body is expected.
        std::string reply;
    };
    // Calls without "jsonrpc":"2.0" carry their error in the HTTP status: 400 for an invalid
    // request, 404 for an unknown method, 500 otherwise. Version 2.0 calls get 200 even for an
    // error, and without an id they are notifications: 204 and no body, even if they fail. Older
    // calls without an id are still answered. Named params are placed by the command's argument
    // names with null for gaps, so {"b":2} becomes [null,2]. The mixed batch has five entries but
    // four replies, as its notification gets none.
    const std::vector<Case> cases{
        {"not json", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"17", 500,
         R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})"},
        {R"({"id":3})", 400, R"({"result":null,"error":{"code":-32600,"message":"Missing method"},"id":3})"},
        {R"({"method":"nosuch","id":3})", 404,
         R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":3})"},
        {R"({"jsonrpc":"2.0","method":"nosuch","id":3})", 200,
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3})"},
        {R"({"method":"test.fail","id":3})", 500,
         R"({"result":null,"error":{"code":-8,"message":"bad value"},"id":3})"},
        {R"({"method":"test.echo","params":{"b":2}})", 200, R"({"result":[null,2],"error":null})"},
        // Of repeated params members the first is the call's.
        {R"({"method":"test.echo","params":[1],"params":[2],"id":1})", 200,
         R"({"result":[1],"error":null,"id":1})"},
        {R"({"jsonrpc":"2.0","method":"test.echo","params":[1]})", 204, ""},
        {R"({"jsonrpc":"2.0","method":"test.fail"})", 204, ""},
        {"[]", 200, "[]"},
        {R"([{"jsonrpc":"2.0","method":"test.echo"},{"jsonrpc":"2.0","method":"test.fail"}])", 204, ""},
        {R"([{"jsonrpc":"2.0","method":"test.echo","params":[1],"id":1},{"jsonrpc":"2.0","method":"test.echo"},{"id":5},7,{"method":"test.fail","id":"x"}])",
         200,
         R"([{"jsonrpc":"2.0","result":[1],"id":1},{"result":null,"error":{"code":-32600,"message":"Missing method"},"id":5},{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null},{"result":null,"error":{"code":-8,"message":"bad value"},"id":"x"}])"},
        // Every call of a batch runs with its own params.
        {R"([{"method":"test.echo","params":[1],"id":1},{"method":"test.echo","params":{"b":"y","a":"x"},"id":2},{"method":"test.echo","id":3},{"method":"test.echo","params":"z","id":4}])",
         200,
         R"([{"result":[1],"error":null,"id":1},{"result":["x","y"],"error":null,"id":2},{"result":[],"error":null,"id":3},{"result":null,"error":{"code":-32600,"message":"Params must be an array or object"},"id":4}])"},
    };
    for (const Case& c : cases) {
        const RPCHttpReply reply{Call(c.body, auth)};
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply.empty() ? "" : c.reply + "\n") << c.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.Header("Content-Type"), "application/json") << c.body;
        }
    }
    // Only POST is served, before any authentication.
    for (const std::string method : {"GET", "HEAD", "PUT"}) {
        // No credentials are sent, yet the answer is 405 rather than 401.
        RPCHttpClient client{s_port};
        const RPCHttpReply reply{client.Call("", std::nullopt, "/", method)};
        EXPECT_EQ(reply.status, 405) << method;
        // A reply to HEAD carries no body, so there is no text to compare.
        if (method != "HEAD") {
            EXPECT_EQ(reply.body, "JSONRPC server handles only POST requests");
        }
    }
    // The login is valid, so the 404 is about the path: "/x" is not served, unlike "/" and
    // "/wallet/w1".
    EXPECT_EQ(Call(R"({"method":"uptime","id":1})", auth, "/x").status, 404);
}

TEST_F(RPCEndpoint, OversizedBatchIsRefusedWhole)
{
    Configure({});
    std::string body{"["};
    // The bound is inclusive, so the batch holds MAX_RPC_BATCH_SIZE + 1 calls, one too many.
    for (size_t i = 0; i <= MAX_RPC_BATCH_SIZE; ++i)
        body += R"({"method":"test.echo","id":0},)";
    // Replaces the last comma, which would otherwise make the array invalid JSON.
    body.back() = ']';
    const int calls_before{g_echo_calls};
    const RPCHttpReply reply{Call(body, CookieAuthorization())};
    EXPECT_EQ(reply.status, 400);
    // The reply is a single error object, not an array with one error for each call.
    EXPECT_EQ(Json(reply.body)["error"]["code"].read_int<int>(), RPC_INVALID_REQUEST);
    EXPECT_EQ(g_echo_calls, calls_before);
}

TEST_F(RPCEndpoint, ManyClientsAndBadLoginsTogether)
{
    Configure({});
    const std::string auth{CookieAuthorization()};
    // The threads count their failures here and the test checks the sum once, after all have been
    // joined.
    std::atomic<int> failures{0};
    // 200 failed logins, each holding a worker for the delay, while the
    // cookie's clients keep being served.
    std::vector<std::thread> attackers;
    // 20 threads with 10 logins each. Call() makes a new client for every attempt, while the
    // threads further down each keep one client for all their 200 calls.
    for (int a = 0; a < 20; ++a) {
        attackers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (Call(R"({"method":"uptime","id":1})", BasicAuthorization("__cookie__", "guess")).status !=
                    401) {
                    ++failures;
                }
            }
        });
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        // c is copied because the loop changes it while the threads run; the other captures are
        // references and stay valid until the joins below.
        clients.emplace_back([&, c] {
            RPCHttpClient client{s_port};
            for (int i = 0; i < 200; ++i) {
                // i stays below 1000, so no two calls share an id: client 3's call 7 sends 3007.
                // The number is both parameter and id, so a reply that reached the wrong client
                // would not match.
                const std::string id{std::to_string(c * 1000 + i)};
                const RPCHttpReply reply{
                    client.Call(R"({"method":"test.echo","params":[)" + id + R"(],"id":)" + id + "}", auth)};
                if (reply.status != 200 ||
                    reply.body != "{\"result\":[" + id + "],\"error\":null,\"id\":" + id + "}\n")
                    ++failures;
            }
        });
    }
    // Every thread must be joined before the vectors go out of scope: destroying a joinable
    // std::thread ends the process.
    for (std::thread& t : clients)
        t.join();
    for (std::thread& t : attackers)
        t.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
