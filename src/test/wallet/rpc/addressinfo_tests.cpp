/*
 * Checks the text getaddressinfo answers for owned, change, foreign, multisig and undecodable
 * addresses. A test adds a wallet, derives the same address a second time straight from the
 * wallet's descriptor, builds the expected JSON from that result by string concatenation and
 * compares it with the answer. Because the full answers are compared as text, the order of members
 * counts as much as their values. Calls that name no wallet run while the test has added just one;
 * once a second is added, the call names its endpoint.
 */
#include <wallet/rpc/wallet.h>

#include <common/keys/key_io.h>
#include <common/keys/outputtype.h>
#include <common/script/descriptor.h>
#include <common/script/descriptor_checksum.h>
#include <consensus/script/solver.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/rpc_outcome.h>
#include <test/fixtures/wallet_rpc_calls.h>
#include <util/strings/keypath.h>
#include <wallet/scriptpubkeyman/descriptor_spkm.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

std::string Hex(std::span<const uint8_t> bytes) { return BytesToHex(bytes); }
std::string ScriptHex(const CScript& script)
{
    return Hex(std::span<const uint8_t>{script.data(), script.size()});
}

//! What the test knows of one derived address: its script, its key and the
//! key's origin, as the descriptor's cache expands them.
struct Derived
{
    CScript script;
    CPubKey pubkey;
    KeyOrigin origin;
    // Compared as it comes, already carrying its checksum, whereas the expected "desc" gets one
    // from WithChecksum.
    std::string parent_desc;
    int64_t created_at{0};
    std::string address;
};

class GetAddressInfo : public WalletRpcTest
{
protected:
    // Works on a copy of the active descriptor, so it hands out no address and moves no index: the
    // result for index 0 is what the first getnewaddress or getrawchangeaddress of that type
    // returned. The wallet needs an active descriptor for the type and side asked for.
    static Derived Derive(CWallet& wallet, OutputType type, bool internal, int index)
    {
        LockGuard lock{wallet.m_wallet_mutex};
        const auto* manager{
            dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.ActiveManagerFor(type, internal))};
        const WalletDescriptor desc{manager->GetWalletDescriptor()};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // The cache holds the extended public keys below the hardened steps, so no private key is
        // needed to reach one position.
        EXPECT_TRUE(desc.descriptor->ExpandFromCache(index, desc.key_cache, scripts, out));
        Derived derived;
        derived.script = scripts.at(0);
        // The descriptor types used here hold one key each, so the single entry taken below is
        // that key with its origin.
        EXPECT_EQ(out.origins.size(), 1u);
        derived.pubkey = out.origins.begin()->second.first;
        derived.origin = out.origins.begin()->second.second;
        EXPECT_TRUE(
            desc.descriptor->ToNormalizedString(FlatSigningProvider{}, derived.parent_desc, &desc.key_cache));
        derived.created_at = desc.created_at;
        CTxDestination dest;
        EXPECT_TRUE(DestinationFromScript(derived.script, dest));
        derived.address = FormatDestination(dest);
        return derived;
    }

    static std::string Origin(const Derived& d)
    {
        // FormatKeyPath brings its own leading slash, giving for example [8 hex
        // digits/44h/1h/0h/0/0]; the false argument selects "h" over an apostrophe for hardened
        // steps.
        return "[" + Hex(std::span<const uint8_t>{d.origin.fingerprint}) +
               FormatKeyPath(d.origin.path, false) + "]";
    }
    static std::string WithChecksum(const std::string& text)
    {
        // The checksum covers the text before the "#", so pass a descriptor that has none yet.
        return text + "#" + ComputeDescriptorChecksum(text);
    }
    //! "timestamp" to "hdmasterfingerprint" of a derived key, as JSON members.
    static std::string Metadata(const Derived& d)
    {
        // Starts with a comma and ends without one, so it fits between two members of the expected
        // object.
        return ",\"timestamp\":" + std::to_string(d.created_at) + ",\"hdkeypath\":\"" +
               FormatKeyPathWithRoot(d.origin.path, false) + "\",\"hdseedid\":\"" + std::string(40, '0') +
               "\",\"hdmasterfingerprint\":\"" + Hex(std::span<const uint8_t>{d.origin.fingerprint}) + "\"";
    }
    std::string Info(const std::string& address)
    {
        return Call("getaddressinfo", "[\"" + address + "\"]").to_json();
    }
};

TEST_F(GetAddressInfo, OwnedAddressesOfEachType)
{
    auto wallet{AddWallet("w")};
    // Each type has its own descriptor, so all four addresses sit at index 0. The first argument
    // is the label expected back in "labels"; the empty one still counts as a label and shows as
    // [""].
    Call("getnewaddress", "[\"pkh\", \"legacy\"]");
    Call("getnewaddress", "[\"sh\", \"p2sh-segwit\"]");
    Call("getnewaddress", "[\"\", \"bech32\"]");
    Call("getnewaddress", "[\"tr\", \"bech32m\"]");

    const Derived pkh{Derive(*wallet, OutputType::LEGACY, false, 0)};
    const std::string pkh_key{Hex(pkh.pubkey)};
    // With "iswitness" false there is no witness version or program. This is the one type here
    // that is expected to report "iscompressed".
    EXPECT_EQ(Info(pkh.address),
              "{\"address\":\"" + pkh.address + "\",\"scriptPubKey\":\"" + ScriptHex(pkh.script) +
                  "\",\"ismine\":true,\"solvable\":true,\"desc\":\"" +
                  WithChecksum("pkh(" + Origin(pkh) + pkh_key + ")") + "\",\"parent_desc\":\"" +
                  pkh.parent_desc +
                  "\",\"iswatchonly\":false,\"isscript\":false,\"iswitness\":false,\"pubkey\":\"" + pkh_key +
                  "\",\"iscompressed\":true,\"ischange\":false" + Metadata(pkh) + ",\"labels\":[\"pkh\"]}");
    // The expected JSON takes its path from Derive, so a path wrong in both places would still
    // match; the literal catches that. It reads purpose 44, test coin type 1, account 0, receiving
    // branch 0, index 0.
    EXPECT_EQ(FormatKeyPathWithRoot(pkh.origin.path, false), "m/44h/1h/0h/0/0");

    const Derived wpkh{Derive(*wallet, OutputType::BECH32, false, 0)};
    const std::string wpkh_key{Hex(wpkh.pubkey)};
    // Skips the version opcode and the push length: 22 script bytes leave a 20-byte program.
    const std::vector<uint8_t> program(wpkh.script.begin() + 2, wpkh.script.end());
    EXPECT_EQ(Info(wpkh.address),
              "{\"address\":\"" + wpkh.address + "\",\"scriptPubKey\":\"" + ScriptHex(wpkh.script) +
                  "\",\"ismine\":true,\"solvable\":true,\"desc\":\"" +
                  WithChecksum("wpkh(" + Origin(wpkh) + wpkh_key + ")") + "\",\"parent_desc\":\"" +
                  wpkh.parent_desc +
                  "\",\"iswatchonly\":false,\"isscript\":false,\"iswitness\":true,\"witness_version\":0,"
                  "\"witness_program\":\"" +
                  Hex(program) + "\",\"pubkey\":\"" + wpkh_key + "\",\"ischange\":false" + Metadata(wpkh) +
                  ",\"labels\":[\"\"]}");
    EXPECT_EQ(FormatKeyPathWithRoot(wpkh.origin.path, false), "m/84h/1h/0h/0/0");

    // The P2SH-wrapped key hash: the embedded witness address, its key
    // copied up, no "iscompressed" on either level.
    const Derived sh{Derive(*wallet, OutputType::P2SH_SEGWIT, false, 0)};
    const std::string sh_key{Hex(sh.pubkey)};
    // The redeem script is the witness script of the same key. It appears as "hex" on the outer
    // level and as "scriptPubKey" inside "embedded".
    const CScript inner{ScriptForDestination(WitnessV0KeyHash{sh.pubkey})};
    const std::string inner_address{FormatDestination(WitnessV0KeyHash{sh.pubkey})};
    const std::vector<uint8_t> inner_program(inner.begin() + 2, inner.end());
    // The outer level says "iswitness" false because the address itself is a script hash; only the
    // embedded one has a witness version and program.
    EXPECT_EQ(Info(sh.address), "{\"address\":\"" + sh.address + "\",\"scriptPubKey\":\"" +
                                    ScriptHex(sh.script) +
                                    "\",\"ismine\":true,\"solvable\":true,\"desc\":\"" +
                                    WithChecksum("sh(wpkh(" + Origin(sh) + sh_key + "))") +
                                    "\",\"parent_desc\":\"" + sh.parent_desc +
                                    "\",\"iswatchonly\":false,\"isscript\":true,\"iswitness\":false,"
                                    "\"script\":\"witness_v0_keyhash\","
                                    "\"hex\":\"" +
                                    ScriptHex(inner) + "\",\"pubkey\":\"" + sh_key +
                                    "\",\"embedded\":{\"isscript\":false,\"iswitness\":true,\"witness_"
                                    "version\":0,\"witness_program\":\"" +
                                    Hex(inner_program) + "\",\"pubkey\":\"" + sh_key + "\",\"address\":\"" +
                                    inner_address + "\",\"scriptPubKey\":\"" + ScriptHex(inner) +
                                    "\"},\"ischange\":false" + Metadata(sh) + ",\"labels\":[\"sh\"]}");

    // Taproot: no key, script or embedded members, and no single key's
    // metadata.
    const Derived tr{Derive(*wallet, OutputType::BECH32M, false, 0)};
    const std::vector<uint8_t> tr_program(tr.script.begin() + 2, tr.script.end());
    // tr() writes keys without the leading parity byte, so 33 bytes become 32. This is the
    // internal key; the program above is the tweaked output key, and the two must not be swapped.
    const std::string xonly{Hex(std::span<const uint8_t>{tr.pubkey.data() + 1, 32})};
    EXPECT_EQ(Info(tr.address),
              "{\"address\":\"" + tr.address + "\",\"scriptPubKey\":\"" + ScriptHex(tr.script) +
                  "\",\"ismine\":true,\"solvable\":true,\"desc\":\"" +
                  WithChecksum("tr(" + Origin(tr) + xonly + ")") + "\",\"parent_desc\":\"" + tr.parent_desc +
                  "\",\"iswatchonly\":false,\"isscript\":true,\"iswitness\":true,\"witness_version\":1,"
                  "\"witness_program\":\"" +
                  Hex(tr_program) + "\",\"ischange\":false,\"labels\":[\"tr\"]}");
    EXPECT_EQ(FormatKeyPathWithRoot(tr.origin.path, false), "m/86h/1h/0h/0/0");
}

TEST_F(GetAddressInfo, ChangeAndForeignAddresses)
{
    auto wallet{AddWallet("w")};
    const std::string change{Call("getrawchangeaddress", "[]").get_str()};
    // The change side has its own descriptor and index, so the first change address is again index
    // 0.
    const Derived derived{Derive(*wallet, OutputType::BECH32, true, 0)};
    ASSERT_EQ(change, derived.address);
    const UniValue info{Call("getaddressinfo", "[\"" + change + "\"]")};
    // A change address has no address book entry, hence an empty label list rather than the [""]
    // of an address made with an empty label.
    EXPECT_TRUE(info["ischange"].read_bool());
    EXPECT_EQ(info["labels"].to_json(), "[]");
    // The fourth step is 1 for change, where receiving addresses have 0.
    EXPECT_EQ(info["hdkeypath"].get_str(), "m/84h/1h/0h/1/0");

    // Another wallet's address: a full result that says the wallet does
    // not know it.
    auto other{AddWallet("other")};
    const Derived foreign{Derive(*other, OutputType::BECH32, false, 0)};
    const std::vector<uint8_t> program(foreign.script.begin() + 2, foreign.script.end());
    // Not being solvable, the address gets neither "desc" nor "parent_desc", and no key or
    // metadata; what remains can be read from the address alone.
    EXPECT_EQ(Call("getaddressinfo", "[\"" + foreign.address + "\"]", "/wallet/w").to_json(),
              "{\"address\":\"" + foreign.address + "\",\"scriptPubKey\":\"" + ScriptHex(foreign.script) +
                  "\",\"ismine\":false,\"solvable\":false,\"iswatchonly\":false,\"isscript\":false,"
                  "\"iswitness\":true,\"witness_version\":0,\"witness_program\":\"" +
                  Hex(program) + "\",\"ischange\":false,\"labels\":[]}");
}

TEST_F(GetAddressInfo, AWitnessScriptHashMultisig)
{
    // Starts without descriptors, so the multisig added below is the only one that can make the
    // address its own. The keys come from the second wallet.
    auto wallet{AddWallet("w", 0, /*blank=*/true)};
    auto keys{AddWallet("keys")};
    const Derived a{Derive(*keys, OutputType::BECH32, false, 0)};
    const Derived b{Derive(*keys, OutputType::BECH32, false, 1)};
    // multi() keeps the keys in the order written, so this order must match the witness script
    // built below; swapping them would give another address.
    const std::string text{WithChecksum("wsh(multi(1," + Hex(a.pubkey) + "," + Hex(b.pubkey) + "))")};
    FlatSigningProvider provider;
    std::string error;
    auto parsed{ParseDescriptorString(text, provider, error, /*require_checksum=*/true)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    WalletDescriptor desc{std::shared_ptr<Descriptor>(std::move(parsed[0])), 1700000000};
    {
        LockGuard lock{wallet->m_wallet_mutex};
        // Added directly, since importdescriptors refuses a descriptor without private keys in a
        // wallet that has them enabled. The third argument is the label expected in the answer.
        ASSERT_TRUE(wallet->AddWalletDescriptor(desc, provider, "multi", false));
    }
    const CScript witness_script{ScriptForMultisig(1, {a.pubkey, b.pubkey})};
    const WitnessV0ScriptHash dest{witness_script};
    const std::string address{FormatDestination(dest)};
    // The destination is itself the 32-byte script hash, so nothing is skipped here.
    const std::vector<uint8_t> program(dest.begin(), dest.end());
    // A bare key of a parsed descriptor is its own origin: its fingerprint
    // and no path.
    const auto own_origin = [](const CPubKey& key) {
        // A fingerprint is the first 4 bytes of the key's hash.
        const CKeyID id{key.ComputeKeyID()};
        return "[" + Hex(std::span<const uint8_t>{id.begin(), 4}) + "]" + Hex(key);
    };
    const std::string inferred{
        WithChecksum("wsh(multi(1," + own_origin(a.pubkey) + "," + own_origin(b.pubkey) + "))")};
    // "desc" is inferred from the script and shows key origins, while "parent_desc" repeats the
    // added text with bare keys, so each has its own checksum. "ismine" holds without any private
    // key.
    EXPECT_EQ(Call("getaddressinfo", "[\"" + address + "\"]", "/wallet/w").to_json(),
              "{\"address\":\"" + address + "\",\"scriptPubKey\":\"" + ScriptHex(ScriptForDestination(dest)) +
                  "\",\"ismine\":true,\"solvable\":true,\"desc\":\"" + inferred + "\",\"parent_desc\":\"" +
                  text +
                  "\",\"iswatchonly\":false,\"isscript\":true,\"iswitness\":true,\"witness_version\":0,"
                  "\"witness_program\":\"" +
                  Hex(program) + "\",\"script\":\"multisig\",\"hex\":\"" + ScriptHex(witness_script) +
                  "\",\"sigsrequired\":1,\"pubkeys\":[\"" + Hex(a.pubkey) + "\",\"" + Hex(b.pubkey) +
                  "\"],\"ischange\":false,\"labels\":[\"multi\"]}");
}

TEST_F(GetAddressInfo, AddressesThatDoNotDecode)
{
    AddWallet("w");
    const UniValue own{Call("getnewaddress", "[]")};
    struct Case
    {
        // An empty outcome means that only the error code is checked, not the message.
        std::string address, outcome;
    };
    const std::vector<Case> cases{
        {"nonsense", "error -5: Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {"", "error -5: Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        // A main-network address on regtest.
        {"qmtx1qw2fmxam7a5l33uxa7vudckxurrrhcwwfrjklcs", ""},
    };
    for (const Case& c : cases) {
        const std::string outcome{Outcome("getaddressinfo", "[\"" + c.address + "\"]")};
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(outcome.rfind("error -5: ", 0), 0u) << c.address << ": " << outcome;
        if (!c.outcome.empty()) {
            EXPECT_EQ(outcome, c.outcome);
        }
    }
    // The argument's type is checked before any decoding, so a number gives -3 rather than -5.
    EXPECT_EQ(Outcome("getaddressinfo", "[5]"), "error -3: Wrong type passed:\n{\n    \"Position 1 "
                                                "(address)\": \"JSON value of type number is not of "
                                                "expected type string\"\n}");
}

} // namespace
