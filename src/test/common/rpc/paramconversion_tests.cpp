#include <common/rpc/paramconversion.h>

#include <common/chainparams/chainparams.h>
#include <common/keys/addresstype.h>
#include <common/keys/base58.h>
#include <common/keys/key.h>
#include <common/keys/key_ext.h>
#include <common/keys/key_io.h>
#include <test/fixtures/private_key_texts.h>
#include <util/names/chaintype.h>

#include <util/strings/utf8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

std::string Positional(const std::string& method, const std::vector<std::string>& words)
{
    return ConvertPositionalParams(method, words).to_json();
}

std::string Named(const std::string& method, const std::vector<std::string>& words)
{
    return ConvertNamedParams(method, words).to_json();
}

//! The way for a passphrase that the refusals of a method taking one name.
std::string PassphraseWay(const std::string& method)
{
    if (method == "walletpassphrasechange") {
        return "; if it is a passphrase, give it as oldpassphrase=<it> or newpassphrase=<it>";
    }
    const std::set<std::string> with_one{"createwallet", "encryptwallet", "migratewallet",
                                         "walletpassphrase"};
    return with_one.contains(method) ? "; if it is a passphrase, give it as passphrase=<it>" : "";
}

//! The refusal of a word holding "=" whose name is no parameter of the
//! method, at the text place `place`.
std::string NoSuchNameRefusal(const std::string& place, const std::string& method)
{
    return "A word at the place of the parameter \"" + place + "\" of " + method +
           " holds \"=\", and what comes before it names no parameter of " + method +
           "; the word is not shown, and nothing was sent. If it names a parameter, write that name as the "
           "method has it; to give the word as it stands, write " +
           place + "=<the word>, or give the parameters by position, with -named=0" + PassphraseWay(method) +
           ".";
}

//! The refusal of a word holding "=" whose name is no parameter of the
//! method, at `place` (a place that takes no text, or past the method's
//! parameters).
std::string NoSuchNameElsewhere(const std::string& place, const std::string& method)
{
    return place + " holds \"=\", and what comes before it names no parameter of " + method +
           "; the word is not shown, and nothing was sent. If it names a parameter, write that name as the "
           "method has it; to give the word as it stands, give it by the name of the parameter it is for, or "
           "give the parameters by position, with -named=0" +
           PassphraseWay(method) + ".";
}

//! The error text of a conversion that must fail.
std::string Refusal(const std::string& method, const std::vector<std::string>& words)
{
    try {
        Named(method, words);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

struct ConversionCase
{
    const char* what;
    bool named;
    std::string method;
    std::vector<std::string> words;
    std::string expected; //!< compact JSON, or the error text
    bool fails{false};
};

const std::string HASH{"00000000000000000000000000000000000000000000000000000000000000ff"};

std::vector<ConversionCase> Cases()
{
    return {
        {"getblock verbosity number", false, "getblock", {HASH, "2"}, "[\"" + HASH + "\",2]"},
        {"getblock verbosity boolean", false, "getblock", {HASH, "true"}, "[\"" + HASH + "\",true]"},
        {"amount that is no JSON", false, "sendtoaddress", {"addr", "abc"}, "Error parsing JSON: abc", true},
        // A method that takes a passphrase: a word at a JSON place may be a
        // short passphrase one place off, named by its length only.
        {"passphrase one place off",
         false,
         "createwallet",
         {"w", "hunter2"},
         "Error parsing JSON: <7 characters>, the value for the parameter \"disable_private_keys\" (not "
         "shown: a "
         "word given to a method that takes a passphrase may be one)",
         true},
        {"named value of a method that takes a passphrase",
         true,
         "walletpassphrase",
         {"timeout=hunter2"},
         "Error parsing JSON: <7 characters>, the value for the parameter \"timeout\" (not shown: a word "
         "given "
         "to a method that takes a passphrase may be one)",
         true},
        {"amount digits kept", false, "sendtoaddress", {"addr", "0.10000000"}, "[\"addr\",0.10000000]"},
        {"empty word at a JSON position", false, "getblockhash", {""}, "Error parsing JSON: ", true},
        {"empty word without a row", false, "getblock", {""}, "[\"\"]"},
        {"height or hash: height", false, "getblockstats", {"1000"}, "[1000]"},
        {"height or hash: hash", false, "getblockstats", {HASH}, "[\"" + HASH + "\"]"},
        {"options object at a position",
         false,
         "dumptxoutset",
         {"p", "rollback", "{\"rollback\":5}"},
         "[\"p\",\"rollback\",{\"rollback\":5}]"},
        {"positional word at an options position must be JSON",
         false,
         "dumptxoutset",
         {"p", "t", "hash"},
         "Error parsing JSON: hash",
         true},
        {"named JSON-or-text member as text",
         true,
         "dumptxoutset",
         {"rollback=" + HASH},
         "{\"rollback\":\"" + HASH + "\"}"},
        {"named JSON-or-text member as number", true, "dumptxoutset", {"rollback=100"}, "{\"rollback\":100}"},
        {"named member then args",
         true,
         "getblock",
         {HASH, "verbosity=2"},
         "{\"verbosity\":2,\"args\":[\"" + HASH + "\"]}"},
        {"later named word wins in place",
         true,
         "sendtoaddress",
         {"address=a", "amount=0.1", "amount=0.2"},
         "{\"address\":\"a\",\"amount\":0.2}"},
        {"base64 padding at a text position",
         true,
         "verifymessage",
         {"addr", "SGVsbG8=", "m"},
         "{\"args\":[\"addr\",\"SGVsbG8=\",\"m\"]}"},
        {"object holding an equals sign at a JSON position",
         true,
         "createrawtransaction",
         {"[{\"a\":\"x=y\"}]"},
         "{\"args\":[[{\"a\":\"x=y\"}]]}"},
        {"unknown method member", true, "nosuchmethod", {"x=1"}, "{\"x\":\"1\"}"},
        {"empty name at a position without a row", true, "nosuchmethod", {"=5"}, "{\"\":\"5\"}"},

        {"two args members", true, "getblockhash", {"args=x", "7"}, "{\"args\":\"x\",\"args\":[7]}"},
        {"named value that is no JSON", true, "getblock", {"verbosity=abc"}, "Error parsing JSON: abc", true},
        {"named value with further equals signs", true, "nosuchmethod", {"a=b=c"}, "{\"a\":\"b=c\"}"},
        {"no named words", true, "getblockcount", {}, "{}"},
        {"TEXT row ignored positionally",
         false,
         "createwallet",
         {"{}", "true", "false", "[1]", "true"},
         "[\"{}\",true,false,\"[1]\",true]"},
        {"eleventh echojson word is a string",
         false,
         "echojson",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
         "[1,2,3,4,5,6,7,8,9,10,\"11\"]"},
        {"address of generatetoaddress is a string",
         false,
         "generatetoaddress",
         {"4", "addr", "1000"},
         "[4,\"addr\",1000]"},
        {"bare word True", false, "setnetworkactive", {"True"}, "Error parsing JSON: True", true},
        {"text after the value", false, "getblockhash", {"1 2"}, "Error parsing JSON: 1 2", true},
        {"blanks around a value", false, "getblockhash", {" \t7\r\n"}, "[7]"},
        {"leading plus", false, "getblockhash", {"+7"}, "Error parsing JSON: +7", true},
        {"leading zero", false, "getblockhash", {"07"}, "Error parsing JSON: 07", true},
        {"method compared by case", false, "GetBlockHash", {"7"}, "[\"7\"]"},
        {"deeply nested array",
         false,
         "getblockhash",
         {std::string(513, '[') + std::string(513, ']')},
         "Error parsing JSON: <1026 characters>",
         true},
        {"eight characters as written",
         false,
         "getblockhash",
         {"1234567x"},
         "Error parsing JSON: 1234567x",
         true},
        {"nine characters by their length",
         false,
         "getblockhash",
         {"12345678x"},
         "Error parsing JSON: <9 characters>",
         true},
    };
}

TEST(ParamConversion, CasesThroughBothConversions)
{
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.what);
        if (c.fails) {
            try {
                if (c.named) {
                    Named(c.method, c.words);
                } else {
                    Positional(c.method, c.words);
                }
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.expected);
            }
        } else {
            EXPECT_EQ(c.named ? Named(c.method, c.words) : Positional(c.method, c.words), c.expected);
        }
    }
}

// A private key of any form where a JSON value belongs (a key where the list
// of keys belongs, or an amount), as is or after a stray character, by
// position and by name: the error names the word by its length.
TEST(ParamConversion, APrivateKeyWhereJsonBelongsIsNamedByItsLength)
{
    for (const test::PastedKey& pasted : test::PastedPrivateKeys()) {
        SCOPED_TRACE(pasted.name);
        const std::vector<std::pair<bool, std::vector<std::string>>> calls{
            {false, {"00", pasted.text}},
            {true, {"hexstring=00", "privkeys=" + pasted.text}},
        };
        for (const auto& [named, words] : calls) {
            try {
                named ? Named("signrawtransactionwithkey", words)
                      : Positional("signrawtransactionwithkey", words);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), "Error parsing JSON: " + test::NamedByLength(pasted.text));
                EXPECT_EQ(test::LeakedPiece(e.what(), pasted.key), "");
            }
        }
    }
}

TEST(ParamConversion, NestingLimitIsAllowed)
{
    const std::string deepest{std::string(512, '[') + std::string(512, ']')};
    EXPECT_EQ(Positional("getblockhash", {deepest}), "[" + deepest + "]");
}

TEST(ParamConversion, TableShape)
{
    const auto& rules{g_param_conversion_rules};
    EXPECT_EQ(rules.front().m_method, "setmocktime");
    EXPECT_EQ(rules.front().m_name, "timestamp");
    EXPECT_EQ(rules.back().m_method, "walletpassphrasechange");
    EXPECT_EQ(rules.back().m_name, "newpassphrase");
    EXPECT_EQ(rules.back().m_format, ParamValueFormat::TEXT);
    std::map<ParamValueFormat, int> formats;
    std::set<std::string_view> methods;
    for (const auto& rule : rules) {
        ++formats[rule.m_format];
        methods.insert(rule.m_method);
    }
    EXPECT_EQ(formats[ParamValueFormat::JSON], 295);
    EXPECT_EQ(formats[ParamValueFormat::TEXT], 45);
    EXPECT_EQ(formats[ParamValueFormat::JSON_OR_TEXT], 3);
    EXPECT_EQ(methods.size(), 112u);
    // The rows of one method are adjacent: a method never reappears after
    // another one started.
    std::set<std::string_view> finished;
    for (size_t i{1}; i < rules.size(); ++i) {
        if (rules[i].m_method != rules[i - 1].m_method) {
            finished.insert(rules[i - 1].m_method);
            EXPECT_FALSE(finished.contains(rules[i].m_method)) << rules[i].m_method;
        }
    }
}

TEST(ParamConversion, LookupsTakeTheFirstRow)
{
    const auto* verbosity{FindConversionRuleByIndex("getblock", 1)};
    ASSERT_NE(verbosity, nullptr);
    EXPECT_EQ(verbosity->m_name, "verbosity");
    const auto* conf{FindConversionRuleByName("send", "conf_target")};
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->m_index, 1);
    const auto* fee{FindConversionRuleByName("sendall", "fee_rate")};
    ASSERT_NE(fee, nullptr);
    EXPECT_EQ(fee->m_index, 3);
    const auto* options{FindConversionRuleByIndex("dumptxoutset", 2)};
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->m_name, "options");
    EXPECT_EQ(FindConversionRuleByName("dumptxoutset", "rollback")->m_format, ParamValueFormat::JSON_OR_TEXT);
    EXPECT_EQ(FindConversionRuleByIndex("getblock", 0), nullptr);
    EXPECT_EQ(FindConversionRuleByIndex("walletpassphrasechange", 2), nullptr);
    EXPECT_EQ(FindConversionRuleByName("getblock", "verbos"), nullptr);
    EXPECT_EQ(FindConversionRuleByName("getbloc", "verbosity"), nullptr);
}

} // namespace

// Under -named, a name=value word whose name is a slip of one of the
// method's parameter names is refused, naming what was typed and what was
// meant but never the value; a name far from every parameter keeps taking
// the word whole (a label or a passphrase holding an equals sign).
TEST(ParamConversion, ANameNearAParameterIsRefusedWithoutItsValue)
{
    struct SlipCase
    {
        std::string method;
        std::vector<std::string> words;
        std::string typed; //!< empty: not refused
        std::string meant;
        std::string converted{};
        //! In a method that takes a passphrase, the parameter at the
        //! word's place (a "-" past them): nothing of the word is shown.
        std::string secret_place{};
    };
    const std::vector<SlipCase> cases{
        {"createwallet", {"pasphrase=Secret_pw1"}, "pasphrase", "passphrase", "", "wallet_name"},
        {"createwallet",
         {"w", "Passphrase=Secret_pw1"},
         "Passphrase",
         "passphrase",
         "",
         "disable_private_keys"},
        {"createwallet",
         {"wallet_name=w", "passhprase=Secret_pw1"},
         "passhprase",
         "passphrase",
         "",
         "wallet_name"},
        {"createwallet", {"w", "pssphrse=Secret_pw1"}, "pssphrse", "passphrase", "", "disable_private_keys"},
        {"encryptwallet", {"pasphrase=Secret_pw1"}, "pasphrase", "passphrase", "", "passphrase"},
        {"walletpassphrase",
         {"passprase=Secret_pw1", "timeout=60"},
         "passprase",
         "passphrase",
         "",
         "passphrase"},
        // A passphrase that holds "=" given by its place under -named: no
        // part of it is shown when its start looks like a parameter's name.
        {"createwallet",
         {"w1", "false", "false", "Black=Cat42_Secret_pw1"},
         "Black",
         "blank",
         "",
         "passphrase"},
        {"walletpassphrase", {"Timeout=Secret_pw1", "10"}, "Timeout", "timeout", "", "passphrase"},
        // Other words for a passphrase are slips of its name.
        {"createwallet", {"password=Secret_pw1"}, "password", "passphrase", "", "wallet_name"},
        {"encryptwallet", {"Password=Secret_pw1"}, "Password", "passphrase", "", "passphrase"},
        {"createwallet", {"w", "secret=Secret_pw1"}, "secret", "passphrase", "", "disable_private_keys"},
        // Near spellings of those words, and names holding a piece of one.
        {"createwallet",
         {"pasword=Secret_pw1", "load_on_startup=true"},
         "pasword",
         "passphrase",
         "",
         "wallet_name"},
        {"createwallet", {"wallet_password=Secret_pw1"}, "wallet_password", "passphrase", "", "wallet_name"},
        {"createwallet",
         {"w", "false", "false", "p", "false", "true", "true", "false", "passkey=Secret_pw1"},
         "passkey",
         "passphrase",
         "",
         "-"},
        {"encryptwallet", {"new_passphrase=Secret_pw1"}, "new_passphrase", "passphrase", "", "passphrase"},
        {"walletpassphrase", {"pincode=Secret_pw1", "60"}, "pincode", "passphrase", "", "passphrase"},
        // Of an old and a new passphrase, the one the name says.
        {"walletpassphrasechange",
         {"Old_pw", "newpassword=Secret_pw1"},
         "newpassword",
         "newpassphrase",
         "",
         "newpassphrase"},
        {"walletpassphrasechange", {"old_pass=Secret_pw1"}, "old_pass", "oldpassphrase", "", "oldpassphrase"},
        // A name that says neither: the one of the place the word was given at.
        {"walletpassphrasechange",
         {"Old_pw", "Pass_Phrase=Secret_pw1"},
         "Pass_Phrase",
         "newpassphrase",
         "",
         "newpassphrase"},
        {"walletpassphrasechange",
         {"Old_pw", "pincode=Secret_pw1"},
         "pincode",
         "newpassphrase",
         "",
         "newpassphrase"},
        {"walletpassphrasechange",
         {"Pass_Phrase=Secret_pw1"},
         "Pass_Phrase",
         "oldpassphrase",
         "",
         "oldpassphrase"},
        {"walletpassphrasechange",
         {"oldpassphrase=a", "newpasphrase=Secret_pw1"},
         "newpasphrase",
         "newpassphrase",
         "",
         "oldpassphrase"},
        {"migratewallet", {"w", "pass_phrase=Secret_pw1"}, "pass_phrase", "passphrase", "", "passphrase"},
        {"getnewaddress", {"lable=savings"}, "lable", "label"},
        {"getnewaddress", {"LABEL=savings"}, "LABEL", "label"},
        {"setlabel", {"addr", "labl=savings"}, "labl", "label"},
        {"sendtoaddress", {"address=a", "amont=1"}, "amont", "amount"},
        {"sendtoaddress", {"adress=a", "amount=1"}, "adress", "address"},
        {"estimaterawfee", {"conf_traget=6"}, "conf_traget", "conf_target"},
        // Short names: only a change of case counts.
        {"combinepsbt", {"TXS=[]"}, "TXS", "txs"},
        {"gettxout", {"t", "N=0"}, "N", "n"},
        // A name read from standard input may hold any byte: a control
        // character is shown escaped, and a NUL does not cut the text.
        {"dumptxoutset", {std::string{"pat\0=out", 8}}, "pat\\x00", "path"},
        {"dumptxoutset", {"pat\x01h=out"}, "pat\\x01h", "path"},
        // Meant as they are: the correct names, and names far from them.
        {"createwallet",
         {"wallet_name=w", "passphrase=pw", "load_on_startup=true"},
         "",
         "",
         "{\"wallet_name\":\"w\",\"passphrase\":\"pw\",\"load_on_startup\":true}"},
        {"encryptwallet", {"passphrase=a=b"}, "", "", "{\"passphrase\":\"a=b\"}"},
        {"migratewallet", {"w", "passphrase=pw"}, "", "", "{\"passphrase\":\"pw\",\"args\":[\"w\"]}"},
        {"walletpassphrasechange",
         {"oldpassphrase=a", "newpassphrase=b"},
         "",
         "",
         "{\"oldpassphrase\":\"a\",\"newpassphrase\":\"b\"}"},
        {"getnewaddress", {"label=savings"}, "", "", "{\"label\":\"savings\"}"},
        {"walletpassphrase", {"pass=Secret_pw1", "60"}, "pass", "passphrase", "", "passphrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.words.back());
        if (c.typed.empty()) {
            EXPECT_EQ(Named(c.method, c.words), c.converted);
            continue;
        }
        try {
            Named(c.method, c.words);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string text{e.what()};
            if (c.secret_place.empty()) {
                EXPECT_EQ(text, "\"" + c.typed + "\" is not a parameter of " + c.method +
                                    " (did you mean \"" + c.meant +
                                    "\"?); nothing was sent. To pass a word holding \"=\" whole, give the "
                                    "parameters by position, with -named=0.");
            } else {
                const std::string place{c.secret_place == "-" ? "A word of " + c.method
                                                              : "A word at the place of the parameter \"" +
                                                                    c.secret_place + "\" of " + c.method};
                const std::string way_out{
                    c.secret_place.ends_with("passphrase")
                        ? "If it is the passphrase itself, give the parameters by position, with -named=0, "
                          "or "
                          "give it as " +
                              c.secret_place +
                              "=<passphrase> and every parameter after it by its name too; if it names a "
                              "parameter, write that name as the method has it."
                        : std::string{
                              "If it names a parameter, write that name as the method has it; to pass a "
                              "word holding \"=\" whole, give the parameters by position, with -named=0."}};
                EXPECT_EQ(text, place +
                                    " holds \"=\", and what comes before it is like the parameter name \"" +
                                    c.meant + "\"; the word is not shown, and nothing was sent. " + way_out);
                EXPECT_EQ(text.find(c.typed + "="), std::string::npos);
                EXPECT_EQ(text.find("\"" + c.typed + "\""), std::string::npos);
            }
            EXPECT_EQ(text.find("Secret_pw1"), std::string::npos);
        }
    }
    // Names far from every parameter are no slips: they are refused as
    // names the method does not have, at any place.
    EXPECT_EQ(
        Refusal("combinepsbt", {"tx=[]"}),
        NoSuchNameElsewhere("A word at the place of the parameter \"txs\" of combinepsbt", "combinepsbt"));
    EXPECT_EQ(Refusal("gettxout", {"t", "m=0"}),
              NoSuchNameElsewhere("A word at the place of the parameter \"n\" of gettxout", "gettxout"));
    EXPECT_EQ(Refusal("getblock", {"blockhsh=x"}), NoSuchNameElsewhere("A word of getblock", "getblock"));
}

// Under -named, a method without a passphrase takes a word whose name is a
// word for one (the passphrase given to the wrong method) whole at a text
// place: it would become a wallet's name or a backup's file. It is refused,
// showing nothing of it; other words with "=" are taken as before.
TEST(ParamConversion, AWordForAPassphraseIsNeverTakenWholeByAMethodWithoutOne)
{
    const auto refusal = [](const std::string& place, const std::string& method) {
        return "A word at the place of the parameter \"" + place + "\" of " + method +
               " holds \"=\", and what comes before it is like the parameter name \"passphrase\", which " +
               method +
               " does not take; the word is not shown, and nothing was sent. If it names a parameter, write "
               "that name as the method has it; to pass a word holding \"=\" whole, give the parameters by "
               "position, with -named=0.";
    };
    struct Case
    {
        std::string method;
        std::vector<std::string> words;
        std::string place;
    };
    const std::vector<Case> cases{
        {"restorewallet", {"backup_file=/b", "passphrase=Secret_pw1"}, "wallet_name"},
        {"restorewallet", {"Password=Secret_pw1", "/b"}, "wallet_name"},
        {"backupwallet", {"password=Secret_pw1"}, "destination"},
        {"loadwallet", {"secret=Secret_pw1"}, "filename"},
        {"loadwallet", {"pin=Secret_pw1"}, "filename"},
        {"restorewallet", {"backup_file=/b", "newpw=Secret_pw1"}, "wallet_name"},
        {"backupwallet", {"walletpin=Secret_pw1"}, "destination"},
        {"loadwallet", {"pw1=Secret_pw1"}, "filename"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.words.back());
        try {
            Named(c.method, c.words);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, refusal(c.place, c.method));
        }
    }
    // Words that only hold a short piece of one are not taken for it; they
    // are refused as any name the method does not have.
    EXPECT_EQ(Refusal("getnewaddress", {"spinner=x"}), NoSuchNameRefusal("label", "getnewaddress"));
    EXPECT_EQ(Refusal("signmessage", {"addr", "pinned=yes"}), NoSuchNameRefusal("message", "signmessage"));
}

// Under -named, a word named as a key or a seed ("seed=<words>") at a text
// place would become a wallet's name or a file's, in a method with a
// passphrase or without one: refused, showing nothing of it. Names that only
// hold a short such word ("monkey", "keyboard") are meant as they are.
TEST(ParamConversion, AWordNamedAsAKeyOrASeedIsNeverTakenWhole)
{
    struct Case
    {
        std::string method;
        std::vector<std::string> words;
        std::string place;
    };
    const std::vector<Case> cases{
        {"createwallet", {"seed=Secret_pw1 words"}, "wallet_name"},
        {"createwallet", {"Mnemonic=Secret_pw1"}, "wallet_name"},
        {"createwallet", {"key=Secret_pw1"}, "wallet_name"},
        {"createwallet", {"hd_seed=Secret_pw1", "blank=true"}, "wallet_name"},
        {"restorewallet", {"backup_file=/b", "privkey=Secret_pw1"}, "wallet_name"},
        {"backupwallet", {"WIF=Secret_pw1"}, "destination"},
        {"loadwallet", {"xprv=Secret_pw1"}, "filename"},
        {"restorewallet", {"backup_file=/b", "tprv=Secret_pw1"}, "wallet_name"},
        {"restorewallet", {"backup_file=/b", "xpriv=Secret_pw1"}, "wallet_name"},
        {"backupwallet", {"master_key=Secret_pw1"}, "destination"},
        {"backupwallet", {"masterkey=Secret_pw1"}, "destination"},
        {"getnewaddress", {"spending-key=Secret_pw1"}, "label"},
        {"loadwallet", {"wif_key=Secret_pw1"}, "filename"},
        {"loadwallet", {"mnemonic_words=Secret_pw1"}, "filename"},
        {"getnewaddress", {"keys=Secret_pw1"}, "label"},
        {"getnewaddress", {"rootkey=Secret_pw1"}, "label"},
        {"backupwallet", {"key_data=Secret_pw1"}, "destination"},
        {"restorewallet", {"backup_file=/b", "recovery_words=Secret_pw1"}, "wallet_name"},
        {"restorewallet", {"backup_file=/b", "entropy=Secret_pw1"}, "wallet_name"},
        {"loadwallet", {"sk=Secret_pw1"}, "filename"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.words.front());
        try {
            Named(c.method, c.words);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string{e.what()},
                "A word at the place of the parameter \"" + c.place + "\" of " + c.method +
                    " holds \"=\", and what comes before it names a key or a seed, which " + c.method +
                    " does not take by name; the word is not shown, and nothing was sent. If it names a "
                    "parameter, write that name as the method has it; to pass a word holding \"=\" "
                    "whole, give the parameters by position, with -named=0.");
        }
    }
    EXPECT_EQ(Refusal("setlabel", {"addr", "monkey=x"}), NoSuchNameRefusal("label", "setlabel"));
    EXPECT_EQ(Refusal("createwallet", {"keyboard=x"}), NoSuchNameRefusal("wallet_name", "createwallet"));
    EXPECT_EQ(Refusal("setlabel", {"addr", "turkey=x"}), NoSuchNameRefusal("label", "setlabel"));
}

// Under -named, a word holding "=" at a text place other than a passphrase's
// is refused, showing nothing of it, whatever comes before the "=" (a name,
// one with blanks or marks, nothing): no list of a key's or a passphrase's
// names holds every spelling a user guesses, and the word would be stored
// whole (a label, a wallet's name). A base64 text's padding, a JSON value
// and any word at a passphrase's own place are taken whole.
TEST(ParamConversion, AWordHoldingAnEqualsSignIsNeverTakenWholeAtATextPlace)
{
    struct Case
    {
        std::string method;
        std::vector<std::string> words;
        std::string place;
    };
    const std::vector<Case> refused{
        {"getnewaddress", {"x=y"}, "label"},
        {"createwallet", {"my=wallet"}, "wallet_name"},
        {"signmessage", {"addr", "hello=world"}, "message"},
        {"signmessage", {"addr", "2 + 2 = 4"}, "message"},
        {"setlabel", {"addr", "xpr=Secret_pw1"}, "label"},
        {"getnewaddress", {"pk=Secret_pw1"}, "label"},
        {"restorewallet", {"backup_file=/b", "p_r_i_v=Secret_pw1"}, "wallet_name"},
        {"createwallet", {"mnemo=Secret_pw1 words"}, "wallet_name"},
        {"backupwallet", {"mnem39=Secret_pw1"}, "destination"},
        {"loadwallet", {"pincode=Secret_pw1"}, "filename"},
        {"getnewaddress", {"pwrd=Secret_pw1"}, "label"},
        {"getnewaddress", {"Xpr.K-2=Secret_pw1"}, "label"},
        {"setlabel", {"addr", "2024=Secret_pw1"}, "label"},
        {"setlabel", {"addr", "cl\xc3\xa9=Secret_pw1"}, "label"},
        // Blanks and marks in the name, or no name at all.
        {"getnewaddress", {"xpr =Secret_pw1"}, "label"},
        {"getnewaddress", {" pk=Secret_pw1"}, "label"},
        {"getnewaddress", {"pk:=Secret_pw1"}, "label"},
        {"getnewaddress", {"[pk]=Secret_pw1"}, "label"},
        {"createwallet", {"p r i v=Secret_pw1"}, "wallet_name"},
        {"backupwallet", {"pk/=Secret_pw1"}, "destination"},
        {"dumptxoutset", {"pk\t=Secret_pw1"}, "path"},
        {"getnewaddress", {"=Secret_pw1"}, "label"},
        {"setlabel", {"addr", "=5"}, "label"},
        {"backupwallet", {"/backups/date=2024"}, "destination"},
        {"signmessage", {"addr", "https://x/?a=b"}, "message"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.method + " " + c.words.back());
        const std::string text{Refusal(c.method, c.words)};
        EXPECT_EQ(text, NoSuchNameRefusal(c.place, c.method));
        EXPECT_EQ(text.find("Secret_pw1"), std::string::npos);
    }
    // A word whose name is no parameter, at a place that takes no text or
    // past the method's rows, is not sent on as a member (the node's
    // refusal would show the name) in a method that takes a passphrase (it
    // may be the passphrase one place off), nor when no parameter can have
    // that name (a path, a blank or a mark in it): the way out is then no
    // value of that place's parameter. Nor is one at a text place whose
    // parameter was given by name (the word is meant for another).
    const std::string elsewhere{
        "; the word is not shown, and nothing was sent. If it names a parameter, write that "
        "name as the method has it; to give the word as it stands, give it by the name of "
        "the parameter it is for, or give the parameters by position, with -named=0"};
    const std::vector<std::pair<std::vector<std::string>, std::string>> not_sent{
        {{"walletpassphrase", "60", "Blue7Horse=Secret_pw1"},
         "A word at the place of the parameter \"timeout\" of walletpassphrase holds \"=\", and what comes "
         "before it "
         "names no parameter of walletpassphrase"},
        {{"walletpassphrase", "p", "60", "P=Secret_pw1"},
         "A word of walletpassphrase holds \"=\", and what comes before it names no parameter of "
         "walletpassphrase"},
        {{"createwallet", "w", "Blue7=Secret_pw1"},
         "A word at the place of the parameter \"disable_private_keys\" of createwallet holds \"=\", and "
         "what comes "
         "before it names no parameter of createwallet"},
        {{"loadwallet", "w", "My/Pass=Secret_pw1"},
         "A word at the place of the parameter \"load_on_startup\" of loadwallet holds \"=\", and what comes "
         "before "
         "it names no parameter of loadwallet"},
        {{"nosuchmethod", "/tmp/wo=Secret_pw1.dat"},
         "A word of nosuchmethod holds \"=\", and what comes before it names no parameter of nosuchmethod"},
        {{"sendtoaddress", "a", "1", "comment=x", "to=Secret_pw1"},
         "A word at the place of the parameter \"comment\" of sendtoaddress holds \"=\", and what comes "
         "before it "
         "names no parameter of sendtoaddress"},
    };
    for (const auto& [words, place] : not_sent) {
        SCOPED_TRACE(words.back());
        EXPECT_EQ(Refusal(words.front(), {words.begin() + 1, words.end()}),
                  place + elsewhere + PassphraseWay(words.front()) + ".");
    }
    // A name that no parameter of the method has is not sent either, in a
    // method without a passphrase too (the node's refusal would show it);
    // to a method that the client's list does not know, a name a parameter
    // may have is sent on, and the node tells whether it knows it.
    EXPECT_EQ(Refusal("loadwallet", {"w", "MyOption=1"}),
              NoSuchNameElsewhere("A word at the place of the parameter \"load_on_startup\" of loadwallet",
                                  "loadwallet"));
    EXPECT_EQ(Named("nosuchmethod", {"MyOption=1", "w"}), "{\"MyOption\":\"1\",\"args\":[\"w\"]}");
    EXPECT_EQ(Named("nosuchmethod", {"=5"}), "{\"\":\"5\"}");
    // A slip with nothing after the "=" is a slip still.
    EXPECT_NE(Refusal("getnewaddress", {"lable="}).find("did you mean \"label\"?"), std::string::npos);
    // The method's own names are never refused.
    EXPECT_EQ(Named("walletpassphrasechange", {"oldpassphrase=a", "newpassphrase=b"}),
              "{\"oldpassphrase\":\"a\",\"newpassphrase\":\"b\"}");
    // Elsewhere than at a place that takes base64 (a signature, a PSBT), a
    // word whose "=" all end it is judged as any other: a passphrase made
    // as base64 and given one place off would be a label or a wallet's name.
    for (const auto& [method, words] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"setlabel", {"addr", "rent="}},
             {"createwallet", {"q83vEjRWeJA3y93vEjRWeB=="}},
             {"backupwallet", {"AbCdEfGh12345678abcdEX=="}},
         }) {
        SCOPED_TRACE(method + " " + words.back());
        const std::string refusal{Refusal(method, words)};
        EXPECT_NE(refusal.find("the word is not shown, and nothing was sent"), std::string::npos);
        EXPECT_EQ(refusal.find(words.back().substr(0, words.back().find('='))), std::string::npos);
    }
    // Taken whole: a base64 text's padding at a signature's or a PSBT's
    // place, whatever its letters spell ("...Spw=", "...key=="), any word at
    // a passphrase's own place (one naming a key too: the passphrase is what
    // it is), and a JSON value whose strings hold "=" and the pieces of a
    // key's name.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> whole{
        {"verifymessage",
         {"a", "IE3kVGm7OX2o35StDaIl1Spw=", "m"},
         "{\"args\":[\"a\",\"IE3kVGm7OX2o35StDaIl1Spw=\",\"m\"]}"},
        {"decodepsbt", {"cHNidP8BxKEYz=="}, "{\"args\":[\"cHNidP8BxKEYz==\"]}"},
        {"walletpassphrase", {"abc=def", "60"}, "{\"args\":[\"abc=def\",60]}"},
        {"walletpassphrasechange", {"old=1", "new=2"}, "{\"args\":[\"old=1\",\"new=2\"]}"},
        {"createwallet",
         {"w1", "false", "false", "wifi=Home2024"},
         "{\"args\":[\"w1\",false,false,\"wifi=Home2024\"]}"},
        {"encryptwallet", {"seed=Rain42"}, "{\"args\":[\"seed=Rain42\"]}"},
        {"importdescriptors",
         {"[{\"desc\":\"addr(zqnt1qdmakey)\",\"label\":\"a=b\"}]"},
         "{\"args\":[[{\"desc\":\"addr(zqnt1qdmakey)\",\"label\":\"a=b\"}]]}"},
        {"combinepsbt", {"[\"cHNidP8BxKEYz==\"]"}, "{\"args\":[[\"cHNidP8BxKEYz==\"]]}"},
    };
    for (const auto& [method, words, converted] : whole) {
        SCOPED_TRACE(method + " " + words.back());
        EXPECT_EQ(Named(method, words), converted);
    }
}

// The word given as read whole (a passphrase read from standard input) is
// the positional value it is, never split at an "=" it holds, nor refused
// (and shown) as a slip; the other words are converted as ever.
TEST(ParamConversion, AWordTakenWholeIsNeverSplit)
{
    EXPECT_EQ(ConvertNamedParams("walletpassphrase", {"Passphrase1=x", "60"}, 0).to_json(),
              "{\"args\":[\"Passphrase1=x\",60]}");
    EXPECT_EQ(ConvertNamedParams("walletpassphrase", {"timeout=5", "timeout=60"}, 0).to_json(),
              "{\"timeout\":60,\"args\":[\"timeout=5\"]}");
    EXPECT_EQ(ConvertNamedParams("walletpassphrasechange", {"old=1", "newpassphrase=n"}, 0).to_json(),
              "{\"newpassphrase\":\"n\",\"args\":[\"old=1\"]}");
    EXPECT_THROW(ConvertNamedParams("walletpassphrase", {"Passphrase1=x", "60"}), std::runtime_error);
}

// Under -named, a name=value word whose name is none of its method's
// parameters (the client's list holds every method's parameter names) is
// never sent, at a place that takes JSON or past the method's parameters,
// in a method without a passphrase too: the node's refusal would show the
// name up to the "=", and the word may be a secret. Every name of a
// parameter (an alias, a member of an options object, one without a
// conversion row) and "args" are sent as before, and so is any name given
// to a method the list does not know.
TEST(ParamConversion, ANameNoParameterOfTheMethodHasIsNeverSent)
{
    struct Case
    {
        std::string method;
        std::vector<std::string> words;
        //! The JSON sent, or, for a refused word, the place its refusal names.
        std::string expected;
        bool refused{false};
    };
    const std::vector<Case> cases{
        {"getblockcount", {"Blue7Horse=Secret_pw1"}, "A word of getblockcount", true},
        {"uptime", {"x=Secret_pw1"}, "A word of uptime", true},
        {"getblockhash", {"0", "Extra_9=Secret_pw1"}, "A word of getblockhash", true},
        {"sendtoaddress",
         {"a", "MySecret=Secret_pw1"},
         "A word at the place of the parameter \"amount\" of sendtoaddress",
         true},
        {"getblock",
         {HASH, "Secret7=Secret_pw1"},
         "A word at the place of the parameter \"verbosity\" of getblock",
         true},
        {"getblock", {"blockhash=" + HASH, "verbose_level=Secret_pw1"}, "A word of getblock", true},
        {"bumpfee",
         {"t", "Mine_2=Secret_pw1"},
         "A word at the place of the parameter \"options\" of bumpfee",
         true},
        {"listunspent", {"1", "9", "[]", "true", "{}", "more=Secret_pw1"}, "A word of listunspent", true},
        // The names of the method's parameters.
        {"getblock", {"blockhash=" + HASH, "verbose=1"}, "{\"blockhash\":\"" + HASH + "\",\"verbose\":1}"},
        {"bumpfee", {"t", "estimate_mode=economical"}, "{\"estimate_mode\":\"economical\",\"args\":[\"t\"]}"},
        {"bumpfee", {"txid=t", "fee_rate=5"}, "{\"txid\":\"t\",\"fee_rate\":5}"},
        {"listunspent", {"minimumAmount=1"}, "{\"minimumAmount\":1}"},
        {"getblockhash", {"height=0"}, "{\"height\":0}"},
        {"getblockcount", {"args=[1]"}, "{\"args\":\"[1]\"}"},
        {"getblockhash", {"args=x", "7"}, "{\"args\":\"x\",\"args\":[7]}"},
        // Methods the list does not know: the node tells of the name.
        {"nosuchmethod", {"Blue7Horse=2024"}, "{\"Blue7Horse\":\"2024\"}"},
        {"GetBlockCount", {"Blue7Horse=2024"}, "{\"Blue7Horse\":\"2024\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.words.back());
        if (!c.refused) {
            EXPECT_EQ(Named(c.method, c.words), c.expected);
            continue;
        }
        const std::string text{Refusal(c.method, c.words)};
        EXPECT_EQ(text, NoSuchNameElsewhere(c.expected, c.method));
        const std::string& word{c.words.back()};
        EXPECT_EQ(text.find("Secret_pw1"), std::string::npos);
        EXPECT_EQ(text.find(word.substr(0, word.find('=')) + "="), std::string::npos);
        EXPECT_EQ(text.find("\"" + word.substr(0, word.find('=')) + "\""), std::string::npos);
    }
}

// A passphrase given by name without "=" (a colon, a blank, a wide "=" or
// ":", a JSON object naming it) at another text place of a method that takes
// one is refused, by position and under -named, showing nothing of it; the
// way out, the place's own name, takes the word.
TEST(ParamConversion, APassphraseNamedWithoutAnEqualsSignIsNeverTakenWhole)
{
    const std::vector<std::string> refused{
        "passphrase:S3cretColon",
        "passphrase S3cretSpace",
        "Passphrase\tS3cretTab",
        "passphrase\xef\xbc\x9dS3cretWide",
        "pass\xef\xbc\x9aS3cretWideColon",
        "{\"passphrase\":\"S3cretJs0n\"}",
        "{\"wallet_password\": \"S3cretJs0n\"}",
        // Look-alikes of a blank, a colon or "=", line ends, other marks.
        "passphrase\xe3\x80\x80S3cretIdeographic",
        "passphrase\xc2\xa0S3cretNbsp",
        "passphrase\xe2\x88\xb6S3cretRatio",
        "passphrase\xef\xb9\xa6S3cretSmallEquals",
        "passphrase\r\nS3cretLineEnd",
        "passphrase->S3cretArrow",
        "my passphrase S3cretWords",
        "new passphrase: S3cretNew",
        "{\"wallet\":{\"passphrase\":\"S3cretNested\"}}",
        "[\"passphrase\",\"S3cretArray\"]",
    };
    for (const std::string& word : refused) {
        SCOPED_TRACE(word);
        for (const bool named : {false, true}) {
            std::string text{"no error"};
            try {
                if (named) {
                    ConvertNamedParams("createwallet", {word}, std::nullopt);
                } else {
                    ConvertPositionalParams("createwallet", {word});
                }
            } catch (const std::runtime_error& e) {
                text = e.what();
            }
            EXPECT_NE(text.find("reads as a passphrase given by name"), std::string::npos) << text;
            EXPECT_EQ(text.find("S3cret"), std::string::npos);
        }
    }
    // Its place's own name takes it; a wallet's name that merely holds a
    // colon or a blank, a passphrase at its own place, and a method that
    // takes none are as before.
    EXPECT_EQ(Named("createwallet", {"wallet_name=passphrase S3cretSpace"}),
              "{\"wallet_name\":\"passphrase S3cretSpace\"}");
    EXPECT_EQ(ConvertPositionalParams("createwallet", {"my wallet: 2024"}).to_json(),
              "[\"my wallet: 2024\"]");
    EXPECT_EQ(ConvertPositionalParams("createwallet", {"compass wallet"}).to_json(), "[\"compass wallet\"]");
    // At the passphrase's own place a word is the passphrase as it stands
    // (a sentence, a word read from standard input); the positional values'
    // member is refused there.
    EXPECT_EQ(ConvertPositionalParams("encryptwallet", {"my secret garden"}).to_json(),
              "[\"my secret garden\"]");
    EXPECT_EQ(ConvertPositionalParams("encryptwallet", {"Compass=north"}).to_json(), "[\"Compass=north\"]");
    EXPECT_EQ(ConvertPositionalParams("walletpassphrase", {"Passphrase: Sec", "60"}).to_json(),
              "[\"Passphrase: Sec\",60]");
    // The way out names the method's own passphrase parameter.
    std::string way{"no error"};
    try {
        ConvertPositionalParams("createwallet", {"passphrase:S3cretWay"});
    } catch (const std::runtime_error& e) {
        way = e.what();
    }
    EXPECT_EQ(way.find("S3cret"), std::string::npos);
    EXPECT_NE(way.find("as passphrase=<it> with -named"), std::string::npos) << way;
    EXPECT_NE(Refusal("encryptwallet", {"args=S3cretArgs"}).find("the word is not shown"), std::string::npos);
    EXPECT_EQ(Refusal("encryptwallet", {"args=S3cretArgs"}).find("S3cret"), std::string::npos);
    for (const std::string word : {"ARGS=S3cretArgs", "Args=S3cretArgs"}) {
        SCOPED_TRACE(word);
        const std::string text{Refusal("encryptwallet", {word})};
        EXPECT_NE(text.find("the word is not shown"), std::string::npos) << text;
        EXPECT_EQ(text.find("S3cret"), std::string::npos);
    }
    EXPECT_EQ(ConvertPositionalParams("setlabel", {"addr", "passphrase: x"}).to_json(),
              "[\"addr\",\"passphrase: x\"]");
}

TEST(ParamConversion, AMethodsNameIsToldBySlipsOfIt)
{
    struct Row
    {
        std::string word;
        std::optional<std::string_view> near;
    };
    const std::vector<Row> rows{
        {"getblokcount", "getblockcount"},
        {"GetBlockCount", "getblockcount"},
        {"walletpasphrase", "walletpassphrase"},
        {"getblockcount", std::nullopt},
        {"Hunter2Pw", std::nullopt},
        {"my pass phrase", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(NearMethodName(row.word), row.near);
    }
}

namespace {

//! The error of a conversion by position or, with `named`, under -named;
//! "no error" when it converts.
std::string ConversionError(bool named, const std::string& method, const std::vector<std::string>& words)
{
    try {
        named ? Named(method, words) : Positional(method, words);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

// A word for a passphrase written in characters that stand for ASCII ones
// (wide letters and marks, Cyrillic and Greek look-alikes of Latin letters,
// mixed with ASCII) at another text place of a method that takes one reads
// as the word itself: refused, by position and under -named, showing
// nothing of it. A byte of no character still parts the pieces around it.
TEST(ParamConversion, APassphraseNamedInLettersThatStandForAsciiIsNeverTakenWhole)
{
    struct Case
    {
        std::string method;
        std::string word;
    };
    const std::vector<Case> refused{
        // Wide letters, with a colon of the keyboard's, a wide colon, a
        // wide blank.
        {"createwallet",
         "\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x90\xef\xbd\x88\xef\xbd\x92"
         "\xef\xbd\x81\xef\xbd\x93\xef\xbd\x85: S3cretWide"},
        {"createwallet",
         "\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92"
         "\xef\xbd\x84\xef\xbc\x9aS3cretWideColon"},
        {"migratewallet",
         "\xef\xbc\xb0\xef\xbc\xa1\xef\xbc\xb3\xef\xbc\xb3\xef\xbc\xb0\xef\xbc\xa8\xef\xbc\xb2"
         "\xef\xbc\xa1\xef\xbc\xb3\xef\xbc\xa5\xe3\x80\x80S3cretWideUpper"},
        // A Cyrillic "а", "о", "р", "с", "е", "х"; a Greek "ρ" and "ο".
        {"createwallet", "p\xd0\xb0ssphrase: S3cretCyrillicA"},
        {"createwallet", "passw\xd0\xberd S3cretCyrillicO"},
        {"createwallet", "pass\xd1\x80hrase S3cretCyrillicEr"},
        {"createwallet", "\xd1\x81\xd0\xb5\xd1\x81ret: S3cretCyrillicEs"},
        {"migratewallet", "\xcf\x81\xce\xb1ssw\xce\xbfrd S3cretGreek"},
        // Wide letters and look-alikes mixed with ASCII in one word.
        {"createwallet", "\xef\xbd\x90\xd0\xb0ss\xef\xbd\x90hrase S3cretMixed"},
        // Lisu and Cherokee capitals, a Roman numeral, IPA letters, a Komi "d".
        {"createwallet", "\xea\x93\x91\xea\x93\xae\xea\x93\xa2\xea\x93\xa2\xea\x93\xaa\xea\x93\xb3\xea\x93"
                         "\xa3\xea\x93\x93: S3cretLisu"},
        {"createwallet", "\xe1\x8f\xa2\xe1\x8e\xaa\xe1\x8f\x9a\xe1\x8f\x9a\xe1\x8e\xb3\xe1\x8e\xa4\xe1\x8e"
                         "\xa1\xe1\x8e\xa0: S3cretCherokee"},
        {"createwallet", "\xea\x93\x91\xea\x93\xb2\xea\x93\xa0: S3cretLisuPin"},
        {"createwallet", "p\xe2\x85\xb0n S3cretRoman"},
        {"createwallet", "p\xc9\x91\xca\x82\xca\x82word S3cretIpa"},
        {"createwallet", "passwor\xd4\x81: S3cretKomi"},
        // A malformed byte after the word is a separator, as before.
        {"createwallet", "p\xd0\xb0ssphrase\xffS3cretMalformed"},
        {"createwallet", "passphrase\x80S3cretLoneByte"},
        // JSON naming one in wide letters.
        {"createwallet",
         "{\"\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92"
         "\xef\xbd\x84\":\"S3cretJs0n\"}"},
        {"createwallet", "[\"p\xd0\xb0ssphrase\",\"S3cretArray\"]"}, // Latin small capitals.
        {"createwallet", "\xe1\xb4\x98\xe1\xb4\x80\xea\x9c\xb1\xea\x9c\xb1\xe1\xb4\x98\xca\x9c\xca\x80\xe1"
                         "\xb4\x80\xea\x9c\xb1\xe1\xb4\x87: S3cretSmallCaps"},
        {"createwallet", "\xe1\xb4\x98\xe1\xb4\x80\xea\x9c\xb1\xea\x9c\xb1\xe1\xb4\xa1\xe1\xb4\x8f\xca\x80"
                         "\xe1\xb4\x85 S3cretSmallCapsPw"},
        // Mathematical bold, sans-serif, monospace, fraktur, double-struck and italic (whose "h" is the
        // letterlike U+210E).
        {"createwallet",
         "\xf0\x9d\x90\xa9\xf0\x9d\x90\x9a\xf0\x9d\x90\xac\xf0\x9d\x90\xac\xf0\x9d\x90\xa9\xf0\x9d\x90\xa1"
         "\xf0\x9d\x90\xab\xf0\x9d\x90\x9a\xf0\x9d\x90\xac\xf0\x9d\x90\x9e: S3cretBold"},
        {"createwallet",
         "my "
         "\xf0\x9d\x97\x89\xf0\x9d\x96\xba\xf0\x9d\x97\x8c\xf0\x9d\x97\x8c\xf0\x9d\x97\x89\xf0\x9d\x97\x81"
         "\xf0\x9d\x97\x8b\xf0\x9d\x96\xba\xf0\x9d\x97\x8c\xf0\x9d\x96\xbe is S3cretSans"},
        {"migratewallet", "\xf0\x9d\x9a\x99\xf0\x9d\x9a\x8a\xf0\x9d\x9a\x9c\xf0\x9d\x9a\x9c\xf0\x9d\x9a\xa0"
                          "\xf0\x9d\x9a\x98\xf0\x9d\x9a\x9b\xf0\x9d\x9a\x8d S3cretMono"},
        {"createwallet", "\xf0\x9d\x94\xad\xf0\x9d\x94\x9e\xf0\x9d\x94\xb0\xf0\x9d\x94\xb0\xf0\x9d\x94\xb4"
                         "\xf0\x9d\x94\xac\xf0\x9d\x94\xaf\xf0\x9d\x94\xa1: S3cretFraktur"},
        {"createwallet", "\xf0\x9d\x95\x87\xf0\x9d\x94\xb8\xf0\x9d\x95\x8a\xf0\x9d\x95\x8a\xf0\x9d\x95\x8e"
                         "\xf0\x9d\x95\x86\xf0\x9d\x95\x89\xf0\x9d\x94\xbb S3cretDoubleStruck"},
        {"createwallet",
         "\xf0\x9d\x91\x9d\xf0\x9d\x91\x8e\xf0\x9d\x91\xa0\xf0\x9d\x91\xa0\xf0\x9d\x91\x9d\xe2\x84\x8e\xf0"
         "\x9d\x91\x9f\xf0\x9d\x91\x8e\xf0\x9d\x91\xa0\xf0\x9d\x91\x92: S3cretItalic"},
        // Circled and parenthesized letters.
        {"createwallet", "\xe2\x93\x9f\xe2\x93\x90\xe2\x93\xa2\xe2\x93\xa2\xe2\x93\xa6\xe2\x93\x9e\xe2\x93"
                         "\xa1\xe2\x93\x93: S3cretCircled"},
        {"createwallet", "\xe2\x93\x85\xe2\x92\xb6\xe2\x93\x88\xe2\x93\x88\xe2\x93\x8c\xe2\x93\x84\xe2\x93"
                         "\x87\xe2\x92\xb9 S3cretCircledUpper"},
        {"createwallet", "\xe2\x92\xab\xe2\x92\x9c\xe2\x92\xae\xe2\x92\xae\xe2\x92\xb2\xe2\x92\xaa\xe2\x92"
                         "\xad\xe2\x92\x9f S3cretParenthesized"},
        // Modifier letters.
        {"createwallet",
         "\xe1\xb5\x96\xe1\xb5\x83\xcb\xa2\xcb\xa2\xca\xb7\xe1\xb5\x92\xca\xb3\xe1\xb5\x88: S3cretModifier"},
        {"createwallet", "\xe1\xb4\xbe\xe1\xb4\xac\xcb\xa2\xcb\xa2\xe1\xb5\x82\xe1\xb4\xbc\xe1\xb4\xbf\xe1"
                         "\xb4\xb0 S3cretModifierUpper"},
        // Combining marks, and letters with an accent written whole.
        {"createwallet", "p\xcc\xb2"
                         "a\xcc\xb2s\xcc\xb2s\xcc\xb2w\xcc\xb2o\xcc\xb2r\xcc\xb2"
                         "d\xcc\xb2: S3cretUnderlined"},
        {"createwallet", "p\xc3\xa1ssphrase: S3cretAcute"},
        {"createwallet", "pa\xcc\x81ssphrase: S3cretCombiningAcute"},
        {"createwallet", "p\xc4\x85s\xc5\xa1w\xc3\xb6rd S3cretAccents"},
        // Turkish dotted and dotless i.
        {"createwallet", "P\xc4\xb0N: S3cretTurkishDottedI"},
        {"createwallet", "p\xc4\xb1n S3cretTurkishDotlessI"},
        // Armenian look-alikes.
        {"createwallet", "p\xd5\xb0rase: S3cretArmenianHo"},
        {"createwallet", "pi\xd5\xb8: S3cretArmenianVo"},
        // Invisible characters inside the word.
        {"createwallet", "pa\xe2\x80\x8bss\xe2\x81\xa0phr\xef\xbb\xbf"
                         "ase\xc2\xad: S3cretInvisibles"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.word);
        for (const bool named : {false, true}) {
            const std::string text{ConversionError(named, c.method, {c.word})};
            EXPECT_NE(text.find("A word at the place of the parameter \"wallet_name\" of " + c.method +
                                " reads as a passphrase given by name"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("S3cret"), std::string::npos);
        }
    }
    // A wide word for a passphrase before "=" is a slip of the passphrase's
    // name, and named so.
    EXPECT_NE(ConversionError(
                  true, "createwallet",
                  {"\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92"
                   "\xef\xbd\x84=S3cretSlip"})
                  .find("is like the parameter name \"passphrase\""),
              std::string::npos);
    // Names in other alphabets, wide words that are no word for a
    // passphrase, and a passphrase at its own place are as before.
    for (const std::string& word :
         {std::string{"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 2024"},
          std::string{"\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x81"
                      "\xef\xbd\x93\xef\xbd\x93 wallet"},
          std::string{"\xce\xb1\xce\xbb\xcf\x86\xce\xb1: 1"}, std::string{"caf\xc3\xa9 2024"},
          std::string{"\xf0\x9d\x90\x92\xf0\x9d\x90\x9a\xf0\x9d\x90\xaf\xf0\x9d\x90\xa2\xf0\x9d\x90\xa7\xf0"
                      "\x9d\x90\xa0\xf0\x9d\x90\xac 2027"}}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(Positional("createwallet", {word}), "[\"" + word + "\"]");
    }
    const std::string wide_word{
        "\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x90\xef\xbd\x88\xef\xbd\x92"
        "\xef\xbd\x81\xef\xbd\x93\xef\xbd\x85: Sec"};
    EXPECT_EQ(Positional("encryptwallet", {wide_word}), "[\"" + wide_word + "\"]");
    // A passphrase at its own place is taken as it stands, in any letters.
    const std::string bold_word{
        "\xf0\x9d\x90\xa9\xf0\x9d\x90\x9a\xf0\x9d\x90\xac\xf0\x9d\x90\xac\xf0\x9d\x90\xa9\xf0\x9d\x90\xa1\xf0"
        "\x9d\x90\xab\xf0\x9d\x90\x9a\xf0\x9d\x90\xac\xf0\x9d\x90\x9e: Sec"};
    EXPECT_EQ(Positional("encryptwallet", {bold_word}), "[\"" + bold_word + "\"]");
    EXPECT_EQ(Named("createwallet", {"wallet_name=w", "passphrase=" + bold_word}),
              "{\"wallet_name\":\"w\",\"passphrase\":\"" + bold_word + "\"}");
    EXPECT_EQ(Named("createwallet", {"wallet_name=" + wide_word}), "{\"wallet_name\":\"" + wide_word + "\"}");
    EXPECT_EQ(Positional("setlabel", {"addr", "p\xd0\xb0ssphrase: x"}),
              "[\"addr\",\"p\xd0\xb0ssphrase: x\"]");
}

namespace {

//! A private key's text, of one network and form, made by the tree's own key
//! code.
struct KeyText
{
    std::string name;
    std::string text;
};

//! A fresh key in every form of every network the program knows: WIF with
//! and without the compression byte, and an extended private key.
std::vector<KeyText> KeysOfEveryNetwork()
{
    std::vector<KeyText> keys;
    for (const ChainType chain : AllChainTypes()) {
        const AddressPrefixes prefixes{ChainPrefixes(chain)};
        const std::string network{ChainTypeName(chain)};
        keys.push_back({network + " wif", FormatSecret(CKey::GenerateRandom(true), prefixes)});
        keys.push_back({network + " wif uncompressed", FormatSecret(CKey::GenerateRandom(false), prefixes)});
        CExtKey extended;
        const CKey seed{CKey::GenerateRandom(true)};
        extended.SetSeed(std::as_bytes(std::span{seed.data(), seed.size()}));
        keys.push_back({network + " extended", FormatExtKey(extended, prefixes)});
    }
    // The version bytes no network of the program has: the extended private
    // keys other wallets export for their accounts (yprv, zprv, uprv, vprv
    // and the capital forms), and WIF keys of other version bytes. A key is
    // a key by its structure, whatever its version says.
    CExtKey extended;
    const CKey seed{CKey::GenerateRandom(true)};
    extended.SetSeed(std::as_bytes(std::span{seed.data(), seed.size()}));
    for (const auto& [name, version] : std::vector<std::pair<std::string, uint32_t>>{
             {"yprv", 0x049D7878},
             {"zprv", 0x04B2430C},
             {"uprv", 0x044A4E28},
             {"vprv", 0x045F18BC},
             {"Yprv", 0x0295B005},
             {"Zprv", 0x02AA7A99},
             {"Uprv", 0x024285B5},
             {"Vprv", 0x02575048},
         }) {
        std::vector<unsigned char> payload{
            static_cast<unsigned char>(version >> 24), static_cast<unsigned char>(version >> 16),
            static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
        payload.resize(4 + VIP32_EXTKEY_SIZE);
        extended.EncodeBody(payload.data() + 4);
        keys.push_back({name, Base58CheckEncode(payload)});
    }
    for (const unsigned char version : {0x00, 0x30, 0xB0, 0xFF}) {
        const CKey secret{CKey::GenerateRandom(true)};
        std::vector<unsigned char> payload{version};
        const auto* const bytes{reinterpret_cast<const unsigned char*>(secret.data())};
        payload.insert(payload.end(), bytes, bytes + secret.size());
        keys.push_back(
            {"wif of version " + std::to_string(version) + " uncompressed", Base58CheckEncode(payload)});
        payload.push_back(0x01);
        keys.push_back({"wif of version " + std::to_string(version), Base58CheckEncode(payload)});
    }
    return keys;
}

//! The text with its ASCII letters and digits written in mathematical bold
//! (U+1D400 "A", U+1D41A "a", U+1D7CE "0").
std::string MathBold(std::string_view text)
{
    std::string bold;
    for (const char c : text) {
        char32_t code_point{static_cast<unsigned char>(c)};
        if (c >= 'A' && c <= 'Z') code_point = 0x1D400 + (c - 'A');
        if (c >= 'a' && c <= 'z') code_point = 0x1D41A + (c - 'a');
        if (c >= '0' && c <= '9') code_point = 0x1D7CE + (c - '0');
        if (code_point < 0x80) {
            bold += c;
            continue;
        }
        bold += static_cast<char>(0xF0 | (code_point >> 18));
        bold += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        bold += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        bold += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return bold;
}

//! Characters a key pasted from a page may be parted by: a zero-width
//! blank, a soft hyphen, a word joiner, the byte order mark, a combining
//! acute, a variation selector, a tab, a line end, a blank, a no-break
//! blank and an em blank.
const std::vector<std::string> INVISIBLES_AND_BLANKS{
    "\xe2\x80\x8b",
    "\xc2\xad",
    "\xe2\x81\xa0",
    "\xef\xbb\xbf",
    "\xcc\x81",
    "\xef\xb8\x8f",
    "\t",
    "\n",
    " ",
    "\xc2\xa0",
    "\xe2\x80\x83",
    // Characters no table knows: the line and paragraph separators, the
    // next-line control, the braille blank, an interlinear annotation mark,
    // controls of ASCII, marks of the keyboard.
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",
    "\xc2\x85",
    "\xe2\xa0\x80",
    "\xef\xbf\xb9",
    "\x7f",
    "\x01",
    "-",
    ".",
};

//! `text` with each digit written in the form of the block whose "0" (or,
//! with `from_one`, whose "1") is at `zero`: subscript, circled,
//! parenthesized digits.
std::string DigitsAs(std::string_view text, char32_t zero, bool from_one)
{
    std::string written;
    for (const char c : text) {
        if (c < '0' || c > '9' || (from_one && c == '0')) {
            written += c;
            continue;
        }
        const char32_t code_point{zero + static_cast<char32_t>(c - (from_one ? '1' : '0'))};
        written += static_cast<char>(0xE0 | (code_point >> 12));
        written += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        written += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return written;
}

//! `text` with each character `from`..`to` written as the character at
//! `first` plus its distance from `from`.
std::string RangeAs(std::string_view text, char from, char to, char32_t first)
{
    std::string written;
    for (const char c : text)
        written += c >= from && c <= to ? Utf8FromCodePoint(first + static_cast<char32_t>(c - from))
                                        : std::string(1, c);
    return written;
}

//! The key with its capitals, its digits or its K written in one of the
//! compatibility forms (squared, negative, parenthesized, regional indicator
//! capitals; double circled, comma and segmented digits; the Kelvin sign).
std::vector<std::string> CompatibilityForms(std::string_view key)
{
    std::string kelvin;
    for (const char c : key)
        kelvin += c == 'K' ? Utf8FromCodePoint(0x212A) : std::string(1, c);
    return {
        RangeAs(key, 'A', 'Z', 0x1F130), RangeAs(key, 'A', 'Z', 0x1F150), RangeAs(key, 'A', 'Z', 0x1F170),
        RangeAs(key, 'A', 'Z', 0x1F110), RangeAs(key, 'A', 'Z', 0x1F1E6), RangeAs(key, '1', '9', 0x24F5),
        RangeAs(key, '0', '9', 0x1F101), RangeAs(key, '0', '9', 0x1FBF0), kelvin,
    };
}

//! Two neighbouring characters and the one character that reads as both.
const std::vector<std::pair<std::string, std::string>> PAIRS_AS_ONE{
    {"fi", "\uFB01"}, {"ff", "\uFB00"}, {"st", "\uFB06"}, {"ii", "\u2171"}, {"iv", "\u2173"},
    {"vi", "\u2175"}, {"ix", "\u2178"}, {"xi", "\u217A"}, {"Dz", "\u01C5"}, {"Lj", "\u01C8"},
    {"Nj", "\u01CB"}, {"nj", "\u01CC"}, {"ij", "\u0133"}, {"DZ", "\u01F1"}, {"LJ", "\u01C7"},
    {"NJ", "\u01CA"}, {"Pa", "\u33A9"}, {"pW", "\u33BA"}, {"kg", "\u338F"}, {"dB", "\u33C8"},
    {"Wb", "\u33DD"}, {"TM", "\u2122"}, {"No", "\u2116"}, {"12", "\u246B"}, {"15", "\u246E"},
    {"19", "\u2472"}, {"21", "\u3251"}, {"35", "\u325F"}, {"42", "\u32B7"}, {"50", "\u32BF"},
    {"13", "\u2480"}, {"17", "\u2498"},
};

//! The separators of markup or escape text a key copied from a JSON dump, a
//! page or a link may be parted by.
const std::vector<std::string> MARKUP_SEPARATORS{
    "\\n",    "\\u200b", "&shy;", "&#8203;",   "&#x200B;", "&ZeroWidthSpace;",
    "&nbsp;", "<wbr>",   "<br/>", "%E2%80%8B", "%20",
};

} // namespace

// A private key of any network, in any of its forms, at a place that takes
// none (a label, a wallet's or a file's name, a comment, a text member of a
// JSON value), alone or after a word for it, is refused by position and
// under -named before anything is sent, naming the method and the place and
// nothing of the key.
TEST(ParamConversion, APrivateKeyAtAPlaceThatTakesNoneIsNeverSent)
{
    struct Case
    {
        bool named;
        std::string method;
        std::vector<std::string> words;
        std::string place;
    };
    for (const KeyText& key : KeysOfEveryNetwork()) {
        SCOPED_TRACE(key.name);
        const std::string& k{key.text};
        std::vector<Case> cases{
            {false, "setlabel", {"addr", k}, "the place of the parameter \"label\""},
            {true, "setlabel", {"address=addr", "label=" + k}, "the place of the parameter \"label\""},
            {false, "getnewaddress", {k}, "the place of the parameter \"label\""},
            {false, "getnewaddress", {"key: " + k}, "the place of the parameter \"label\""},
            {false, "getnewaddress", {"privkey " + k}, "the place of the parameter \"label\""},
            {false, "getnewaddress", {"seed:" + k}, "the place of the parameter \"label\""},
            {false, "getnewaddress", {"privkey" + k}, "the place of the parameter \"label\""},
            {false, "getnewaddress", {k + "\n"}, "the place of the parameter \"label\""},
            {true, "getnewaddress", {"label=" + k}, "the place of the parameter \"label\""},
            {true, "getnewaddress", {"key: " + k}, "the place of the parameter \"label\""},
            {false, "getreceivedbylabel", {k}, "the place of the parameter \"label\""},
            {false, "getaddressesbylabel", {k}, "the place of the parameter \"label\""},
            {false, "listtransactions", {k}, "the place of the parameter \"label\""},
            {false, "createwallet", {k}, "the place of the parameter \"wallet_name\""},
            {true, "createwallet", {"wallet_name=" + k}, "the place of the parameter \"wallet_name\""},
            {false, "loadwallet", {k}, "the place of the parameter \"filename\""},
            {false, "restorewallet", {k, "backup.dat"}, "the place of the parameter \"wallet_name\""},
            {false, "backupwallet", {k}, "the place of the parameter \"destination\""},
            {false, "sendtoaddress", {"addr", "1", k}, "the place of the parameter \"comment\""},
            {false, "setlabel", {k, "label"}, "position 1"},
            {false,
             "importdescriptors",
             {"[{\"desc\":\"addr(x)\",\"timestamp\":\"now\",\"label\":\"" + k + "\"}]"},
             "the place of the parameter \"requests\""},
            {false,
             "importdescriptors",
             {"[{\"desc\":\"addr(x)\",\"label\":\"key: " + k + "\"}]"},
             "the place of the parameter \"requests\""},
            {false, "createmultisig", {"1", "[\"" + k + "\"]"}, "the place of the parameter \"keys\""},
            {true,
             "createwalletdescriptor",
             {"type=vip84", "hdkey=" + k},
             "the place of the parameter \"hdkey\""},
            {false, "echo", {k}, "position 1"},
            // Run into Base58 text on both sides.
            {false, "createwallet", {"my" + k + "x"}, "the place of the parameter \"wallet_name\""},
            {false, "setlabel", {"addr", "a" + k + "a"}, "the place of the parameter \"label\""},
            {false, "createwallet", {"savings" + k + "2027"}, "the place of the parameter \"wallet_name\""},
            {true, "createwallet", {"wallet_name=x" + k + "x"}, "the place of the parameter \"wallet_name\""},
            {false, "sendtoaddress", {"addr", "1", "z" + k + "z"}, "the place of the parameter \"comment\""},
            {false, "backupwallet", {"/b/bk_a" + k + "a.dat"}, "the place of the parameter \"destination\""},
            {false, "loadwallet", {"q" + k + "q"}, "the place of the parameter \"filename\""},
            {false, "echo", {"q" + k + "q"}, "position 1"},
            // Written in mathematical bold letters and digits.
            {false, "getnewaddress", {MathBold(k)}, "the place of the parameter \"label\""},
            {false, "getnewaddress", {"a" + MathBold(k) + "a"}, "the place of the parameter \"label\""},
            // Its digits written as subscript, circled or parenthesized ones.
            {false, "setlabel", {"addr", DigitsAs(k, 0x2080, false)}, "the place of the parameter \"label\""},
            {false, "setlabel", {"addr", DigitsAs(k, 0x2460, true)}, "the place of the parameter \"label\""},
            {false, "setlabel", {"addr", DigitsAs(k, 0x2474, true)}, "the place of the parameter \"label\""},
        };
        // Parted by an invisible character or a blank.
        for (const std::string& separator : INVISIBLES_AND_BLANKS) {
            cases.push_back({false,
                             "getnewaddress",
                             {k.substr(0, 40) + separator + k.substr(40)},
                             "the place of the parameter \"label\""});
        }
        cases.push_back({false,
                         "createwallet",
                         {k.substr(0, 20) + "\xe2\x80\x8b" + k.substr(20)},
                         "the place of the parameter \"wallet_name\""});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + (c.named ? " -named" : ""));
            const std::string text{ConversionError(c.named, c.method, c.words)};
            EXPECT_TRUE(text.starts_with("A word at " + c.place + " of " + c.method +
                                         " holds a private key, which that place does not take; the word is "
                                         "not shown, and nothing was sent."))
                << text;
            EXPECT_EQ(test::LeakedPiece(text, k), "") << text;
        }
    }
    const std::string key{KeysOfEveryNetwork().front().text};
    EXPECT_EQ(
        ConversionError(false, "setlabel", {"addr", key}),
        "A word at the place of the parameter \"label\" of setlabel holds a private key, which that place "
        "does not take; "
        "the word is not shown, and nothing was sent. A key is never sent as a label, a name, a comment or "
        "any other text, not even with its parameter named (-named label=<word>): import it into a wallet "
        "with importdescriptors (a descriptor holding it, as the request's \"desc\"), add an extended "
        "private key with addhdkey, or sign with signrawtransactionwithkey or signmessagewithprivkey.");
}

// A private key written with compatibility forms of its letters and digits
// (one character for one, or one for two neighbours), or parted by markup
// or escape text, reads as the key and is refused as the key is.
TEST(ParamConversion, APrivateKeyInCompatibilityFormsOrMarkupIsNeverSent)
{
    const std::string refusal{
        "A word at the place of the parameter \"label\" of setlabel holds a private key"};
    for (const KeyText& key : KeysOfEveryNetwork()) {
        SCOPED_TRACE(key.name);
        const std::string& k{key.text};
        std::vector<std::string> texts{CompatibilityForms(k)};
        for (const auto& [pair, one] : PAIRS_AS_ONE) {
            if (const size_t at{k.find(pair)}; at != std::string::npos)
                texts.push_back(k.substr(0, at) + one + k.substr(at + 2));
        }
        for (const std::string& separator : MARKUP_SEPARATORS)
            texts.push_back(k.substr(0, k.size() / 2) + separator + k.substr(k.size() / 2));
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            for (const bool named : {false, true}) {
                const std::string error{
                    named ? ConversionError(true, "setlabel", {"address=addr", "label=" + text})
                          : ConversionError(false, "setlabel", {"addr", text})};
                EXPECT_TRUE(error.starts_with(refusal)) << error;
                EXPECT_EQ(test::LeakedPiece(error, k), "") << error;
            }
            // At a method that takes a passphrase, a random key's letters
            // may also read as a passphrase's name ("...pw<letter>..."); that
            // refusal sends nothing either.
            const std::string at_name{ConversionError(false, "createwallet", {"backup " + text})};
            const std::string head{"A word at the place of the parameter \"wallet_name\" of createwallet "};
            EXPECT_TRUE(at_name.starts_with(head + "holds a private key") ||
                        at_name.starts_with(head + "reads as a passphrase given by name"))
                << at_name;
            EXPECT_EQ(test::LeakedPiece(at_name, k), "") << at_name;
        }
    }
    // Markup around no key, and a long word of the characters a key of the
    // test networks begins with, go through.
    for (const std::string& text : {std::string{"a&amp;b <b>bold</b> 100%20 &#8203;"},
                                    std::string(20000, '9'), std::string(20000, 'c')}) {
        EXPECT_EQ(Positional("setlabel", {"addr", text}), "[\"addr\",\"" + text + "\"]");
    }
}

// The words of a call run into the value of a parameter given by name (one
// quoted word, a line of standard input) are refused, showing nothing of
// them; a value that merely begins with a word for a passphrase is taken.
TEST(ParamConversion, ACallRunIntoANamedValueIsNeverTakenWhole)
{
    for (const std::string value :
         {"a1 passphrase=Horse7Battery9Staple", "a3 password: Horse7Battery9Staple",
          "m3, passphrase=Horse7Battery9Staple", "m4 --passphrase Horse7Battery9Staple",
          "a5 avoid_reuse=true passphrase=Horse7Battery9Staple", "a6 pin=Horse7Battery9Staple",
          "a7 "
          "\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92\xef\xbd\x84: "
          "Horse7Battery9Staple",
          "a8 password = Horse7Battery9Staple", "a9 passphrase = Horse7Battery9Staple",
          // Run in after a character no name holds, in quotes or JSON, or
          // the whole value.
          "a1;passphrase=Horse7Battery9Staple", "a2&passphrase=Horse7Battery9Staple",
          "a3|passphrase=Horse7Battery9Staple", "a4 (passphrase=Horse7Battery9Staple)",
          "a5 'passphrase=Horse7Battery9Staple'", "a6 {\"passphrase\":\"Horse7Battery9Staple\"}",
          "a7 \"passphrase\": \"Horse7Battery9Staple\"", "passphrase=Horse7Battery9Staple"}) {
        SCOPED_TRACE(value);
        const std::string error{Refusal("createwallet", {"wallet_name=" + value})};
        EXPECT_TRUE(
            error.starts_with("The value given by name to the parameter \"wallet_name\" of createwallet "
                              "reads as more of the call's parameters run into it"))
            << error;
        EXPECT_NE(error.find("as passphrase=<it> with -named"), std::string::npos) << error;
        EXPECT_EQ(error.find("Horse7"), std::string::npos) << error;
        if (!value.starts_with("passphrase")) {
            EXPECT_EQ(error.find(value.substr(0, 2)), std::string::npos) << error;
        }
    }
    EXPECT_EQ(Named("createwallet", {"wallet_name=passphrase 2024"}),
              "{\"wallet_name\":\"passphrase 2024\"}");
    EXPECT_EQ(Named("createwallet", {"wallet_name=my wallet, 2024"}),
              "{\"wallet_name\":\"my wallet, 2024\"}");
    // A word of a name that merely holds a piece of a word for a passphrase
    // before ":" is the name's own: the way out the positional refusal
    // names must work for it.
    for (const std::string name :
         {"Travel, passport: renewal", "VW Passat: loan", "Office, secretary: Anna", "Travel, Passau: trip",
          "Ski pass: 2027", "Boarding pass: LH123", "Top secret: party", "Alice's pin: board",
          "Top secret = party", "Ski-pass: 2027", "Season pass: zoo", "Password = reset", "passphrase = 2024",
          "Password: reset"}) {
        EXPECT_EQ(Named("createwallet", {"wallet_name=" + name}), "{\"wallet_name\":\"" + name + "\"}");
    }
    EXPECT_EQ(Named("createwallet", {"wallet_name=a1", "passphrase=Horse7 passphrase=x"}),
              "{\"wallet_name\":\"a1\",\"passphrase\":\"Horse7 passphrase=x\"}");
    EXPECT_EQ(Named("setlabel", {"address=addr", "label=shipping label: box 3"}),
              "{\"address\":\"addr\",\"label\":\"shipping label: box 3\"}");
}

// The places that take a private key or a descriptor holding one keep
// taking it, and an address or an extended public key is no key anywhere.
TEST(ParamConversion, APrivateKeyIsTakenWhereOneBelongs)
{
    struct Case
    {
        bool named;
        std::string method;
        std::vector<std::string> words;
    };
    for (const KeyText& key : KeysOfEveryNetwork()) {
        SCOPED_TRACE(key.name);
        const std::string& k{key.text};
        const std::string desc{"wpkh(" + k + ")"};
        const std::vector<Case> cases{
            {false, "signrawtransactionwithkey", {"00", "[\"" + k + "\"]"}},
            {true, "signrawtransactionwithkey", {"hexstring=00", "privkeys=[\"" + k + "\"]"}},
            {false, "signmessagewithprivkey", {k, "hello"}},
            {true, "signmessagewithprivkey", {"privkey=" + k, "message=hello"}},
            {false,
             "importdescriptors",
             {"[{\"desc\":\"" + desc + "\",\"timestamp\":\"now\",\"label\":\"a\"}]"}},
            {true, "importdescriptors", {"requests=[{\"desc\":\"" + desc + "\",\"timestamp\":\"now\"}]"}},
            {false, "getdescriptorinfo", {desc}},
            {false, "deriveaddresses", {desc}},
            {false, "generatetodescriptor", {"1", desc}},
            {false, "addhdkey", {k}},
            {false, "scantxoutset", {"start", "[\"" + desc + "\"]"}},
            {false, "scanblocks", {"start", "[{\"desc\":\"" + desc + "\"}]"}},
            {false, "descriptorprocesspsbt", {"cHNidP8=", "[\"" + desc + "\"]"}},
            {false, "utxoupdatepsbt", {"cHNidP8=", "[\"" + desc + "\"]"}},
            {false, "fundrawtransaction", {"00", "{\"solving_data\":{\"descriptors\":[\"" + desc + "\"]}}"}},
            // A passphrase's place takes any word as the passphrase.
            {false, "walletpassphrase", {k, "60"}},
            {false, "encryptwallet", {k}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + (c.named ? " -named" : ""));
            const std::string converted{ConversionError(c.named, c.method, c.words)};
            EXPECT_EQ(converted, "no error");
        }
        // The passphrase read from standard input is taken whole.
        EXPECT_EQ(ConvertNamedParams("walletpassphrase", {k, "timeout=60"}, 0).to_json(),
                  "{\"timeout\":60,\"args\":[\"" + k + "\"]}");
    }
    // An address's public key is derived with the signing context (which
    // another test of this binary may hold already).
    std::optional<SigningContextScope> signing;
    if (GetSigningContext() == nullptr) signing.emplace();
    for (const ChainType chain : AllChainTypes()) {
        SCOPED_TRACE(ChainTypeName(chain));
        const AddressPrefixes prefixes{ChainPrefixes(chain)};
        const CKey secret{CKey::GenerateRandom(true)};
        const std::string address{FormatDestination(PKHash{secret.DerivePubKey()}, prefixes)};
        CExtKey extended;
        extended.SetSeed(std::as_bytes(std::span{secret.data(), secret.size()}));
        const std::string xpub{FormatExtPubKey(extended.ToExtPubKey(), prefixes)};
        for (const std::string& text : {address, xpub, "key: " + xpub}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(Positional("setlabel", {address, text}), "[\"" + address + "\",\"" + text + "\"]");
            EXPECT_EQ(Named("getnewaddress", {"label=" + text}), "{\"label\":\"" + text + "\"}");
        }
    }
}

// A key written as a parameter's name of a method no list knows (its name
// mistyped) is never sent: the node would refuse the name and show it.
TEST(ParamConversion, AKeyAsTheNameOfAnUnknownMethodsParameterIsNeverSent)
{
    for (const test::PrivateKeyText& key : test::EncodedPrivateKeyTexts()) {
        SCOPED_TRACE(key.name);
        const std::string& k{key.text};
        for (const std::string method : {"getnewadress", "walletpasphrase", "nosuchmethod"}) {
            // The key whole as the name, or cut by the "=" into the name and
            // the value.
            for (const std::string& word : {k + "=x", k.substr(0, 26) + "=" + k.substr(26),
                                            k.substr(0, k.size() - 5) + "=" + k.substr(k.size() - 5)}) {
                const std::string error{Refusal(method, {word})};
                EXPECT_EQ(error, NoSuchNameElsewhere("A word of " + method, method)) << word;
                EXPECT_EQ(test::LeakedPiece(error, k, 4), "") << error;
            }
        }
    }
    // A plain name of such a method is sent on as the node may know it.
    EXPECT_EQ(Named("nosuchmethod", {"label=x"}), "{\"label\":\"x\"}");
}

// A wallet's name that holds a word for a passphrase before an "=" is
// refused by position and by name alike: the positional refusal offers no
// way out by name there, and says the name cannot be given as written.
TEST(ParamConversion, ANameRefusedEverywhereIsToldSoWithNoWayOutThatFails)
{
    for (const std::string name : {"Netflix password = shared", "Savings (Password = reset)",
                                   "Old password = reset", "Savings - Password = reset"}) {
        SCOPED_TRACE(name);
        const std::string by_name{ConversionError(true, "createwallet", {"wallet_name=" + name})};
        ASSERT_NE(by_name.find("reads as more of the call's parameters run into it"), std::string::npos)
            << by_name;
        const std::string by_position{ConversionError(false, "createwallet", {name, "true", "true"})};
        EXPECT_NE(by_position.find("reads as a passphrase given by name"), std::string::npos) << by_position;
        EXPECT_EQ(by_position.find("write wallet_name=<word> with -named"), std::string::npos) << by_position;
        EXPECT_NE(by_position.find("it cannot be given as written"), std::string::npos) << by_position;
        EXPECT_NE(by_position.find("choose another wallet_name"), std::string::npos) << by_position;
    }
    // Where the name is taken by name, the positional refusal still says so.
    const std::string by_position{
        ConversionError(false, "createwallet", {"Password = reset", "true", "true"})};
    EXPECT_NE(by_position.find("write wallet_name=<word> with -named"), std::string::npos) << by_position;
    EXPECT_EQ(Named("createwallet", {"wallet_name=Password = reset"}),
              "{\"wallet_name\":\"Password = reset\"}");
}
