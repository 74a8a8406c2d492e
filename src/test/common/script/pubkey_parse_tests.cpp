/*
 * Feeds key texts to the parser through ParseKeyText and checks what comes back: the parsed keys,
 * the error text, the key index counter and the provider that holds private keys met on the way.
 * The first two tests run tables of refused inputs, the third crosses key forms with script
 * contexts, and the last two look into accepted keys, down to printing them, parsing the print
 * again and expanding both. Messages are compared whole, so a reworded message or a changed order
 * of checks in the parser makes a row fail. The inputs are joined from the constants at the top,
 * and the lengths quoted in the expected messages follow from the lengths of those constants.
 */
#include <common/script/pubkey_parse.h>

#include <common/keys/key_io.h>
#include <crypto/bytes/hex_base.h>
#include <test/fixtures/key_expressions.h>
#include <util/strings/keypath.h>
#include <util/strings/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::ParsedKey;
using test::ParseKeyText;
using Ctx = ParseScriptContext;

// XPUB and XPRV are the public and private text of one key, so an input built on XPRV prints back
// with XPUB. Each is 111 characters long, and the expected messages rely on it: one stray
// character beside either gives the 112 quoted there.
const std::string XPUB = test::VIP32_CHAIN_1[0].xpub;
const std::string XPRV = test::VIP32_CHAIN_1[0].xprv;
const std::string XPUB2 = test::VIP32_CHAIN_2[0].xpub;
// G and G_UNCOMPRESSED must stay above the constants cut from them. Objects at namespace scope are
// initialised in the order they are defined in a file, so G_XONLY or G_HYBRID placed higher would
// be cut from a string not yet built.
const std::string G = test::G_COMPRESSED;
const std::string G_UNCOMPRESSED = test::G_UNCOMPRESSED;
// Dropping two hex digits removes the one-byte header: 66 characters become the 64 of the bare x
// coordinate.
const std::string G_XONLY = G.substr(2);
// WIF is 52 characters long and WIF_UNCOMPRESSED 51, which the length messages count on. Both
// encode the secret 1, so their public key is the generator, G or G_UNCOMPRESSED.
const std::string WIF = test::WIF_ONE_COMPRESSED;
const std::string WIF_UNCOMPRESSED = test::WIF_ONE_UNCOMPRESSED;
// The hybrid encoding of G (header 6: even y).
const std::string G_HYBRID = "06" + G_UNCOMPRESSED.substr(2);

using PubkeyParseTest = test::KeyExpressionTest;

// Gives the inside of a multipath specifier with n distinct steps counted from 0, so Steps(3) is
// "0;1;2". The steps must differ, or the duplicate check could refuse the text and the limit of
// 256 items would not be what is tested.
std::string Steps(size_t n)
{
    std::string text;
    // The separator goes before each number but the first. One left at the end would add an empty
    // step, which is an error of its own.
    for (size_t i = 0; i < n; ++i)
        text += (i ? ";" : "") + std::to_string(i);
    return text;
}

// Every message of the key and musig() parsers, each from an input that
// produces it, compared as exact texts.
TEST_F(PubkeyParseTest, EveryErrorText)
{
    struct Case
    {
        std::string text;
        // The context is part of the input: the same musig() of two xpubs that is refused at TOP
        // and in P2WSH is a valid start for the P2TR rows.
        Ctx ctx;
        // The check that fails first decides the text. The nested musig(musig(G,XPUB),XPUB2) stops
        // at the count of closing brackets. With one bracket fewer the outer musig() closes, and
        // its inner text is refused as a participant, hence the "musig(): " in front of that
        // message.
        std::string error;
    };
    // Lengths count only the part at fault, without the origin or the path.
    // "[d34db33f]musig(XPUB,XPUB2)" is counted as 6 + 111 + 1 + 111 + 1 = 230, and G + "/0" as 66.
    // Up to eight characters are quoted and nine or more are counted, for path steps as well as
    // keys. A hardened step is reported with its top bit set: 1h and 1' are both 2147483648 + 1 =
    // 2147483649, so they are duplicates of each other.
    const std::vector<Case> cases{
        {"[d34db33f]]" + XPUB, Ctx::TOP, "Multiple ']' characters found for a single pubkey"},
        {"[a]b]" + XPUB, Ctx::TOP, "Multiple ']' characters found for a single pubkey"},
        {"]" + XPUB, Ctx::TOP, "Key origin start '[ character expected but not found, got ']' instead"},
        {"x[d34db33f]" + XPUB, Ctx::TOP,
         "Key origin start '[ character expected but not found, got 'x' instead"},
        {"[d34db33]" + XPUB, Ctx::TOP, "Fingerprint is not 4 bytes (7 characters instead of 8 characters)"},
        {"[d34db33f0]" + XPUB, Ctx::TOP, "Fingerprint is not 4 bytes (9 characters instead of 8 characters)"},
        {"[deadbeefdeadbeef]" + XPUB, Ctx::TOP,
         "Fingerprint is not 4 bytes (16 characters instead of 8 characters)"},
        {"[]" + XPUB, Ctx::TOP, "Fingerprint is not 4 bytes (0 characters instead of 8 characters)"},
        {"[aaaagggg]" + XPUB, Ctx::TOP, "Fingerprint 'aaaagggg' is not hex"},
        {"", Ctx::TOP, "No key provided"},
        {"/0", Ctx::TOP, "No key provided"},
        {"[d34db33f/1h]", Ctx::TOP, "No key provided"},
        // A key text longer than eight characters is named by its length.
        {XPUB + " /0", Ctx::TOP, "Key <112 characters> is invalid due to whitespace"},
        {"\t" + XPUB, Ctx::TOP, "Key <112 characters> is invalid due to whitespace"},
        {G + "\n", Ctx::P2WSH, "Key <67 characters> is invalid due to whitespace"},
        {" 02ab", Ctx::TOP, "Key ' 02ab' is invalid due to whitespace"},
        {G_HYBRID, Ctx::TOP, "Hybrid public keys are not allowed"},
        {G_HYBRID, Ctx::P2TR, "Hybrid public keys are not allowed"},
        {G_UNCOMPRESSED, Ctx::P2WSH, "Uncompressed keys are not allowed"},
        {WIF_UNCOMPRESSED, Ctx::P2WPKH, "Uncompressed keys are not allowed"},
        {"02" + std::string(64, '0'), Ctx::TOP, "Pubkey <66 characters> is invalid"},
        {G_XONLY, Ctx::P2WSH, "Pubkey <64 characters> is invalid"},
        {"0400", Ctx::TOP, "Pubkey '0400' is invalid"},
        {"notakey", Ctx::TOP, "key 'notakey' is not valid"},
        {"notakey!", Ctx::TOP, "key 'notakey!' is not valid"},
        {"notakey!!", Ctx::TOP, "key <9 characters> is not valid"},
        {G + "/0", Ctx::TOP, "key <66 characters> is not valid"},
        {"[d34db33f]musig(" + XPUB + "," + XPUB2 + ")", Ctx::P2TR, "key <230 characters> is not valid"},
        {"[d34db33f/<0;1>]" + XPUB, Ctx::TOP,
         "Key path value '<0;1>' specifies multipath in a section where multipath is not allowed"},
        {XPUB + "/<0;1>/<2;3>", Ctx::TOP, "Multiple multipath key path specifiers found"},
        {XPUB + "/<0>", Ctx::TOP, "Multipath key path specifiers must have at least two items"},
        {XPUB + "/<>", Ctx::TOP, "Multipath key path specifiers must have at least two items"},
        {XPUB + "/<" + Steps(257) + ">", Ctx::TOP,
         "Multipath key path specifiers must have at most 256 items"},
        {XPUB + "/<1;1>", Ctx::TOP, "Duplicated key path value 1 in multipath specifier"},
        {XPUB + "/<1h;1'>", Ctx::TOP, "Duplicated key path value 2147483649 in multipath specifier"},
        {XPUB + "/<0;1;2;0>/*", Ctx::TOP, "Duplicated key path value 0 in multipath specifier"},
        {XPUB + "/", Ctx::TOP, "Key path value '' is not valid"},
        {XPUB + "//0", Ctx::TOP, "Key path value '' is not valid"},
        {XPUB + "/<0;>", Ctx::TOP, "Key path value '' is not valid"},
        {"[d34db33f/]" + XPUB, Ctx::TOP, "Key path value '' is not valid"},
        {XPUB + "/*/0", Ctx::TOP, "Key path value '*' is not a valid uint32"},
        {XPUB + "/0/**", Ctx::TOP, "Key path value '**' is not a valid uint32"},
        {XPUB + "/4294967296", Ctx::TOP, "Key path value <10 characters> is not a valid uint32"},
        {XPUB + "/4294967x", Ctx::TOP, "Key path value '4294967x' is not a valid uint32"},
        {XPUB + "/+1", Ctx::TOP, "Key path value '+1' is not a valid uint32"},
        {XPUB + "/-1", Ctx::TOP, "Key path value '-1' is not a valid uint32"},
        {XPRV + "/1aa", Ctx::TOP, "Key path value '1aa' is not a valid uint32"},
        {XPUB + "/1234567xh", Ctx::TOP, "Key path value <9 characters> is not a valid uint32"},
        {XPUB + "/" + std::string(20, '1'), Ctx::TOP, "Key path value <20 characters> is not a valid uint32"},
        {"[d34db33f/<0;1;2;3>]" + XPUB, Ctx::TOP,
         "Key path value <9 characters> specifies multipath in a section where multipath is not allowed"},
        {XPUB + "/2147483648", Ctx::TOP, "Key path value 2147483648 is out of range"},
        // A long step of digits out of range shows the number it makes.
        {XPUB + "/0004294967295h", Ctx::TOP, "Key path value 4294967295 is out of range"},
        {XPRV + "/1'/2147483648", Ctx::TOP, "Key path value 2147483648 is out of range"},
        {"[d34db33f/2147483648h]" + XPUB, Ctx::TOP, "Key path value 2147483648 is out of range"},
        // musig()
        {"musig(" + XPUB + "," + XPUB2 + ")", Ctx::TOP, "musig() is only allowed in tr() and rawtr()"},
        {"musig(" + XPUB + "," + XPUB2 + ")", Ctx::P2WSH, "musig() is only allowed in tr() and rawtr()"},
        {"musig(musig(" + G + "," + XPUB + ")", Ctx::P2TR,
         "musig(): musig() is only allowed in tr() and rawtr()"},
        {"musig(musig(" + G + "," + XPUB + ")," + XPUB2 + ")", Ctx::P2TR,
         "Too many ')' in musig() expression"},
        {"musig(" + G + "," + XPUB + "))/0", Ctx::P2TR, "Too many ')' in musig() expression"},
        {"musig(" + G + "," + XPUB, Ctx::P2TR, "Invalid musig() expression"},
        {"musig()", Ctx::P2TR, "musig(): Must contain key expressions"},
        {"musig(" + G + ",)", Ctx::P2TR, "musig(): No key provided"},
        {"musig(" + G + "," + G_UNCOMPRESSED + ")", Ctx::P2TR, "musig(): Uncompressed keys are not allowed"},
        {"musig(" + G_XONLY + ")", Ctx::P2TR, "musig(): Pubkey <64 characters> is invalid"},
        {"musig(" + G + "}" + XPUB + ")", Ctx::P2TR, "musig(): expected ',', got '}'"},
        {"musig(" + G + "," + XPUB + ")/0", Ctx::P2TR,
         "musig(): derivation requires all participants to be xpubs or xprvs"},
        {"musig(" + G + "," + XPUB + "/*)/0", Ctx::P2TR,
         "musig(): derivation requires all participants to be xpubs or xprvs"},
        {"musig(" + XPUB + "/*," + XPUB2 + ")/0", Ctx::P2TR,
         "musig(): Cannot have ranged participant keys if musig() also has derivation"},
        {"musig(" + XPUB + "/*," + XPUB2 + ")/*", Ctx::P2TR,
         "musig(): Cannot have ranged participant keys if musig() also has derivation"},
        {"musig(" + XPUB + "," + XPUB2 + ")/*h", Ctx::P2TR, "musig(): Cannot have hardened child derivation"},
        {"musig(" + XPUB + "," + XPUB2 + ")/0/*'", Ctx::P2TR,
         "musig(): Cannot have hardened child derivation"},
        {"musig(" + XPUB + "," + XPUB2 + ")/", Ctx::P2TR, "musig(): Key path value '' is not valid"},
        {"musig(" + XPUB + "," + XPUB2 + ")/x", Ctx::P2TR,
         "musig(): Key path value 'x' is not a valid uint32"},
        {"musig(" + XPUB + "," + XPUB2 + ")/<0;1>/<2;3>", Ctx::P2TR,
         "musig(): Multiple multipath key path specifiers found"},
        {"musig(" + XPUB + "," + XPUB2 + ")/0h", Ctx::P2TR, "musig(): cannot have hardened derivation steps"},
        {"musig(" + XPUB + "," + XPUB2 + ")/<0;1h>/*", Ctx::P2TR,
         "musig(): cannot have hardened derivation steps"},
        {"musig(" + XPUB + "/<0;1>," + XPUB2 + ")/<0;1>", Ctx::P2TR,
         "musig(): Cannot have multipath participant keys if musig() is also multipath"},
        {"musig(" + XPUB + "/<0;1>," + XPUB2 + "/<0;1;2>)", Ctx::P2TR,
         "musig(): Multipath derivation paths have mismatched lengths"},
    };
    for (const Case& c : cases) {
        // All rows fail on the same two lines below, so the trace is what tells which input was
        // being parsed.
        SCOPED_TRACE(c.text);
        const ParsedKey parsed = ParseKeyText(c.text, c.ctx, 5);
        EXPECT_TRUE(parsed.keys.empty());
        EXPECT_EQ(parsed.error, c.error);
    }
}

// A key text is quoted only while it is too short to hold a piece of a key
// worth hiding; longer ones, private or public, are named by their length.
TEST_F(PubkeyParseTest, ErrorsNameLongKeyTextsByLength)
{
    struct Case
    {
        std::string text;
        std::string error;
    };
    // Whitespace and stray characters count as part of the key text: " " + WIF is 1 + 52 = 53, and
    // "=" + XPRV is 1 + 111 = 112. The path does not count, so WIF + "/0" stays at 52. The last
    // two rows sit on either side of the quoting limit, with eight and nine characters.
    const std::vector<Case> cases{
        {" " + WIF, "Key <53 characters> is invalid due to whitespace"},
        {WIF + "\t", "Key <53 characters> is invalid due to whitespace"},
        {XPRV + " /0", "Key <112 characters> is invalid due to whitespace"},
        {"[d34db33f]\n" + XPRV, "Key <112 characters> is invalid due to whitespace"},
        {WIF + "/0", "key <52 characters> is not valid"},
        {WIF_UNCOMPRESSED + "/0/*", "key <51 characters> is not valid"},
        {"[d34db33f]" + WIF + "/1h", "key <52 characters> is not valid"},
        // A key that lost its first character, and one after other bytes.
        {WIF.substr(1) + "/0", "key <51 characters> is not valid"},
        {"=" + XPRV, "key <112 characters> is not valid"},
        {" " + XPUB, "Key <112 characters> is invalid due to whitespace"},
        // At most eight characters are quoted.
        {WIF.substr(0, 8) + "/0", "key '" + WIF.substr(0, 8) + "' is not valid"},
        {WIF.substr(0, 9) + "/0", "key <9 characters> is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedKey parsed = ParseKeyText(c.text, Ctx::TOP);
        EXPECT_TRUE(parsed.keys.empty());
        EXPECT_EQ(parsed.error, c.error);
    }
    // Inside musig() the participant's message names it the same way.
    const ParsedKey musig = ParseKeyText("musig(" + XPUB + ", " + XPRV + ")", Ctx::P2TR);
    // The space after the comma belongs to the second participant, which makes its text 1 + 111 =
    // 112 characters. The outer parser only puts "musig(): " in front, so the private key stays
    // out of the combined message too.
    EXPECT_EQ(musig.error, "musig(): Key <112 characters> is invalid due to whitespace");
}

// Which key forms each context takes.
TEST_F(PubkeyParseTest, ContextsRefuseWhatTheyMust)
{
    // There is no path after the bracket on purpose. G cannot be derived from, so a "/0" here
    // would be refused under P2TR as well, and the row would no longer show the effect of the
    // context alone.
    const std::string musig = "musig(" + G + "," + XPUB + ")";
    // One key form with its expected result in each context. The errors are read by the same index
    // as the contexts array, without a bounds check, so each row needs exactly six entries in that
    // order.
    struct Form
    {
        std::string text;
        // TOP, P2SH, P2WPKH, P2WSH, P2TR, MUSIG; empty text: accepted
        std::vector<std::string> errors;
    };
    const std::string unc = "Uncompressed keys are not allowed";
    const std::string hybrid = "Hybrid public keys are not allowed";
    const std::string bad_xonly = "Pubkey <64 characters> is invalid";
    const std::string no_musig = "musig() is only allowed in tr() and rawtr()";
    // An origin in front changes nothing about which contexts take a key: the row with
    // "[d34db33f]" before G_UNCOMPRESSED repeats the pattern of the plain one, accepted in the
    // first two contexts and refused in the other four.
    const std::vector<Form> forms{
        {G, {"", "", "", "", "", ""}},
        {G_UNCOMPRESSED, {"", "", unc, unc, unc, unc}},
        {G_HYBRID, {hybrid, hybrid, hybrid, hybrid, hybrid, hybrid}},
        {G_XONLY, {bad_xonly, bad_xonly, bad_xonly, bad_xonly, "", bad_xonly}},
        {WIF, {"", "", "", "", "", ""}},
        {WIF_UNCOMPRESSED, {"", "", unc, unc, unc, unc}},
        {XPUB + "/0/*", {"", "", "", "", "", ""}},
        {XPRV + "/0h/*h", {"", "", "", "", "", ""}},
        {"[d34db33f/0h]" + G, {"", "", "", "", "", ""}},
        {"[d34db33f]" + G_UNCOMPRESSED, {"", "", unc, unc, unc, unc}},
        {musig, {no_musig, no_musig, no_musig, no_musig, "", no_musig}},
    };
    // The order here gives the columns of the table above their meaning. A context added or moved
    // needs the same change in every row and in the loop bound of 6.
    const Ctx contexts[] = {Ctx::TOP, Ctx::P2SH, Ctx::P2WPKH, Ctx::P2WSH, Ctx::P2TR, Ctx::MUSIG};
    for (const Form& f : forms) {
        for (size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(f.text + " in context " + std::to_string(i));
            const ParsedKey parsed = ParseKeyText(f.text, contexts[i]);
            EXPECT_EQ(parsed.error, f.errors[i]);
            // Keys and error must exclude each other: an accepted form gives at least one key, and
            // a refused one gives none.
            EXPECT_EQ(parsed.keys.empty(), !f.errors[i].empty());
        }
    }
    // x-only keys: the 32-byte text under taproot is x-only, the 33-byte one
    // a full key; a WIF key is x-only under taproot and full in musig().
    const ParsedKey xonly = ParseKeyText(G_XONLY, Ctx::P2TR);
    const ParsedKey full = ParseKeyText(G, Ctx::P2TR);
    // These two assertions guard the keys[0] reads below, since indexing an empty vector is
    // undefined.
    ASSERT_FALSE(xonly.keys.empty());
    ASSERT_FALSE(full.keys.empty());
    EXPECT_EQ(xonly.keys[0]->ToString(), G_XONLY);
    EXPECT_EQ(full.keys[0]->ToString(), G);
    // A private key prints as its public key, here the 64-digit x-only text. The same WIF in the
    // musig() context below keeps its header byte and prints as the 66 digits of G.
    EXPECT_EQ(ParseKeyText(WIF, Ctx::P2TR).keys[0]->ToString(), G_XONLY);
    EXPECT_EQ(ParseKeyText(WIF, Ctx::MUSIG).keys[0]->ToString(), G);
}

// Numbering, multipath alternatives, markers and stored private keys.
TEST_F(PubkeyParseTest, StructureOfParsedKeys)
{
    // Starting at index 3 shows that numbering continues from the caller's value. Both
    // alternatives take 3 and the counter moves on once, to 4, not once for each alternative.
    ParsedKey two = ParseKeyText(XPUB + "/<0;1>/*", Ctx::TOP, 3);
    ASSERT_EQ(two.keys.size(), 2u);
    EXPECT_EQ(two.counter, 4u) << "one index for all alternatives";
    EXPECT_EQ(two.keys[0]->m_key_expr_index, 3u);
    EXPECT_EQ(two.keys[1]->m_key_expr_index, 3u);
    EXPECT_EQ(two.keys[0]->ToString(), XPUB + "/0/*");
    EXPECT_EQ(two.keys[1]->ToString(), XPUB + "/1/*");
    EXPECT_TRUE(two.keys[0]->IsRange());

    // Alternatives come out in the order written, 2, 1, 0h, and are not sorted. The origin is
    // written with ' but printed with h: one hardened marker serves the whole key, and the later
    // 0h sets it, even for the first alternative, whose own path has no hardened step.
    ParsedKey three = ParseKeyText("[d34db33f/1']" + XPUB + "/<2;1;0h>/3", Ctx::TOP);
    ASSERT_EQ(three.keys.size(), 3u);
    EXPECT_EQ(three.keys[0]->ToString(), "[d34db33f/1h]" + XPUB + "/2/3");
    EXPECT_EQ(three.keys[1]->ToString(), "[d34db33f/1h]" + XPUB + "/1/3");
    EXPECT_EQ(three.keys[2]->ToString(), "[d34db33f/1h]" + XPUB + "/0h/3");
    EXPECT_FALSE(three.keys[0]->IsRange());

    // The largest accepted number of alternatives, and 0 and 0h as distinct.
    EXPECT_EQ(ParseKeyText(XPUB + "/<" + Steps(256) + ">", Ctx::TOP).keys.size(), 256u);
    // These are distinct because the hardened bit is part of the value: 0 against 2147483648. In
    // contrast, 1h and 1' make the same number and are refused as duplicates.
    EXPECT_EQ(ParseKeyText(XPUB + "/<0;0h>", Ctx::TOP).keys.size(), 2u);

    // Step forms: leading zeros, the largest hardened step, an empty origin path.
    EXPECT_EQ(ParseKeyText(XPUB + "/007", Ctx::TOP).keys.at(0)->ToString(), XPUB + "/7");
    // 2147483647 is the last step below the hardened bit. With h it becomes 2147483648 +
    // 2147483647 = 4294967295, the largest 32-bit value, so one more would not fit.
    EXPECT_EQ(ParseKeyText(XPUB + "/2147483647h", Ctx::TOP).keys.at(0)->ToString(), XPUB + "/2147483647h");
    // The fingerprint is kept as bytes, not as text, so capital hex digits print back in lower
    // case.
    EXPECT_EQ(ParseKeyText("[D34DB33F]" + XPUB, Ctx::TOP).keys.at(0)->ToString(), "[d34db33f]" + XPUB);

    // A failed key leaves the counter unchanged; private keys met are kept.
    ParsedKey failed = ParseKeyText(XPUB + "/x", Ctx::TOP, 9);
    EXPECT_EQ(failed.counter, 9u);
    ParsedKey xprv = ParseKeyText(XPRV + "/0/*", Ctx::P2WPKH);
    // The size is asserted before begin() is dereferenced below, which an empty map would not
    // allow.
    ASSERT_EQ(xprv.out.keys.size(), 1u);
    EXPECT_TRUE(xprv.out.keys.begin()->second == ParseExtKey(XPRV).key) << "the key as written, not a child";
    ParsedKey wif = ParseKeyText(WIF, Ctx::TOP);
    ASSERT_EQ(wif.out.keys.size(), 1u);
    EXPECT_TRUE(wif.out.keys.begin()->second == ParseSecret(WIF));
}

// Keys in the forms of the published key-expression and multipath lists
// (with the published chain and WIF texts); each prints back to its
// normalised text and expands to the key its text names.
TEST_F(PubkeyParseTest, PublishedForms)
{
    const std::string x2_0 = test::VIP32_CHAIN_2[1].xpub;
    const std::string x2_hh = test::VIP32_CHAIN_2[4].xpub;
    // This is the private text of the key whose public text is XPUB2, so the rows that start with
    // it expect XPUB2 in print.
    const std::string p2_m = test::VIP32_CHAIN_2[0].xprv;
    struct Case
    {
        std::string text;
        std::string printed; // ToString
        size_t alternatives;
    };
    // Rows that mix the two hardened markers expect one of them throughout. In the last row the
    // origin is written 0h, but the later *' turns it into 0' in print.
    const std::vector<Case> valid{
        {G, G, 1},
        {G_UNCOMPRESSED, G_UNCOMPRESSED, 1},
        {"[deadbeef/0h/0h/0h]" + G, "[deadbeef/0h/0h/0h]" + G, 1},
        {"[deadbeef/0'/0'/0']" + G, "[deadbeef/0'/0'/0']" + G, 1},
        {"[deadbeef/0h/1h/2]" + G, "[deadbeef/0h/1h/2]" + G, 1},
        {WIF_UNCOMPRESSED, G_UNCOMPRESSED, 1},
        {WIF, G, 1},
        {XPUB, XPUB, 1},
        {"[deadbeef/0h/0h/0h]" + XPUB + "/1/2/3/4/*", "[deadbeef/0h/0h/0h]" + XPUB + "/1/2/3/4/*", 1},
        {x2_0 + "/2147483647'/0", x2_0 + "/2147483647'/0", 1},
        {p2_m + "/2147483647'/0", XPUB2 + "/2147483647'/0", 1},
        {x2_hh + "/1/*", x2_hh + "/1/*", 1},
        {x2_hh + "/1/*h", x2_hh + "/1/*h", 1},
        {"[deadbeef/1/2'/3/4']" + p2_m + "/1/2/*'", "[deadbeef/1/2'/3/4']" + XPUB2 + "/1/2/*'", 1},
        {XPUB + "/<0;1>", XPUB + "/0", 2},
        {XPRV + "/<2147483647';0>/0", XPUB + "/2147483647'/0", 2},
        {XPUB + "/<0;1>/*", XPUB + "/0/*", 2},
        {XPUB + "/1/<0;1;2>/*h", XPUB + "/1/0/*h", 3},
        {"[deadbeef/0h]" + XPRV + "/<10;20>/*'", "[deadbeef/0']" + XPUB + "/10/*'", 2},
    };
    for (const Case& c : valid) {
        SCOPED_TRACE(c.text);
        ParsedKey parsed = ParseKeyText(c.text, Ctx::TOP);
        // An assertion here leaves the whole test, so a refused row also stops the rows after it.
        // That is needed because the code below reads keys[0].
        ASSERT_EQ(parsed.error, "");
        ASSERT_EQ(parsed.keys.size(), c.alternatives);
        EXPECT_EQ(parsed.keys[0]->ToString(), c.printed);
        // The printed text parses to the same key.
        ParsedKey again = ParseKeyText(c.printed, Ctx::TOP);
        // The printed text names a single path, so it must give one key even when the row itself
        // had several alternatives.
        ASSERT_EQ(again.keys.size(), 1u);
        FlatSigningProvider a, b;
        // Both expansions get parsed.out as the source of private keys. The printed text holds
        // only public keys, so again.out has none, and a hardened step such as the one in XPRV +
        // "/<2147483647';0>/0" could not be derived from it. Where the row itself has a hardened
        // step under an xpub, neither side can be derived, and the two results must agree in that.
        EXPECT_EQ(parsed.keys[0]->GetPubKey(0, parsed.out, a), again.keys[0]->GetPubKey(0, parsed.out, b));
        std::string normalised;
        // A false result means that no normalised text could be made for this key, and the
        // comparison is then left out for the row.
        if (parsed.keys[0]->ToNormalizedString(parsed.out, normalised)) {
            ParsedKey norm = ParseKeyText(normalised, Ctx::TOP);
            ASSERT_EQ(norm.keys.size(), 1u) << normalised;
            FlatSigningProvider n;
            // The normalised text may split the path differently between origin and derivation, so
            // the expanded keys are compared here, not the texts.
            EXPECT_EQ(norm.keys[0]->GetPubKey(0, parsed.out, n), parsed.keys[0]->GetPubKey(0, parsed.out, a));
        }
    }
    // The published WIF texts of the secret 1 name the generator.
    ParsedKey wif = ParseKeyText(WIF, Ctx::TOP);
    FlatSigningProvider out;
    const auto pub = wif.keys.at(0)->GetPubKey(0, wif.out, out);
    // The result has to be tested before it is dereferenced below, because an expansion can fail.
    ASSERT_TRUE(pub);
    // The comparison is on the serialised bytes, 33 of them as 66 hex digits, so it also shows
    // that the key kept its compressed form.
    EXPECT_EQ(BytesToHex(std::span<const unsigned char>{pub->begin(), pub->end()}), G);
}

} // namespace
