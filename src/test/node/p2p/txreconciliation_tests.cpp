#include <node/p2p/txreconciliation.h>

#include <crypto/bytes/common.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

/** The keys from their definition: SHA-256 over SHA-256(tag) twice, then the
 *  smaller salt and the larger one, little-endian. */
std::pair<uint64_t, uint64_t> ExpectedKeys(uint64_t a, uint64_t b)
{
    const std::string tag{"Tx Relay Salting"};
    unsigned char tag_hash[32];
    Sha256Hasher{}.Append(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Digest(tag_hash);
    unsigned char salts[16];
    WriteLE64(salts, std::min(a, b));
    WriteLE64(salts + 8, std::max(a, b));
    unsigned char out[32];
    Sha256Hasher{}.Append(tag_hash, 32).Append(tag_hash, 32).Append(salts, 16).Digest(out);
    return {ReadLE64(out), ReadLE64(out + 8)};
}

TEST(TxReconciliationTracker, BothSidesDeriveTheSameKeys)
{
    // Node A opens a connection to node B: A knows B as peer 5 (outbound),
    // B knows A as peer 9 (inbound).
    TxReconciliationTracker a{TXRECONCILIATION_VERSION};
    TxReconciliationTracker b{TXRECONCILIATION_VERSION};
    const uint64_t salt_a{a.PreRegisterPeer(5)};
    const uint64_t salt_b{b.PreRegisterPeer(9)};
    EXPECT_FALSE(a.IsPeerRegistered(5));
    EXPECT_EQ(a.RegisterPeer(5, false, 1, salt_b), ReconciliationRegisterResult::Registered);
    EXPECT_EQ(b.RegisterPeer(9, true, 1, salt_a), ReconciliationRegisterResult::Registered);
    EXPECT_TRUE(a.IsPeerRegistered(5));

    const auto keys_a{a.GetPeerKeys(5)};
    const auto keys_b{b.GetPeerKeys(9)};
    ASSERT_TRUE(keys_a && keys_b);
    const auto [k0, k1]{ExpectedKeys(salt_a, salt_b)};
    EXPECT_EQ(keys_a->k0, k0);
    EXPECT_EQ(keys_a->k1, k1);
    EXPECT_EQ(keys_b->k0, k0);
    EXPECT_EQ(keys_b->k1, k1);
    EXPECT_TRUE(keys_a->we_initiate);
    EXPECT_FALSE(keys_b->we_initiate);
}

TEST(TxReconciliationTracker, RegistrationResults)
{
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    EXPECT_EQ(tracker.RegisterPeer(1, true, 1, 7), ReconciliationRegisterResult::NotPreRegistered);
    EXPECT_FALSE(tracker.IsPeerRegistered(1));
    // Still not known: the failed attempt created nothing.
    EXPECT_EQ(tracker.RegisterPeer(1, true, 1, 7), ReconciliationRegisterResult::NotPreRegistered);

    // Version 0 is refused and leaves the peer pre-registered.
    const uint64_t salt{tracker.PreRegisterPeer(2)};
    // A second pre-registration keeps the first salt (checked by the keys).
    (void)tracker.PreRegisterPeer(2);
    EXPECT_EQ(tracker.RegisterPeer(2, true, 0, 7), ReconciliationRegisterResult::ProtocolViolation);
    EXPECT_FALSE(tracker.IsPeerRegistered(2));
    // A newer version is served at ours.
    EXPECT_EQ(tracker.RegisterPeer(2, true, 4, 7), ReconciliationRegisterResult::Registered);
    const auto keys{tracker.GetPeerKeys(2)};
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->k0, ExpectedKeys(salt, 7).first);
    // A second registration keeps the first keys.
    EXPECT_EQ(tracker.RegisterPeer(2, false, 1, 8), ReconciliationRegisterResult::AlreadyRegistered);
    EXPECT_EQ(tracker.GetPeerKeys(2)->k0, keys->k0);
    EXPECT_FALSE(tracker.GetPeerKeys(2)->we_initiate);

    tracker.ForgetPeer(2);
    EXPECT_FALSE(tracker.IsPeerRegistered(2));
    EXPECT_EQ(tracker.RegisterPeer(2, true, 1, 7), ReconciliationRegisterResult::NotPreRegistered);
}

TEST(TxReconciliationTracker, LogLines)
{
    LogCapture log;
    GetGlobalLogger().EnableCategory(KzLog::TXRECONCILIATION);
    TxReconciliationTracker tracker{TXRECONCILIATION_VERSION};
    tracker.ForgetPeer(3); // unknown: no line
    const uint64_t salt{tracker.PreRegisterPeer(3)};
    tracker.RegisterPeer(3, true, 1, salt + 1);
    tracker.ForgetPeer(3);
    GetGlobalLogger().DisableCategory(KzLog::TXRECONCILIATION);
    const auto lines{log.Lines()};
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Pre-register peer=3"), std::string::npos);
    EXPECT_NE(lines[1].find("Register peer=3 (inbound=1)"), std::string::npos);
    EXPECT_NE(lines[2].find("Forget txreconciliation state of peer=3"), std::string::npos);
}

} // namespace
