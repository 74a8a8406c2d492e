/*
 * Checks which JSON values the settings file may hold for an option, by tying three things
 * together: the kind given to an option name, the rule for what a kind takes, and the lookups that
 * later read the value. LookupsRead stores a value in a new argument manager and runs the lookups
 * of a kind, so the rule is compared with real reads and then with a table written out by hand.
 * The remaining tests pass maps of members to CheckSettingsFileValues and compare the whole error
 * text, or expect no error. Each of these maps is built in the test, so no settings file has to
 * exist on disk.
 */
#include <common/options/setting_kinds.h>

#include <common/options/args.h>
#include <common/options/settings.h>

#include <test/fixtures/args_test_util.h>

#include <util/strings/parse_integral.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using common::SettingKind;

// Uses EXPECT_TRUE because a fatal ASSERT needs a function that returns void. Text that does not
// parse therefore marks the test as failed, but the caller still gets a value and goes on.
UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

//! Whether the lookups that options of `kind` use read `value`, stored as the
//! settings-file value of "-opt", without throwing.
bool LookupsRead(const UniValue& value, SettingKind kind)
{
    // A new manager for each call keeps a value stored for one kind or text from reaching the
    // next.
    TestArgsManager args;
    args.AddArg("-opt=<v>", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    // Writes straight into the settings-file layer, so the JSON type reaches the lookups as it is.
    // The key has no leading dash, while the lookups below ask for "-opt".
    args.LockSettings([&](common::SettingsStore& store) { store.rw_settings["opt"] = value; });
    try {
        // The results are cast to void since only a throw or an early return of false counts as a
        // refusal. Where a kind has several lookups, a value must pass them all, so a kind takes
        // what its strictest lookups have in common.
        switch (kind) {
        // Text is the widest scalar kind: numbers pass here, even 1.5 and 1e300, as do booleans
        // and null, while arrays and objects do not.
        case SettingKind::TEXT:
            (void)args.GetStringOption("-opt", "");
            (void)args.GetPathOption("-opt");
            break;
        case SettingKind::BOOLEAN:
            (void)args.GetBoolOption("-opt", false);
            (void)args.GetStringOption("-opt", "");
            break;
        // A string passes whether or not it holds digits: "text" is among the values this kind
        // takes. Refusals are for numbers outside 64 bits or not whole, and for arrays and
        // objects.
        case SettingKind::INTEGER:
            (void)args.GetIntOption<int64_t>("-opt", 0);
            (void)args.GetStringOption("-opt", "");
            break;
        // The 32-bit lookup sets the limit: 2147483648 passes the 64-bit lookup below it but is
        // refused here, being one more than the largest int32_t.
        case SettingKind::INTEGER32:
            (void)args.GetIntOption<int32_t>("-opt", 0);
            (void)args.GetIntOption<int64_t>("-opt", 0);
            break;
        case SettingKind::LIST:
            (void)args.GetStringOptionList("-opt");
            break;
        // The two lookups narrow each other. The text lookup takes 450 and null but no array, the
        // list lookup takes ["x"] but neither 450 nor null, so strings and booleans are what is
        // left.
        case SettingKind::TEXT_LIST:
            (void)args.GetStringOption("-opt", "");
            (void)args.GetStringOptionList("-opt");
            break;
        case SettingKind::PORT: {
            // A boolean reads as the port 1 or 0, but names no port a user
            // means.
            if (value.is_bool()) return false;
            (void)args.GetIntOption<int64_t>("-opt", 0);
            // And the start-up check of a port option's text, which a
            // negation meets as well.
            if (!args.IsOptionSet("-opt")) break;
            // The integer lookup above lets any string through, so this parse is what refuses
            // "text" and " 8333". It reads base 10, so "018333" is port 18333, and the 16-bit type
            // refuses 65536 and 99999 whether they were stored as numbers or as strings. A null
            // value does not get here: it leaves the option unset and fits.
            const std::optional<uint16_t> port{ParseIntegral<uint16_t>(args.GetStringOption("-opt", ""), 10)};
            // Zero parses as a uint16_t, so it has to be refused apart from a failed parse.
            if (!port || *port == 0) return false;
            break;
        }
        case SettingKind::PATH:
            // A number, or true (read as "1"), reads as a path text, but no
            // user writes a path so.
            if (value.is_number() || (value.is_bool() && value.read_bool())) return false;
            (void)args.GetPathOption("-opt");
            break;
        case SettingKind::NAME_LIST:
            // The wallet loader takes strings only.
            for (const UniValue& element : args.GetAllSettingValues("-opt")) {
                // An empty array and false give no element that fails this check, so both fit,
                // false standing for no wallet. The values true, null and 450 each yield an
                // element that is no string and are refused.
                if (!element.is_string()) return false;
            }
            break;
        }
    } catch (const std::exception&) {
        // A throw is the answer here and not a test failure, whichever standard exception a lookup
        // uses.
        return false;
    }
    return true;
}

// Every kind of JSON value a user may write into the settings file.
const std::vector<std::string> VALUES{
    R"("text")",
    R"("")",
    "true",
    "false",
    "null",
    "0",
    "450",
    "-3",
    "-1",
    "1.5",
    "1e300",
    "1e3",
    "2147483648",
    "-2147483649",
    "9223372036854775807",
    "9223372036854775808",
    "18446744073709551616",
    "99999999999999999999",
    "1",
    "65535",
    "65536",
    "99999",
    R"("8333")",
    R"("018333")",
    R"("0")",
    R"("99999")",
    R"(" 8333")",
    "{}",
    R"({"x": 1})",
    "[]",
    R"(["x"])",
    R"(["x", "y"])",
    R"([true])",
    R"([false])",
    R"([["x"]])",
    R"([{}])",
    R"([null])",
    R"([1])",
    R"([1.5])",
    R"(["x", ["y"]])",
};

// Both table tests depend on this list: the first loops over it, and the second requires as many
// rows as it has entries. A new kind has to be added here, to the switch in LookupsRead and to the
// rows below.
const std::vector<SettingKind> KINDS{SettingKind::TEXT,      SettingKind::BOOLEAN,   SettingKind::INTEGER,
                                     SettingKind::INTEGER32, SettingKind::LIST,      SettingKind::TEXT_LIST,
                                     SettingKind::NAME_LIST, SettingKind::PORT,      SettingKind::PATH};

TEST(SettingKindsTest, AValueFitsItsKindExactlyWhenTheLookupsReadIt)
{
    for (const SettingKind kind : KINDS) {
        for (const std::string& text : VALUES) {
            const UniValue value{Json(text)};
            // Equality checks both directions: a value the rule accepts but a lookup throws on
            // fails, and so does a readable value that the rule refuses. The kind is printed as
            // its enum number.
            EXPECT_EQ(common::SettingFitsKind(value, kind), LookupsRead(value, kind))
                << "kind " << static_cast<int>(kind) << ", value " << text;
        }
    }
}

// The values of VALUES each kind takes, written out: every other value of
// VALUES is refused. A negation (false) is no value for the port checks, and
// true no path.
TEST(SettingKindsTest, EachKindTakesExactlyTheseValues)
{
    // Entries are compared as JSON text, so the quotes belong to them: the string "0" in this
    // group and the number 0 among the integers are different entries. Each text must be spelled
    // exactly as in VALUES.
    const std::vector<std::string> strings{R"("text")", R"("")",      R"("8333")", R"("018333")",
                                           R"("0")",    R"("99999")", R"(" 8333")"};
    const std::vector<std::string> booleans{"true", "false"};
    // 65536 and 99999 are here as integers that fit 32 bits but are too large for a port.
    const std::vector<std::string> int32s{"0", "450", "-3", "-1", "1", "65535", "65536", "99999"};
    // The edges between the integer kinds: one above the largest int32_t, one below the smallest,
    // and the largest int64_t, which must still be taken.
    const std::vector<std::string> int64s{"2147483648", "-2147483649", "9223372036854775807"};
    // Numbers that only TEXT takes. 1e3 equals 1000 but is refused as an integer because of its
    // exponent form, and 9223372036854775808 is one more than an int64_t can hold.
    const std::vector<std::string> other_numbers{
        "1.5", "1e300", "1e3", "9223372036854775808", "18446744073709551616", "99999999999999999999"};
    // Objects and arrays holding null, numbers, objects or other arrays are in none of these
    // groups, so the test expects each kind to refuse them. The mixed array ["x", ["y"]] is one: a
    // single bad element spoils the whole.
    const std::vector<std::string> string_arrays{"[]", R"(["x"])", R"(["x", "y"])"};
    const std::vector<std::string> boolean_arrays{"[true]", "[false]"};
    const auto join{[](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }};
    const std::vector<std::pair<SettingKind, std::vector<std::string>>> rows{
        {SettingKind::TEXT, join({strings, booleans, {"null"}, int32s, int64s, other_numbers})},
        {SettingKind::BOOLEAN, join({strings, booleans, {"null"}})},
        {SettingKind::INTEGER, join({strings, booleans, {"null"}, int32s, int64s})},
        {SettingKind::INTEGER32, join({strings, booleans, {"null"}, int32s})},
        {SettingKind::LIST, join({strings, booleans, string_arrays, boolean_arrays})},
        {SettingKind::TEXT_LIST, join({strings, booleans})},
        {SettingKind::NAME_LIST, join({strings, {"false"}, string_arrays})},
        {SettingKind::PORT, {"null", "450", "1", "65535", R"("8333")", R"("018333")"}},
        {SettingKind::PATH, join({strings, {"false", "null"}})},
    };
    // Fatal, so a kind added to KINDS without a row here stops the test instead of going
    // unchecked.
    ASSERT_EQ(rows.size(), KINDS.size());
    for (const auto& [kind, taken] : rows) {
        for (const std::string& text : VALUES) {
            const bool takes{std::find(taken.begin(), taken.end(), text) != taken.end()};
            EXPECT_EQ(common::SettingFitsKind(Json(text), kind), takes)
                << "kind " << static_cast<int>(kind) << ", value " << text;
        }
    }
}

TEST(SettingKindsTest, OptionsHaveTheKindTheirLookupsNeed)
{
    // Names are written as members of the settings file, without the leading dash. The kind must
    // follow how the program reads the option: too wide a kind lets a value through that a lookup
    // later throws on, too narrow a kind refuses a usable one.
    const std::vector<std::pair<std::string, SettingKind>> rows{
        {"listen", SettingKind::BOOLEAN},
        {"server", SettingKind::BOOLEAN},
        {"blocksonly", SettingKind::BOOLEAN},
        {"txindex", SettingKind::BOOLEAN},
        {"natpmp", SettingKind::BOOLEAN},
        {"dbcache", SettingKind::INTEGER},
        {"prune", SettingKind::INTEGER},
        {"maxmempool", SettingKind::INTEGER},
        {"maxconnections", SettingKind::INTEGER},
        {"port", SettingKind::PORT},
        {"rpcport", SettingKind::PORT},
        {"walletdir", SettingKind::PATH},
        {"rpccookiefile", SettingKind::PATH},
        {"debug", SettingKind::LIST},
        {"onlynet", SettingKind::LIST},
        {"wallet", SettingKind::NAME_LIST},
        {"fallbackfee", SettingKind::TEXT},
        {"datadir", SettingKind::PATH},
        // Read as one text and, for the address checks, as a list.
        {"proxy", SettingKind::TEXT_LIST},
        {"onion", SettingKind::TEXT_LIST},
        {"i2psam", SettingKind::TEXT_LIST},
        {"torcontrol", SettingKind::TEXT_LIST},
        {"blockfilterindex", SettingKind::TEXT_LIST},
        // Read only as a list.
        {"bind", SettingKind::LIST},
        {"rpcbind", SettingKind::LIST},
        {"zmqpubrawtx", SettingKind::LIST},
        // Read after the settings file, before the version text is shown.
        {"version", SettingKind::BOOLEAN},
        // Wallet options read as whole numbers.
        {"signerdisplaytimeout", SettingKind::INTEGER},
        {"txconfirmtarget", SettingKind::INTEGER},
    };
    for (const auto& [name, kind] : rows) {
        EXPECT_EQ(common::KindOfSetting(name), kind) << name;
    }
}

// What start-up shows for a member that does not fit: the file, the member,
// what it holds and what its option takes; never the value's own text.
TEST(SettingKindsTest, TheErrorNamesTheFileTheMemberAndTheKind)
{
    const fs::path file{"/data/regtest/settings.json"};
    const std::string PORT{"a port number from 1 to 65535 (a whole number or a string of digits)"};
    struct Row
    {
        std::string name;
        std::string value;
        // The words expected for the value, which depend on the option's kind as well: -1 is "a
        // whole number" for proxy but "a port number out of range" for rpcport.
        std::string holds;
        std::string takes;
    };
    const std::vector<Row> rows{
        {"dbcache", R"({"x": 1})", "an object",
         "a whole number (of at most 64 bits), a boolean or a string of digits"},
        {"dbcache", R"([["x"]])", "an array holding an array",
         "a whole number (of at most 64 bits), a boolean or a string of digits"},
        {"dbcache", "1.5", "a number that is no whole number of 64 bits",
         "a whole number (of at most 64 bits), a boolean or a string of digits"},
        {"listen", "{}", "an object", "a boolean (true or false) or a string such as \"1\" or \"0\""},
        {"txindex", "[]", "an array", "a boolean (true or false) or a string such as \"1\" or \"0\""},
        {"debug", "null", "null", "a string, a boolean or an array of strings and booleans"},
        {"onlynet", "null", "null", "a string, a boolean or an array of strings and booleans"},
        {"wallet", "{}", "an object",
         "a wallet name (a string), an array of wallet names, or false for no wallet"},
        {"wallet", "[{}]", "an array holding an object",
         "a wallet name (a string), an array of wallet names, or false for no wallet"},
        {"wallet", "true", "true",
         "a wallet name (a string), an array of wallet names, or false for no wallet"},
        {"wallet", "1.5", "a number that is no whole number of 64 bits",
         "a wallet name (a string), an array of wallet names, or false for no wallet"},
        {"port", "2147483648", "a port number out of range", PORT},
        {"rpcport", R"("abc")", "a string that is no port number", PORT},
        {"rpcport", "0", "a port number out of range", PORT},
        {"rpcport", "99999", "a port number out of range", PORT},
        {"rpcport", "-1", "a port number out of range", PORT},
        {"port", "18446744073709551616", "a port number out of range", PORT},
        {"rpcport", R"("99999")", "a string holding a port number out of range", PORT},
        {"rpcport", R"("0")", "a string holding a port number out of range", PORT},
        {"rpcport", "1.5", "a number that is no whole number of 64 bits", PORT},
        {"rpcport", "true", "true", PORT},
        {"rpcport", "false", "false", PORT},
        {"port", "true", "true", PORT},
        {"rpcport", "[]", "an array", PORT},
        {"walletdir", "5", "a whole number", "a path (a string), or false for none"},
        {"walletdir", "true", "true", "a path (a string), or false for none"},
        {"pid", "true", "true", "a path (a string), or false for none"},
        {"rpccookiefile", "{}", "an object", "a path (a string), or false for none"},
        {"proxy", "1.5", "a number that is no whole number of 64 bits", "a string or a boolean"},
        {"proxy", "-1", "a whole number", "a string or a boolean"},
        {"blockfilterindex", R"(["basic"])", "an array", "a string or a boolean"},
        {"onion", "null", "null", "a string or a boolean"},
        {"signerdisplaytimeout", "1.5", "a number that is no whole number of 64 bits",
         "a whole number (of at most 64 bits), a boolean or a string of digits"},
    };
    for (const Row& row : rows) {
        // One member per map, so the error can only be about this row. The callback answers true
        // for each name, which makes the member count as a registered option.
        std::map<std::string, UniValue> values{{row.name, Json(row.value)}};
        const auto error{
            common::CheckSettingsFileValues(file, values, [](const std::string&) { return true; })};
        // Must be fatal, since the next statement dereferences the result.
        ASSERT_TRUE(error) << row.name << " " << row.value;
        EXPECT_EQ(*error,
                  "Settings file /data/regtest/settings.json: the member " + row.name + " holds " +
                      row.holds + ", which the option -" + row.name + " cannot take; it takes " + row.takes +
                      ". Correct or remove the member, or remove the file, which will reset settings to "
                      "default values.");
    }
}

// The configuration files are read before the settings file: a conf or an
// includeconf member, whatever it holds, is refused with the file and the
// way out.
TEST(SettingKindsTest, AConfMemberIsRefused)
{
    const fs::path file{"/data/regtest/settings.json"};
    const std::vector<std::pair<std::string, std::string>> rows{
        {"conf", "on the command line"},
        {"includeconf", "in the configuration file"},
    };
    for (const auto& [name, instead] : rows) {
        for (const char* value : {R"("x")", "false", "5", R"(["x"])"}) {
            // The dbcache member fits its kind, so the error has to come from the other one. The
            // values tried include strings and false, which shows that the name alone causes the
            // refusal.
            const std::map<std::string, UniValue> values{{name, Json(value)}, {"dbcache", Json("450")}};
            const auto error{
                common::CheckSettingsFileValues(file, values, [](const std::string&) { return true; })};
            ASSERT_TRUE(error) << name << " " << value;
            EXPECT_EQ(*error,
                      "Settings file /data/regtest/settings.json: the member " + name +
                          " cannot be set in the settings file, which is read after the configuration "
                          "file; give -" +
                          name + " " + instead +
                          ". Remove the member, or remove the file, which will reset settings to "
                          "default values.")
                << value;
        }
    }
}

// The data directory and the settings file's name are settled before the
// settings file is read: members naming them are refused like conf, whatever
// they hold, with the places to give them instead.
TEST(SettingKindsTest, MembersNamingTheSettingsFileAreRefused)
{
    const fs::path file{"/data/regtest/settings.json"};
    const std::vector<std::pair<std::string, std::string>> rows{
        {"settings", "is the file that -settings names"},
        {"datadir", "is read once the data directory is chosen"},
    };
    for (const auto& [name, reason] : rows) {
        for (const char* value : {R"("/elsewhere/s.json")", "false", "true", "5", "{}"}) {
            const std::map<std::string, UniValue> values{{name, Json(value)}, {"dbcache", Json("450")}};
            const auto error{
                common::CheckSettingsFileValues(file, values, [](const std::string&) { return true; })};
            ASSERT_TRUE(error) << name << " " << value;
            EXPECT_EQ(*error, "Settings file /data/regtest/settings.json: the member " + name +
                                  " cannot be set in the settings file, which " + reason + "; give -" + name +
                                  " on the command line or in the configuration file. Remove the member, or "
                                  "remove the file, which will reset settings to default values.")
                << value;
        }
    }
}

// Printing the version or the help and running in the background are
// decided once when the program starts: a settings file (a package.json
// holds "version") never turns a start into one of them.
TEST(SettingKindsTest, CommandLineActionsAreRefused)
{
    const fs::path file{"/elsewhere/package.json"};
    for (const std::string name : {"version", "help", "help-debug", "h", "?", "daemon", "daemonwait"}) {
        for (const char* value : {R"("1.0.0")", "true", "1", "false"}) {
            const std::map<std::string, UniValue> values{{name, Json(value)}, {"dbcache", Json("450")}};
            const auto error{
                common::CheckSettingsFileValues(file, values, [](const std::string&) { return true; })};
            ASSERT_TRUE(error) << name << " " << value;
            EXPECT_EQ(*error, "Settings file /elsewhere/package.json: the member " + name +
                                  " cannot be set in the settings file, which is read only after that is "
                                  "decided (it is a command-line-only action, decided once when the program "
                                  "starts); give -" +
                                  name +
                                  " on the command line. Remove the member, or remove the file, which will "
                                  "reset settings to default values.")
                << value;
        }
    }
}

TEST(SettingKindsTest, UnregisteredMembersAndFittingValuesPass)
{
    const fs::path file{"/data/settings.json"};
    // The values are near the edges of what fits: an empty wallet name inside an array, a fraction
    // for a text option, and a string for a boolean one. The object under unknownthing fits no
    // kind, so it passes only because the callback below says the name is not registered.
    const std::map<std::string, UniValue> values{
        {"dbcache", Json("450")},
        {"listen", Json("false")},
        {"debug", Json(R"(["mempool", "net"])")},
        {"wallet", Json(R"(["w1", ""])")},
        {"fallbackfee", Json("0.0002")},
        {"server", Json(R"("1")")},
        {"unknownthing", Json("{}")},
    };
    EXPECT_FALSE(common::CheckSettingsFileValues(
        file, values, [](const std::string& name) { return name != "unknownthing"; }));
}

// A key pasted into a member never comes back in the error: only the kind of
// value is named.
TEST(SettingKindsTest, TheValueItselfIsNeverShown)
{
    const std::string key{"cVt4o7BGAig1UXywgGSmARhxMdzP5qvQsxKkSsc1XEkw3tDTQFpy"};
    // The key is placed as a member name inside an object, not as a plain value, so an error that
    // printed the names within a refused object would fail too. dbcache takes whole numbers,
    // booleans and strings, so the object is sure to be refused.
    const std::map<std::string, UniValue> values{{"dbcache", Json(R"({")" + key + R"(": 1})")}};
    const auto error{common::CheckSettingsFileValues(fs::path{"/s.json"}, values,
                                                     [](const std::string&) { return true; })};
    ASSERT_TRUE(error);
    EXPECT_EQ(error->find(key), std::string::npos) << *error;
}

} // namespace
