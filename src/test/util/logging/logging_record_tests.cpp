// The debug log file is told to be the node's own by the record of the files
// it made, kept in its data folder, never by what the file holds.

#include <util/logging/logging.h>

#include <compat/files.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using KzLog::Logger;

namespace {

util::log::Entry Line(std::string message)
{
    util::log::Entry entry;
    entry.timestamp = int64_t{1714564800} * 1000000000; // 2024-05-01T12:00:00Z
    entry.call_site = LogCallSite{"Line", std::source_location::current()};
    entry.message = std::move(message);
    return entry;
}

//! A logger whose log is debug.log in `dir`, with its record beside it.
void LogWithRecord(Logger& logger, const TempLogDir& dir, bool timestamps = true)
{
    logger.m_to_file = true;
    logger.m_timestamps = timestamps;
    logger.m_file_path = dir.Path() / "debug.log";
    logger.m_made_files_record = dir.Path() / "debuglog.ids";
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream{path, std::ios::binary} << text;
}

compat::FileIdentity IdentityAt(const std::filesystem::path& path)
{
    const std::optional<compat::FileIdentity> identity{compat::IdentityOf(path.string())};
    EXPECT_TRUE(identity.has_value()) << path;
    return identity.value_or(compat::FileIdentity{});
}

//! Whether the record in `dir` names the file at `path`.
bool Recorded(const TempLogDir& dir, const std::filesystem::path& path)
{
    const compat::FileIdentity identity{IdentityAt(path)};
    // Each line: device, inode and birth time.
    const std::string line{"\n" + std::to_string(identity.device) + " " + std::to_string(identity.inode) +
                           " "};
    return ReadFileText(dir.Path() / "debuglog.ids").find(line) != std::string::npos;
}

std::string NotMadeCause(const TempLogDir& dir)
{
    return "it was not made by this node (its record of the debug log files it made, '" +
           (dir.Path() / "debuglog.ids").string() + "', does not hold it)";
}

} // namespace

// A log the node wrote with timestamps off is its own at the next start
// with them on: the record knows it, whatever its lines look like.
TEST(DebugLogRecordTest, OwnLogWithoutTimestampsIsTakenAtAPlainStart)
{
    TempLogDir dir;
    {
        Logger first;
        LogWithRecord(first, dir, /*timestamps=*/false);
        first.m_data_folder_new = true;
        first.Submit(Line("a line without a time"));
        ASSERT_TRUE(first.StartLogging()) << first.LogFileRefusal();
    }
    EXPECT_TRUE(Recorded(dir, dir.Path() / "debug.log"));
    Logger next;
    LogWithRecord(next, dir);
    next.Submit(Line("next start"));
    ASSERT_TRUE(next.StartLogging()) << next.LogFileRefusal();
    EXPECT_EQ(ReadFileText(dir.Path() / "debug.log"),
              "\n\n\n\n\na line without a time\n\n\n\n\n\n2024-05-01T12:00:00Z next start\n");
}

// With a record there, a file it does not hold is refused unwritten,
// whether it looks like a timed log or is any printable text (which a start
// without timestamps took before), and a shrink leaves it whole.
TEST(DebugLogRecordTest, AFileTheRecordDoesNotHoldIsRefused)
{
    for (const bool timestamps : {true, false}) {
        for (const std::string& user :
             {std::string{"2027-01-02T00:00:00Z my notes\n"}, std::string{"my notes\n"}}) {
            TempLogDir dir;
            {
                Logger first;
                LogWithRecord(first, dir);
                first.m_data_folder_new = true;
                ASSERT_TRUE(first.StartLogging());
            }
            std::filesystem::remove(dir.Path() / "debug.log");
            std::string big{user};
            while (big.size() <= Logger::SHRINK_THRESHOLD + 10)
                big += user;
            WriteText(dir.Path() / "debug.log", big);
            Logger next;
            LogWithRecord(next, dir, timestamps);
            next.ShrinkDebugFile();
            EXPECT_FALSE(next.StartLogging());
            EXPECT_EQ(next.LogFileRefusal(), NotMadeCause(dir)) << user;
            // Compared whole, without printing megabytes on a failure.
            EXPECT_TRUE(ReadFileText(dir.Path() / "debug.log") == big) << user << timestamps;
        }
    }
}

// A data folder new at this start has had no log: a file found at the log's
// path is refused, also one that looks like a timed log.
TEST(DebugLogRecordTest, ANewDataFolderRefusesAnExistingFile)
{
    TempLogDir dir;
    const std::string user{"2027-01-02T00:00:00Z a small file of the user's\n"};
    WriteText(dir.Path() / "debug.log", user);
    Logger logger;
    LogWithRecord(logger, dir);
    logger.m_data_folder_new = true;
    EXPECT_FALSE(logger.StartLogging());
    EXPECT_EQ(
        logger.LogFileRefusal(),
        "it was not made by this node (its data folder is new at this start, and its record of the debug "
        "log files it made, '" +
            (dir.Path() / "debuglog.ids").string() + "', holds none yet)");
    EXPECT_EQ(ReadFileText(dir.Path() / "debug.log"), user);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "debuglog.ids"));
}

// A folder an earlier build used has no record: its timed log is taken by
// its content, as before, and recorded, so that from then on it is known
// by the record (a user's file put there later is refused).
TEST(DebugLogRecordTest, AnEarlierBuildsLogIsTakenByContentAndRecorded)
{
    TempLogDir dir;
    const std::string old_log{"\n\n\n\n\n2026-01-02T00:00:00Z a line of the earlier build\n"};
    WriteText(dir.Path() / "debug.log", old_log);
    {
        Logger logger;
        LogWithRecord(logger, dir);
        ASSERT_TRUE(logger.StartLogging()) << logger.LogFileRefusal();
        logger.Submit(Line("kept on"));
    }
    EXPECT_TRUE(ReadFileText(dir.Path() / "debug.log").starts_with(old_log));
    EXPECT_TRUE(Recorded(dir, dir.Path() / "debug.log"));

    // A plain text there is judged by content without a record, and refused.
    TempLogDir other;
    WriteText(other.Path() / "debug.log", "my notes\n");
    Logger refusing;
    LogWithRecord(refusing, other);
    EXPECT_FALSE(refusing.StartLogging());
    EXPECT_EQ(refusing.LogFileRefusal(), "it holds something other than a log of this node");
}

// At a reopen after the log was moved away, the file made at the name is
// recorded; a user's file put at the name instead is not reopened.
TEST(DebugLogRecordTest, AReopenMakesARecordedFileAndRefusesAUsersFile)
{
    TempLogDir dir;
    Logger logger;
    LogWithRecord(logger, dir);
    logger.m_data_folder_new = true;
    ASSERT_TRUE(logger.StartLogging());
    logger.Submit(Line("first"));

    std::filesystem::rename(dir.Path() / "debug.log", dir.Path() / "debug.log.1");
    logger.RequestReopen();
    logger.Submit(Line("second"));
    EXPECT_TRUE(Recorded(dir, dir.Path() / "debug.log"));
    EXPECT_TRUE(Recorded(dir, dir.Path() / "debug.log.1"));
    EXPECT_TRUE(ReadFileText(dir.Path() / "debug.log").ends_with("2024-05-01T12:00:00Z second\n"));

    std::filesystem::rename(dir.Path() / "debug.log", dir.Path() / "debug.log.2");
    const std::string user{"2027-01-02T00:00:00Z the user's file\n"};
    WriteText(dir.Path() / "debug.log", user);
    logger.RequestReopen();
    logger.Submit(Line("third"));
    EXPECT_EQ(ReadFileText(dir.Path() / "debug.log"), user);
    const std::string kept{ReadFileText(dir.Path() / "debug.log.2")};
    EXPECT_NE(kept.find("Debug log file not reopened at " +
                        std::filesystem::canonical(dir.Path() / "debug.log").string() + ": " +
                        NotMadeCause(dir) + "; nothing is written there, and the log goes on in " +
                        std::filesystem::canonical(dir.Path() / "debug.log.2").string() + "."),
              std::string::npos)
        << kept;
    EXPECT_TRUE(kept.ends_with("2024-05-01T12:00:00Z third\n")) << kept;
}

// A kill between the making of a new log under its temporary name and its
// move to the log's name leaves that name only: the next start removes it
// when the record knows it, leaves one it does not know, and never takes
// either as the log.
TEST(DebugLogRecordTest, ATemporaryNameLeftByAKillIsNeverTheLog)
{
    TempLogDir dir;
    {
        Logger first;
        LogWithRecord(first, dir);
        first.m_data_folder_new = true;
        ASSERT_TRUE(first.StartLogging());
    }
    // The node's own file under a temporary name, as a kill leaves it: the
    // log moved there (the record holds it) and nothing at the log's name.
    const auto left{dir.Path() / "debug.log.new-1-2-3"};
    std::filesystem::rename(dir.Path() / "debug.log", left);
    const auto foreign{dir.Path() / "debug.log.new-user"};
    WriteText(foreign, "not the node's\n");

    Logger next;
    LogWithRecord(next, dir);
    next.Submit(Line("after the kill"));
    ASSERT_TRUE(next.StartLogging()) << next.LogFileRefusal();
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(ReadFileText(foreign), "not the node's\n");
    EXPECT_EQ(ReadFileText(dir.Path() / "debug.log"), "\n\n\n\n\n2024-05-01T12:00:00Z after the kill\n");
    EXPECT_TRUE(Recorded(dir, dir.Path() / "debug.log"));
    // Nothing else is left beside the log but the record and the user's file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.Path()}, {}), 3);
}

// A shrink's new file is recorded before it takes the log's name, so the
// start after it takes the shrunk log, whatever its first line.
TEST(DebugLogRecordTest, AShrunkLogIsRecorded)
{
    TempLogDir dir;
    {
        Logger first;
        LogWithRecord(first, dir, /*timestamps=*/false);
        first.m_data_folder_new = true;
        ASSERT_TRUE(first.StartLogging());
    }
    {
        std::ofstream grow{dir.Path() / "debug.log", std::ios::binary | std::ios::app};
        const std::string line{"a line of a run without timestamps\n"};
        for (size_t size{0}; size <= Logger::SHRINK_THRESHOLD + 100; size += line.size())
            grow << line;
    }
    Logger next;
    LogWithRecord(next, dir, /*timestamps=*/false);
    next.ShrinkDebugFile();
    EXPECT_LE(std::filesystem::file_size(dir.Path() / "debug.log"), uintmax_t{10000000});
    EXPECT_TRUE(Recorded(dir, dir.Path() / "debug.log"));
    ASSERT_TRUE(next.StartLogging()) << next.LogFileRefusal();
}
