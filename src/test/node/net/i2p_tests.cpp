/*
 * Runs I2P sessions against a fake SAM bridge on loopback whose scripts answer the client's
 * connections in turn, normally the session's control connection first and a stream connection
 * after it. The control script reads the session id out of the client's SESSION CREATE into a
 * string of the test, and the stream script later expects that same id. Tests then call Finish for
 * mismatches the scripts recorded, and compare addresses, error flags and log lines with values
 * computed here from the key bytes. Strings and other objects a script refers to must therefore
 * outlive the bridge.
 */
#include <node/net/i2p.h>

#include <crypto/hash/sha256.h>
#include <test/fixtures/address_builders.h>
#include <test/fixtures/fake_server.h>
#include <test/fixtures/log_capture.h>
#include <util/files/fs_helpers.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string HELLO = "HELLO VERSION MIN=3.1 MAX=3.1";
const std::string HELLO_OK = "HELLO REPLY RESULT=OK VERSION=3.1\n";

// Matches a part of a line, so expected messages can leave out whatever the logger puts around
// them. The lines are held in a local so that both iterators belong to the same vector.
bool AnyLineHas(const LogCapture& log, const std::string& text)
{
    const auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

/** A key blob: a destination of 387 bytes with a certificate of cert_len
 *  bytes (length in bytes 385-386), then `tail` bytes of private keys. */
std::vector<uint8_t> KeyBlob(uint8_t seed, size_t cert_len = 7, size_t tail = 288)
{
    // The defaults give 387 + 7 + 288 = 682 bytes, of which the first 394 are the destination.
    // Different seeds give different bytes and so different addresses.
    std::vector<uint8_t> blob(387 + cert_len + tail);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<uint8_t>(seed + i * 11);
    // Written after the fill, which would otherwise leave an arbitrary length here. The high byte
    // comes first: 7 is stored as 0, 7.
    blob[385] = static_cast<uint8_t>(cert_len >> 8);
    blob[386] = static_cast<uint8_t>(cert_len);
    return blob;
}

/** I2P Base64, made here with the alphabet swap written out. */
std::string I2PBase64(const std::vector<uint8_t>& bytes)
{
    // Doesn't use i2p::SwapBase64Alphabet, so an error there can't cancel itself out in the
    // comparison. For example, fb ff fe encodes to "+//+" and becomes "-~~-".
    std::string text = Base64Encode(std::span<const unsigned char>{bytes});
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '~' : c;
    return text;
}

/** "<base32 of SHA-256 of the destination>.b32.i2p:0". */
std::string AddressText(const std::vector<uint8_t>& blob, size_t dest_len = 394)
{
    // Only the destination is hashed, not the private keys after it. A full key and the bare
    // destination a peer announces therefore give the same address. The default of 394 fits blobs
    // made with the default certificate length of 7.
    unsigned char hash[32];
    Sha256Hasher{}.Append(blob.data(), dest_len).Digest(hash);
    return Base32Encode(std::span<const unsigned char>{hash}, false) + ".b32.i2p:0";
}

// Port 0 is the default because Connect refuses other ports before it contacts the bridge, as a
// test below checks.
CService I2PTarget(uint8_t b, uint16_t port = 0)
{
    const std::vector<uint8_t> hash(32, b);
    return CService{test_addr::FromBytes(CNetAddr::I2P, BytesToHex(hash)), port};
}

/** Checks a request line against its expected text with the session id
 *  (10 lower-case hexadecimal characters) in place of "{id}"; records the id. */
bool ExpectWithId(FakeConnection& c, const std::string& pattern, std::string& id)
{
    // The pattern must contain "{id}", since it is split there. The total length is compared
    // first, which fixes the id at exactly 10 characters and keeps the prefix and suffix from
    // overlapping in a short line.
    const std::string line = c.ReadLine();
    const size_t at = pattern.find("{id}");
    const std::string before = pattern.substr(0, at), after = pattern.substr(at + 4);
    if (line.size() != before.size() + 10 + after.size() || !line.starts_with(before) ||
        !line.ends_with(after)) {
        c.Fail("unexpected request " + line);
        return false;
    }
    id = line.substr(before.size(), 10);
    if (!std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); })) {
        c.Fail("bad id " + id);
    }
    return true;
}

// Transient sessions ask for a quantity of 1 in each direction, while the persistent one below
// expects 3, so the wrong kind of session fails on this line.
const std::string TRANSIENT_CREATE =
    "SESSION CREATE STYLE=STREAM ID={id} DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
    "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1";

/** The control connection of a transient session that the bridge accepts. */
FakeServer::Script TransientControl(std::string& id, const std::vector<uint8_t>& blob)
{
    // The id is captured by reference because it is known only once the client has sent its
    // request. The string must be declared before the bridge that runs the script. The blob is
    // copied into the script.
    return [&id, blob](FakeConnection& c) {
        c.ExpectLine(HELLO);
        c.Send(HELLO_OK);
        ExpectWithId(c, TRANSIENT_CREATE, id);
        c.Send("SESSION STATUS RESULT=OK DESTINATION=" + I2PBase64(blob) + "\n");
    };
}

/** A stream connect on a new bridge connection, answered with `result`. */
FakeServer::Script StreamConnect(std::string& id, const CService& target, const std::string& result)
{
    // The id is read when the script runs, by which time the control script has filled it in.
    // Building the expected line earlier, when the script is made, would put an empty id in it.
    return [&id, target, result](FakeConnection& c) {
        c.ExpectLine(HELLO);
        c.Send(HELLO_OK);
        c.ExpectLine("NAMING LOOKUP NAME=" + target.FormatAddress());
        // The value contains '~' and '-', and the next line expects it back unchanged, so the
        // client must pass the destination on without converting its alphabet. NAME=x differs from
        // the name asked for, and the connect still has to succeed.
        c.Send("NAMING REPLY RESULT=OK NAME=x VALUE=peerdest~-\n");
        c.ExpectLine("STREAM CONNECT ID=" + id + " DESTINATION=peerdest~- SILENT=false");
        c.Send("STREAM STATUS RESULT=" + result + "\n");
    };
}

/** The bridge's first connection, the session's control connection, was
 *  closed by the client, or is still open and quiet. */
void ExpectControlConnection(FakeServer& bridge, bool closed)
{
    // Relies on the control connection being the first one the bridge took, hence index 0. A close
    // is awaited for up to two seconds, while an open connection must bring no byte for 100 ms.
    if (closed) {
        EXPECT_TRUE(bridge.Connection(0).PeerClosed(2s));
    } else {
        EXPECT_EQ(bridge.Connection(0).Read(1, 100ms), "");
        EXPECT_TRUE(bridge.Connection(0).Failures().empty());
    }
}

std::shared_ptr<CThreadInterrupt> Interrupt() { return std::make_shared<CThreadInterrupt>(); }

// A folder that lives as long as the object. Declare it before streams and sessions that use files
// in it, so that they are destroyed before the folder is removed.
struct TempDir
{
    std::filesystem::path path;
    TempDir()
    {
        // The process id separates test processes running at the same time, and the counter
        // separates folders within one process.
        static std::atomic<int> n{0};
        path = std::filesystem::temp_directory_path() /
               ("i2p_test_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(I2PTest, SwapBase64AlphabetAndDecoding)
{
    // The swap goes both ways: '-' and '~' become '+' and '/', and the reverse. Applying it twice
    // must therefore give back the input, with letters and the '=' padding untouched.
    const std::string text = "ab-~+/cd==";
    EXPECT_EQ(i2p::SwapBase64Alphabet(text), "ab+/-~cd==");
    EXPECT_EQ(i2p::SwapBase64Alphabet(i2p::SwapBase64Alphabet(text)), text);
    const std::vector<uint8_t> bytes{0xfb, 0xff, 0xfe};
    EXPECT_EQ(i2p::DecodeSamBase64(I2PBase64(bytes)), bytes);
    // Invalid input must throw, not return empty or partial bytes, and the message must quote the
    // text. ADD_FAILURE is reached only if nothing was thrown.
    try {
        i2p::DecodeSamBase64("not*base64");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot decode Base64: \"not*base64\"");
    }
}

TEST(I2PTest, TransientConnect)
{
    const auto blob = KeyBlob(1);
    std::string id;
    const CService target = I2PTarget(0x33);
    FakeServer bridge{{TransientControl(id, blob), StreamConnect(id, target, "OK")}};
    i2p::sam::Session session{Proxy{bridge.Service()}, Interrupt()};
    i2p::Connection conn;
    bool proxy_error = false;
    // The capture starts after the session object is built and still has to see the creation
    // message, because the session is created on the bridge by Connect, not by the constructor.
    LogCapture log;
    ASSERT_TRUE(session.Connect(target, conn, proxy_error));
    for (const auto& f : bridge.Finish())
        ADD_FAILURE() << f;
    EXPECT_TRUE(conn.sock);
    EXPECT_EQ(conn.local_addr.FormatAddressPort(), AddressText(blob));
    EXPECT_TRUE(conn.peer_addr == target);
    EXPECT_TRUE(
        AnyLineHas(log, "Transient I2P SAM session " + id + " created, my address=" + AddressText(blob)));
}

TEST(I2PTest, ConnectOutcomes)
{
    struct Case
    {
        const char* result;
        bool proxy_error;
        bool session_closed; //!< the client closed the control connection
    };
    // When the peer can't be reached or times out, proxy_error is false and the session stays
    // usable. Other results count as errors of the proxy, and INVALID_ID also makes the client
    // drop its control connection, since the bridge no longer knows the session.
    for (const Case c : {Case{"CANT_REACH_PEER", false, false}, Case{"TIMEOUT", false, false},
                         Case{"I2P_ERROR", true, false}, Case{"INVALID_ID", true, true}}) {
        SCOPED_TRACE(c.result);
        const auto blob = KeyBlob(2);
        std::string id;
        const CService target = I2PTarget(0x44);
        FakeServer bridge{{TransientControl(id, blob), StreamConnect(id, target, c.result)}};
        i2p::sam::Session session{Proxy{bridge.Service()}, Interrupt()};
        i2p::Connection conn;
        // Starts as the opposite of the expected value, so the check passes only if Connect writes
        // the flag itself.
        bool proxy_error = !c.proxy_error;
        EXPECT_FALSE(session.Connect(target, conn, proxy_error));
        EXPECT_EQ(proxy_error, c.proxy_error);
        for (const auto& f : bridge.Finish())
            ADD_FAILURE() << f;
        ExpectControlConnection(bridge, c.session_closed);
    }
}

TEST(I2PTest, ArbitraryPortIsRefusedWithoutBridgeTraffic)
{
    FakeServer bridge{[](FakeConnection& c) { c.Fail("the bridge was contacted"); }};
    i2p::sam::Session session{Proxy{bridge.Service()}, Interrupt()};
    i2p::Connection conn;
    // Starts as true so that the refusal has to clear it: a port that can't be used is no fault of
    // the proxy.
    bool proxy_error = true;
    EXPECT_FALSE(session.Connect(I2PTarget(0x55, 8333), conn, proxy_error));
    EXPECT_FALSE(proxy_error);
    // Gives a stray connection time to show up before the count is read. Without the wait, zero
    // would prove little.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bridge.Served(), 0u);
}

TEST(I2PTest, PersistentSessionKeyFile)
{
    TempDir dir;
    const fs::path key_file = dir.path / "i2p_private_key";
    const auto blob = KeyBlob(4);
    // The bridge announces a peer by its destination alone.
    const auto peer_key = KeyBlob(9);
    // 387 bytes plus the certificate's 7 make 394, so the private part after the destination is
    // cut off.
    const std::string peer_blob = I2PBase64(std::vector<uint8_t>(peer_key.begin(), peer_key.begin() + 394));
    std::string id;
    // The whole private key goes into the request, so one pattern serves both sessions below. It
    // matches the second only if the key read back from the file is the one generated in the
    // first.
    const std::string create = "SESSION CREATE STYLE=STREAM ID={id} DESTINATION=" + I2PBase64(blob) +
                               " i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3";
    {
        FakeServer bridge{{
            [&](FakeConnection& c) {
                c.ExpectLine(HELLO);
                c.Send(HELLO_OK);
                // With no key file yet, the client must ask for a key before it can create the
                // session. The address checked later comes from PRIV, as PUB=abc would not lead to
                // it.
                c.ExpectLine("DEST GENERATE SIGNATURE_TYPE=7");
                c.Send("DEST REPLY PUB=abc PRIV=" + I2PBase64(blob) + "\n");
                ExpectWithId(c, create, id);
                c.Send("SESSION STATUS RESULT=OK\n");
            },
            [&](FakeConnection& c) {
                c.ExpectLine(HELLO);
                c.Send(HELLO_OK);
                c.ExpectLine("STREAM ACCEPT ID=" + id + " SILENT=false");
                // Both lines go out in one Send. Listen needs only the status, and Accept must
                // still find the peer's destination that follows it, so nothing read past the
                // first line may be lost.
                c.Send("STREAM STATUS RESULT=OK\n" + peer_blob + "\n");
            },
        }};
        i2p::sam::Session session{key_file, Proxy{bridge.Service()}, Interrupt()};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        EXPECT_EQ(conn.local_addr.FormatAddressPort(), AddressText(blob));
        ASSERT_TRUE(session.Accept(conn));
        EXPECT_EQ(conn.peer_addr.FormatAddressPort(), AddressText(KeyBlob(9)));
        for (const auto& f : bridge.Finish())
            ADD_FAILURE() << f;
    }
    // The key file holds exactly the key, readable by its owner only.
    std::ifstream in{key_file, std::ios::binary};
    // The empty braces stand for the end-of-stream iterator, so the whole file is read. Binary
    // mode keeps the bytes as they are stored.
    const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, blob);
    const auto perms = std::filesystem::status(key_file).permissions();
    // The mask keeps the group and other bits, and none of them may be set. The owner's bits are
    // left unchecked.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);

    // A second session reuses the key: no DEST GENERATE.
    FakeServer bridge{{[&](FakeConnection& c) {
                           c.ExpectLine(HELLO);
                           c.Send(HELLO_OK);
                           // The id is recorded anew here, because the STREAM ACCEPT below must
                           // carry the second session's id and not the one left from the first.
                           ExpectWithId(c, create, id);
                           c.Send("SESSION STATUS RESULT=OK\n");
                       },
                       [&](FakeConnection& c) {
                           c.ExpectLine(HELLO);
                           c.Send(HELLO_OK);
                           c.ExpectLine("STREAM ACCEPT ID=" + id + " SILENT=false");
                           c.Send("STREAM STATUS RESULT=OK\n");
                       }}};
    i2p::sam::Session again{key_file, Proxy{bridge.Service()}, Interrupt()};
    i2p::Connection conn;
    EXPECT_TRUE(again.Listen(conn));
    for (const auto& f : bridge.Finish())
        ADD_FAILURE() << f;
}

// The key file lies in the data folder the node locked at start. Once that
// folder was moved away and another folder (another node's, with its own
// key) put at its name, a new persistent session neither takes that key nor
// writes its own there: the session is refused before it is created.
TEST(I2PTest, AKeyAtTheNameOfAMovedDataFolderIsNeitherReadNorReplaced)
{
    TempDir dir;
    const fs::path named{dir.path / "L"};
    const fs::path moved{dir.path / "Aold"};
    std::filesystem::create_directories(named);
    // The lock has to be taken before the rename. It then belongs to the folder now called "Aold",
    // while the name "L" leads to a different one.
    ASSERT_EQ(util::LockDirectory(named, ".lock"), util::LockResult::Success);
    std::filesystem::rename(named, moved);
    std::filesystem::create_directories(named);
    // A complete key of the usual layout, so its length can't be the reason for the refusal.
    const auto others = KeyBlob(5);
    {
        std::ofstream out{named / "i2p_private_key", std::ios::binary};
        out.write(reinterpret_cast<const char*>(others.data()), others.size());
    }
    // Taken before the session starts, so that a rewrite with identical bytes, which the content
    // check can't see, would still show up as a newer time.
    const auto before{std::filesystem::last_write_time(named / "i2p_private_key")};
    {
        // The greeting is still exchanged, so the refusal comes after the bridge has been reached.
        // The client must then close the connection without another request.
        FakeServer bridge{[&](FakeConnection& c) {
            c.ExpectLine(HELLO);
            c.Send(HELLO_OK);
            // No session is created, with the other node's key or a new one.
            EXPECT_TRUE(c.PeerClosed());
        }};
        i2p::sam::Session session{named / "i2p_private_key", Proxy{bridge.Service()}, Interrupt()};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        for (const auto& f : bridge.Finish())
            ADD_FAILURE() << f;
    }
    std::ifstream in{named / "i2p_private_key", std::ios::binary};
    const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, std::vector<uint8_t>(others.begin(), others.end()));
    EXPECT_EQ(std::filesystem::last_write_time(named / "i2p_private_key"), before);
    // The folder that holds the lock gets no key either: the refusal leaves both places without a
    // new file.
    EXPECT_FALSE(std::filesystem::exists(moved / "i2p_private_key"));
    // The lock is known by the name it was taken under.
    util::ReleaseDirectoryLock(named, ".lock");
}

TEST(I2PTest, SessionCreationFailures)
{
    // A null message marks a case that must succeed. Otherwise it is a part of the log line
    // expected after Listen fails.
    struct Case
    {
        const char* name;
        std::vector<uint8_t> key_file; //!< empty: none
        std::vector<FakeServer::Script> bridge;
        const char* message;
    };
    // A RESULT other than OK and a missing RESULT are told apart by their messages, so each has
    // its own script.
    const auto refused_hello = [](FakeConnection& c) {
        c.ExpectLine(HELLO);
        c.Send("HELLO REPLY RESULT=NOVERSION\n");
    };
    const auto no_result = [](FakeConnection& c) {
        c.ExpectLine(HELLO);
        c.Send("HELLO REPLY VERSION=3.1\n");
    };
    // The full SESSION CREATE line holds the private key, so the expected message has the request
    // cut to "SESSION CREATE ...".
    const auto refused_create = [](FakeConnection& c) {
        c.ExpectLine(HELLO);
        c.Send("HELLO REPLY RESULT=OK RESULT=NO\n"); // the first RESULT counts
        c.ReadLine();
        c.Send("SESSION STATUS RESULT=DUPLICATED_DEST\n");
    };
    // The request after the greeting is read but not compared. The bridge would accept it, so a
    // failure with this script comes from the client's own checks of the key.
    const auto hello_only = [](FakeConnection& c) {
        c.ExpectLine(HELLO);
        c.Send(HELLO_OK);
        c.ReadLine();
        c.Send("SESSION STATUS RESULT=OK\n");
    };
    const auto accept_ok = [](FakeConnection& c) {
        c.ExpectLine(HELLO);
        c.Send(HELLO_OK);
        c.ReadLine();
        c.Send("STREAM STATUS RESULT=OK\n");
    };
    // The cases sit on the edges of the length rule. 386 bytes end before the certificate length
    // is complete, 393 are one short of 387 + 7, and 394 are just enough and must be accepted even
    // with no private part.
    const auto exact = KeyBlob(6, 7, 0); // the destination and nothing after it
    const std::vector<uint8_t> one_short(exact.begin(), exact.end() - 1);
    const Case cases[] = {
        {"hello refused",
         {},
         {refused_hello},
         "Couldn't listen: Reply to \"HELLO VERSION MIN=3.1 MAX=3.1\": had a RESULT not equal to OK."},
        {"no result",
         {},
         {no_result},
         "Couldn't listen: Missing RESULT= in the reply to \"HELLO VERSION MIN=3.1 MAX=3.1\""},
        {"create refused",
         KeyBlob(5),
         {refused_create},
         "Couldn't listen: Reply to \"SESSION CREATE ...\": had a RESULT not equal to OK."},
        {"key too short",
         std::vector<uint8_t>(386, 1),
         {hello_only},
         "Couldn't listen: The private key is too short (386 < 387)"},
        {"key one byte short",
         one_short,
         {hello_only},
         "Couldn't listen: Certificate length (7) designates that the private key should be 394 bytes, but "
         "it is "
         "only 393 bytes"},
        {"key exactly its destination", exact, {hello_only, accept_ok}, nullptr},
        {"key file too large",
         std::vector<uint8_t>(i2p::sam::MAX_KEY_FILE_SIZE + 1, 1),
         {hello_only},
         "Couldn't listen: The I2P private key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path key_file = dir.path / "key";
        if (!c.key_file.empty()) {
            // The inner block closes the stream, so the bytes are in the file before the session
            // reads it.
            std::ofstream out{key_file, std::ios::binary};
            out.write(reinterpret_cast<const char*>(c.key_file.data()), c.key_file.size());
        }
        LogCapture log;
        FakeServer bridge{c.bridge};
        i2p::sam::Session session{key_file, Proxy{bridge.Service()}, Interrupt()};
        i2p::Connection conn;
        const bool ok = session.Listen(conn);
        if (c.message) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(AnyLineHas(log, c.message)) << c.message;
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(conn.local_addr.FormatAddressPort(), AddressText(exact));
        }
        // A refused key file is left as it was.
        if (!c.key_file.empty()) {
            // Compared by size, which would show a short or oversized file being replaced by a
            // freshly generated key.
            EXPECT_EQ(std::filesystem::file_size(key_file), c.key_file.size());
        }
        for (const auto& f : bridge.Finish())
            ADD_FAILURE() << f;
        // The key never reaches a message.
        if (c.key_file.size() > 387) {
            // 40 Base64 characters stand for the first 30 bytes of the key, so a message that
            // quotes only the beginning of it is caught too.
            for (const auto& line : log.Lines()) {
                EXPECT_EQ(line.find(I2PBase64(c.key_file).substr(0, 40)), std::string::npos) << line;
            }
        }
    }
}

TEST(I2PTest, AcceptFailuresAndInterrupt)
{
    struct Case
    {
        // A bad destination costs only this one accept, and an interrupt likewise leaves the
        // session open. An error status from the router in its place means that the session is
        // unusable, and the client closes it.
        const char* name;
        std::string line; //!< sent on the accepting stream; empty: nothing
        bool session_closed;
        const char* message;
    };
    const Case cases[] = {
        {"not base64", "***\n", false, "Error accepting: Cannot decode Base64: \"***\""},
        {"router error", "STREAM STATUS RESULT=I2P_ERROR\n", true,
         "Error accepting (will close the session): unexpected reply that hints the session is unusable: "
         "STREAM "
         "STATUS RESULT=I2P_ERROR"},
        {"interrupted", "", false, "Accept was interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Switched on before the session does anything, so that expected messages logged under
        // this category reach the capture.
        GetGlobalLogger().EnableCategory(KzLog::I2P);
        const auto blob = KeyBlob(7);
        std::string id;
        FakeServer bridge{{TransientControl(id, blob), [&](FakeConnection& conn) {
                               conn.ExpectLine(HELLO);
                               conn.Send(HELLO_OK);
                               conn.ExpectLine("STREAM ACCEPT ID=" + id + " SILENT=false");
                               // Listen takes the status line, and the case's line stays on the
                               // stream for Accept. With an empty line nothing follows, and Accept
                               // has to wait.
                               conn.Send("STREAM STATUS RESULT=OK\n" + c.line);
                           }}};
        auto interrupt = Interrupt();
        i2p::sam::Session session{Proxy{bridge.Service()}, interrupt};
        i2p::Connection conn;
        ASSERT_TRUE(session.Listen(conn));
        // Called before Accept, so the bridge has already sent everything and the result doesn't
        // depend on its timing.
        for (const auto& f : bridge.Finish())
            ADD_FAILURE() << f;
        std::thread trigger;
        if (c.line.empty()) {
            // Accept blocks this thread, so the interrupt must come from another one. The 200 ms
            // let Accept start waiting first, and the session shares the same interrupt object.
            trigger = std::thread{[&] {
                std::this_thread::sleep_for(200ms);
                interrupt->trigger();
            }};
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.Accept(conn));
        // The thread must be joined before it goes out of scope, since destroying a joinable
        // std::thread ends the program. The checks that follow must not return early before this
        // line.
        if (trigger.joinable()) trigger.join();
        // The bound shows that the interrupt wakes the waiting Accept soon, rather than some
        // longer timeout ending it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_TRUE(AnyLineHas(log, c.message)) << c.message;
        ExpectControlConnection(bridge, c.session_closed);
    }
}

TEST(I2PTest, UnreachableBridge)
{
    LogCapture log;
    uint16_t port;
    {
        // The returned listener is dropped at the end of the statement. That leaves a port number
        // that was free a moment ago and on which nothing listens now.
        MakeLoopbackListener(port);
    }
    i2p::sam::Session session{Proxy{LoopbackService(port)}, Interrupt()};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    EXPECT_TRUE(AnyLineHas(log, "Couldn't listen: Cannot connect to 127.0.0.1:" + std::to_string(port)));
}

TEST(I2PTest, LostControlConnectionIsReplacedOnNextUse)
{
    const auto blob1 = KeyBlob(10), blob2 = KeyBlob(11);
    std::string id1, id2;
    // Set by the first script and used by the second, which can run only after the client has its
    // session. It lets the stream's script close the other connection.
    FakeConnection* control = nullptr;
    const CService target = I2PTarget(0x77);
    const auto first_control = TransientControl(id1, blob1);
    const auto first_stream = StreamConnect(id1, target, "OK");
    FakeServer bridge{{
        [&](FakeConnection& c) {
            first_control(c);
            control = &c;
        },
        [&](FakeConnection& c) {
            // The stream is answered first, so the first Connect succeeds and the loss is noticed
            // only at the next use.
            first_stream(c);
            control->Close(); // the bridge drops the session
        },
        TransientControl(id2, blob2),
        StreamConnect(id2, target, "OK"),
    }};
    i2p::sam::Session session{Proxy{bridge.Service()}, Interrupt()};
    i2p::Connection a, b;
    bool proxy_error;
    ASSERT_TRUE(session.Connect(target, a, proxy_error));
    // Leaves time for the close to reach the client. The second Connect must then find the control
    // connection gone and create a new session, which uses the third and fourth scripts.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(session.Connect(target, b, proxy_error));
    for (const auto& f : bridge.Finish())
        ADD_FAILURE() << f;
    EXPECT_NE(id1, id2);
    // A transient session gets a new destination each time it is made again.
    EXPECT_EQ(a.local_addr.FormatAddressPort(), AddressText(blob1));
    // The two addresses come from different blobs, so a client that kept the old session's address
    // after creating the new one would fail here.
    EXPECT_EQ(b.local_addr.FormatAddressPort(), AddressText(blob2));
}
