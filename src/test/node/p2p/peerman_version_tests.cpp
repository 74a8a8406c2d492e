// The version handshake against the real peer manager over loopback: the
// message order on both sides, the refusals, the negotiation messages that
// are only accepted before "verack", and the gates of the message loop.
#include <node/p2p/peerman.h>

#include <test/fixtures/peerman_node.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace test_peerman;
using namespace std::chrono_literals;

class PeermanVersionTest : public PeermanTest
{
};

TEST_F(PeermanVersionTest, InboundHandshakeOrderAndNegotiation)
{
    PeerNode node;
    TestPeer peer{node.net.port, false};
    ASSERT_TRUE(peer.Connected());
    // The peer speaks first on an inbound connection. Its "version" is queued with the fixture's
    // default fields, and the node's four replies are awaited before the peer sends "verack", so
    // the list checked below holds just what "version" alone sets off.
    peer.Queue("version", VersionPayload({}));
    peer.Pump(5s, [](const auto& got) { return HasType(got, "verack"); });
    EXPECT_EQ(Types(peer.Received()),
              (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack"}));
    // Our "version": protocol version, our services, a relay byte of 1 and a
    // nonce that is not the peer's.
    SpanReader reader{peer.Received()[0].payload};
    // The stream operators read in wire order: 4 bytes of version, then 8 bytes of services.
    // Swapping the two variables would read the wrong bytes without an error. The relay byte is
    // the last one of the payload, so it is taken from the end and the fields between are not
    // parsed.
    int32_t version{0};
    uint64_t services{0};
    reader >> version >> services;
    EXPECT_EQ(version, PROTOCOL_VERSION);
    EXPECT_EQ(services, FULL_SERVICES);
    EXPECT_EQ(peer.Received()[0].payload.back(), 1);

    // The exact list above already shows that "sendcmpct" is not sent before this point; it is the
    // peer's "verack" that releases it.
    peer.Queue("verack", {});
    peer.Pump(5s, [](const auto& got) { return HasType(got, "sendcmpct"); });
    const auto& got{peer.Received()};
    // Must stay fatal: without a "sendcmpct" the search below returns the end iterator, and
    // reading the payload through it would be undefined.
    ASSERT_TRUE(HasType(got, "sendcmpct"));
    const auto cmpct{std::ranges::find_if(got, [](const SeenMessage& m) { return m.type == "sendcmpct"; })};
    // Nine bytes: an announce flag of 0, so no request for unannounced compact blocks, then
    // compact block version 2 as a 64-bit number.
    EXPECT_EQ(cmpct->payload, Payload(uint8_t{0}, uint64_t{2}));
    EXPECT_TRUE(WaitLine(log, "New inbound peer connected: transport: v1, version: 70017, peer="));
    EXPECT_TRUE(WaitLine(log, "receive version message: /fakepeer:1.0/: version 70017, blocks=0"));
}

TEST_F(PeermanVersionTest, VersionTable)
{
    struct Case
    {
        const char* name;
        VersionFields fields;
        bool closed;
        // Compared as a whole and in order for peers that stay connected, so it must not be empty
        // there: its last entry is also what the test waits for. Left empty for refused peers,
        // where it is not read.
        std::vector<std::string> expected; //!< messages up to and including "verack"
        // Part of a log line to wait for; empty means the log is not checked.
        std::string line;
    };
    // The rows sit on both sides of two limits: 31799 is refused and 31800 accepted, 70015 gets no
    // "wtxidrelay" or "sendaddrv2" and 70016 gets both. The cut at 46 bytes keeps version (4),
    // services (8), time (8) and the first address (26), so 4 + 8 + 8 + 26 = 46. The fields after
    // it are optional, and the log shows what stands in for them: no user agent and a height of
    // -1.
    const std::vector<Case> cases{
        {"too old", {.version = 31799}, true, {}, "peer using obsolete version 31799, disconnecting peer="},
        {"oldest accepted gets the final alert",
         {.version = 31800},
         false,
         {"version", "verack", "alert"},
         ""},
        {"before witness ids", {.version = 70015}, false, {"version", "verack"}, ""},
        {"witness ids", {.version = 70016}, false, {"version", "wtxidrelay", "sendaddrv2", "verack"}, ""},
        {"only the first 46 bytes",
         {.keep = 46},
         false,
         {"version", "wtxidrelay", "sendaddrv2", "verack"},
         "receive version message: <no user agent>: version 70017, blocks=-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log outlives the node of a single case, so a line left by the row before could
        // satisfy the wait at the end of this one.
        log.Clear();
        PeerNode node;
        TestPeer peer{node.net.port, false};
        ASSERT_TRUE(peer.Connected());
        peer.Queue("version", VersionPayload(c.fields));
        if (c.closed) {
            peer.Flush();
            EXPECT_TRUE(peer.ClosedWithin(5s));
        } else {
            // Waiting for the last expected type rather than for "verack" matters for version
            // 31800, where "alert" follows "verack" and a comparison made at "verack" could come
            // too early.
            const std::string last{c.expected.back()};
            peer.Pump(5s, [&](const auto& got) { return HasType(got, last); });
            EXPECT_EQ(Types(peer.Received()), c.expected);
            if (last == "alert") {
                // The legacy record and its signature, each behind its length.
                const std::vector<uint8_t>& alert{peer.Received().back().payload};
                // 168 = 1 + 96 + 1 + 70: a length byte at 0, the record at 1 to 96, a second
                // length byte at 97 and the signature at 98 to 167. The size check is fatal
                // because the fixed offsets below rely on it. The 47 characters of the status text
                // fill bytes 49 to 95, so they end inside the record.
                ASSERT_EQ(alert.size(), 168u);
                EXPECT_EQ(alert[0], 96);
                EXPECT_EQ(alert[97], 70);
                const std::string status{"URGENT: Alert key compromised, upgrade required"};
                EXPECT_EQ(std::string(alert.begin() + 49, alert.begin() + 49 + status.size()), status);
            }
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(WaitLine(log, c.line));
        }
    }
}

TEST_F(PeermanVersionTest, OldPeersGetNoCompactBlockOffer)
{
    // Neighbouring versions around the limit of 70014. For 70013 the offer does not come, so the
    // pump runs for its whole second, which gives a wrongly sent offer time to arrive before its
    // absence is checked.
    for (const int32_t version : {70013, 70014}) {
        SCOPED_TRACE(version);
        PeerNode node;
        auto peer{HandshakenPeer(node, {.version = version})};
        ASSERT_TRUE(peer);
        peer->Pump(1s, [](const auto& got) { return HasType(got, "sendcmpct"); });
        EXPECT_EQ(HasType(peer->Received(), "sendcmpct"), version >= 70014);
        EXPECT_FALSE(HasType(peer->Received(), "alert"));
    }
}

TEST_F(PeermanVersionTest, OverlongUserAgentIsDroppedAndAValidVersionStillWorks)
{
    PeerNode node;
    TestPeer peer{node.net.port, false};
    // One character over the limit of 256. Reading the string throws, the message is dropped as a
    // whole and the node does not count the handshake as begun, which is why a second "version" on
    // the same connection is still answered.
    peer.Queue("version", VersionPayload({.user_agent = std::string(257, 'a')}));
    // Stops at the first message of whatever type; since none is expected, this normally waits out
    // the full second.
    peer.Pump(1s, [](const auto& got) { return !got.empty(); });
    EXPECT_TRUE(peer.Received().empty());
    EXPECT_TRUE(WaitLine(log, "ProcessMessages(version, "));
    EXPECT_TRUE(WaitLine(log, "Exception 'String length limit exceeded"));
    peer.Queue("version", VersionPayload({.user_agent = std::string(256, 'a')}));
    peer.Pump(5s, [](const auto& got) { return HasType(got, "verack"); });
    EXPECT_TRUE(HasType(peer.Received(), "verack"));
}

TEST_F(PeermanVersionTest, GatesBeforeVersionAndBeforeVerack)
{
    PeerNode node;
    TestPeer peer{node.net.port, false};
    // Sent before "version", so it is logged and dropped. The connection stays usable, as the
    // handshake that follows on it shows.
    peer.Queue("ping", Payload(uint64_t{7}));
    peer.Flush();
    EXPECT_TRUE(WaitLine(log, "non-version message before version handshake. Message \"ping\" from peer="));
    peer.Queue("version", VersionPayload({}));
    // Accepted between "version" and "verack"; a ping there is not.
    peer.Queue("sendheaders", {});
    peer.Queue("ping", Payload(uint64_t{8}));
    // The node's own "verack" answers the peer's "version"; the peer has not sent one, so the
    // second ping still falls before the end of the handshake.
    peer.Pump(5s, [](const auto& got) { return HasType(got, "verack"); });
    peer.Flush();
    EXPECT_TRUE(WaitLine(log, "Unsupported message \"ping\" prior to verack from peer="));
    // Messages of one peer are handled in the order sent. The wait above has already seen the
    // complaint about the later ping, so a complaint about "sendheaders" would be in the log by
    // now and a count of zero is final.
    EXPECT_EQ(CountLines(log, "Unsupported message \"sendheaders\""), 0u);
    EXPECT_FALSE(HasType(peer.Received(), "pong"));
    EXPECT_FALSE(peer.ClosedWithin(200ms));
}

TEST_F(PeermanVersionTest, NegotiationAfterVerackDisconnects)
{
    // Both types announce a choice that has to be settled before "verack". The log line begins
    // with the type itself, so one check serves both.
    for (const std::string type : {"wtxidrelay", "sendaddrv2"}) {
        SCOPED_TRACE(type);
        log.Clear();
        PeerNode node;
        auto peer{HandshakenPeer(node)};
        ASSERT_TRUE(peer);
        // The empty payload is what these messages normally carry, so the refusal comes from the
        // moment of arrival and not from the content.
        peer->Queue(type, {});
        peer->Flush();
        EXPECT_TRUE(peer->ClosedWithin(5s));
        EXPECT_TRUE(WaitLine(log, type + " received after verack, disconnecting peer="));
    }
}

TEST_F(PeermanVersionTest, FeatureMessages)
{
    // Builds identifier and data, both behind their lengths. The trailing byte is added after both
    // and is covered by neither length, so the reader finds it left over once the two fields are
    // parsed.
    auto feature{[](const std::string& id, std::vector<uint8_t> payload, bool trailing) {
        std::vector<uint8_t> out{Payload(id, payload)};
        if (trailing) out.push_back(0);
        return out;
    }};
    struct Case
    {
        const char* name;
        int32_t version;
        std::vector<uint8_t> payload;
        bool closed;
        std::string line;
    };
    // Identifiers of 3 and 81 bytes are refused and one of 4 is accepted; 513 bytes of data are
    // too many. Refusal closes the connection, while a well-formed but unknown identifier is only
    // logged. The last row is well formed too, but the version shared by both sides is the lower
    // one, 70016, and the message needs 70017.
    const std::vector<Case> cases{
        {"3-byte identifier", 70017, feature("abc", {}, false), true,
         "invalid feature payload, disconnecting"},
        {"4-byte identifier", 70017, feature("abcd", {}, false), false, "unknown feature advertised: abcd"},
        {"byte after the payload", 70017, feature("abcd", {1, 2}, true), true, "invalid feature payload"},
        {"81-byte identifier", 70017, feature(std::string(81, 'x'), {}, false), true,
         "invalid feature payload"},
        {"oversized payload", 70017, feature("abcd", std::vector<uint8_t>(513), false), true,
         "invalid feature payload"},
        {"common version 70016", 70016, feature("abcd", {}, false), true,
         "feature received with incompatible version 70016, disconnecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        PeerNode node;
        TestPeer peer{node.net.port, false};
        // The peer sends no "verack" here, since after it even a valid "feature" is refused; that
        // is the next test.
        peer.Queue("version", VersionPayload({.version = c.version}));
        peer.Queue("feature", c.payload);
        peer.Flush();
        EXPECT_TRUE(WaitLine(log, c.line));
        // A close is awaited for up to 5s and ends the wait early. Staying open can be shown only
        // by letting time pass, so those rows use a short 300ms.
        EXPECT_EQ(peer.ClosedWithin(c.closed ? 5s : 300ms), c.closed);
    }
}

TEST_F(PeermanVersionTest, FeatureAfterVerackDisconnects)
{
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    peer->Queue("feature", Payload(std::string{"abcd"}, std::vector<uint8_t>{}));
    peer->Flush();
    EXPECT_TRUE(peer->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "feature received after verack, disconnecting"));
}

TEST_F(PeermanVersionTest, DuplicateWtxidRelayAndIgnoredReconciliation)
{
    PeerNode node;
    TestPeer peer{node.net.port, false};
    peer.Queue("version", VersionPayload({}));
    peer.Queue("wtxidrelay", {});
    // The repeat is logged and ignored, not punished: the handshake goes on to its end.
    peer.Queue("wtxidrelay", {});
    peer.Queue("sendtxrcncl", Payload(uint32_t{1}, uint64_t{99}));
    peer.Queue("verack", {});
    // "sendcmpct" answers the "verack" queued last, so its arrival means that the four messages
    // before it have been handled. The count of one duplicate below can therefore no longer grow.
    peer.Pump(5s, [](const auto& got) { return HasType(got, "sendcmpct"); });
    EXPECT_TRUE(WaitLine(log, "ignoring duplicate wtxidrelay from peer="));
    EXPECT_EQ(CountLines(log, "ignoring duplicate wtxidrelay"), 1u);
    EXPECT_TRUE(WaitLine(log, "as our node does not have txreconciliation enabled"));
    EXPECT_FALSE(peer.ClosedWithin(200ms));
}

TEST_F(PeermanVersionTest, SendCmpctAnnounceTwoIsMisbehaviourVersionOneIgnored)
{
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    // An announce value of 1 is valid, but version 1 is not one the node uses, so the message has
    // no effect and the connection stays open.
    peer->Queue("sendcmpct", Payload(uint8_t{1}, uint64_t{1}));
    peer->Flush();
    EXPECT_FALSE(peer->ClosedWithin(300ms));
    // The announce field is a flag, so 2 is out of range. The version is the supported 2 here,
    // which leaves the flag as the sole reason for the disconnect.
    peer->Queue("sendcmpct", Payload(uint8_t{2}, uint64_t{2}));
    peer->Flush();
    EXPECT_TRUE(peer->ClosedWithin(5s));
    EXPECT_TRUE(WaitLine(log, "Misbehaving: peer=0: invalid sendcmpct announce field"));
    // Loopback peers are only disconnected.
    EXPECT_TRUE(WaitLine(log, "Warning: disconnecting but not discouraging local peer 0!"));
    EXPECT_FALSE(node.banman->IsAddressDiscouraged(LoopbackService(0)));
}

TEST_F(PeermanVersionTest, UnknownAndSendOnlyTypesAreLoggedOnly)
{
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    // Types without a handler end in the same log line whatever their payload, so neither the
    // three arbitrary bytes nor the empty payload is parsed. "alert" is one the node itself sends
    // to very old peers, yet does not take from others.
    peer->Queue("merkleblock", {1, 2, 3});
    peer->Queue("alert", {});
    peer->Flush();
    EXPECT_TRUE(WaitLine(log, "Unknown message type \"merkleblock\" from peer=0"));
    EXPECT_TRUE(WaitLine(log, "Unknown message type \"alert\" from peer=0"));
    EXPECT_FALSE(peer->ClosedWithin(200ms));
}

TEST_F(PeermanVersionTest, TruncatedPayloadIsCaughtAndTheNextMessageWorks)
{
    PeerNode node;
    auto peer{HandshakenPeer(node)};
    ASSERT_TRUE(peer);
    // A ping carries an 8-byte nonce. With 3 bytes the read throws; the exception is caught around
    // that one message, so the next ping is read from its own payload and answered.
    peer->Queue("ping", {1, 2, 3});
    peer->Queue("ping", Payload(uint64_t{0xabcdef}));
    peer->Pump(5s, [](const auto& got) {
        return std::ranges::any_of(got, [](const SeenMessage& m) {
            // Comparing the payload as well ties the pong to the second ping, since a pong repeats
            // the nonce it answers.
            return m.type == "pong" && m.payload == Payload(uint64_t{0xabcdef});
        });
    });
    EXPECT_TRUE(WaitLine(log, "ProcessMessages(ping, 3 bytes): Exception 'DataStream::read(): end of data"));
    // One exception for two pings: the valid one did not fail.
    EXPECT_EQ(CountLines(log, "ProcessMessages(ping"), 1u);
}

TEST_F(PeermanVersionTest, TwoNodesHandshakeAndForgetEachOther)
{
    PeerNode a;
    ChildNode b;
    ASSERT_NE(b.port, 0);
    // Both nodes on one frozen clock: the time offset each version message
    // gives is exactly zero, however long the messages take.
    ASSERT_TRUE(b.FollowClock(FreezeClock()));
    ASSERT_TRUE(a.Connect(b.port));
    // The two ends finish at different moments, so both are polled until they agree. The size test
    // comes first in the condition and guards the access to out[0].
    ASSERT_TRUE(WaitFor([&] {
        const auto out{a.NodeIds(false)};
        const ChildNode::Status far{b.Read()};
        return out.size() == 1 && a.HandshakeDone(out[0]) && far.handshakes == 1 && far.with_stats == 1;
    }));
    EXPECT_TRUE(WaitLine(log, "New outbound-full-relay peer connected: transport: v1, version: 70017"));
    const NodeId out_id{a.NodeIds(false)[0]};
    PeerProcessingStats stats;
    ASSERT_TRUE(a.peerman->GetPeerStats(out_id, stats));
    EXPECT_EQ(stats.their_services, FULL_SERVICES);
    EXPECT_TRUE(stats.relay_txs);
    EXPECT_TRUE(stats.addr_relay_enabled);
    EXPECT_EQ(stats.time_offset.count(), 0);

    // Only this side closes. The waits below check that the other node notices, and that the
    // peer's statistics go away as well as its connection; these are polled separately, as they
    // need not vanish at the same instant.
    ASSERT_TRUE(a.net.connman->DisconnectNode(out_id));
    EXPECT_TRUE(WaitFor([&] { return a.NodeIds().empty() && b.Read().connections == 0; }));
    EXPECT_TRUE(WaitFor([&] { return !a.peerman->GetPeerStats(out_id, stats); }));
    EXPECT_TRUE(WaitLine(log, "Cleared nodestate for peer=0"));
    // The last peer is gone: every per-peer counter was checked to be zero.
    EXPECT_TRUE(a.peerman->ListOrphanTransactions().empty());
}

TEST_F(PeermanVersionTest, SelfConnectionIsRefusedByNonce)
{
    PeerNode node;
    // The node is both ends of this connection, so the "version" it receives carries a nonce it
    // has itself sent out. That is how it recognises itself.
    ASSERT_TRUE(node.Connect(node.net.port));
    EXPECT_TRUE(WaitLine(log, "connected to self at 127.0.0.1:"));
    EXPECT_TRUE(WaitFor([&] { return node.NodeIds(true).empty(); }));
}

TEST_F(PeermanVersionTest, OutboundSendsVersionFirstThenNegotiatesAndAsksForAddresses)
{
    PeerNode node;
    OutboundPeer peer{node, ConnectionType::OUTBOUND_FULL_RELAY};
    ASSERT_TRUE(peer.ok);
    peer->Pump(5s, [](const auto& got) { return HasType(got, "version"); });
    // Nothing has been queued by the peer yet, so this shows that the side that connects speaks
    // first, and that negotiation waits for the peer's "version".
    ASSERT_EQ(Types(peer->Received()), std::vector<std::string>{"version"});
    peer->Queue("version", VersionPayload({}));
    peer->Pump(5s, [](const auto& got) { return HasType(got, "getaddr"); });
    // "getaddr" already follows the node's own "verack"; the peer's is queued only afterwards.
    EXPECT_EQ(Types(peer->Received()),
              (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2", "verack", "getaddr"}));
    peer->Queue("verack", {});
    peer->Pump(5s, [](const auto& got) { return HasType(got, "sendcmpct"); });
    EXPECT_TRUE(WaitLine(log, "New outbound-full-relay peer connected: transport: v1, version: 70017"));
}

TEST_F(PeermanVersionTest, OutboundServiceExpectations)
{
    // 1024 + 8 = 1032, logged as 00000408.
    const uint64_t limited{NODE_NETWORK_LIMITED | NODE_WITNESS};
    struct Case
    {
        const char* name;
        ConnectionType type;
        uint64_t services;
        bool recent_tip;
        bool closed;
    };
    // Expected are network and witness, 1 + 8 = 9. A limited peer passes in place of a full one
    // only while the node's own tip is recent. A peer without witness is refused on a block-relay
    // connection too. The feeler row also ends closed, but for another reason: such a connection
    // has done its work once the handshake is reached.
    const std::vector<Case> cases{
        {"full services", ConnectionType::OUTBOUND_FULL_RELAY, FULL_SERVICES, false, false},
        {"limited, old tip", ConnectionType::OUTBOUND_FULL_RELAY, limited, false, true},
        {"limited, recent tip", ConnectionType::OUTBOUND_FULL_RELAY, limited, true, false},
        {"no witness", ConnectionType::BLOCK_RELAY_ONLY, NODE_NETWORK, false, true},
        {"feelers are not checked", ConnectionType::FEELER, NODE_NETWORK, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        PeerNode node;
        // A block time of now makes the tip recent. It is set before connecting because the
        // services are judged when the peer's "version" arrives.
        if (c.recent_tip) node.peerman->SetBestBlock(0, std::chrono::seconds{GetTimeSeconds()});
        OutboundPeer peer{node, c.type};
        ASSERT_TRUE(peer.ok);
        peer->Queue("version", VersionPayload({.services = c.services}));
        peer->Flush();
        EXPECT_EQ(peer->ClosedWithin(c.closed ? 5s : 300ms), c.closed);
        // Tested before the general closed case, since a feeler is closed as well but logs its
        // completion instead of missing services.
        if (c.type == ConnectionType::FEELER) {
            EXPECT_TRUE(WaitLine(log, "feeler connection completed, disconnecting peer="));
        } else if (c.closed) {
            const std::string offered{c.services == limited ? "00000408" : "00000001"};
            EXPECT_TRUE(WaitLine(log, "peer does not offer the expected services (" + offered +
                                          " offered, 00000009 expected), disconnecting peer="));
        }
    }
}

TEST(PeermanOptionsTest, OptionsAreClampedAndOnlySetOnesApply)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> set;
        int32_t send_rate;
        uint32_t extra;
        bool blocks_only;
    };
    // The send rate is held between 1 and 1000: 0 and -3 give 1, and 1001 gives 1000. The extra
    // transaction count is held to the range of uint32_t: -5 gives 0, and 99999999999 gives
    // 4294967295. With nothing set, the values that Options starts with remain: 14, 100 and false.
    const std::vector<Case> cases{
        {{}, 14, 100, false},
        {{{"-txsendrate", "0"}, {"-blockreconstructionextratxn", "-5"}}, 1, 0, false},
        {{{"-txsendrate", "1001"}, {"-blocksonly", "1"}}, 1000, 100, true},
        {{{"-txsendrate", "-3"}, {"-blockreconstructionextratxn", "99999999999"}}, 1, 4294967295u, false},
    };
    for (const Case& c : cases) {
        // New for each row, so an option forced by one row cannot reach the next.
        ArgsManager args;
        for (const auto& [name, value] : c.set) {
            args.AddArg(name + "=<v>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
            args.ForceSetOption(name, value);
        }
        PeerManager::Options options;
        ApplyPeerManagerArgs(args, options);
        EXPECT_EQ(options.tx_send_rate, c.send_rate);
        EXPECT_EQ(options.max_extra_txs, c.extra);
        EXPECT_EQ(options.ignore_incoming_txs, c.blocks_only);
    }
}

} // namespace
