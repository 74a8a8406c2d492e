// The wallet database's files are opened only when they are regular files
// of this wallet's own: a named pipe or a link at a file's name, and a
// journal with a second name (another node's file linked in), are refused
// with the file named, and nothing is read from them or written in them.
#include <wallet/sqlite/sqlite.h>

#include <test/fixtures/log_capture.h>
#include <test/fixtures/wallet_db_setup.h>
#include <wallet/db/dbfiles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wallet;
using namespace wallet_test;

namespace {

std::string BytesOf(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

fs::path JournalOf(const fs::path& wallet)
{
    return fs::path{fs::PathToUtf8(SQLiteFilePath(wallet)) + "-journal"};
}

/** Runs `step` on a thread of its own and waits a generous time for it: a
 *  step that waits on the named pipe `fifo` instead fails the test, and is
 *  then let go by opening the pipe's other end, so the test ends. */
void RunBounded(const std::function<void()>& step, const fs::path& fifo)
{
    std::promise<void> done;
    std::future<void> finished{done.get_future()};
    std::thread runner{[&] {
        step();
        done.set_value();
    }};
    if (finished.wait_for(std::chrono::minutes{2}) != std::future_status::ready) {
        ADD_FAILURE() << "the step waited on the named pipe " << fs::PathToUtf8(fifo);
        // A writer (and then a reader) for the pipe lets the waiting open or read go on.
        while (finished.wait_for(std::chrono::milliseconds{100}) != std::future_status::ready) {
            const int end{::open(fs::PathToUtf8(fifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)};
            if (end >= 0) {
                const char nothing[512]{};
                (void)!::write(end, nothing, sizeof(nothing));
                ::close(end);
            }
        }
    }
    runner.join();
}

class SQLiteFileKinds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectNetwork();
        m_other_file = SQLiteFilePath(m_other);
        m_other_bytes = ClosedWallet(m_other, "0a");
        ClosedWallet(m_user, "0b");
    }
    //! A wallet at `folder` with one record under `key`, left closed; its file's bytes.
    std::string ClosedWallet(const fs::path& folder, const std::string& key)
    {
        DatabaseStatus status;
        bilingual_str error;
        {
            auto db{OpenSQLiteDatabase(folder, {}, status, error)};
            EXPECT_TRUE(db) << error.untranslated;
            if (db) {
                EXPECT_TRUE(db->NewBatch()->WriteRaw(Stream(key), Stream("0c"), true));
            }
        }
        return BytesOf(SQLiteFilePath(folder));
    }
    //! The error of a load of the user's wallet (empty: it loaded).
    std::string LoadUserWallet()
    {
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status{DatabaseStatus::Success};
        bilingual_str error;
        auto db{OpenSQLiteDatabase(m_user, options, status, error)};
        if (db) return "";
        EXPECT_EQ(status, DatabaseStatus::LoadFailed);
        return error.untranslated;
    }
    std::string Prefix() const
    {
        return "Cannot use the wallet \"" + fs::PathToUtf8(m_user) + "\" at '" + fs::PathToUtf8(m_user) +
               "': ";
    }
    std::string HardLinkedJournalText() const
    {
        return Prefix() + "its journal file '" + fs::PathToUtf8(JournalOf(m_user)) +
               "' has 2 names (hard links), so another program or node may use it under another name; "
               "nothing "
               "was written in it. Remove its other names, or remove the journal if no copy of the wallet is "
               "being written, and load the wallet again.";
    }
    std::string NotRegularText(const std::string& what, const fs::path& file, const std::string& kind) const
    {
        return Prefix() + "its " + what + "'" + fs::PathToUtf8(file) + "' is " + kind +
               ", not a regular file; nothing was read from it or written in it. Remove it, or choose "
               "another "
               "path, and load the wallet again.";
    }

    TempLogDir m_dir;
    const fs::path m_other{m_dir.Path() / "other"};
    const fs::path m_user{m_dir.Path() / "user"};
    fs::path m_other_file;
    std::string m_other_bytes;
};

TEST_F(SQLiteFileKinds, ForeignJournalNamesAreRefusedBeforeALoad)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& other, const fs::path& journal)> place;
        std::string text;
    };
    const Case cases[]{
        {"hard link", [](const fs::path& o, const fs::path& j) { fs::create_hard_link(o, j); },
         HardLinkedJournalText()},
        {"symbolic link", [](const fs::path& o, const fs::path& j) { fs::create_symlink(o, j); },
         NotRegularText("journal file ", JournalOf(m_user), "a symbolic link")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.place(m_other_file, JournalOf(m_user));
        EXPECT_EQ(LoadUserWallet(), c.text);
        // The other node's file is as it was, and still under the journal name.
        EXPECT_TRUE(BytesOf(m_other_file) == m_other_bytes);
        EXPECT_TRUE(fs::exists(fs::symlink_status(JournalOf(m_user))));
        fs::remove(JournalOf(m_user));
        // With the foreign name gone the wallet loads again.
        EXPECT_EQ(LoadUserWallet(), "");
    }
}

TEST_F(SQLiteFileKinds, AJournalLinkedInWhileLoadedFailsTheWriteAndWritesNothingInIt)
{
    DatabaseStatus status;
    bilingual_str error;
    auto db{OpenSQLiteDatabase(m_user, {}, status, error)};
    ASSERT_TRUE(db) << error.untranslated;
    // Loaded and not yet written: the first write makes the journal, at a
    // name that another node's file has taken meanwhile.
    ASSERT_FALSE(fs::exists(JournalOf(m_user)));
    fs::create_hard_link(m_other_file, JournalOf(m_user));
    {
        LogCapture log;
        auto batch{db->NewBatch()};
        EXPECT_FALSE(batch->WriteRaw(Stream("0f"), Stream("10"), true));
        const std::vector<std::string> lines{log.Lines()};
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(HardLinkedJournalText()) != std::string::npos;
        })) << "the log names the journal";
    }
    EXPECT_TRUE(BytesOf(m_other_file) == m_other_bytes);
    // Once the name is the wallet's own again, writes go on.
    fs::remove(JournalOf(m_user));
    EXPECT_TRUE(db->NewBatch()->WriteRaw(Stream("11"), Stream("12"), true));
    EXPECT_TRUE(BytesOf(m_other_file) == m_other_bytes);
}

TEST_F(SQLiteFileKinds, NamedPipesAreRefusedWithoutWaitingForAWriter)
{
    struct Case
    {
        const char* name;
        fs::path pipe;
        const char* what;
    };
    const Case cases[]{
        {"journal", JournalOf(m_user), "journal file "},
        {"wallet file", SQLiteFilePath(m_user), "file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(c.pipe);
        ASSERT_EQ(::mkfifo(fs::PathToUtf8(c.pipe).c_str(), 0600), 0);
        std::string error;
        RunBounded([&] { error = LoadUserWallet(); }, c.pipe);
        EXPECT_EQ(error, NotRegularText(c.what, c.pipe, "a named pipe"));
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(c.pipe)));
    }
    // A creation at a pipe is refused alike.
    DatabaseStatus status;
    bilingual_str error;
    RunBounded([&] { EXPECT_FALSE(OpenSQLiteDatabase(m_user, {}, status, error)); }, SQLiteFilePath(m_user));
    EXPECT_EQ(error.untranslated, NotRegularText("file ", SQLiteFilePath(m_user), "a named pipe"));
}

TEST_F(SQLiteFileKinds, OpeningAWalletNamesNoProbeFileInItsFolder)
{
    // Every name made in the folder while the wallet is opened is seen.
    const int watch{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fs::PathToUtf8(m_user).c_str(), IN_CREATE | IN_MOVED_TO), 0);
    EXPECT_EQ(LoadUserWallet(), "");
    std::vector<std::string> named;
    alignas(inotify_event) char buffer[4096];
    long got;
    while ((got = ::read(watch, buffer, sizeof(buffer))) > 0) {
        for (long at = 0; at < got;) {
            const auto* event{reinterpret_cast<const inotify_event*>(buffer + at)};
            if (event->len > 0) named.emplace_back(event->name);
            at += static_cast<long>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    for (const std::string& name : named) {
        EXPECT_TRUE(name == "wallet.dat-journal") << "named in the wallet's folder: " << name;
    }
}

} // namespace
