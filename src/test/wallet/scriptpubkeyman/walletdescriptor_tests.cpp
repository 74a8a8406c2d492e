/*
 * Pins down the identity, merging, range end and exact stored bytes of the wallet's descriptor
 * record, and the refusals of the base key manager. The fixture selects the main chain before each
 * test, and its Parse makes the shared descriptor that records are built from. Expected values are
 * worked out apart from the record: ids by hashing text with Sha256Of, stored bytes by joining hex
 * from Ascii and Le. The read-failure test writes the fields by hand, so it can feed in text that
 * no valid record would produce.
 */
#include <wallet/scriptpubkeyman/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman/walletdescriptor.h>

#include <common/script/descriptor_checksum.h>
#include <consensus/serialize/streams.h>
#include <crypto/hash/sha256.h>
#include <test/fixtures/key_expressions.h>
#include <test/fixtures/wallet_db_setup.h>
#include <util/base/check.h>

#include <gtest/gtest.h>

using namespace wallet;

namespace {

const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;

class WalletDescriptorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectChainParams(ChainType::Main);
        test::EnsureSigningContext();
    }

    // Test texts may omit the checksum here. Exactly one descriptor is expected; an empty result
    // fails the test and returns null, and any private keys found while parsing are dropped with
    // the local provider.
    static std::shared_ptr<Descriptor> Parse(const std::string& text)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptorString(text, keys, error, /*require_checksum=*/false);
        EXPECT_EQ(parsed.size(), 1u) << error;
        return parsed.empty() ? nullptr : std::shared_ptr<Descriptor>(std::move(parsed.front()));
    }

    // One SHA-256 pass over the bare text, with no length prefix, so it can be compared directly
    // with an id.
    static uint256 Sha256Of(const std::string& text)
    {
        uint256 out;
        Sha256Hasher()
            .Append(reinterpret_cast<const unsigned char*>(text.data()), text.size())
            .Digest(out.data());
        return out;
    }
};

std::string Ascii(const std::string& s)
{
    return BytesToHex(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
// Hex of the low bytes of v, lowest first: Le(1005, 4) is "ed030000", since 1005 is 0x3ed.
std::string Le(uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += tinyformat::FormatToString("%02x", (v >> (8 * i)) & 0xff);
    return out;
}

} // namespace

TEST_F(WalletDescriptorTest, IdentityHashAndManagerIdIgnoreTheHardenedMarker)
{
    auto apostrophe = Parse("wpkh(" + XPUB + "/84'/0'/*)");
    auto letter = Parse("wpkh(" + XPUB + "/84h/0h/*)");
    ASSERT_TRUE(apostrophe && letter);
    // The creation times differ on purpose: equal ids then show that the time has no part in the
    // identity.
    WalletDescriptor a(apostrophe, 100), b(letter, 200);
    EXPECT_EQ(a.GetId(), b.GetId());
    EXPECT_TRUE(a.HasSameId(b));
    EXPECT_EQ(a.GetId(), Sha256Of(letter->ToCanonicalString()));

    // A new manager's id hashes the compatibility text instead.
    EXPECT_EQ(ComputeDescriptorId(*apostrophe), ComputeDescriptorId(*letter));
    EXPECT_EQ(ComputeDescriptorId(*letter), Sha256Of(letter->ToString(/*compat_format=*/true)));
    // For this hardened path the two ids of one descriptor differ, because they hash different
    // texts, so neither can be used to look up the other.
    EXPECT_NE(ComputeDescriptorId(*letter), a.GetId());

    WalletDescriptor other(Parse("wpkh(" + XPUB + "/84h/1h/*)"), 300);
    EXPECT_FALSE(a.HasSameId(other));
}

TEST_F(WalletDescriptorTest, UpdateFromTakesOnlyTheSameDescriptor)
{
    // After the descriptor come creation time, range start, range end and next index. The three
    // records differ in each of these, so a field taken from the wrong record would show.
    WalletDescriptor target(Parse("wpkh(" + XPUB + "/0/*)"), 10, 0, 20, 4);
    WalletDescriptor same(Parse("wpkh(" + XPUB + "/0/*)"), 50, 2, 40, 9);
    WalletDescriptor foreign(Parse("wpkh(" + XPUB + "/1/*)"), 70, 5, 80, 30);

    target.UpdateFrom(foreign);
    EXPECT_EQ(target.created_at, 10);
    EXPECT_EQ(target.m_range_start, 0);
    EXPECT_EQ(target.GetEnd(), 20);
    EXPECT_EQ(target.m_next_index, 4);

    target.UpdateFrom(same);
    EXPECT_EQ(target.created_at, 50);
    EXPECT_EQ(target.m_range_start, 2);
    EXPECT_EQ(target.GetEnd(), 40);
    EXPECT_EQ(target.m_next_index, 9);
}

TEST_F(WalletDescriptorTest, NewRecordsAndSetEnd)
{
    // A ranged record made without a range starts empty, with end 0, and grows through SetEnd.
    WalletDescriptor ranged(Parse("wpkh(" + XPUB + "/0/*)"), 1);
    EXPECT_EQ(ranged.GetEnd(), 0);
    ranged.SetEnd(5);
    EXPECT_EQ(ranged.GetEnd(), 5);

    // The path ends in a fixed 7, so there is one script and the end is 1 from the start.
    WalletDescriptor single(Parse("wpkh(" + XPUB + "/0/7)"), 1);
    EXPECT_EQ(single.GetEnd(), 1);
    // The exception is caught by hand because its text must name the failed condition. The end is
    // read again afterwards to show that the refused call changed nothing.
    try {
        single.SetEnd(5);
        ADD_FAILURE() << "a non-ranged record took end 5";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string(e.what()).find("end == 1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(single.GetEnd(), 1);
    single.SetEnd(1);
    EXPECT_EQ(single.GetEnd(), 1);
}

TEST_F(WalletDescriptorTest, StoredFormRoundTrip)
{
    auto desc = Parse("wpkh(" + XPUB + "/0h/*)");
    // The time has eight different bytes and the next index is negative, so a wrong byte order or
    // a lost sign cannot go unnoticed.
    WalletDescriptor record(desc, 0x0102030405060708, 3, 1005, -2);
    const std::string text = desc->ToString();
    // Below 253 the length prefix is a single byte, which the expected string relies on; longer
    // text would need a marker byte and a wider length.
    ASSERT_LT(text.size(), 253u);
    // The stored order is text, time, next index, range start, range end, unlike the constructor,
    // which takes the next index last. The index -2 becomes "feffffff".
    const std::string expected = tinyformat::FormatToString("%02x", text.size()) + Ascii(text) +
                                 Le(0x0102030405060708, 8) + Le(static_cast<uint32_t>(-2), 4) + Le(3, 4) +
                                 Le(1005, 4);
    DataStream ss;
    ss << record;
    EXPECT_EQ(BytesToHex(std::span<const std::byte>{ss.data(), ss.size()}), expected);

    WalletDescriptor back;
    ss >> back;
    EXPECT_EQ(back.descriptor->ToString(), text);
    EXPECT_EQ(back.created_at, 0x0102030405060708);
    EXPECT_EQ(back.m_next_index, -2);
    EXPECT_EQ(back.m_range_start, 3);
    EXPECT_EQ(back.GetEnd(), 1005);
    // The id is not among the stored bytes, so it has to follow from the text that was read.
    EXPECT_EQ(back.GetId(), record.GetId());
}

TEST_F(WalletDescriptorTest, StoredFormReadFailures)
{
    // Writes the text and zeroes for the four numbers, then reads them as a record. It returns the
    // failure's message, or "read" on success, so callers can compare either outcome as a string.
    auto read_text = [](const std::string& text) -> std::string {
        DataStream ss;
        ss << text << int64_t{0} << int32_t{0} << int32_t{0} << int32_t{0};
        WalletDescriptor out;
        try {
            ss >> out;
        } catch (const std::ios_base::failure& e) {
            return e.what();
        }
        return "read";
    };
    // The checksum is required.
    EXPECT_EQ(read_text("wpkh(" + XPUB + "/0/*)").rfind("Invalid descriptor: ", 0), 0u);
    // The same text loads once it has a checksum, so the refusal above was for the checksum alone.
    // The multipath text below has one too, and so must fail for another reason.
    EXPECT_EQ(read_text(AppendChecksum("wpkh(" + XPUB + "/0/*)")), "read");
    // The stream failure carries the text first (the library may append its own).
    EXPECT_EQ(read_text(AppendChecksum("wpkh(" + XPUB + "/<0;1>/*)"))
                  .rfind("Can't load a multipath descriptor from databases", 0),
              0u);
}

TEST(ScriptPubKeyManBaseTest, BaseOperationsRefuse)
{
    // A storage that is neither locked nor holds keys, so the refusals below cannot come from a
    // lock.
    class Storage : public WalletStorage
    {
    public:
        std::string DisplayName() const override { return "base"; }
        // A base operation that reached for the database would abort the test process.
        WalletDatabase& Database() const override { std::abort(); }
        bool IsWalletFlagSet(uint64_t) const override { return false; }
        void ClearBlankFlag(WalletBatch&) override {}
        bool WithMasterKey(const std::function<bool(const CKeyingMaterial&)>&) const override
        {
            return false;
        }
        bool HasMasterKeys() const override { return false; }
        bool IsWalletLocked() const override { return false; }
        void RegisterManagerScripts(const std::set<CScript>&, ScriptPubKeyMan*) override {}
    } storage;
    ScriptPubKeyMan base(storage);
    auto dest = base.GetNewDestination(OutputType::BECH32);
    ASSERT_FALSE(dest);
    EXPECT_EQ(util::ResultErrorMessage(dest).untranslated, "Not supported");
    EXPECT_EQ(util::ResultErrorMessage(dest).translated, "Not supported");
    int64_t index = -1;
    EXPECT_FALSE(base.ReserveDestination(OutputType::BECH32, false, index));
    PartiallySignedTransaction psbt;
    EXPECT_EQ(base.FillPSBT(psbt, PrecomputedTransactionData{}, {}), common::PSBTError::SIGNER_UNSUPPORTED);
    std::string sig;
    EXPECT_EQ(base.SignMessageForKey("m", CKeyID{}, sig), SigningOutcome::SIGN_FAILED);
    EXPECT_TRUE(base.GetManagerId().IsNull());
    EXPECT_FALSE(base.TopUpKeys());
}
