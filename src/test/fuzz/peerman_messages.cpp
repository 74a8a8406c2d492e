// The peer manager's message handling as a whole: one inbound peer of a
// regtest node (a chain of 111 blocks, a mempool, the real peer and
// connection managers, the threads of neither running) sends the messages
// the input describes. Each goes the way the socket thread takes it: framed
// with the network's message start, fed to the connection's transport, queued
// for processing; then the message handler's pass (processing, then the send
// pass) runs as often as it has work, and what the node writes is read back
// on the peer's end of the socket pair, where the socket thread would write
// it. Time is mocked and moves only when the input says so.
//
// Input: one byte of setup, the permissions of the peer (bit 0 noban, 1
// bloomfilter, 2 forcerelay, 3 relay, 5 mempool, 6 download, 7 addr), then
// records until the end:
//   code < 36      a message of the code-th known type;
//   code == 0xfe   two bytes: seconds the clock moves on, then a send pass;
//   other codes    a byte n and n (at most 12) bytes of a type name;
// each message then has a two-byte little-endian payload length and the
// payload.
//
// Checks: nothing crashes or trips a sanitizer; every reply is a well-formed
// message of a known type; a peer with noban is never discouraged, any other
// that is discouraged is disconnected; nothing more is delivered once the
// node dropped the peer; a peer that completed the handshake and is still
// connected at the end is served: a final "ping" gets its "pong".
//
// With PEERMAN_FUZZ_WRITE_SEEDS=<folder> the program writes its seed inputs
// (real messages over this node's chain) into the folder and ends.
#include <test/fixtures/chain_sync_node.h>
#include <test/fixtures/transport_helpers.h>
#include <test/fuzz/util/fuzz.h>
#include <test/fuzz/util/regtest_node.h>

#include <common/chainparams/chainparams.h>
#include <common/chainparams/selection.h>
#include <common/net/inventory.h>
#include <common/net/message_header.h>
#include <common/net/netaddress.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha1.h>
#include <node/net/connman.h>
#include <node/net/net_events.h>
#include <node/net/node.h>
#include <node/net/sock.h>
#include <node/net/transport.h>
#include <node/p2p/peerman.h>
#include <util/names/message_types.h>
#include <util/time/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr uint8_t CODE_CLOCK{0xfe};
constexpr uint64_t PROBE_NONCE{0x70b3d0c5e1f2a394ULL};
//! Passes of the message handler after one message, at most: enough for
//! any queued work of the largest input to be done.
constexpr int MAX_PASSES{10000};

/** The types the node may send: the known ones, and the final "alert" that
 *  old peers get. */
bool KnownType(const std::string& type)
{
    return type == "alert" || std::ranges::find(NetMessageTypeList, type) != NetMessageTypeList.end();
}

/** The peer's end of the connection: reads and parses what the node wrote. */
class PeerEnd
{
public:
    explicit PeerEnd(int fd) : m_sock{fd} {}

    /** Reads everything waiting; false when nothing was there. */
    bool Read()
    {
        std::array<uint8_t, 65536> buf;
        bool any{false};
        while (true) {
            const ssize_t n{m_sock.Recv(buf.data(), buf.size(), MSG_DONTWAIT)};
            if (n <= 0) return any;
            any = true;
            std::span<const uint8_t> bytes{buf.data(), static_cast<size_t>(n)};
            while (!bytes.empty()) {
                FUZZ_CHECK(m_transport.ProcessReceivedBytes(bytes));
                if (!m_transport.HasCompleteMessage()) continue;
                bool reject{false};
                CNetMessage msg{m_transport.GetReceivedMessage(NodeClock::now(), reject)};
                FUZZ_CHECK(!reject);
                FUZZ_CHECK(KnownType(msg.msg_type));
                if (msg.msg_type == "pong" && msg.payload.size() == 8) {
                    uint64_t nonce{0};
                    msg.payload >> nonce;
                    probe_answered = probe_answered || nonce == PROBE_NONCE;
                }
            }
        }
    }

    bool probe_answered{false};

private:
    Sock m_sock;
    V1Transport m_transport{-1};
};

/** The peer's permissions from the setup byte. */
NetPermissionFlags Permissions(uint8_t setup)
{
    constexpr std::array<std::pair<int, NetPermissionFlags>, 7> bits{{
        {0, NetPermissionFlags::NoBan},
        {1, NetPermissionFlags::BloomFilter},
        {2, NetPermissionFlags::ForceRelay},
        {3, NetPermissionFlags::Relay},
        {5, NetPermissionFlags::Mempool},
        {6, NetPermissionFlags::Download},
        {7, NetPermissionFlags::Addr},
    }};
    NetPermissionFlags flags{NetPermissionFlags::None};
    for (const auto& [bit, flag] : bits) {
        if (setup & (1U << bit)) flags = flags | flag;
    }
    return flags;
}

/** One connected inbound peer of a fresh peer manager. */
class Session
{
public:
    Session(fuzz::RegtestChain& chain, NetPermissionFlags permissions)
        : m_pool{chain.FreshMempool()}, m_net{chain, m_pool, Options()}, m_noban{HasPermission(
                                                                             permissions,
                                                                             NetPermissionFlags::NoBan)}
    {
        CConnman::Options options;
        options.message_processor = m_net.peerman.get();
        options.ban_manager = m_net.banman.get();
        options.local_services = static_cast<NodeServices>(NODE_NETWORK | NODE_WITNESS);
        options.send_buffer_limit = 1000 * 1000;
        options.receive_flood_bytes = 5000 * 1000;
        options.use_address_manager = false;
        m_net.connman->ApplyOptions(options);

        int fds[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
        m_peer = std::make_unique<PeerEnd>(fds[1]);
        in_addr bind{};
        bind.s_addr = htonl(INADDR_LOOPBACK);
        // A routable address: misbehaviour gets it discouraged.
        in_addr from{};
        from.s_addr = htonl(0x0b16212c);
        m_address = CService{CNetAddr{from}, 18444};
        m_net.connman->CreateNodeFromAcceptedSocket(std::make_unique<Sock>(fds[0]), permissions,
                                                    CService{CNetAddr{bind}, 18444}, m_address);
        CConnman::NodeListSnapshot snapshot{*m_net.connman};
        FUZZ_CHECK(snapshot.Nodes().size() == 1);
        m_node = snapshot.Nodes().front();
        m_node->TakeReference();
    }
    ~Session() { m_node->DropReference(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** What the socket thread does with the bytes of one message, then the
     *  message handler's passes; false once the peer is gone. */
    bool Deliver(const std::string& type, const std::vector<uint8_t>& payload)
    {
        if (m_node->m_marked_for_disconnect) return false;
        const std::vector<uint8_t> bytes{test::V1Frame(type, payload, GetChainParams().MessageStart())};
        bool complete{false};
        if (!m_node->AcceptReceivedBytes(bytes, complete)) {
            m_node->CloseSocketDisconnect();
            return false;
        }
        if (complete) m_node->QueueReceivedForProcessing();
        Handle();
        return !m_node->m_marked_for_disconnect;
    }

    /** Message handler passes while there is work, each followed by what
     *  the socket thread sends. */
    void Handle()
    {
        std::atomic<bool> interrupt{false};
        for (int pass = 0; pass < MAX_PASSES; ++pass) {
            if (m_node->m_marked_for_disconnect) break;
            const bool more{m_net.peerman->ProcessMessages(*m_node, interrupt)};
            m_net.peerman->SendMessages(*m_node);
            Flush();
            CheckPunishment();
            if (!more) break;
        }
    }

    /** Moves the clock on and runs a send pass, as the handler's timer does. */
    void Wait(std::chrono::seconds step)
    {
        m_now += step;
        SetMockTime(m_now);
        Handle();
    }

    /** The end of the input: a connected peer past its handshake is still
     *  served. */
    void Probe()
    {
        if (m_node->m_marked_for_disconnect || !m_node->m_handshake_done) return;
        if (m_node->m_common_version <= NONCELESS_PING_VERSION) return;
        std::vector<uint8_t> nonce;
        ByteVectorWriter{nonce, 0} << PROBE_NONCE;
        // The input may have sent the same nonce before.
        m_peer->probe_answered = false;
        if (!Deliver("ping", nonce)) return;
        FUZZ_CHECK(m_peer->probe_answered);
    }

private:
    static PeerManager::Options Options()
    {
        PeerManager::Options opts;
        opts.deterministic_rng = true;
        return opts;
    }

    /** The socket thread's sends, with the peer reading in between, until
     *  the node has nothing queued. */
    void Flush()
    {
        for (int round = 0; round < 1000; ++round) {
            bool left{false};
            {
                LockGuard lock{m_node->m_send_queue_mutex};
                left = m_net.connman->SocketSendData(*m_node).second;
            }
            const bool read{m_peer->Read()};
            if (!left) return;
            LockGuard lock{m_node->m_socket_mutex};
            if (!m_node->m_socket) return;
            // Something is left and the peer had nothing to read: the
            // socket is not the reason, so further rounds would not help.
            if (!read) return;
        }
    }

    void CheckPunishment()
    {
        const bool discouraged{m_net.banman->IsAddressDiscouraged(m_address)};
        if (m_noban) FUZZ_CHECK(!discouraged);
        if (discouraged) FUZZ_CHECK(m_node->m_marked_for_disconnect);
    }

    CTxMemPool& m_pool;
    fuzz::PeerNetwork m_net;
    bool m_noban;
    CService m_address;
    std::unique_ptr<PeerEnd> m_peer;
    CNode* m_node{nullptr};
    std::chrono::seconds m_now{fuzz::RegtestChain::Get().Now()};
};

// ---- Seeds ----

using test_peerman::Payload;

std::vector<uint8_t> VersionPayload(int32_t version)
{
    test_peerman::VersionFields fields;
    fields.version = version;
    fields.height = fuzz::RegtestChain::PLAIN_HEIGHT + 1;
    return test_peerman::VersionPayload(fields);
}

class SeedWriter
{
public:
    explicit SeedWriter(uint8_t setup) : m_bytes{setup} {}
    SeedWriter& Msg(const std::string& type, const std::vector<uint8_t>& payload)
    {
        const auto it{std::ranges::find(NetMessageTypeList, type)};
        if (it != NetMessageTypeList.end()) {
            m_bytes.push_back(static_cast<uint8_t>(it - NetMessageTypeList.begin()));
        } else {
            m_bytes.push_back(0xff);
            m_bytes.push_back(static_cast<uint8_t>(type.size()));
            m_bytes.insert(m_bytes.end(), type.begin(), type.end());
        }
        FUZZ_CHECK(payload.size() <= 0xffff);
        m_bytes.push_back(static_cast<uint8_t>(payload.size()));
        m_bytes.push_back(static_cast<uint8_t>(payload.size() >> 8));
        m_bytes.insert(m_bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    SeedWriter& Handshake(int32_t version = PROTOCOL_VERSION)
    {
        return Msg("version", VersionPayload(version))
            .Msg("wtxidrelay", {})
            .Msg("sendaddrv2", {})
            .Msg("verack", {});
    }
    SeedWriter& Wait(uint16_t seconds)
    {
        m_bytes.push_back(CODE_CLOCK);
        m_bytes.push_back(static_cast<uint8_t>(seconds));
        m_bytes.push_back(static_cast<uint8_t>(seconds >> 8));
        return *this;
    }
    void Write(const std::filesystem::path& dir) const
    {
        unsigned char hash[Sha1Hasher::OUTPUT_SIZE];
        Sha1Hasher{}.Append(m_bytes.data(), m_bytes.size()).Digest(hash);
        std::string name;
        for (unsigned char c : hash)
            name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
        std::ofstream{dir / name, std::ios::binary}.write(reinterpret_cast<const char*>(m_bytes.data()),
                                                          static_cast<std::streamsize>(m_bytes.size()));
    }

private:
    std::vector<uint8_t> m_bytes;
};

void WriteSeeds(const std::filesystem::path& dir)
{
    fuzz::RegtestChain& chain{fuzz::RegtestChain::Get()};
    std::filesystem::create_directories(dir);
    const CBlock genesis{chain.BlockAt(0)};
    const CBlock tip{chain.BlockAt(fuzz::RegtestChain::PLAIN_HEIGHT + 1)};
    const CTransactionRef tx{chain.StandardSpend()};
    std::vector<CBlockHeader> headers;
    for (int h = 1; h <= 20; ++h)
        headers.push_back(chain.BlockAt(h).GetBlockHeader());
    const std::vector<uint8_t> headers_payload{test_sync::HeadersPayload(headers)};
    const std::vector<uint256> locator{genesis.GetHash()};
    const int32_t locator_version{PROTOCOL_VERSION};

    SeedWriter{0}.Handshake().Write(dir);
    SeedWriter{0}
        .Handshake()
        .Msg("sendheaders", {})
        .Msg("sendcmpct", Payload(uint8_t{1}, uint64_t{2}))
        .Msg("feefilter", Payload(int64_t{1000}))
        .Msg("ping", Payload(uint64_t{42}))
        .Msg("getheaders", Payload(locator_version, locator, uint256{}))
        .Msg("getblocks", Payload(locator_version, locator, uint256{}))
        .Write(dir);
    SeedWriter{0}
        .Handshake()
        .Msg("inv", Payload(std::vector<CInv>{CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}}))
        .Msg("tx", Payload(TX_FORM_WITNESS(*tx)))
        .Msg("mempool", {})
        .Msg("getdata", Payload(std::vector<CInv>{CInv{INV_WTX, tx->GetWitnessHash().ToUint256()}}))
        .Write(dir);
    SeedWriter{0}
        .Handshake()
        .Msg("headers", headers_payload)
        .Msg("getdata", Payload(std::vector<CInv>{CInv{INV_WITNESS_BLOCK, headers[4].GetHash()},
                                                  CInv{INV_BLOCK, headers[5].GetHash()}}))
        .Msg("block", Payload(TX_FORM_WITNESS(tip)))
        .Msg("notfound", Payload(std::vector<CInv>{CInv{INV_TX, tx->GetHash().ToUint256()}}))
        .Write(dir);
    // Two new blocks on the tip: announced, sent and connected (the target
    // takes the tip back afterwards).
    {
        const CChainParams& params{GetChainParams()};
        const std::vector<CBlock> next{test_sync::BuildBlocks(params.GetConsensus(), tip.GetHash(),
                                                              fuzz::RegtestChain::PLAIN_HEIGHT + 1, tip.nTime,
                                                              tip.nBits, 2)};
        SeedWriter{0}
            .Handshake()
            .Msg("headers", test_sync::HeadersPayload(test_sync::HeadersOf(next)))
            .Msg("block", Payload(TX_FORM_WITNESS(next[0])))
            .Msg("block", Payload(TX_FORM_WITNESS(next[1])))
            .Write(dir);
    }
    // A block whose merkle root does not match: the peer is punished.
    CBlock bad{tip};
    bad.vtx.erase(bad.vtx.begin() + 1);
    SeedWriter{0}.Handshake().Msg("block", Payload(TX_FORM_WITNESS(bad))).Write(dir);
    SeedWriter{1}.Handshake().Msg("block", Payload(TX_FORM_WITNESS(bad))).Msg("getaddr", {}).Write(dir);
    // Addresses, the clock, and a pong to the node's ping.
    {
        std::vector<CAddress> addrs;
        for (uint32_t i = 1; i <= 3; ++i) {
            in_addr ip{};
            ip.s_addr = htonl(0x0c000001 + (i << 8));
            addrs.emplace_back(CService{CNetAddr{ip}, 18444},
                               static_cast<NodeServices>(NODE_NETWORK | NODE_WITNESS),
                               NodeSeconds{chain.Now()});
        }
        SeedWriter{0}
            .Handshake()
            .Msg("addrv2", test_peerman::AddrPayload(addrs, /*v2=*/true))
            .Msg("addr", test_peerman::AddrPayload(addrs))
            .Wait(1200)
            .Msg("pong", Payload(uint64_t{1}))
            .Wait(30000)
            .Write(dir);
    }
    // Out of order and odd handshakes.
    SeedWriter{0}
        .Msg("ping", Payload(uint64_t{7}))
        .Msg("verack", {})
        .Msg("version", VersionPayload(PROTOCOL_VERSION))
        .Msg("version", VersionPayload(PROTOCOL_VERSION))
        .Msg("verack", {})
        .Write(dir);
    SeedWriter{0}.Handshake(31000).Write(dir);
    SeedWriter{0}.Handshake(60000).Msg("ping", {}).Msg("unknowntype", Payload(uint32_t{5})).Write(dir);
    SeedWriter{0x22}
        .Handshake()
        .Msg("filterload", Payload(std::vector<uint8_t>(16, 0xff), uint32_t{3}, uint32_t{7}, uint8_t{1}))
        .Msg("filteradd", Payload(std::vector<uint8_t>(20, 0x11)))
        .Msg("mempool", {})
        .Msg("getdata", Payload(std::vector<CInv>{CInv{INV_FILTERED_BLOCK, tip.GetHash()}}))
        .Msg("filterclear", {})
        .Write(dir);
    // Compact filters are not served by this node: the request is refused.
    SeedWriter{0}.Handshake().Msg("getcfcheckpt", Payload(uint8_t{0}, tip.GetHash())).Write(dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* dir{std::getenv("PEERMAN_FUZZ_WRITE_SEEDS")}) {
        WriteSeeds(dir);
        std::exit(0);
    }
    fuzz::RegtestChain::Get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::RegtestChain& chain{fuzz::RegtestChain::Get()};
    chain.ResetClock();
    // The message handler thread holds this for its whole life.
    std::lock_guard processing{g_message_processing_mutex};
    fuzz::Input in{data, size};
    {
        Session session{chain, Permissions(in.Integral<uint8_t>())};
        bool connected{true};
        while (connected && !in.Empty()) {
            const uint8_t code{in.Integral<uint8_t>()};
            if (code == CODE_CLOCK) {
                session.Wait(std::chrono::seconds{in.Integral<uint16_t>()});
                continue;
            }
            std::string type;
            if (code < NetMessageTypeList.size()) {
                type = NetMessageTypeList[code];
            } else {
                const std::vector<uint8_t> name{
                    in.Bytes(in.Range<uint8_t>(0, MessageHeader::MESSAGE_TYPE_SIZE))};
                type.assign(name.begin(), name.end());
            }
            const size_t length{in.Integral<uint16_t>()};
            connected = session.Deliver(type, in.Bytes(length));
        }
        session.Probe();
    }
    chain.RestoreTip();
    return 0;
}
