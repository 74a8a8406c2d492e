// The client's readings of a word for a secret given at the wrong place:
// a passphrase named with its "=" written as an escape or a look-alike, a
// key or a word for a passphrase written in tag characters, and a word for
// a passphrase spelled letter by letter. Each is refused before anything is
// sent, showing nothing of it; ordinary labels and names in many languages
// and shapes still go through.
#include <common/chainparams/chainparams.h>
#include <common/keys/key.h>
#include <common/keys/key_io.h>
#include <common/rpc/keyplaces.h>
#include <common/rpc/paramconversion.h>
#include <test/fixtures/private_key_texts.h>

#include <util/strings/utf8.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ExpectRefused looks for the first six characters, "Horse7", in each error. They must not occur
// in the fixed text of a message, or a correct refusal would count as a leak.
constexpr std::string_view SECRET{"Horse7Battery9Staple"};

//! The error of converting the words, positional or named, or "no error".
std::string Refusal(const std::string& method, const std::vector<std::string>& words, bool named)
{
    // Only a std::runtime_error counts as a refusal. An exception of another family leaves this
    // helper and fails the running test by itself.
    try {
        if (named) {
            ConvertNamedParams(method, words);
        } else {
            ConvertPositionalParams(method, words);
        }
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

//! The ASCII text written in tag characters (U+E0000 + each character).
std::string InTags(std::string_view text)
{
    std::string tags;
    // The letter "a" (0x61) becomes U+E0061. The cast keeps a char above 0x7f from turning
    // negative and pointing below the tag block.
    for (const char c : text)
        tags += Utf8FromCodePoint(0xE0000 + static_cast<unsigned char>(c));
    return tags;
}

// Both constants are beginnings of messages: the errors may go on after them, so they are compared
// with starts_with. This one belongs to words given by position.
const std::string PASSPHRASE_AT_TEXT_PLACE{"A word at the place of the parameter \"wallet_name\" of "
                                           "createwallet reads as a passphrase given by name"};
// The refusal for a named value, where the word after "wallet_name=" reads as holding a further
// parameter of the call.
const std::string CALL_IN_NAMED_VALUE{
    "The value given by name to the parameter \"wallet_name\" of createwallet reads as more of the call's "
    "parameters run into it"};

//! The words of a case and the way their refusal begins.
struct RefusedCase
{
    // Goes only into the trace of a failing case, never to the conversion.
    std::string what;
    std::vector<std::string> words;
    // When true, each word must have the form "name=value".
    bool named;
    std::string refusal;
};

void ExpectRefused(const std::string& method, const std::vector<RefusedCase>& cases)
{
    // Two checks are needed for each case. A word let through gives "no error", which shows no
    // secret but fails the comparison of the beginning; a refusal that quotes the word passes that
    // comparison and fails the search.
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error{Refusal(method, c.words, c.named)};
        EXPECT_TRUE(error.starts_with(c.refusal)) << error;
        // Searching for six characters instead of the whole secret also catches an error that
        // quotes a shortened word.
        EXPECT_EQ(error.find(SECRET.substr(0, 6)), std::string::npos) << error;
    }
}

TEST(SecretWordReadings, AnEqualsSignWrittenAsAnEscapeOrALookAlikeNamesThePassphrase)
{
    const std::string s{SECRET};
    std::vector<RefusedCase> cases;
    // Fourteen spellings of "=": percent, HTML and backslash escapes, ":=" and six single Unicode
    // characters. With three names and four shapes they give 14 * 3 * 4 = 168 cases, and the two
    // escaped names below make 170.
    for (const std::string& equals :
         {std::string{"%3D"}, std::string{"%3d"}, std::string{"&#61;"}, std::string{"&#x3d;"},
          std::string{"&#X3D;"}, std::string{"\\u003d"}, std::string{"\\x3d"}, std::string{":="},
          Utf8FromCodePoint(0x2254), Utf8FromCodePoint(0xFF1D), Utf8FromCodePoint(0xFE66),
          Utf8FromCodePoint(0x207C), Utf8FromCodePoint(0x2A74), Utf8FromCodePoint(0xA78A)}) {
        for (const std::string& name :
             {std::string{"passphrase"}, std::string{"password"}, std::string{"pin"}}) {
            // For "%3D" and "pin" the word is "pin%3DHorse7Battery9Staple", which holds no plain
            // "=" at all.
            const std::string word{name + equals + s};
            cases.push_back({word + " by name", {"wallet_name=" + word}, true, CALL_IN_NAMED_VALUE});
            // A space before the name, and a semicolon in the next case, check that the name is
            // found inside a value and not just at its start.
            cases.push_back(
                {"a1 " + word + " by name", {"wallet_name=a1 " + word}, true, CALL_IN_NAMED_VALUE});
            cases.push_back(
                {"a1;" + word + " by name", {"wallet_name=a1;" + word}, true, CALL_IN_NAMED_VALUE});
            // The same word without "wallet_name=" lands on the first parameter by position, so
            // the other message is expected.
            cases.push_back({word + " by position", {word}, false, PASSPHRASE_AT_TEXT_PLACE});
        }
    }
    // The name itself written with escapes.
    cases.push_back({"an escaped letter", {"pa\\u0073sword: " + s}, false, PASSPHRASE_AT_TEXT_PLACE});
    // "%73" is the letter "s", so the name reads as "password". Here the "=" is plain and only the
    // name is disguised.
    cases.push_back(
        {"an escaped letter by name", {"wallet_name=a1 pa%73sword=" + s}, true, CALL_IN_NAMED_VALUE});
    ExpectRefused("createwallet", cases);
}

TEST(SecretWordReadings, TagCharactersReadAsTheirAsciiLetters)
{
    const std::string s{SECRET};
    // The tags cover the name alone, the whole word, the end of a word after visible text, a
    // single unseen character and the "=" alone, so a reader that decodes only whole words in tags
    // would fail some of them.
    const std::vector<RefusedCase> passphrase_cases{
        {"the name in tags", {InTags("passphrase") + ": " + s}, false, PASSPHRASE_AT_TEXT_PLACE},
        {"the whole word in tags", {InTags("password: " + s)}, false, PASSPHRASE_AT_TEXT_PLACE},
        {"the word after a note in tags", {"note " + InTags("pin " + s)}, false, PASSPHRASE_AT_TEXT_PLACE},
        // A tag between visible letters is unseen: "p", a tag, "in" reads
        // as "pin".
        {"a tag inside the name", {"p" + InTags("x") + "in: " + s}, false, PASSPHRASE_AT_TEXT_PLACE},
        {"a call in tags by name",
         {"wallet_name=" + InTags("a1 passphrase=" + s)},
         true,
         CALL_IN_NAMED_VALUE},
        {"the equals sign in tags",
         {"wallet_name=a1 passphrase" + InTags("=") + s},
         true,
         CALL_IN_NAMED_VALUE},
    };
    ExpectRefused("createwallet", passphrase_cases);

    // setlabel is used for the keys, so this refusal names a private key and not a passphrase.
    const std::string key_refusal{"A word at the place of the parameter \"label\" of setlabel holds a "
                                  "private key, which that place does "
                                  "not take"};
    for (const test::PrivateKeyText& key : test::EncodedPrivateKeyTexts()) {
        SCOPED_TRACE(key.name);
        const std::string& k{key.text};
        // Five shapes of one key: after a visible note, wholly in tags, with only its first 20
        // characters in tags, and split by an unseen tag letter or tag space. The last two work
        // only if the tag is dropped, since reading it as a letter or a space would break the key.
        for (const std::string& label :
             {"note " + InTags(k), InTags(k), InTags(k.substr(0, 20)) + k.substr(20),
              k.substr(0, 20) + InTags("x") + k.substr(20), k.substr(0, 10) + InTags(" ") + k.substr(10)}) {
            // Asking the detector directly tells a key it did not read from a conversion that did
            // not ask or worded its error differently.
            EXPECT_TRUE(HoldsPrivateKey(label));
            const std::string error{Refusal("setlabel", {"addr", label}, false)};
            EXPECT_TRUE(error.starts_with(key_refusal)) << error;
            // An empty result means that no piece of the key was found in the error.
            EXPECT_EQ(test::LeakedPiece(error, k), "") << error;
        }
    }
}

TEST(SecretWordReadings, AWordSpelledLetterByLetterNamesThePassphrase)
{
    const std::string s{SECRET};
    std::vector<RefusedCase> cases;
    // Seven spellings parted by different marks, two of them abbreviations ("p_w" and "P*W*D").
    // Four shapes each give 28 cases.
    for (const std::string spelled :
         {"P-I-N", "p a s s w o r d", "p.a.s.s.p.h.r.a.s.e", "p_w", "P*W*D", "s-e-c-r-e-t", "p/i/n"}) {
        cases.push_back({spelled + "=", {spelled + "=" + s}, false, PASSPHRASE_AT_TEXT_PLACE});
        cases.push_back({spelled + ":", {spelled + ": " + s}, false, PASSPHRASE_AT_TEXT_PLACE});
        // No "=" or ":" follows the name here; the word "is" alone ties it to the secret.
        cases.push_back({"my " + spelled, {"my " + spelled + " is " + s}, false, PASSPHRASE_AT_TEXT_PLACE});
        cases.push_back(
            {spelled + " by name", {"wallet_name=a1 " + spelled + "=" + s}, true, CALL_IN_NAMED_VALUE});
    }
    ExpectRefused("createwallet", cases);
}

// Guards against refusing too much. Several names are near misses: "p.i.e. chart" starts like a
// spelled "pin", "compass" contains "pass", and others hold "=", ":" or escapes that name nothing
// secret.
TEST(SecretWordReadings, OrdinaryNamesAndLabelsGoThrough)
{
    // Labels and wallet names of many languages and shapes: letters parted
    // by marks, abbreviations, words with "=" and ":".
    const std::vector<std::string> names{
        "p-a-d=3",
        "a b c",
        "R.I.P.",
        "R.I.P. Grandpa",
        "U.S.A. trip 2027",
        "A.S.A.P. fund",
        "P.O. box 12",
        "x-y-z",
        "d-o-g: Rex",
        "p.i.e. chart",
        "B.Sc. fees",
        "a=b",
        "Q & A",
        "s p a c e d out",
        "Urlaub 2027: Mallorca",
        "\xc3\xa9pargne: vacances",
        "ahorros: casa",
        "\xd1\x81\xd0\xb1\xd0\xb5\xd1\x80\xd0\xb5\xd0\xb6\xd0\xb5\xd0\xbd\xd0\xb8\xd1\x8f: "
        "\xd0\xb4\xd0\xb0\xd1\x87\xd0\xb0",
        "\xe5\x82\xa8\xe8\x93\x84: \xe6\x88\xbf\xe5\xad\x90",
        "\xe8\xb2\xaf\xe9\x87\x91: \xe6\x97\x85\xe8\xa1\x8c",
        "\xec\xa0\x80\xec\xb6\x95: \xec\x97\xac\xed\x96\x89",
        "\xd9\x85\xd8\xaf\xd8\xae\xd8\xb1\xd8\xa7\xd8\xaa: \xd8\xb3\xd9\x81\xd8\xb1",
        "\xe0\xa4\xac\xe0\xa4\x9a\xe0\xa4\xa4: "
        "\xe0\xa4\xaf\xe0\xa4\xbe\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa4\xbe",
        "\xce\xa4\xce\xb1\xce\xbc\xce\xb5\xce\xaf\xce\xbf: "
        "\xce\xb4\xce\xb9\xce\xb1\xce\xba\xce\xbf\xcf\x80\xce\xad\xcf\x82",
        "\xd7\x97\xd7\x99\xd7\xa1\xd7\x9b\xd7\x95\xd7\x9f: \xd7\x98\xd7\x99\xd7\x95\xd7\x9c",
        "T\xc3\xbcrkiye gezisi: 2027",
        "Ti\xe1\xba\xbft ki\xe1\xbb\x87m: nh\xc3\xa0",
        "caf\xc3\xa9 %20 au lait",
        "Tom &amp; Jerry",
        "rate \\u00bd off",
        "compass",
        "compass rose",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Refusal("createwallet", {name}, false), "no error");
        // For "a=b" the word is "wallet_name=a=b", so only the first "=" may part the name from
        // the value.
        EXPECT_EQ(Refusal("createwallet", {"wallet_name=" + name}, true), "no error");
        // The label is the second parameter, so "addr" fills the place of the address before it.
        EXPECT_EQ(Refusal("setlabel", {"addr", name}, false), "no error");
        EXPECT_EQ(Refusal("setlabel", {"address=addr", "label=" + name}, true), "no error");
    }
}

} // namespace
