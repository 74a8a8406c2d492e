/*
 * Exercises the wallet commands that add, list and derive from HD keys and that create descriptors
 * from them. Keys made from fixed seeds are added as text, and the answers are compared with
 * values the tests derive on their own. The state that matters is whether a key sits in an
 * unused(KEY) descriptor, in active descriptors or in both, because that decides which key a
 * command picks when none is named. The calls within a test build on each other, so their order is
 * part of what is tested.
 */
#include <wallet/rpc/wallet.h>

#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <wallet/walletutil/walletflags.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

const std::string AMBIGUOUS_ACTIVE{
    "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"};

//! An extended private key from a fixed seed, its text and its public text.
struct TestKey
{
    CExtKey key;
    std::string xprv, xpub;
};

// The seed is the one byte repeated 32 times, so the same number gives the same key in each run,
// and different numbers give different keys.
TestKey MakeKey(uint8_t seed_byte)
{
    std::vector<std::byte> seed(32, std::byte{seed_byte});
    TestKey k;
    k.key.SetSeed(seed);
    k.xprv = FormatExtKey(k.key);
    k.xpub = FormatExtPubKey(k.key.ToExtPubKey());
    return k;
}

class HDKeyCommands : public WalletRpcTest
{
protected:
    // Adds quotes without escaping, so it suits key texts, addresses and other strings that hold
    // no quote or backslash.
    std::string Quote(const std::string& text) { return "\"" + text + "\""; }
};

TEST_F(HDKeyCommands, ABlankWalletGetsAKeyThenItsDescriptorsThenAddresses)
{
    AddWallet("w", 0, /*blank=*/true);
    EXPECT_EQ(Call("gethdkeys", "[]").to_json(), "[]");
    EXPECT_EQ(Outcome("getnewaddress", "[]"), "error -4: Error: This wallet has no available keys");

    const TestKey k{MakeKey(7)};
    EXPECT_EQ(Call("addhdkey", "[" + Quote(k.xprv) + "]").to_json(), "{\"xpub\":\"" + k.xpub + "\"}");
    EXPECT_EQ(Outcome("addhdkey", "[" + Quote(k.xprv) + "]"), "error -4: HD key already exists");
    // The key is kept without any active descriptor: nothing to pick from.
    EXPECT_EQ(Outcome("createwalletdescriptor", "[\"bech32\"]"), "error -5: " + AMBIGUOUS_ACTIVE);
    // The new key is not used by an active descriptor, so the filtered list is empty while the
    // full list below shows it.
    EXPECT_EQ(Call("gethdkeys", "[{\"active_only\": true}]").to_json(), "[]");
    const UniValue listed{Call("gethdkeys", "[]")};
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["xpub"].get_str(), k.xpub);
    EXPECT_TRUE(listed[0]["has_private"].read_bool());
    // The private text is left out unless asked for, although has_private says that the wallet
    // holds it.
    EXPECT_TRUE(listed[0]["xprv"].is_null());
    EXPECT_EQ(listed[0]["descriptors"].size(), 1u);
    EXPECT_EQ(listed[0]["descriptors"][0]["desc"].get_str().rfind("unused(" + k.xpub + ")#", 0), 0u);
    EXPECT_FALSE(listed[0]["descriptors"][0]["active"].read_bool());

    // The key is named by its public text; the wallet finds the private half that addhdkey stored.
    // One address type yields two descriptors.
    const UniValue created{
        Call("createwalletdescriptor", "[\"bech32\", {\"hdkey\": " + Quote(k.xpub) + "}]")};
    ASSERT_EQ(created["descs"].size(), 2u);
    const std::string fingerprint{[&] {
        unsigned char fp[4];
        KeyFingerprint(k.key.key.DerivePubKey(), fp);
        return BytesToHex(std::span<const uint8_t>{fp, 4});
    }()};
    EXPECT_EQ(created["descs"][0].get_str().rfind("wpkh([" + fingerprint + "/84h/1h/0h]", 0), 0u);
    EXPECT_NE(created["descs"][0].get_str().find("/0/*)#"), std::string::npos);
    EXPECT_NE(created["descs"][1].get_str().find("/1/*)#"), std::string::npos);
    const std::string address{Call("getnewaddress", "[]").get_str()};
    EXPECT_EQ(Call("getaddressinfo", "[" + Quote(address) + "]")["parent_desc"].get_str(),
              created["descs"][0].get_str());
    // The same call failed with -5 earlier, when no active key existed. Now the key is found by
    // default, and what stops the call is that both bech32 descriptors are already there.
    EXPECT_EQ(Outcome("createwalletdescriptor", "[\"bech32\"]"), "error -4: Descriptor already exists");
    // Now one active key: it is the default.
    EXPECT_EQ(Call("createwalletdescriptor", "[\"bech32m\", {\"internal\": true}]")["descs"].size(), 1u);
    // The call before this created just the internal bech32m descriptor, so there is still nothing
    // to take a receiving address from.
    EXPECT_EQ(Outcome("getnewaddress", "[\"\", \"bech32m\"]"),
              "error -12: Error: No bech32m addresses available.");
    // Asked for both sides, the command creates the one that is missing and returns a single
    // descriptor. It fails when nothing is left to create, as with bech32 above.
    EXPECT_EQ(Call("createwalletdescriptor", "[\"bech32m\"]")["descs"].size(), 1u);
    // Two bech32 descriptors and two bech32m ones make 4. The full list adds the unused(KEY) one
    // and reaches 5.
    EXPECT_EQ(Call("gethdkeys", "[{\"active_only\": true}]")[0]["descriptors"].size(), 4u);
    // The unused(KEY) descriptor and the four active ones share the key.
    const UniValue all{Call("gethdkeys", "[{\"private\": true}]")};
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["descriptors"].size(), 5u);
    EXPECT_EQ(all[0]["xprv"].get_str(), k.xprv);
    EXPECT_EQ(all[0].member_names(),
              (std::vector<std::string>{"xpub", "has_private", "xprv", "descriptors"}));
}

TEST_F(HDKeyCommands, ArgumentErrors)
{
    AddWallet("w");
    // This wallet cannot hold private keys, which lets the cases show that this refusal comes
    // before the arguments are read: "nonsense" gives -4 here and a parse error in "w".
    AddWallet("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS, /*blank=*/true);
    const TestKey k{MakeKey(9)};
    struct Case
    {
        std::string wallet, command, params, outcome;
    };
    // The key k is never added to either wallet, so its valid xpub reaches the lookup and fails
    // there, with a different message in createwalletdescriptor than in derivehdkey. The wallet
    // "w" is not blank and already has its bech32 descriptors, hence the "already exists"
    // outcomes.
    const std::vector<Case> cases{
        {"watch", "addhdkey", "[\"nonsense\"]",
         "error -4: addhdkey is not available for wallets without private keys"},
        {"w", "addhdkey", "[" + Quote(k.xpub) + "]",
         "error -5: Extended public key (xpub) provided, but extended private key (xprv) is required"},
        {"w", "addhdkey", "[\"nonsense\"]", "error -5: Could not parse HD key"},
        {"w", "addhdkey", "[" + Quote(k.xprv.substr(0, k.xprv.size() - 1) + "x") + "]",
         "error -5: Could not parse HD key"},
        {"w", "createwalletdescriptor", "[\"Bech32\"]", "error -5: Unknown address type 'Bech32'"},
        {"w", "createwalletdescriptor", "[\"unknown\"]", "error -5: Unknown address type 'unknown'"},
        {"w", "createwalletdescriptor", "[\"bech32\", {\"hdkey\": " + Quote(k.xprv) + "}]",
         "error -5: Unable to parse HD key. Please provide a valid xpub"},
        {"w", "createwalletdescriptor", "[\"bech32\", {\"hdkey\": " + Quote(k.xpub) + "}]",
         "error -5: Private key for " + k.xpub + " is not known"},
        {"w", "createwalletdescriptor", "[\"bech32\"]", "error -4: Descriptor already exists"},
        {"w", "createwalletdescriptor", "[\"bech32\", {\"internal\": true}]",
         "error -4: Descriptor already exists"},
        {"watch", "derivehdkey", "[\"nonsense\"]",
         "error -4: derivehdkey is not available for watch-only wallets"},
        {"w", "derivehdkey", "[\"m/x\"]", "error -8: Invalid VIP32 keypath"},
        {"w", "derivehdkey", "[\"m/0/1\"]", "error -8: Derivation path requires at least one hardened step"},
        {"w", "derivehdkey", "[\"m\"]", "error -8: Derivation path requires at least one hardened step"},
        {"w", "derivehdkey", "[\"m/1h\", {\"hdkey\": \"nonsense\"}]",
         "error -5: Unable to parse HD key. Please provide a valid xpub"},
        {"w", "derivehdkey", "[\"m/1h\", {\"hdkey\": " + Quote(k.xpub) + "}]",
         "error -5: HD key is not used by an active or unused(KEY) descriptor"},
        {"watch", "gethdkeys", "[{\"private\": true}]", "ok"},
    };
    // Two wallets are loaded, so the path has to say which one the command is for.
    for (const Case& c : cases) {
        EXPECT_EQ(Outcome(c.command, c.params, "/wallet/" + c.wallet), c.outcome) << c.command << c.params;
    }
}

TEST_F(HDKeyCommands, DerivingPrefersTheUnusedKey)
{
    AddWallet("w", 0, /*blank=*/true);
    EXPECT_EQ(Outcome("derivehdkey", "[\"m/87h/0h/0h\"]"),
              "error -5: No active or unused(KEY) descriptor found");
    const TestKey a{MakeKey(1)}, b{MakeKey(2)};
    Call("addhdkey", "[" + Quote(a.xprv) + "]");
    Call("createwalletdescriptor", "[\"bech32\", {\"hdkey\": " + Quote(a.xpub) + "}]");
    Call("createwalletdescriptor", "[\"legacy\", {\"hdkey\": " + Quote(a.xpub) + "}]");

    CExtKey expected{a.key};
    // The high bit marks a hardened step, so 87h is 0x80000057. The loop walks m/87h/0h/0h from
    // the key itself, giving a result to compare that does not come from the command.
    for (const uint32_t step : {87u | 0x80000000u, 0x80000000u, 0x80000000u}) {
        // The child is derived into its own object and copied afterwards, so the parent is not
        // overwritten while it is being read.
        CExtKey child;
        ASSERT_TRUE(expected.DeriveChild(child, step));
        expected = child;
    }
    unsigned char fp[4];
    KeyFingerprint(a.key.key.DerivePubKey(), fp);
    // The origin holds the fingerprint of the key the path starts from, not that of the derived
    // key.
    const std::string origin{"[" + BytesToHex(std::span<const uint8_t>{fp, 4}) + "/87h/0h/0h]"};
    // Steps written with ' come back written with h.
    EXPECT_EQ(Call("derivehdkey", "[\"m/87'/0'/0h\"]").to_json(),
              "{\"origin\":\"" + origin + "\",\"xpub\":\"" + FormatExtPubKey(expected.ToExtPubKey()) + "\"}");
    EXPECT_EQ(Call("derivehdkey", "[\"m/87h/0h/0h\", {\"private\": true}]")["xprv"].get_str(),
              FormatExtKey(expected));

    // A second unused key makes the choice ambiguous.
    Call("addhdkey", "[" + Quote(b.xprv) + "]");
    EXPECT_EQ(Outcome("derivehdkey", "[\"m/1h\"]"),
              "error -5: Unable to determine which HD key to use. Please specify with 'hdkey'");
    // Naming the key settles the choice, and being in an unused(KEY) descriptor is enough; b has
    // no active descriptor yet.
    EXPECT_EQ(Outcome("derivehdkey", "[\"m/1h\", {\"hdkey\": " + Quote(b.xpub) + "}]"), "ok");
    // Two active keys: createwalletdescriptor needs to be told which.
    Call("createwalletdescriptor", "[\"bech32m\", {\"hdkey\": " + Quote(b.xpub) + "}]");
    EXPECT_EQ(Outcome("createwalletdescriptor", "[\"p2sh-segwit\"]"), "error -5: " + AMBIGUOUS_ACTIVE);
    // The list has one entry per key, however many descriptors use it, so a and b give 2.
    EXPECT_EQ(Call("gethdkeys", "[]").size(), 2u);
}

TEST_F(HDKeyCommands, LockedWalletsRefusePrivateKeyUse)
{
    auto wallet{AddWallet("w")};
    const std::string text{"a passphrase"};
    // Encrypting leaves the wallet locked, which the outcomes below rely on.
    ASSERT_TRUE(wallet->EncryptWallet(SecureString(text.begin(), text.end())));
    const std::string locked{
        "error -13: Error: Please enter the wallet passphrase with walletpassphrase first."};
    EXPECT_EQ(Outcome("gethdkeys", "[{\"private\": true}]"), locked);
    // Listing public data needs no passphrase; it is the request for private text that is refused.
    EXPECT_EQ(Outcome("gethdkeys", "[]"), "ok");
    EXPECT_EQ(Outcome("addhdkey", "[]"), locked);
    EXPECT_EQ(Outcome("createwalletdescriptor", "[\"bech32\"]"), locked);
    EXPECT_EQ(Outcome("derivehdkey", "[\"m/1h\"]"), locked);
    // The path is checked before the lock.
    EXPECT_EQ(Outcome("derivehdkey", "[\"m/1\"]"),
              "error -8: Derivation path requires at least one hardened step");
}

TEST_F(HDKeyCommands, NewKeysAreMasterKeysAndNeverLogged)
{
    AddWallet("w", 0, /*blank=*/true);
    // The capture has to begin before the first key is made, so that the lines logged during its
    // creation are searched too.
    LogCapture log;
    std::set<std::string> xpubs;
    for (int i = 0; i < 3; ++i) {
        // A depth and child number of zero mean a master key and not one derived from another.
        // Collecting the texts in a set shows that the three calls gave three different keys.
        const ExtPubKey xpub{ParseExtPubKey(Call("addhdkey", "[]")["xpub"].get_str())};
        EXPECT_EQ(xpub.depth, 0);
        EXPECT_EQ(xpub.child_number, 0u);
        xpubs.insert(FormatExtPubKey(xpub));
    }
    EXPECT_EQ(xpubs.size(), 3u);
    const TestKey k{MakeKey(3)};
    // The character at index 20 becomes '0', which the Base58 alphabet does not contain, so the
    // text cannot be decoded.
    const std::string damaged{k.xprv.substr(0, 20) + "0" + k.xprv.substr(21)};
    EXPECT_EQ(Outcome("addhdkey", "[" + Quote(damaged) + "]"), "error -5: Could not parse HD key");
    const std::string shown{Call("gethdkeys", "[{\"private\": true}]").to_json()};
    // This confirms that private text was really returned during the capture; without it, the
    // search of the log could pass with nothing to find.
    EXPECT_NE(shown.find("tprv"), std::string::npos);
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find("tprv"), std::string::npos) << line;
        // Takes 30 characters after the four of the prefix, including the replaced one. It would
        // catch the refused text in the log even if its prefix had been cut off.
        EXPECT_EQ(line.find(damaged.substr(4, 30)), std::string::npos) << line;
    }
}

} // namespace
