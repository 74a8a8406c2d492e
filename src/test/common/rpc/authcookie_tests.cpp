#include <common/rpc/authcookie.h>

#include <compat/files.h>

#include <test/fixtures/file_size_limit.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_options.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

std::string ReadFile(const stdfs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

stdfs::perms Mode(const stdfs::path& path) { return stdfs::status(path).permissions() & stdfs::perms::mask; }

void WriteBytes(const stdfs::path& path, const std::string& bytes)
{
    std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

//! The temporary name this process writes the cookie `path` under.
stdfs::path TempOf(const stdfs::path& path)
{
    return path.string() + "." + std::to_string(getpid()) + ".tmp";
}

//! A cookie as a node writes it, with another password.
std::string AnotherCookie() { return "__cookie__:" + std::string(64, 'a'); }

//! The identity and bytes of a file, to show it untouched.
struct Untouched
{
    explicit Untouched(const stdfs::path& path) : m_path{path}, m_bytes{ReadFile(path)}
    {
        struct stat st
        {
        };
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        m_inode = st.st_ino;
    }
    bool Holds() const
    {
        struct stat st
        {
        };
        return stat(m_path.c_str(), &st) == 0 && st.st_ino == m_inode && ReadFile(m_path) == m_bytes;
    }
    stdfs::path m_path;
    std::string m_bytes;
    ino_t m_inode{0};
};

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
    EXPECT_EQ(AuthCookiePath(true), TempOf(NetDir() / ".cookie"));
    Options({"-rpccookiefile=sub/name"});
    EXPECT_EQ(AuthCookiePath(false), NetDir() / "sub" / "name");
    EXPECT_EQ(AuthCookiePath(true), TempOf(NetDir() / "sub" / "name"));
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
    EXPECT_FALSE(stdfs::exists(TempOf(NetDir() / ".cookie")));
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

TEST_F(AuthCookieTest, APathThatIsNotUtf8IsRefusedAsSuchNotAsTurnedOff)
{
    // A Latin-1 folder name: the value names no path the node can use, and
    // no -norpccookiefile was given.
    Options({"-rpccookiefile=/tmp/M\xfcller/.cookie"});
    const std::string expected{"The cookie file path given with -rpccookiefile, '/tmp/M\\xfcller/.cookie', "
                               "is not UTF-8 text and cannot "
                               "be used; give the cookie file's path as UTF-8 text with -rpccookiefile "
                               "(rename a folder whose name is "
                               "not)"};
    std::string read{"x"};
    std::string reason;
    EXPECT_EQ(ReadAuthCookie(read, &reason), AuthCookieResult::Error);
    EXPECT_EQ(reason, expected + ", or -rpcpassword");
    EXPECT_EQ(reason.find('\xfc'), std::string::npos);

    std::string user{"kept-user"};
    std::string password{"kept-password"};
    LogCapture log;
    reason.clear();
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password, &reason), AuthCookieResult::Error);
    EXPECT_EQ(reason, expected + ", or turn the cookie off with -norpccookiefile and use -rpcauth.");
    EXPECT_TRUE(LogHas(log, expected));
    EXPECT_EQ(user, "kept-user");
    EXPECT_TRUE(stdfs::is_empty(NetDir()));

    // Beside the stray byte a control character is shown escaped too, and a
    // well-formed character as written.
    Options({"-rpccookiefile=/tmp/a\x1b\xc3\xa9\xff"});
    EXPECT_EQ(ReadAuthCookie(read, &reason), AuthCookieResult::Error);
    EXPECT_NE(reason.find("'/tmp/a\\x1b\xc3\xa9\\xff'"), std::string::npos) << reason;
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
    stdfs::create_symlink(victim, TempOf(NetDir() / ".cookie"));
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
    EXPECT_FALSE(stdfs::exists(TempOf(NetDir() / ".cookie")));
    EXPECT_TRUE(password.empty());
}

//! What start-up shows for a file at the cookie path that the node did not
//! write: the path, what is there and the way out.
std::string Refusal(const stdfs::path& path, const std::string& what)
{
    return "The file " + path.string() + " is not a cookie file this node wrote (" + what +
           ") and won't be replaced; remove it or choose another path with -rpccookiefile.";
}

//! The same for a file of other content (or a database): it is someone's
//! data, so no removal is offered.
std::string LeftRefusal(const stdfs::path& path, const std::string& what)
{
    return "The file " + path.string() + " is not a cookie file this node wrote (" + what +
           ") and won't be replaced; it is left as it is. Choose another path with -rpccookiefile, or move "
           "the file away.";
}

TEST_F(AuthCookieTest, AUsersFileAtThePathIsNeitherWrittenNorRemoved)
{
    const stdfs::path notes{m_dir.Path() / "notes"};
    Options({"-rpccookiefile=" + notes.string()});
    // Anything but exactly what the node writes is the user's: text, a
    // cookie with a line end, upper-case digits, a short password, another
    // user, an empty file; a database (another node's wallet) is named so.
    const std::string other{"a file of other content"};
    const std::string database{"a database (a wallet's, perhaps)"};
    std::string legacy(4096, '\0');
    legacy.replace(12, 4, "\x62\x31\x05\x00", 4);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"my notes\nline two\n", other},
        {AnotherCookie() + "\n", other},
        {"__cookie__:" + std::string(64, 'A'), other},
        {"__cookie__:" + std::string(63, 'a'), other},
        {"__other__:" + std::string(64, 'a'), other},
        {std::string{}, other},
        {std::string{"SQLite format 3\0", 16} + std::string(4080, '\0'), database},
        {legacy, database},
    };
    for (const auto& [bytes, what] : cases) {
        WriteBytes(notes, bytes);
        const Untouched kept{notes};
        LogCapture log;
        std::string user{"kept-user"};
        std::string password{"kept-password"};
        std::string reason;
        EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password, &reason), AuthCookieResult::Error);
        EXPECT_EQ(reason, LeftRefusal(notes, what));
        EXPECT_TRUE(LogHas(log, reason));
        EXPECT_EQ(user, "kept-user");
        EXPECT_EQ(password, "kept-password");
        EXPECT_FALSE(stdfs::exists(TempOf(notes)));
        // The shutdown leaves it too, whatever an earlier start of this
        // process wrote.
        DeleteAuthCookie();
        EXPECT_TRUE(kept.Holds());
    }
}

TEST_F(AuthCookieTest, AUsersFileAtTheTemporaryPathIsKept)
{
    const stdfs::path path{NetDir() / ".cookie"};
    const stdfs::path temp{TempOf(NetDir() / ".cookie")};
    Options({});
    WriteBytes(temp, "draft of a letter\n");
    const Untouched kept{temp};
    std::string user;
    std::string password;
    std::string reason;
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password, &reason), AuthCookieResult::Error);
    EXPECT_EQ(reason, LeftRefusal(temp, "a file of other content"));
    EXPECT_TRUE(kept.Holds());
    EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(AuthCookieTest, ACookieLeftByAKilledRunIsReplaced)
{
    const stdfs::path path{NetDir() / ".cookie"};
    const stdfs::path temp{TempOf(NetDir() / ".cookie")};
    Options({});
    // Killed after its rename, and killed between the write of the
    // temporary file and the rename, or between its creation and its write
    // (an empty temporary file).
    for (const std::string& left_temp : {"__cookie__:" + std::string(64, 'b'), std::string{}}) {
        WriteBytes(path, AnotherCookie());
        WriteBytes(temp, left_temp);
        std::string user;
        std::string password;
        ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok)
            << "left: '" << left_temp << "'";
        EXPECT_EQ(ReadFile(path), "__cookie__:" + password);
        EXPECT_FALSE(stdfs::exists(temp));
        DeleteAuthCookie();
        EXPECT_FALSE(stdfs::exists(path));
    }
}

// A racing program exchanges a user's file with what is at the cookie path
// at the moment the cookie an earlier run left there is removed: the earlier
// cookie is replaced by exchange and goes from a name of its own, so the
// entry the racer takes from the path is the new cookie, and the user's
// file keeps its name (a second name of it, the witness, shows it), also
// once the node stops.
TEST_F(AuthCookieTest, AUsersFileExchangedAtThePathAsTheLeftCookieGoesIsKept)
{
    const stdfs::path path{NetDir() / ".cookie"};
    const stdfs::path user{m_dir.Path() / "u"};
    const stdfs::path witness{m_dir.Path() / "witness"};
    Options({});
    WriteBytes(path, AnotherCookie());
    WriteBytes(user, "user's letter\n");
    stdfs::create_hard_link(user, witness);
    bool raced{false};
    compat::SetHeldFileRemovalHook([&](const std::string&) {
        if (raced) return;
        raced = true;
        ASSERT_EQ(renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
    });
    std::string user_name;
    std::string password;
    const AuthCookieResult result{GenerateAuthCookie(std::nullopt, user_name, password)};
    compat::SetHeldFileRemovalHook({});
    EXPECT_EQ(result, AuthCookieResult::Ok);
    EXPECT_TRUE(raced);
    EXPECT_EQ(stdfs::hard_link_count(witness), 2u);
    DeleteAuthCookie();
    EXPECT_EQ(stdfs::hard_link_count(witness), 2u);
    EXPECT_EQ(ReadFile(witness), "user's letter\n");
}

// A run killed while its cookie is under the temporary name (where no file
// without a name can be made) leaves `<cookie>.<pid>.tmp`: the next start
// removes it once that process is gone, and names it in the log; a file of
// that form for a running process, one of another form and a user's
// folder stay.
TEST_F(AuthCookieTest, TheTemporaryOfAKilledRunIsRemovedAtTheNextStart)
{
    const stdfs::path path{NetDir() / ".cookie"};
    Options({});
    stdfs::create_directories(NetDir());
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the node's write under the temporary name leaves.
        const std::string temp{path.string() + "." + std::to_string(getpid()) + ".tmp"};
        compat::FileIdentity identity;
        if (compat::WriteNewPrivateFile(temp, AnotherCookie(), 0600, identity) !=
            compat::PrivateWriteResult::Ok) {
            _exit(2);
        }
        raise(SIGKILL);
        _exit(3);
    }
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const stdfs::path left{path.string() + "." + std::to_string(child) + ".tmp"};
    ASSERT_TRUE(stdfs::exists(left));
    // A running process's (the test's parent), a name of another form, a
    // folder of the form.
    const stdfs::path running{path.string() + "." + std::to_string(getppid()) + ".tmp"};
    const stdfs::path other_form{path.string() + "." + std::to_string(child) + ".tmp.keep"};
    const stdfs::path folder{path.string() + ".1.tmp"};
    WriteBytes(running, AnotherCookie());
    WriteBytes(other_form, AnotherCookie());
    stdfs::create_directory(folder);
    LogCapture log;
    std::string user;
    std::string password;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    EXPECT_FALSE(stdfs::exists(left));
    EXPECT_TRUE(LogHas(log, "Removed " + left.string() + ", a temporary file that an ended run"));
    EXPECT_TRUE(stdfs::exists(running));
    EXPECT_TRUE(stdfs::exists(other_form));
    EXPECT_TRUE(stdfs::is_directory(folder));
    DeleteAuthCookie();
}

// A user's file under a temporary's name of an ended run is no cookie: it
// stays, and the log says so.
TEST_F(AuthCookieTest, AUsersFileNamedLikeATemporaryOfAnEndedRunIsKept)
{
    const stdfs::path path{NetDir() / ".cookie"};
    Options({});
    stdfs::create_directories(NetDir());
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const stdfs::path notes{path.string() + "." + std::to_string(child) + ".tmp"};
    WriteBytes(notes, "the user's own notes\n");
    const Untouched kept{notes};
    LogCapture log;
    std::string user;
    std::string password;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    EXPECT_TRUE(kept.Holds());
    EXPECT_TRUE(LogHas(log, "Left " + notes.string() +
                                " as it is: it is named like a temporary file of this "
                                "node, but holds something else."));
    DeleteAuthCookie();
}

// A run killed while it removes its cookie at stop leaves the cookie under
// the name its removal drew ("<cookie>.removing-<16 hex>"): the next start
// removes that dead credential; a user's file under such a name stays.
TEST_F(AuthCookieTest, ACookieLeftByARemovalThatWasKilledGoesAtTheNextStart)
{
    const stdfs::path path{NetDir() / ".cookie"};
    Options({});
    std::string user;
    std::string password;
    const pid_t child{fork()};
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string child_user;
        std::string child_password;
        if (GenerateAuthCookie(std::nullopt, child_user, child_password) != AuthCookieResult::Ok) _exit(2);
        compat::SetHeldFileRemovalHook([](const std::string&) { raise(SIGKILL); });
        DeleteAuthCookie();
        _exit(3);
    }
    int status{0};
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<stdfs::path> left;
    for (const auto& entry : stdfs::directory_iterator(NetDir())) {
        if (entry.path().filename().string().starts_with(".cookie.removing-")) left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 1u);
    const stdfs::path users{path.string() + ".removing-0123456789abcdef"};
    WriteBytes(users, "the user's own notes\n");
    const Untouched kept{users};
    LogCapture log;
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    EXPECT_FALSE(stdfs::exists(left[0]));
    EXPECT_TRUE(
        LogHas(log, "Removed " + left[0].string() + ", the cookie file of an ended run of this node"));
    EXPECT_TRUE(kept.Holds());
    DeleteAuthCookie();
}

TEST_F(AuthCookieTest, ARunKilledWhileItWritesItsCookieLeavesNoFile)
{
    const stdfs::path path{NetDir() / ".cookie"};
    Options({});
    // A child writes its cookie and is killed the moment the file is
    // complete but not yet named: with no cookie at the path, and with one
    // an earlier run left. Nothing of the child's cookie stays in the folder.
    for (const bool left_cookie : {false, true}) {
        if (left_cookie) WriteBytes(path, AnotherCookie());
        const pid_t child{fork()};
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetAuthCookieNamingHook([] { kill(getpid(), SIGKILL); });
            std::string user;
            std::string password;
            GenerateAuthCookie(std::nullopt, user, password);
            _exit(0);
        }
        int status{0};
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << left_cookie;
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator{NetDir()}) {
            const std::string name{entry.path().filename().string()};
            if (name.starts_with(".cookie")) names.push_back(name);
        }
        EXPECT_EQ(names, left_cookie ? std::vector<std::string>{".cookie"} : std::vector<std::string>{})
            << left_cookie;
        if (left_cookie) {
            EXPECT_EQ(ReadFile(path), AnotherCookie());
        }
        stdfs::remove(path);
    }
}

TEST_F(AuthCookieTest, AFileSavedAtThePathWhileTheCookieIsWrittenIsKept)
{
    const stdfs::path path{NetDir() / ".cookie"};
    const stdfs::path temp{TempOf(NetDir() / ".cookie")};
    Options({});
    // Between the look at the path and the cookie taking its name, a file is
    // saved there the ordinary way (written under another name, renamed
    // onto the path): into a name that was free, or over the cookie an
    // earlier run left; or a folder is made there, or another node's cookie
    // appears.
    struct Case
    {
        const char* what;
        bool left_cookie;
        std::function<void()> save;
        std::string found;
    };
    const auto save_file = [&](const std::string& bytes) {
        const stdfs::path draft{m_dir.Path() / "draft"};
        WriteBytes(draft, bytes);
        stdfs::rename(draft, path);
    };
    const std::vector<Case> cases{
        {"a user's file, the name free", false, [&] { save_file("my notes\n"); }, "a file of other content"},
        {"a user's file over a left cookie", true, [&] { save_file("my notes\n"); },
         "a file of other content"},
        {"a folder", false, [&] { stdfs::create_directory(path); }, "a directory"},
        {"another node's cookie", false, [&] { save_file(AnotherCookie()); },
         "a file put there while this node wrote its cookie"},
        {"another node's cookie over a left one", true,
         [&] { save_file("__cookie__:" + std::string(64, 'c')); },
         "a file put there while this node wrote its cookie"},
    };
    for (const Case& c : cases) {
        if (c.left_cookie) WriteBytes(path, AnotherCookie());
        std::optional<Untouched> kept;
        SetAuthCookieNamingHook([&] {
            c.save();
            if (!stdfs::is_directory(path)) kept.emplace(path);
        });
        LogCapture log;
        std::string user{"kept-user"};
        std::string password{"kept-password"};
        std::string reason;
        EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password, &reason), AuthCookieResult::Error)
            << c.what;
        SetAuthCookieNamingHook({});
        EXPECT_EQ(reason,
                  c.found == "a file of other content" ? LeftRefusal(path, c.found) : Refusal(path, c.found))
            << c.what;
        EXPECT_TRUE(LogHas(log, reason)) << c.what;
        EXPECT_EQ(user, "kept-user");
        EXPECT_EQ(password, "kept-password");
        EXPECT_FALSE(stdfs::exists(temp)) << c.what;
        if (kept) {
            EXPECT_TRUE(kept->Holds()) << c.what;
        } else {
            EXPECT_TRUE(stdfs::is_directory(path)) << c.what;
        }
        // Nor does the shutdown remove it.
        DeleteAuthCookie();
        if (kept) {
            EXPECT_TRUE(kept->Holds()) << c.what;
        }
        stdfs::remove_all(path);
    }
}

TEST_F(AuthCookieTest, ALinkOrAFolderAtThePathIsKept)
{
    const stdfs::path path{NetDir() / ".cookie"};
    // A link is the user's even when it leads to a cookie, and a link that
    // leads nowhere, or a link at the temporary path, as well.
    const stdfs::path target{m_dir.Path() / "target"};
    WriteBytes(target, AnotherCookie());
    const Untouched kept{target};
    Options({});
    struct Case
    {
        stdfs::path link;
        stdfs::path to;
    };
    for (const Case& c : {Case{path, target}, Case{path, m_dir.Path() / "nowhere"},
                          Case{TempOf(NetDir() / ".cookie"), target}}) {
        stdfs::create_symlink(c.to, c.link);
        std::string user;
        std::string password;
        std::string reason;
        EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password, &reason), AuthCookieResult::Error);
        EXPECT_EQ(reason, Refusal(c.link, "a symbolic link"));
        EXPECT_TRUE(stdfs::is_symlink(c.link));
        EXPECT_EQ(stdfs::read_symlink(c.link), c.to);
        EXPECT_TRUE(kept.Holds());
        EXPECT_FALSE(stdfs::is_regular_file(stdfs::symlink_status(path)));
        stdfs::remove(c.link);
    }

    stdfs::create_directories(path / "inside");
    std::string user;
    std::string password;
    std::string reason;
    EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password, &reason), AuthCookieResult::Error);
    EXPECT_EQ(reason, Refusal(path, "a directory"));
    EXPECT_TRUE(stdfs::is_directory(path / "inside"));
    EXPECT_FALSE(stdfs::exists(TempOf(NetDir() / ".cookie")));
}

TEST_F(AuthCookieTest, TheShutdownRemovesOnlyTheFileItWrote)
{
    const stdfs::path path{NetDir() / ".cookie"};
    Options({});
    std::string user;
    std::string password;

    // Replaced by another file under the same name.
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    const stdfs::path other{NetDir() / "other"};
    WriteBytes(other, "the user's own file");
    stdfs::rename(other, path);
    {
        const Untouched kept{path};
        LogCapture log;
        DeleteAuthCookie();
        EXPECT_TRUE(kept.Holds());
        EXPECT_TRUE(LogHas(log, "The cookie file " + path.string() +
                                    " is no longer the one this node wrote; it is left in place."));
    }
    stdfs::remove(path);

    // The same file, rewritten with other bytes (a cookie of the same form
    // included).
    for (const std::string& bytes : {std::string{"rewritten"}, AnotherCookie()}) {
        ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
        std::ofstream{path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc} << bytes;
        const Untouched kept{path};
        DeleteAuthCookie();
        EXPECT_TRUE(kept.Holds());
        stdfs::remove(path);
    }

    // A link put in its place.
    ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok);
    const stdfs::path target{m_dir.Path() / "target"};
    WriteBytes(target, "__cookie__:" + password);
    stdfs::remove(path);
    stdfs::create_symlink(target, path);
    DeleteAuthCookie();
    EXPECT_TRUE(stdfs::is_symlink(path));
    EXPECT_EQ(ReadFile(target), "__cookie__:" + password);
}

//! Another node in a child process: on Write it writes its cookie with the
//! same options and reports the result, then keeps running (and its cookie
//! locked) until End, which ends it the way a killed node ends, leaving its
//! cookie behind.
class OtherNode
{
public:
    OtherNode()
    {
        EXPECT_EQ(pipe(m_go), 0);
        EXPECT_EQ(pipe(m_done), 0);
        m_pid = fork();
        if (m_pid == 0) {
            close(m_go[1]);
            close(m_done[0]);
            char byte;
            if (read(m_go[0], &byte, 1) != 1) _exit(1);
            std::string user;
            std::string password;
            const char result{GenerateAuthCookie(std::nullopt, user, password) == AuthCookieResult::Ok ? 'y'
                                                                                                       : 'n'};
            if (write(m_done[1], &result, 1) != 1) _exit(1);
            // Runs until the test closes its end.
            while (read(m_go[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(m_go[0]);
        close(m_done[1]);
    }
    ~OtherNode() { End(); }
    //! True when the other node wrote its cookie.
    bool Write()
    {
        char byte{'w'};
        if (write(m_go[1], &byte, 1) != 1) return false;
        return read(m_done[0], &byte, 1) == 1 && byte == 'y';
    }
    void End()
    {
        if (m_pid <= 0) return;
        close(m_go[1]);
        close(m_done[0]);
        int status{0};
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    int m_go[2]{-1, -1};
    int m_done[2]{-1, -1};
    pid_t m_pid{-1};
};

TEST_F(AuthCookieTest, TheCookieOfAnotherRunningNodeIsKeptAndRefused)
{
    const stdfs::path path{NetDir() / ".cookie"};
    Options({});
    // The other node writes its cookie before this one starts, or while this
    // one writes its own (just before its cookie would take the name).
    for (const bool meanwhile : {false, true}) {
        OtherNode other;
        std::optional<Untouched> kept;
        if (meanwhile) {
            SetAuthCookieNamingHook([&] {
                EXPECT_TRUE(other.Write());
                kept.emplace(path);
            });
        } else {
            ASSERT_TRUE(other.Write());
            kept.emplace(path);
        }
        LogCapture log;
        std::string user{"kept-user"};
        std::string password{"kept-password"};
        std::string reason;
        EXPECT_EQ(GenerateAuthCookie(std::nullopt, user, password, &reason), AuthCookieResult::Error)
            << meanwhile;
        SetAuthCookieNamingHook({});
        EXPECT_EQ(reason, "The cookie file " + path.string() +
                              " is in use by another running node; give this node its own cookie file with "
                              "-rpccookiefile.")
            << meanwhile;
        EXPECT_TRUE(LogHas(log, reason));
        EXPECT_EQ(user, "kept-user");
        EXPECT_EQ(password, "kept-password");
        EXPECT_FALSE(stdfs::exists(TempOf(path)));
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->Holds()) << meanwhile;

        // Ended without removing it: the cookie it left is replaced.
        other.End();
        ASSERT_EQ(GenerateAuthCookie(std::nullopt, user, password), AuthCookieResult::Ok) << meanwhile;
        EXPECT_EQ(ReadFile(path), "__cookie__:" + password);
        DeleteAuthCookie();
        EXPECT_FALSE(stdfs::exists(path));
    }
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
