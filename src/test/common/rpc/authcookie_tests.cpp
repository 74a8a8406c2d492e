#include <common/rpc/authcookie.h>

#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_options.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace {

namespace stdfs = std::filesystem;

std::string ReadFile(const stdfs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

stdfs::perms Mode(const stdfs::path& path) { return stdfs::status(path).permissions() & stdfs::perms::mask; }

bool LogHas(const LogCapture& log, const std::string& text)
{
    const auto lines{log.Lines()};
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != l.npos; });
}

class AuthCookieTest : public ::testing::Test
{
protected:
    TempLogDir m_dir;
    stdfs::path NetDir() const { return m_dir.Path() / "regtest"; }
    void Options(const std::vector<std::string>& words) { SetRPCTestOptions(m_dir.Path(), words); }
};

TEST_F(AuthCookieTest, PathsResolveUnderTheNetworkDirectory)
{
    Options({});
    EXPECT_EQ(AuthCookiePath(false), NetDir() / ".cookie");
    EXPECT_EQ(AuthCookiePath(true), NetDir() / ".cookie.tmp");
    Options({"-rpccookiefile=sub/name"});
    EXPECT_EQ(AuthCookiePath(false), NetDir() / "sub" / "name");
    EXPECT_EQ(AuthCookiePath(true), NetDir() / "sub" / "name.tmp");
    const stdfs::path absolute{m_dir.Path() / "elsewhere" / "c"};
    Options({"-rpccookiefile=" + absolute.string()});
    EXPECT_EQ(AuthCookiePath(false), absolute);
    Options({"-norpccookiefile"});
    EXPECT_TRUE(AuthCookiePath(false).empty());
    EXPECT_TRUE(AuthCookiePath(true).empty());
}

TEST_F(AuthCookieTest, WrittenCookieIsOwnerOnlyAndExact)
{
    Options({});
    const mode_t old_mask{umask(022)};
    LogCapture log;
    std::string user{"u"};
    std::string password{"p"};
    const AuthCookieResult result{GenerateAuthCookie(std::nullopt, user, password)};
    umask(old_mask);
    ASSERT_EQ(result, AuthCookieResult::Ok);
    const stdfs::path path{NetDir() / ".cookie"};
    const std::string contents{ReadFile(path)};
    EXPECT_EQ(contents.size(), 75u);
    EXPECT_EQ(contents, "__cookie__:" + password);
    EXPECT_EQ(user, "__cookie__");
    ASSERT_EQ(password.size(), 64u);
    EXPECT_TRUE(std::all_of(password.begin(), password.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(Mode(path), stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_FALSE(stdfs::exists(NetDir() / ".cookie.tmp"));
    EXPECT_TRUE(LogHas(log, "Permissions used for cookie: rw-------"));
    // The password never reaches the log.
    EXPECT_FALSE(LogHas(log, password));

    std::string read;
    ASSERT_EQ(ReadAuthCookie(read), AuthCookieResult::Ok);
    EXPECT_EQ(read, contents);

    // A second run replaces the file with a new password.
    std::string second;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, second), AuthCookieResult::Ok);
    EXPECT_NE(second, password);
    EXPECT_EQ(ReadFile(path), "__cookie__:" + second);

    DeleteAuthCookie();
    EXPECT_FALSE(stdfs::exists(path));
    // Gone already: no warning.
    log.Clear();
    DeleteAuthCookie();
    EXPECT_FALSE(LogHas(log, "Unable to remove"));
}

TEST_F(AuthCookieTest, PermissionWordsWidenReadAccess)
{
    Options({});
    struct Case
    {
        stdfs::perms perms;
        std::string text;
    };
    using P = stdfs::perms;
    for (const Case& c :
         {Case{P::owner_read | P::owner_write | P::group_read, "rw-r-----"},
          Case{P::owner_read | P::owner_write | P::group_read | P::others_read, "rw-r--r--"}}) {
        LogCapture log;
        std::string user;
        std::string password;
        ASSERT_EQ(GenerateAuthCookie(c.perms, user, password), AuthCookieResult::Ok);
        EXPECT_EQ(Mode(NetDir() / ".cookie"), c.perms);
        EXPECT_TRUE(LogHas(log, "Permissions used for cookie: " + c.text));
    }
}

TEST_F(AuthCookieTest, FailuresLeaveOutputsAndFiles)
{
    std::string user{"kept-user"};
    std::string password{"kept-password"};

    Options({"-norpccookiefile"});
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Disabled);
    std::string read{"x"};
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Disabled);
    EXPECT_TRUE(stdfs::is_empty(NetDir()));

    Options({"-rpccookiefile=missing/dir/.cookie"});
    {
        LogCapture log;
        EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Error);
        EXPECT_TRUE(LogHas(log, "Unable to open cookie authentication file"));
    }
    EXPECT_EQ(ReadAuthCookie(read), AuthCookieResult::Error);
    EXPECT_FALSE(stdfs::exists(NetDir() / "missing"));

    // A link planted at the temporary path is not followed: the file it
    // points to is neither written nor widened.
    Options({});
    const stdfs::path victim{m_dir.Path() / "victim"};
    std::ofstream{victim} << "untouched";
    stdfs::permissions(victim,
                       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_read);
    stdfs::create_symlink(victim, NetDir() / ".cookie.tmp");
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Error);
    EXPECT_EQ(ReadFile(victim), "untouched");
    EXPECT_FALSE(stdfs::exists(NetDir() / ".cookie"));

    EXPECT_EQ(user, "kept-user");
    EXPECT_EQ(password, "kept-password");
}

TEST_F(AuthCookieTest, CookieThatCannotBeWrittenFullyIsAnError)
{
    Options({});
    LogCapture log;
    std::string user;
    std::string password;
    const AuthCookieResult result{[&] {
        const FileSizeLimit limit{20};
        return GenerateAuthCookie(std::nullopt, user, password);
    }()};
    EXPECT_EQ(result, AuthCookieResult::Error);
    EXPECT_TRUE(LogHas(log, "Unable to write cookie authentication file"));
    EXPECT_FALSE(stdfs::exists(NetDir() / ".cookie"));
    EXPECT_FALSE(stdfs::exists(NetDir() / ".cookie.tmp"));
    EXPECT_TRUE(password.empty());
}

TEST_F(AuthCookieTest, ReaderTakesTheFirstLineWithinItsBound)
{
    Options({});
    std::string read;
    std::ofstream{NetDir() / ".cookie"} << "first:line\nsecond";
    ASSERT_EQ(ReadAuthCookie(read), AuthCookieResult::Ok);
    EXPECT_EQ(read, "first:line");
    std::ofstream{NetDir() / ".cookie", std::ios::trunc};
    ASSERT_EQ(ReadAuthCookie(read), AuthCookieResult::Ok);
    EXPECT_EQ(read, "");
    std::ofstream{NetDir() / ".cookie", std::ios::trunc} << std::string(MAX_AUTH_COOKIE_READ * 4, 'a');
    ASSERT_EQ(ReadAuthCookie(read), AuthCookieResult::Ok);
    EXPECT_EQ(read.size(), MAX_AUTH_COOKIE_READ);
}

} // namespace
