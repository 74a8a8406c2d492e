#include <common/options/settings.h>


#include <test/fixtures/args_test_util.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using common::SettingsStore;

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.parse_json(text)) << text;
    return value;
}

std::string ListJson(const std::vector<UniValue>& values)
{
    UniValue array{UniValue::JARR};
    for (const auto& v : values) array.append(v);
    return array.to_json();
}

//! A store for the setting "foo" built from JSON texts; an empty text leaves
//! the source without the name. The network section is "regtest".
struct StoreSpec {
    std::string forced;
    std::string command_line; // a JSON array
    std::string rw;
    std::string network; // a JSON array
    std::string default_section; // a JSON array
};

std::vector<UniValue> List(const std::string& text)
{
    const UniValue list{Json(text)};
    const auto values{list.element_values()};
    return {values.begin(), values.end()};
}

SettingsStore MakeStore(const StoreSpec& spec)
{
    SettingsStore store;
    if (!spec.forced.empty()) store.forced_values["foo"] = Json(spec.forced);
    if (!spec.command_line.empty()) store.command_line_values["foo"] = List(spec.command_line);
    if (!spec.rw.empty()) store.rw_settings["foo"] = Json(spec.rw);
    if (!spec.network.empty()) store.config_sections["regtest"]["foo"] = List(spec.network);
    if (!spec.default_section.empty()) store.config_sections[""]["foo"] = List(spec.default_section);
    return store;
}

TEST(SettingsSpanTest, NegationRules)
{
    struct Case {
        std::string values;
        size_t negation_end;
        bool last_negated;
        bool empty;
        std::string visible;
    };
    const Case cases[] = {
        {"[]", 0, false, true, "[]"},
        {R"(["a"])", 0, false, false, R"(["a"])"},
        {"[false]", 1, true, true, "[]"},
        {R"(["a",false])", 2, true, true, "[]"},
        {R"(["a",false,"b","c"])", 2, false, false, R"(["b","c"])"},
        {R"([false,"b",false,"c"])", 3, false, false, R"(["c"])"},
        {"[true]", 0, false, false, "[true]"},
    };
    for (const auto& c : cases) {
        const std::vector<UniValue> values{List(c.values)};
        const common::SettingsSpan span{values};
        EXPECT_EQ(span.negation_end(), c.negation_end) << c.values;
        EXPECT_EQ(span.last_negated(), c.last_negated) << c.values;
        EXPECT_EQ(span.empty(), c.empty) << c.values;
        EXPECT_EQ(ListJson(std::vector<UniValue>(span.begin(), span.end())), c.visible) << c.values;
    }
    const UniValue one{false};
    EXPECT_TRUE(common::SettingsSpan{one}.last_negated());
    EXPECT_TRUE(common::SettingsSpan{}.empty());
}

struct ResolveCase {
    const char* label;
    StoreSpec store;
    bool ignore_default_section;
    bool ignore_nonpersistent;
    bool chain_type_lookup;
    std::string setting; // JSON text of the ResolveSetting result
    std::string list;    // JSON text of the ResolveSettingsList result
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase>
{
};

TEST_P(ResolveTest, SettingAndList)
{
    const ResolveCase& c{GetParam()};
    const SettingsStore store{MakeStore(c.store)};
    EXPECT_EQ(common::ResolveSetting(store, "regtest", "foo", c.ignore_default_section, c.ignore_nonpersistent,
                                     c.chain_type_lookup)
                  .to_json(),
              c.setting);
    if (!c.ignore_nonpersistent && !c.chain_type_lookup) {
        EXPECT_EQ(ListJson(common::ResolveSettingsList(store, "regtest", "foo", c.ignore_default_section)), c.list);
    }
}

const ResolveCase RESOLVE_CASES[] = {
    {"nothing", {}, false, false, false, "null", "[]"},
    {"last command-line value wins", {"", R"(["a","b"])", "", "", ""}, false, false, false, R"("b")", R"(["a","b"])"},
    {"first config value wins", {"", "", "", "", R"(["a","b"])"}, false, false, false, R"("a")", R"(["a","b"])"},
    {"chain lookup takes the last config value", {"", "", "", "", R"(["a","b"])"}, false, false, true, R"("b")", ""},
    {"all sources in priority order", {"", R"(["a"])", R"("b")", "", R"(["c"])"}, false, false, false, R"("a")",
     R"(["a","b","c"])"},
    {"network section before default", {"", "", "", R"(["n"])", R"(["d"])"}, false, false, false, R"("n")",
     R"(["n","d"])"},
    {"command-line negation", {"", "[false]", "", "", R"(["x"])"}, false, false, false, "false", "[]"},
    {"value after negation", {"", R"([false,"a"])", R"("s")", "", R"(["x"])"}, false, false, false, R"("a")",
     R"(["a","x"])"},
    {"forced value alone", {R"("v")", R"(["a"])", R"("s")", "", ""}, false, false, false, R"("v")", R"(["v"])"},
    {"forced value and config", {R"("v")", R"(["a"])", R"("s")", "", R"(["x"])"}, false, false, false, R"("v")",
     R"(["v","x"])"},
    {"nonpersistent ignored", {R"("v")", R"(["a"])", R"("s")", "", R"(["x"])"}, false, true, false, R"("s")", ""},
    {"settings array", {"", "", R"(["w1","w2"])", "", ""}, false, false, false, R"(["w1","w2"])", R"(["w1","w2"])"},
    {"default section ignored", {"", "", "", "", R"(["1"])"}, true, false, false, "null", "[]"},
    {"default negation applies when ignored", {"", "", "", "", "[false]"}, true, false, false, "false", "[]"},
    {"chain lookup skips negation", {"", "[false]", "", "", R"(["1"])"}, false, false, true, R"("1")", ""},
    {"chain lookup of negation alone", {"", "[false]", "", "", ""}, false, false, true, "null", ""},
    {"config negation then value", {"", "", "", "", R"(["a",false,"b","c"])"}, false, false, false, R"("b")",
     R"(["b","c"])"},
    {"network negation hides default", {"", "", "", "[false]", R"(["d"])"}, false, false, false, "false", "[]"},
    {"settings negation keeps config", {"", R"(["a"])", "false", "", R"(["d"])"}, false, false, false, R"("a")",
     R"(["a","d"])"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResolveTest, ::testing::ValuesIn(RESOLVE_CASES),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(OnlyInDefaultSectionTest, Sources)
{
    struct Case {
        StoreSpec store;
        bool expected;
    };
    const Case cases[] = {
        {{"", "", "", "", R"(["1"])"}, true},
        {{"", "", "", "", "[false]"}, false},
        {{"", "", "", R"(["2"])", R"(["1"])"}, false},
        {{"", R"(["2"])", "", "", R"(["1"])"}, false},
        {{"", "[false]", "", "", R"(["1"])"}, true},
        {{R"("2")", "", "", "", R"(["1"])"}, false},
        {{"", "", R"("2")", "", R"(["1"])"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::OnlyInDefaultSection(MakeStore(c.store), "regtest", "foo"), c.expected)
            << c.store.command_line << c.store.network << c.store.default_section;
    }
}

TEST(FindSettingEntryTest, PresentAndAbsent)
{
    std::map<std::string, std::vector<UniValue>> map;
    map["a"].emplace_back("x");
    ASSERT_NE(common::FindSettingEntry(map, "a"), nullptr);
    EXPECT_EQ(common::FindSettingEntry(map, "a")->size(), 1U);
    EXPECT_EQ(common::FindSettingEntry(map, "b"), nullptr);
}

// Conversions of one merged value.
TEST(SettingConversionTest, Table)
{
    struct Case {
        std::string value;
        std::string as_string; // "<none>" for an empty result
        int as_bool;           // -1 for an empty result
        int64_t as_int;        // meaningful only when as_string is not "<none>"
    };
    const Case cases[] = {
        {"null", "<none>", -1, 0},
        {"true", "1", 1, 1},
        {"false", "0", 0, 0},
        {R"("")", "", 1, 0},
        {R"("0")", "0", 0, 0},
        {R"("yes")", "yes", 0, 0},
        {R"(" 1")", " 1", 1, 1},
        {R"("12abc")", "12abc", 1, 12},
        {R"("+5")", "+5", 1, 5},
        {R"("-7")", "-7", 1, -7},
        {"42", "42", -2, 42},
    };
    for (const auto& c : cases) {
        const UniValue value{Json(c.value)};
        const auto text = common::SettingAsString(value);
        if (c.as_string == "<none>") {
            EXPECT_FALSE(text) << c.value;
            EXPECT_EQ(common::SettingAsStringOr(value, "def"), "def");
            EXPECT_FALSE(common::SettingAsInt<int64_t>(value));
            EXPECT_EQ(common::SettingAsIntOr<int>(value, 9), 9);
        } else {
            EXPECT_EQ(text, c.as_string) << c.value;
            EXPECT_EQ(common::SettingAsInt<int64_t>(value), c.as_int) << c.value;
        }
        if (c.as_bool == -2) {
            EXPECT_THROW(common::SettingAsBool(value), UniValue::type_error) << c.value;
        } else if (c.as_bool == -1) {
            EXPECT_FALSE(common::SettingAsBool(value));
            EXPECT_TRUE(common::SettingAsBoolOr(value, true));
        } else {
            EXPECT_EQ(common::SettingAsBool(value), c.as_bool == 1) << c.value;
        }
    }
}

TEST(SettingConversionTest, IntegerRanges)
{
    EXPECT_EQ(common::SettingAsInt<int32_t>(UniValue{"99999999999"}), 2147483647);
    EXPECT_EQ(common::SettingAsInt<int8_t>(UniValue{"-300"}), -128);
    EXPECT_EQ(common::SettingAsInt<uint16_t>(UniValue{"70000"}), 65535);
    EXPECT_EQ(common::SettingAsInt<uint8_t>(Json("255")), 255);
    EXPECT_EQ(common::SettingAsInt<int16_t>(Json("-32768")), -32768);
    EXPECT_EQ(common::SettingAsInt<int8_t>(Json("127")), 127);

    const auto out_of_range = [](auto call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string{e.what()};
        }
        return std::string{"no exception"};
    };
    EXPECT_EQ(out_of_range([] { common::SettingAsInt<uint8_t>(Json("300")); }), "JSON integer out of range");
    EXPECT_EQ(out_of_range([] { common::SettingAsInt<int8_t>(Json("128")); }), "JSON integer out of range");
    EXPECT_EQ(out_of_range([] { common::SettingAsInt<int16_t>(Json("-32769")); }), "JSON integer out of range");
    EXPECT_EQ(out_of_range([] { common::SettingAsInt<uint32_t>(Json("-1")); }), "JSON integer out of range");
    EXPECT_EQ(out_of_range([] { common::SettingAsInt<int64_t>(Json("1.5")); }), "JSON integer out of range");

    EXPECT_THROW(common::SettingAsString(Json("[1]")), UniValue::type_error);
    EXPECT_THROW(common::SettingAsInt<int>(Json("[1]")), UniValue::type_error);
    EXPECT_THROW(common::SettingAsBool(Json("{}")), UniValue::type_error);
}

// The settings file.

const std::string WARNING_MEMBER{
    R"("_warning_": "This file is automatically generated and updated by Vornalith. Please do not edit this file )"
    R"(while the node is running, as any changes might be ignored or overwritten.")"};

struct ReadCase {
    std::string content; // may hold zero bytes
    bool ok;
    std::string error; // with %PATH% for the file's path
    std::string values; // JSON object of what was read
};

TEST(SettingsFileTest, ReadCases)
{
    const std::string invalid{
        "Settings file %PATH% does not contain valid JSON. This may be caused by a crash, power loss, full disk, or "
        "storage error, and can be fixed by removing the file, which will reset settings to default values."};
    // A value of another kind: no settings file at all, which removing would
    // destroy (a PID file, say).
    const auto not_settings{[](const std::string& holds) {
        return "Settings file %PATH% is not a settings file (it holds " + holds +
               ", not a JSON object) and is left as it is; choose another path with -settings=<file>.";
    }};
    // Text that does not begin an object at all (an earlier run's log,
    // notes): some other file, which no removal mends.
    const std::string other_text{
        "Settings file %PATH% is not a settings file (it holds something other than settings: its text does "
        "not begin with '{') and is left as it is; choose another path with -settings=<file>, or move it "
        "away."};
    // A text that begins an object and then is no settings file's.
    const auto other_json{[](const std::string& where) {
        return "Settings file %PATH% is not a settings file (it holds something other than settings: " +
               where + ") and is left as it is; choose another path with -settings=<file>, or move it away.";
    }};
    // A text the user can mend: the cause named, then the way out.
    const auto mend{[](const std::string& cause) {
        return "Settings file %PATH% " + cause +
               ", or remove it, which will reset settings to default values.";
    }};
    const auto zero_tail{[](size_t object) {
        return "Settings file %PATH% holds a complete JSON object followed only by zero bytes, which a "
               "crash, "
               "power loss, full disk, or storage error can leave at the end of a file; it is left as it is. "
               "The settings in it are whole: cut the file after its first " +
               std::to_string(object) +
               " bytes (where the object closes) and it will be read, or remove it, which will reset "
               "settings "
               "to default values.";
    }};
    const std::string not_settings_binary{
        "Settings file %PATH% is not a settings file (it holds binary data) and is left as it is; choose "
        "another path with -settings=<file>."};
    // A duplicate member is the user's to mend: the way out follows the fault.
    const std::string duplicate_way_out{". Correct or remove one of those members, or remove the file, which "
                                        "will reset settings to default values."};
    const ReadCase cases[] = {
        {"{}", true, "", "{}"},
        {R"({"_warning_": "x"})", true, "", "{}"},
        {R"({"a": 1, "b": ["x", "y"], "c": "s"})", true, "", R"({"a":1,"b":["x","y"],"c":"s"})"},
        {"[]", false, not_settings("a JSON array"), "{}"},
        {"[1,2]", false, not_settings("a JSON array"), "{}"},
        {R"("text")", false, not_settings("a JSON string"), "{}"},
        {"23942\n", false, not_settings("a JSON number"), "{}"},
        {R"({"a": 1, "a": 2})", false, "Found duplicate key a in settings file %PATH%" + duplicate_way_out,
         "{}"},
        {R"({"b": 0, "_warning_": 1, "_warning_": 2})", false,
         "Found duplicate key _warning_ in settings file %PATH%" + duplicate_way_out, "{}"},
        {"", false, mend("is empty; write the settings into it as a JSON object"), "{}"},
        {"  \n\t", false, mend("holds only white space; write the settings into it as a JSON object"), "{}"},
        {"\xEF\xBB\xBF{}", false,
         mend("begins with a byte order mark, which JSON must not; save it as UTF-8 without one"), "{}"},
        {"{\"n\xE4me\": 1", false, mend("is not UTF-8 text; save it as UTF-8"), "{}"},
        {"notes in Latin-1: \xE4", false, mend("is not UTF-8 text; save it as UTF-8"), "{}"},
        {R"({"a": )", false, invalid, "{}"},
        {"\n  {\"a\": 1,", false, invalid, "{}"},
        {"2027-01-02T19:00:00Z Vornalith version v1.0.0\n2027-01-02T19:00:01Z Using data directory /d\n",
         false, other_text, "{}"},
        {"some notes of mine\n", false, other_text, "{}"},
        {"  [1, 2", false, other_text, "{}"},
        // A log of JSON lines, or a text that begins with '{' and is no
        // JSON: some other file, named by where it stops being settings.
        {"{} {}", false,
         other_json("its first JSON object closes, and more text follows it at line 1, column 4"), "{}"},
        {"{\"ts\":1,\"event\":\"login\"}\n{\"ts\":2,\"event\":\"logout\"}\n", false,
         other_json("its first JSON object closes, and more text follows it at line 2, column 1"), "{}"},
        {"{\"a\": 1}}", false,
         other_json("its first JSON object closes, and more text follows it at line 1, column 9"), "{}"},
        {"{ color: red; }\n", false, other_json("its text stops being JSON at line 1, column 3"), "{}"},
        {"{\n  \"a\": 1,\n  \"b\": 01\n}", false, other_json("its text stops being JSON at line 3, column 8"),
         "{}"},
        {"{\"a\": [1, 2}", false, other_json("its text stops being JSON at line 1, column 12"), "{}"},
        {"{\"a\": nul }", false, other_json("its text stops being JSON at line 1, column 7"), "{}"},
        // An object cut short anywhere is the node's file: removing it mends it.
        {"{\"a\": 1, \"b\": [1, 2", false, invalid, "{}"},
        {"{\"a\": {\"b\": \"te", false, invalid, "{}"},
        {"{\"a\": tr", false, invalid, "{}"},
        {"{\"a\": -1.5e", false, invalid, "{}"},
        {"{\"a\"", false, invalid, "{}"},
        {"{\"a\\", false, invalid, "{}"},
        // A whole object and then only the zero bytes a crash or a full
        // disk leaves: the node's own file, damaged at its end, its
        // settings all there.
        {std::string{"{\"a\": 1}\0\0\0\0", 12}, false, zero_tail(8), "{}"},
        {std::string{"{\n  \"a\": [1, 2]\n}\n\0\0\n\0", 22}, false, zero_tail(17), "{}"},
        // Zero bytes and then more is no such tail: some other file.
        {std::string{"{\"a\": 1}\0\0x", 11}, false, not_settings_binary, "{}"},
    };
    for (const auto& c : cases) {
        TempLogDir dir;
        const fs::path path{WriteTextFile(dir.Path(), "settings.json", c.content)};
        std::map<std::string, UniValue> values{{"stale", UniValue{1}}};
        std::vector<std::string> errors{"stale"};
        EXPECT_EQ(common::ReadSettingsJson(path, values, errors), c.ok) << c.content;
        UniValue object{UniValue::JOBJ};
        for (const auto& [name, value] : values) object.append_pair(name, value);
        EXPECT_EQ(object.to_json(), c.values) << c.content;
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << c.content;
        } else {
            std::string expected{c.error};
            expected.replace(expected.find("%PATH%"), 6, path.string());
            ASSERT_EQ(errors.size(), 1U) << c.content;
            EXPECT_EQ(errors[0], expected);
        }
    }
}

TEST(SettingsFileTest, MissingFileIsNoError)
{
    TempLogDir dir;
    std::map<std::string, UniValue> values{{"stale", UniValue{1}}};
    std::vector<std::string> errors{"stale"};
    EXPECT_TRUE(common::ReadSettingsJson(dir.Path() / "absent.json", values, errors));
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(errors.empty());
}

TEST(SettingsFileTest, UnreadableFile)
{
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
    TempLogDir dir;
    const fs::path path{WriteTextFile(dir.Path(), "settings.json", "{}")};
    std::filesystem::permissions(path, std::filesystem::perms::none);
    std::map<std::string, UniValue> values;
    std::vector<std::string> errors;
    EXPECT_FALSE(common::ReadSettingsJson(path, values, errors));
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], "Unable to open settings file " + path.string() +
                             ": Permission denied (13). Please check permissions.");

    // A directory that cannot be searched: existence itself is unknown.
    const fs::path locked{dir.Path() / "locked"};
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_THROW(common::ReadSettingsJson(locked / "settings.json", values, errors),
                 std::filesystem::filesystem_error);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(SettingsFileTest, ReadErrorsAreReportedNotThrown)
{
    // Both open for reading and then fail to read: a directory in the file's
    // place (EISDIR) and the process's own memory at offset 0 (EIO).
    TempLogDir dir;
    const fs::path directory{dir.Path() / "directory.json"};
    std::filesystem::create_directories(directory / "inside");
    const fs::path failing{dir.Path() / "failing.json"};
    std::filesystem::create_symlink("/proc/self/mem", failing);
    // A pipe without a writer would hold the read for ever, and /dev/zero
    // never ends: both are refused without a read.
    const fs::path pipe{dir.Path() / "pipe.json"};
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const fs::path zero{dir.Path() / "zero.json"};
    std::filesystem::create_symlink("/dev/zero", zero);
    // A socket cannot be opened at all, and a device of the null device's
    // numbers (the test's own, made only where the test may) holds no
    // settings: neither is taken for an empty file. Each is named by kind.
    const fs::path socket_path{dir.Path() / "socket.json"};
    const int sock{::socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(sock);
    const fs::path null_device{dir.Path() / "null.json"};
    const bool device_made{::mknod(null_device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0};
    const auto not_regular{[](const fs::path& path, const std::string& kind) {
        return "Settings file " + path.string() + " is " + kind +
               ", not a regular file; put the file itself there, or remove it, which will reset settings to default values.";
    }};
    // Through a link, the text says it is one, where it leads, and that the
    // link is what to remove or replace.
    const auto through_link{[](const fs::path& link, const fs::path& target, const std::string& kind) {
        return "Settings file " + link.string() + " is a link to '" + target.string() + "', which is " +
               kind +
               ", not a regular file; it is left as it is. Remove the link (what it leads to is kept), which "
               "will reset settings to default values, or choose another path with -settings=<file>.";
    }};
    const fs::path folder_link{dir.Path() / "folder-link.json"};
    std::filesystem::create_symlink(directory, folder_link);
    const fs::path pipe_link{dir.Path() / "pipe-link.json"};
    std::filesystem::create_symlink("pipe.json", pipe_link);
    // The directory is said to be one.
    std::vector<std::pair<fs::path, std::string>> rows{
        {directory, "Failed reading settings file " + directory.string() + ": it is a directory, not a file"},
        {failing, "Failed reading settings file " + failing.string() + ": Input/output error (5)"},
        {pipe, not_regular(pipe, "a named pipe")},
        {zero, through_link(zero, "/dev/zero", "a device")},
        {folder_link, through_link(folder_link, directory, "a folder")},
        {pipe_link, through_link(pipe_link, pipe, "a named pipe")},
        {socket_path, not_regular(socket_path, "a socket")},
    };
    if (device_made) rows.emplace_back(null_device, not_regular(null_device, "a device"));
    for (const auto& [path, error] : rows) {
        std::map<std::string, UniValue> values{{"stale", UniValue{1}}};
        std::vector<std::string> errors{"stale"};
        EXPECT_FALSE(common::ReadSettingsJson(path, values, errors)) << path;
        EXPECT_TRUE(values.empty()) << path;
        EXPECT_EQ(errors, std::vector<std::string>{error});
    }
}

// A huge file at the settings file or the ban list (a sparse one of 4 GiB) is
// refused before it is read into memory, its size and the limit told.
TEST(SettingsFileTest, LargeFilesAreRefusedUnread)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "large.json"};
    const uint64_t size{uint64_t{4} << 30};
    {
        const int fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)};
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    // The ban list is read as such a file too, under its own name.
    constexpr common::JsonFileKind ban_list{"Ban list file", "ban list file", "clear the ban list"};
    const std::pair<const common::JsonFileKind*, std::string> kinds[] = {
        {&common::SETTINGS_FILE, "Settings file"},
        {&ban_list, "Ban list file"},
    };
    for (const auto& [kind, name] : kinds) {
        std::map<std::string, UniValue> values{{"stale", UniValue{1}}};
        std::vector<std::string> errors;
        EXPECT_FALSE(common::ReadSettingsJson(path, values, errors, *kind)) << name;
        EXPECT_TRUE(values.empty()) << name;
        EXPECT_EQ(errors, std::vector<std::string>{name + " " + path.string() +
                                                   " is 4294967296 bytes long, more than the 67108864 bytes "
                                                   "such a file is read at; put the file itself there, or "
                                                   "remove it, which will " +
                                                   std::string{kind->removal_effect} + "."})
            << name;
    }
}

TEST(SettingsFileTest, WriteLayoutByteForByte)
{
    TempLogDir dir;
    const fs::path path{dir.Path() / "settings.json"};
    std::vector<std::string> errors;

    ASSERT_TRUE(common::WriteSettingsJson(path, {}, errors));
    EXPECT_EQ(ReadFileText(path), "{\n    " + WARNING_MEMBER + "\n}\n");

    const std::map<std::string, UniValue> values{
        {"wallet", Json(R"(["w1","w2"])")},
        {"b", UniValue{"text"}},
        {"a", UniValue{1}},
    };
    ASSERT_TRUE(common::WriteSettingsJson(path, values, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(ReadFileText(path), "{\n"
                                       "    " + WARNING_MEMBER + ",\n"
                                       "    \"a\": 1,\n"
                                       "    \"b\": \"text\",\n"
                                       "    \"wallet\": [\n"
                                       "        \"w1\",\n"
                                       "        \"w2\"\n"
                                       "    ]\n"
                                       "}\n");

    std::map<std::string, UniValue> read;
    ASSERT_TRUE(common::ReadSettingsJson(path, read, errors));
    EXPECT_EQ(read.size(), 3U);
    EXPECT_EQ(read.at("wallet").to_json(), R"(["w1","w2"])");
    EXPECT_EQ(read.at("a").to_json(), "1");
}

TEST(SettingsFileTest, WriteFailures)
{
    TempLogDir dir;
    std::vector<std::string> errors;
    const fs::path missing_dir{dir.Path() / "no" / "settings.json"};
    EXPECT_FALSE(common::WriteSettingsJson(missing_dir, {}, errors));
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0], "Error: Unable to open settings file " + missing_dir.string() +
                             " for writing: No such file or directory (2)");

    // Written through a temporary file: the texts name the file it is for.
    errors.clear();
    const fs::path named{dir.Path() / "no" / "named.json"};
    EXPECT_FALSE(common::WriteSettingsJson(missing_dir, {}, errors, named));
    EXPECT_EQ(errors, std::vector<std::string>{"Error: Unable to open settings file " + named.string() +
                                               " for writing: No such file or directory (2)"});

    // A full disk shows only when the data is pushed out; the writer must
    // report it instead of success.
    if (std::filesystem::exists("/dev/full")) {
        errors.clear();
        EXPECT_FALSE(common::WriteSettingsJson("/dev/full", {}, errors));
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0], "Error: Unable to write settings file /dev/full: No space left on device (28)");
    }
}

} // namespace
