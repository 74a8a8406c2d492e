// The debug log file is told to be the node's own by the record of the files
// it made, kept in its data folder, never by what the file holds: by the
// file's identity, or (for a copy of the data folder, a log restored from a
// backup) by the fingerprint of its first bytes when it lies in that folder.

#include <util/logging/logging.h>
#include <util/logging/mounted_folder.h>

#include <compat/files.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/resource.h>
#include <sys/sysmacros.h>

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

//! A logger for the data folder `folder`, whose log is `log` (debug.log in
//! it by default), with its record there, as the start sets it.
void LogInFolder(Logger& logger, const std::filesystem::path& folder, bool timestamps = true,
                 std::filesystem::path log = {})
{
    logger.m_to_file = true;
    logger.m_timestamps = timestamps;
    logger.m_file_path = log.empty() ? folder / "debug.log" : log;
    logger.m_made_files_record = folder / "debuglog.ids";
    logger.m_data_folder = std::filesystem::canonical(folder);
    logger.m_data_folder_text = folder.string();
    logger.m_data_folder_identity = KzLog::MadeFile{compat::IdentityOf(folder.string()).value(),
                                                    compat::BirthTimeOfEntry(folder.string()).value_or(0)};
    logger.m_default_log = folder / "debug.log";
}

//! A logger whose log is debug.log in `dir`, with its record beside it.
void LogWithRecord(Logger& logger, const TempLogDir& dir, bool timestamps = true)
{
    LogInFolder(logger, dir.Path(), timestamps);
}

//! One run of a node on `folder` logging to `log`: its first lines as a
//! start writes them (naming the data folder), the fingerprint recorded.
//! A folder without a record is new unless `earlier_build` used it.
void RunNode(const std::filesystem::path& folder, const std::string& mark, std::filesystem::path log = {},
             bool earlier_build = false)
{
    Logger node;
    LogInFolder(node, folder, /*timestamps=*/true, log);
    node.m_data_folder_new = !earlier_build && !std::filesystem::exists(folder / "debuglog.ids");
    node.Submit(Line(mark));
    ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.Submit(Line("Using data directory " + KzLog::EscapePathText(folder.string())));
    node.RecordLogHead();
    node.Submit(Line(mark + " done"));
    // Stopped: the file is closed and no longer held.
    node.ResetToBuffering();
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
bool Recorded(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    const compat::FileIdentity identity{IdentityAt(path)};
    // Each line: device, inode and birth time, then the fingerprint.
    const std::string line{"\n" + std::to_string(identity.device) + " " + std::to_string(identity.inode) +
                           " "};
    return ReadFileText(folder / "debuglog.ids").find(line) != std::string::npos;
}
bool Recorded(const TempLogDir& dir, const std::filesystem::path& path) { return Recorded(dir.Path(), path); }

//! A copy of `from` at `to` as "cp -a" makes it: new files, the same bytes.
void CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

std::string NotMadeCause(const std::filesystem::path& folder)
{
    return "it was not made by this node (its record of the debug log files it made, '" +
           (folder / "debuglog.ids").string() + "', does not hold it)";
}
std::string NotMadeCause(const TempLogDir& dir) { return NotMadeCause(dir.Path()); }

//! Rewrites the numbers of each line of the record in `folder` with `edit`
//! (told whether the line is the folder's), as a record written elsewhere
//! would hold them: another device, no birth times, no fingerprint.
void EditRecord(const std::filesystem::path& folder,
                const std::function<void(std::vector<std::string>& numbers, bool folder_line)>& edit)
{
    std::istringstream lines{ReadFileText(folder / "debuglog.ids")};
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        // The head, and the lines of paths, which hold no numbers.
        if (line.starts_with("#") || line.starts_with("at ") || line.starts_with("folder at ")) {
            text += line + "\n";
            continue;
        }
        const bool folder_line{line.starts_with("folder ")};
        std::istringstream words{folder_line ? line.substr(7) : line};
        std::vector<std::string> numbers;
        for (std::string word; words >> word;)
            numbers.push_back(word);
        edit(numbers, folder_line);
        text += folder_line ? "folder " : "";
        for (size_t i{0}; i < numbers.size(); ++i)
            text += (i == 0 ? "" : " ") + numbers[i];
        text += "\n";
    }
    WriteText(folder / "debuglog.ids", text);
}

//! Rewrites the record in `folder` line by line: `edit` gives each line's
//! new text, or none to leave it out.
void EditRecordLines(const std::filesystem::path& folder,
                     const std::function<std::optional<std::string>(const std::string& line)>& edit)
{
    std::istringstream lines{ReadFileText(folder / "debuglog.ids")};
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        if (const std::optional<std::string> kept{edit(line)}) text += *kept + "\n";
    }
    WriteText(folder / "debuglog.ids", text);
}

//! The record in `folder` without the paths it names, as an earlier build
//! wrote it: only the logs' heads tell their folder.
void DropRecordedPaths(const std::filesystem::path& folder)
{
    EditRecordLines(folder, [](const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("at ") || line.starts_with("folder at ")) return std::nullopt;
        return line;
    });
}

//! The record in `folder` naming `path` as its folder's path.
void SetRecordedFolderPath(const std::filesystem::path& folder, const std::filesystem::path& path)
{
    EditRecordLines(folder, [&](const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("folder at ")) return "folder at " + KzLog::EscapePathText(path.string());
        return line;
    });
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
        logger.RecordLogHead();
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

// A data folder copied whole (or restored from a backup) holds a copy of the
// node's log, a new file the record does not know by identity: its first
// bytes are those the record fingerprinted, so it is taken, and the record
// is written for the copy from then on.
TEST(DebugLogRecordTest, ALogCopiedWithItsDataFolderIsTaken)
{
    TempLogDir dir;
    const auto original{dir.Path() / "a"};
    std::filesystem::create_directories(original);
    RunNode(original, "original");
    const std::string before{ReadFileText(original / "debug.log")};
    const auto copy{dir.Path() / "acopy"};
    CopyFolder(original, copy);
    ASSERT_NE(IdentityAt(copy / "debug.log"), IdentityAt(original / "debug.log"));
    RunNode(copy, "the copy");
    const std::string after{ReadFileText(copy / "debug.log")};
    EXPECT_TRUE(after.starts_with(before)) << after;
    EXPECT_NE(after.find("the copy done"), std::string::npos) << after;
    EXPECT_TRUE(Recorded(copy, copy / "debug.log"));
    EXPECT_FALSE(Recorded(copy, original / "debug.log"));
    EXPECT_EQ(ReadFileText(original / "debug.log"), before);

    // A log restored from a backup at the name is taken as well.
    const auto backup{dir.Path() / "backup.log"};
    std::filesystem::copy_file(original / "debug.log", backup);
    std::filesystem::remove(original / "debug.log");
    std::filesystem::copy_file(backup, original / "debug.log");
    RunNode(original, "restored");
    EXPECT_NE(ReadFileText(original / "debug.log").find("restored done"), std::string::npos);
}

// The log a data folder's node kept outside it is the original's: a copy of
// the folder refuses it unwritten, though the copied record names its
// identity, and the original keeps taking it.
TEST(DebugLogRecordTest, ACopyNeverTakesTheOriginalsLogOutsideIt)
{
    TempLogDir dir;
    const auto original{dir.Path() / "a"};
    const auto outside{dir.Path() / "out" / "a.log"};
    std::filesystem::create_directories(original);
    std::filesystem::create_directories(outside.parent_path());
    RunNode(original, "original", outside);
    const std::string before{ReadFileText(outside)};
    const auto copy{dir.Path() / "acopy"};
    CopyFolder(original, copy);

    Logger node;
    LogInFolder(node, copy, /*timestamps=*/true, outside);
    node.ShrinkDebugFile();
    EXPECT_FALSE(node.StartLogging());
    EXPECT_EQ(node.LogFileRefusal(),
              "it is a debug log file of the data folder this one was copied or restored from (its record of "
              "the debug log files it made, '" +
                  (copy / "debuglog.ids").string() +
                  "', was written for another folder), and it lies outside this data folder");
    EXPECT_EQ(ReadFileText(outside), before);
    RunNode(original, "original again", outside);
    EXPECT_NE(ReadFileText(outside).find("original again done"), std::string::npos);
}

// Another node's log, stopped: kept outside any data folder, emptied by a
// rotation that copies and truncates, or copied into this node's folder,
// it is none of this node's, whatever it holds.
TEST(DebugLogRecordTest, AnotherNodesLogIsRefused)
{
    TempLogDir dir;
    const auto a{dir.Path() / "a"};
    const auto b{dir.Path() / "b"};
    const auto outside{dir.Path() / "a.log"};
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    RunNode(a, "node a", outside);
    RunNode(b, "node b");
    const std::string a_log{ReadFileText(outside)};
    for (const bool emptied : {false, true}) {
        if (emptied) std::filesystem::resize_file(outside, 0);
        Logger node;
        LogInFolder(node, b, /*timestamps=*/false, outside);
        EXPECT_FALSE(node.StartLogging()) << emptied;
        EXPECT_EQ(node.LogFileRefusal(), NotMadeCause(b)) << emptied;
        EXPECT_EQ(ReadFileText(outside), emptied ? std::string{} : a_log);
    }
    // Copied into b's folder as b's log, it has a's first bytes, not b's.
    std::filesystem::remove(b / "debug.log");
    WriteText(b / "debug.log", a_log);
    Logger node;
    LogInFolder(node, b);
    EXPECT_FALSE(node.StartLogging());
    EXPECT_EQ(node.LogFileRefusal(), NotMadeCause(b));
    EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::NotRecordedInside);
    EXPECT_EQ(ReadFileText(b / "debug.log"), a_log);
}

// A folder an earlier build used has no record: a log outside it is taken
// only when the last start it logs names this data folder, so another
// node's log is refused; and the first record made there (a start with
// another log path) takes in the default log, which the next plain start
// takes.
TEST(DebugLogRecordTest, AnEarlierBuildsFolderTellsItsOutsideLogAndKeepsItsDefaultLog)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "old"};
    std::filesystem::create_directories(folder);
    const std::string other_log{"\n\n\n\n\n2026-01-02T00:00:00Z Using data directory /elsewhere/regtest\n"};
    WriteText(dir.Path() / "other.log", other_log);
    {
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/true, dir.Path() / "other.log");
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusal(),
                  "it lies outside this node's data folder, which holds no record of the debug log files it "
                  "made yet ('" +
                      (folder / "debuglog.ids").string() +
                      "'), and the last start it logs does not name this data folder");
        EXPECT_FALSE(std::filesystem::exists(folder / "debuglog.ids"));
    }
    EXPECT_EQ(ReadFileText(dir.Path() / "other.log"), other_log);
    const std::string own_outside{"\n\n\n\n\n2026-01-02T00:00:00Z Using data directory /elsewhere/regtest\n"
                                  "2026-01-03T00:00:00Z Using data directory " +
                                  folder.string() + "\n"};
    WriteText(dir.Path() / "own.log", own_outside);
    const std::string old_log{"\n\n\n\n\n2026-01-02T00:00:00Z a line of the earlier build\n"};
    WriteText(folder / "debug.log", old_log);
    RunNode(folder, "at another path", dir.Path() / "own.log", /*earlier_build=*/true);
    EXPECT_TRUE(ReadFileText(dir.Path() / "own.log").starts_with(own_outside));
    EXPECT_TRUE(Recorded(folder, folder / "debug.log"));
    RunNode(folder, "plain start");
    EXPECT_TRUE(ReadFileText(folder / "debug.log").starts_with(old_log));
}

// A record that is a folder or a link is told as such, and nothing is made
// or written; once it is moved aside, the start takes the log.
TEST(DebugLogRecordTest, ARecordThatIsAFolderOrALinkIsToldAsSuch)
{
    for (const bool as_link : {false, true}) {
        TempLogDir dir;
        const auto folder{dir.Path() / "d"};
        std::filesystem::create_directories(folder);
        RunNode(folder, "first");
        const auto record{folder / "debuglog.ids"};
        std::filesystem::rename(record, dir.Path() / "moved.ids");
        if (as_link) {
            std::filesystem::create_symlink(dir.Path() / "moved.ids", record);
        } else {
            std::filesystem::create_directory(record);
        }
        std::filesystem::remove(folder / "debug.log");
        Logger node;
        LogInFolder(node, folder);
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusal(), "this node's record of the debug log files it made, '" +
                                             record.string() + "', " +
                                             (as_link ? "is a symbolic link" : "is a folder"));
        EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::RecordFault);
        EXPECT_FALSE(std::filesystem::exists(folder / "debug.log"));
        std::filesystem::remove(record);
        RunNode(folder, "after the record was moved aside");
        EXPECT_TRUE(Recorded(folder, folder / "debug.log"));
    }
}

// In a folder an earlier build used, without timestamps any printable text
// reads as a log: a user's text there is taken only when its last start
// names this data folder, so a user's big text is neither written nor shrunk,
// while the earlier build's own log without timestamps is taken.
TEST(DebugLogRecordTest, AnEarlierBuildsFolderWithoutTimestampsTakesNoUsersText)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "old"};
    std::filesystem::create_directories(folder);
    std::string novel{"CHAPTER ONE\n"};
    while (novel.size() <= Logger::SHRINK_THRESHOLD + 10)
        novel += "a line of my novel, the only copy\n";
    WriteText(folder / "debug.log", novel);
    {
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/false);
        node.ShrinkDebugFile();
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusal(), "it holds something other than a log of this node");
    }
    // Compared whole, without printing megabytes on a failure.
    EXPECT_TRUE(ReadFileText(folder / "debug.log") == novel);
    EXPECT_FALSE(std::filesystem::exists(folder / "debuglog.ids"));

    const std::string own{"\n\n\n\n\nStartup time: 2026-01-02T00:00:00Z\nUsing data directory " +
                          folder.string() + "\n"};
    WriteText(folder / "debug.log", own);
    Logger node;
    LogInFolder(node, folder, /*timestamps=*/false);
    ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.RecordLogHead();
    node.ResetToBuffering();
    EXPECT_TRUE(Recorded(folder, folder / "debug.log"));
}

// An empty file made for the log and never written (with "touch") is taken,
// also outside the data folder of a node whose folder is new; one emptied
// by a rotation that truncated it (written after it was made) is not.
TEST(DebugLogRecordTest, AnEmptyFileNeverWrittenIsTakenAndATruncatedOneIsNot)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "d"};
    std::filesystem::create_directories(folder);
    const auto made{dir.Path() / "made.log"};
    WriteText(made, "");
    if (!compat::BirthTimeOfEntry(made.string())) GTEST_SKIP() << "the file system keeps no birth time";
    RunNode(folder, "first", made);
    EXPECT_NE(ReadFileText(made).find("first done"), std::string::npos);

    const auto emptied{dir.Path() / "emptied.log"};
    WriteText(emptied, "2027-01-02T00:00:00Z a line of another node\n");
    // Emptied later than it was made, as a rotation does.
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    std::filesystem::resize_file(emptied, 0);
    Logger node;
    LogInFolder(node, folder, /*timestamps=*/true, emptied);
    EXPECT_FALSE(node.StartLogging());
    EXPECT_EQ(node.LogFileRefusal(), NotMadeCause(folder));
    EXPECT_EQ(std::filesystem::file_size(emptied), 0U);
}

// A rotation that copies the log and truncates it while the node runs takes
// away the first lines the record fingerprinted. The node sees the file
// shorter than it wrote at its next line, marks the new first lines and
// records them: the folder restored from a backup (at its path) or copied
// takes the log as it is now, and the rotated copy put back at the name is
// still known by its first lines.
TEST(DebugLogRecordTest, ALogCutByARotationWhileTheNodeRunsStaysItsOwnInACopy)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    std::filesystem::create_directories(folder);
    Logger node;
    LogInFolder(node, folder);
    node.m_data_folder_new = true;
    node.Submit(Line("start"));
    ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.Submit(Line("Using data directory " + folder.string()));
    node.RecordLogHead();
    node.Submit(Line("running"));
    const std::string rotated{ReadFileText(folder / "debug.log")};
    WriteText(folder / "debug.log.1", rotated);
    std::filesystem::resize_file(folder / "debug.log", 0);
    node.Submit(Line("after the rotation"));
    node.Submit(Line("stopping"));
    node.ResetToBuffering();
    const std::string cut{ReadFileText(folder / "debug.log")};
    EXPECT_TRUE(cut.find("Debug log file cut shorter than this node wrote; its new first lines are marked ") <
                cut.find("after the rotation"))
        << cut;

    // Restored at its own path, the original kept aside: new files.
    const auto kept{dir.Path() / "a.old"};
    std::filesystem::rename(folder, kept);
    CopyFolder(kept, folder);
    RunNode(folder, "restored");
    EXPECT_TRUE(ReadFileText(folder / "debug.log").starts_with(cut));
    const auto copy{dir.Path() / "acopy"};
    CopyFolder(kept, copy);
    RunNode(copy, "the copy");
    EXPECT_TRUE(ReadFileText(copy / "debug.log").starts_with(cut));

    // The rotated lines put back at the name of a copy of the folder.
    const auto back{dir.Path() / "aback"};
    CopyFolder(kept, back);
    std::filesystem::remove(back / "debug.log");
    WriteText(back / "debug.log", rotated);
    RunNode(back, "rotated back");
    EXPECT_TRUE(ReadFileText(back / "debug.log").starts_with(rotated));
}

// A log the disk refuses lines to (full: here the file size limit) is no
// log cut shorter than the node wrote: the node counts what was written, and
// marks no cut.
TEST(DebugLogRecordTest, LinesAFullDiskRefusesMarkNoCut)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    std::filesystem::create_directories(folder);
    Logger node;
    LogInFolder(node, folder);
    node.m_data_folder_new = true;
    ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.Submit(Line("Using data directory " + folder.string()));
    node.RecordLogHead();
    const auto size{std::filesystem::file_size(folder / "debug.log")};
    // No file may grow past a few bytes more: each line is written in part,
    // then not at all, as on a disk that fills.
    const auto old_handler{std::signal(SIGXFSZ, SIG_IGN)};
    rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit{old_limit};
    limit.rlim_cur = size + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    for (int i = 0; i < 5; ++i)
        node.Submit(Line("refused by the disk " + std::to_string(i)));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);
    node.Submit(Line("room again"));
    node.ResetToBuffering();
    const std::string text{ReadFileText(folder / "debug.log")};
    EXPECT_EQ(text.find("cut shorter than this node wrote"), std::string::npos) << text;
    EXPECT_NE(text.find("room again"), std::string::npos) << text;
}

// Two nodes that see their logs cut at the same second mark them apart: a
// copy of one's cut log is refused in the other's folder.
TEST(DebugLogRecordTest, TheMarkOfACutLogIsTheNodesOwn)
{
    TempLogDir dir;
    std::vector<std::string> cut;
    for (const char* name : {"a", "b"}) {
        const auto folder{dir.Path() / name};
        std::filesystem::create_directories(folder);
        Logger node;
        LogInFolder(node, folder);
        node.m_data_folder_new = true;
        ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
        node.Submit(Line("Using data directory " + folder.string()));
        node.RecordLogHead();
        std::filesystem::resize_file(folder / "debug.log", 0);
        node.Submit(Line("after the rotation"));
        node.ResetToBuffering();
        cut.push_back(ReadFileText(folder / "debug.log"));
    }
    EXPECT_NE(cut[0], cut[1]);
    std::filesystem::remove(dir.Path() / "b" / "debug.log");
    WriteText(dir.Path() / "b" / "debug.log", cut[0]);
    Logger node;
    LogInFolder(node, dir.Path() / "b");
    EXPECT_FALSE(node.StartLogging());
    EXPECT_EQ(node.LogFileRefusal(), NotMadeCause(dir.Path() / "b"));
    EXPECT_EQ(ReadFileText(dir.Path() / "b" / "debug.log"), cut[0]);
}

// A log emptied by a rotation while no node ran on it, then copied with its
// data folder while still empty ("cp -a" keeps its time of change, later
// than the copy's birth): it holds nothing to lose, and lies in the folder,
// so it is taken.
TEST(DebugLogRecordTest, AnEmptiedLogCopiedWithItsFolderIsTaken)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    std::filesystem::create_directories(folder);
    RunNode(folder, "original");
    std::filesystem::resize_file(folder / "debug.log", 0);
    const auto changed{std::filesystem::last_write_time(folder / "debug.log")};
    const auto copy{dir.Path() / "acopy"};
    CopyFolder(folder, copy);
    std::filesystem::last_write_time(copy / "debug.log", changed - std::chrono::seconds{5});
    RunNode(copy, "the copy");
    EXPECT_NE(ReadFileText(copy / "debug.log").find("the copy done"), std::string::npos);
}

// A rotation that copies and truncates the log and then sends a hangup: the
// reopen keeps the same file, whose cut is marked before the reopen's line.
TEST(DebugLogRecordTest, ACutLogReopenedAtAHangupIsMarked)
{
    TempLogDir dir;
    Logger node;
    LogWithRecord(node, dir);
    node.m_data_folder_new = true;
    ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.Submit(Line("Using data directory " + dir.Path().string()));
    node.RecordLogHead();
    std::filesystem::resize_file(dir.Path() / "debug.log", 0);
    node.RequestReopen();
    node.ReopenIfRequested();
    node.ResetToBuffering();
    const std::string cut{ReadFileText(dir.Path() / "debug.log")};
    EXPECT_NE(cut.find("Debug log file cut shorter than this node wrote"), std::string::npos) << cut;
    EXPECT_LT(cut.find("Debug log file cut shorter than this node wrote"),
              cut.find("Debug log file reopened"))
        << cut;
    const auto copy{dir.Path() / "copy"};
    std::filesystem::create_directories(copy);
    WriteText(copy / "debug.log", cut);
    std::filesystem::copy_file(dir.Path() / "debuglog.ids", copy / "debuglog.ids");
    RunNode(copy, "the copy");
    EXPECT_TRUE(ReadFileText(copy / "debug.log").starts_with(cut));
}

// Where the file system keeps no birth time (an entry's 0), a user's file
// made at the log's path after the log was removed can get the log's inode:
// the recorded identity alone does not take it, nor does the start's shrink
// cut it. The same identity holding the node's own first lines is taken.
TEST(DebugLogRecordTest, ARecordedIdentityWithoutABirthTimeIsTakenOnlyWithItsContent)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    const auto outside{dir.Path() / "logs" / "n.log"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside.parent_path());
    RunNode(folder, "first", outside);
    const std::string own{ReadFileText(outside)};
    EditRecord(folder, [](std::vector<std::string>& numbers, bool folder_line) {
        if (!folder_line) numbers[2] = "0";
    });
    // The user's lines at the freed inode (here: the same file rewritten).
    const std::string users{"my own notes\nbank: 1234\n" + std::string(Logger::SHRINK_THRESHOLD, 'x') + "\n"};
    WriteText(outside, users);
    {
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/true, outside);
        node.ShrinkDebugFile();
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusal(), NotMadeCause(folder));
    }
    // Compared whole, without printing megabytes on a failure.
    EXPECT_TRUE(ReadFileText(outside) == users) << "the user's file was changed";

    WriteText(outside, own);
    RunNode(folder, "again", outside);
    const std::string after{ReadFileText(outside)};
    EXPECT_TRUE(after.starts_with(own)) << after;
    EXPECT_NE(after.find("again done"), std::string::npos) << after;
}

// A kill between a new log's naming and the record of its first lines
// leaves an entry with no fingerprint: a copy of the folder takes its log
// by its content, and so does the folder itself where no birth time tells
// the file. The temporary files a killed start left go at the next start.
TEST(DebugLogRecordTest, ALogRecordedWithoutItsFingerprintIsTakenByItsContent)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    std::filesystem::create_directories(folder);
    RunNode(folder, "first");
    EditRecord(folder, [](std::vector<std::string>& numbers, bool folder_line) {
        if (folder_line) return;
        numbers[2] = "0";
        numbers[3] = "0";
        numbers[4] = "0";
    });
    const std::string own{ReadFileText(folder / "debug.log")};
    const auto copy{dir.Path() / "acopy"};
    CopyFolder(folder, copy);
    RunNode(copy, "the copy");
    EXPECT_TRUE(ReadFileText(copy / "debug.log").starts_with(own));
    EXPECT_NE(ReadFileText(copy / "debug.log").find("the copy done"), std::string::npos);

    // Left by a killed start: a record's save under its temporary name, and
    // a new log's empty file under its own, of a process that has ended.
    const auto left_save{folder / "debuglog.ids.tmpAb12Cd"};
    const auto left_new{folder / "debug.log.new-999999999-1-5"};
    WriteText(left_save, "# debug log files this node made (device inode)\n");
    WriteText(left_new, "");
    RunNode(folder, "again");
    EXPECT_NE(ReadFileText(folder / "debug.log").find("again done"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(left_save));
    EXPECT_FALSE(std::filesystem::exists(left_new));
}

// A name that is not text (a Latin-1 name) beside the record: none of the
// node's, so the record's cleanup passes over it, removes its own left
// save, and the node logs.
TEST(DebugLogRecordTest, ANameThatIsNotTextBesideTheRecordIsPassedOver)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    std::filesystem::create_directories(folder);
    RunNode(folder, "first");
    const auto latin1{folder / std::string{"caf\xe9.txt"}};
    const auto left_save{folder / "debuglog.ids.tmpAb12Cd"};
    WriteText(latin1, "x");
    WriteText(left_save, "# debug log files this node made (device inode)\n");
    RunNode(folder, "again");
    EXPECT_NE(ReadFileText(folder / "debug.log").find("again done"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(left_save));
    EXPECT_TRUE(std::filesystem::exists(latin1));
}

// Each rotation of a log at another path adds a file to the record: many
// of them never push out the default log, which a plain start takes.
TEST(DebugLogRecordTest, ManyRotationsElsewhereKeepTheDefaultLogRecorded)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    const auto outside{dir.Path() / "logs" / "n.log"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside.parent_path());
    RunNode(folder, "plain");
    for (int rotation{0}; rotation < 40; ++rotation) {
        RunNode(folder, "rotated", outside);
        std::filesystem::rename(outside, outside.string() + "." + std::to_string(rotation));
    }
    RunNode(folder, "plain again");
    EXPECT_NE(ReadFileText(folder / "debug.log").find("plain again done"), std::string::npos);
    EXPECT_TRUE(Recorded(folder, folder / "debug.log"));
}

// The folder's disk at another device number: the record names the one it
// had, for the folder and the files on that disk. The log outside the
// folder on that disk is taken by its content (its first start names this
// folder), and the record follows the new device.
TEST(DebugLogRecordTest, AFolderOnItsDiskAtAnotherDeviceNumberTakesItsOutsideLog)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    const auto outside{dir.Path() / "logs" / "n.log"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside.parent_path());
    if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
    RunNode(folder, "first", outside);
    const std::string earlier{std::to_string(IdentityAt(folder).device + 1)};
    EditRecord(folder, [&](std::vector<std::string>& numbers, bool) { numbers[0] = earlier; });
    const std::string own{ReadFileText(outside)};
    RunNode(folder, "remounted", outside);
    const std::string after{ReadFileText(outside)};
    EXPECT_TRUE(after.starts_with(own)) << after;
    EXPECT_NE(after.find("remounted done"), std::string::npos) << after;
    EXPECT_TRUE(Recorded(folder, outside));
    RunNode(folder, "plain");
    EXPECT_NE(ReadFileText(folder / "debug.log").find("plain done"), std::string::npos);
}

// A clone of the folder's disk (the folder's inode and birth time, another
// device) mounted elsewhere never takes the log the original keeps outside
// that disk: the original is still at the path the record names, on the
// device it names, so this folder is a copy of one still mounted.
TEST(DebugLogRecordTest, ACloneOfTheDiskNeverTakesTheOriginalsOutsideLog)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    const auto outside{dir.Path() / "logs" / "n.log"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside.parent_path());
    if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
    RunNode(folder, "original", outside);
    const std::string before{ReadFileText(outside)};
    const auto clone{dir.Path() / "clone"};
    CopyFolder(folder, clone);
    {
        Logger node;
        LogInFolder(node, clone, /*timestamps=*/true, outside);
        // As the clone's disk shows it: the original folder's inode and
        // birth time on a device of its own.
        node.m_data_folder_identity.identity = IdentityAt(folder);
        node.m_data_folder_identity.identity.device += 1;
        node.m_data_folder_identity.birth = compat::BirthTimeOfEntry(folder.string()).value_or(0);
        node.ShrinkDebugFile();
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::OfStillMountedFolder);
        EXPECT_NE(node.LogFileRefusal().find("a copy of one still mounted at '" + folder.string() + "'"),
                  std::string::npos)
            << node.LogFileRefusal();
    }
    EXPECT_EQ(ReadFileText(outside), before);
    RunNode(folder, "original again", outside);
    EXPECT_NE(ReadFileText(outside).find("original again done"), std::string::npos);
}

// A clone of the disk mounted at the original's path, with the original
// mounted elsewhere and its outside log given by that path: the log stayed
// on the device the record names for the folder, which the clone's folder
// left. It is refused, and the original's log is untouched.
TEST(DebugLogRecordTest, ACloneAtTheOriginalsPathNeverTakesTheLogLeftOnTheOriginalsDisk)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    const auto outside{dir.Path() / "logs" / "n.log"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside.parent_path());
    if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
    RunNode(folder, "original", outside);
    const auto original{dir.Path() / "original"};
    std::filesystem::rename(folder, original);
    CopyFolder(original, folder);
    const std::string before{ReadFileText(outside)};
    {
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/true, outside);
        // As the clone's disk shows it: the original folder's inode and
        // birth time on a device of its own, at the original's path.
        node.m_data_folder_identity.identity = IdentityAt(original);
        node.m_data_folder_identity.identity.device += 1;
        node.m_data_folder_identity.birth = compat::BirthTimeOfEntry(original.string()).value_or(0);
        node.ShrinkDebugFile();
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::CopiedFromFolderOutside);
        EXPECT_NE(node.LogFileRefusal().find("which the data folder has left"), std::string::npos)
            << node.LogFileRefusal();
    }
    EXPECT_EQ(ReadFileText(outside), before);
}

namespace {

//! How a run changes its log's head: none, a rotation that copies and
//! truncates (to nothing, or within a line), a move and a hangup, or a
//! start that shrinks the log.
enum class HeadChange { None, Cut, CutWithinALine, MovedAndReopened, Shrunk };

//! One run of a node on `folder` logging to `log` that changes the log's
//! head by `change` and writes a line after it.
void RunNodeChangingItsHead(const std::filesystem::path& folder, const std::filesystem::path& log,
                            HeadChange change)
{
    if (change == HeadChange::Shrunk) {
        std::ofstream grow{log, std::ios::binary | std::ios::app};
        const std::string line{"2024-05-01T12:00:00Z a line of a busy run\n"};
        for (size_t size{0}; size <= Logger::SHRINK_THRESHOLD + 100; size += line.size())
            grow << line;
    }
    Logger node;
    LogInFolder(node, folder, /*timestamps=*/true, log);
    if (change == HeadChange::Shrunk) node.ShrinkDebugFile();
    ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.Submit(Line("Using data directory " + KzLog::EscapePathText(folder.string())));
    node.RecordLogHead();
    node.Submit(Line("running"));
    if (change == HeadChange::Cut) std::filesystem::resize_file(log, 0);
    if (change == HeadChange::CutWithinALine) std::filesystem::resize_file(log, 37);
    if (change == HeadChange::MovedAndReopened) {
        std::filesystem::rename(log, log.string() + ".1");
        node.RequestReopen();
    }
    node.Submit(Line("after the change"));
    node.ResetToBuffering();
}

//! The record in `folder` as the folder's disk attached at another device
//! number reads: the folder's line names the device the disk had, and so
//! does each file's line with `files_on_that_disk`.
void AttachAtAnotherDeviceNumber(const std::filesystem::path& folder, bool files_on_that_disk)
{
    const std::string earlier{std::to_string(IdentityAt(folder).device + 1)};
    EditRecord(folder, [&](std::vector<std::string>& numbers, bool folder_line) {
        if (folder_line || files_on_that_disk) numbers[0] = earlier;
    });
}

constexpr HeadChange HEAD_CHANGES[]{HeadChange::None, HeadChange::Cut, HeadChange::CutWithinALine,
                                    HeadChange::MovedAndReopened, HeadChange::Shrunk};

} // namespace

// A rotation (copy and truncate, to nothing or within a line; a move and a
// hangup) or a shrinking start leaves the outside log a head without the
// first start's lines: the node names its folder in each head it gives the
// log, so the folder's disk attached at another device number takes it,
// whether the log lies on that disk or on another.
TEST(DebugLogRecordTest, AnOutsideLogWithANewHeadIsTakenOnItsDiskAtAnotherDeviceNumber)
{
    for (const HeadChange change : HEAD_CHANGES) {
        for (const bool log_on_that_disk : {true, false}) {
            SCOPED_TRACE(testing::Message() << "change " << static_cast<int>(change) << ", log on the disk "
                                            << log_on_that_disk);
            TempLogDir dir;
            const auto folder{dir.Path() / "a"};
            const auto outside{dir.Path() / "logs" / "n.log"};
            std::filesystem::create_directories(folder);
            std::filesystem::create_directories(outside.parent_path());
            if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
            RunNode(folder, "first", outside);
            RunNodeChangingItsHead(folder, outside, change);
            AttachAtAnotherDeviceNumber(folder, log_on_that_disk);
            const std::string own{ReadFileText(outside)};
            RunNode(folder, "remounted", outside);
            const std::string after{ReadFileText(outside)};
            EXPECT_TRUE(after.starts_with(own)) << after.substr(0, 400);
            EXPECT_NE(after.find("remounted done"), std::string::npos);
        }
    }
}

// A clone of the disk mounted elsewhere refuses the original's outside log
// whatever head the original gave it: the original is still mounted.
TEST(DebugLogRecordTest, ACloneOfTheDiskNeverTakesTheOriginalsOutsideLogWithANewHead)
{
    for (const HeadChange change : HEAD_CHANGES) {
        SCOPED_TRACE(testing::Message() << "change " << static_cast<int>(change));
        TempLogDir dir;
        const auto folder{dir.Path() / "a"};
        const auto outside{dir.Path() / "logs" / "n.log"};
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(outside.parent_path());
        if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
        RunNode(folder, "original", outside);
        RunNodeChangingItsHead(folder, outside, change);
        const std::string before{ReadFileText(outside)};
        const auto clone{dir.Path() / "clone"};
        CopyFolder(folder, clone);
        Logger node;
        LogInFolder(node, clone, /*timestamps=*/true, outside);
        node.m_data_folder_identity.identity = IdentityAt(folder);
        node.m_data_folder_identity.identity.device += 1;
        node.m_data_folder_identity.birth = compat::BirthTimeOfEntry(folder.string()).value_or(0);
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::OfStillMountedFolder);
        EXPECT_EQ(ReadFileText(outside), before);
    }
}

namespace {

//! While alive, no file of this process grows past `size` bytes, as on a
//! disk with no more room: a write there is refused or cut short.
class DiskFullAt
{
public:
    explicit DiskFullAt(uint64_t size) : m_old_handler{std::signal(SIGXFSZ, SIG_IGN)}
    {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_old_limit), 0);
        rlimit limit{m_old_limit};
        limit.rlim_cur = size;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~DiskFullAt()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old_limit);
        std::signal(SIGXFSZ, m_old_handler);
    }
    DiskFullAt(const DiskFullAt&) = delete;
    DiskFullAt& operator=(const DiskFullAt&) = delete;

private:
    void (*m_old_handler)(int);
    rlimit m_old_limit{};
};

//! Whether every line of `text` that holds a time holds it first only: no
//! line written in part has another glued to it.
bool NoLineGluedToAnother(const std::string& text)
{
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        // The line's own time ends at its 20th byte.
        for (size_t at{line.find("Z ", 20)}; at != std::string::npos; at = line.find("Z ", at + 1)) {
            if (line[at - 9] == 'T' && line[at - 3] == ':' && line[at - 15] == '-') return false;
        }
    }
    return true;
}

} // namespace

// A start on a full disk writes none of its first lines: the log's head is
// empty when the start records it. The first write that reaches the file
// once room comes back gives the head this folder's line and the record its
// fingerprint, so a copy of the folder, or one restored, takes its log.
TEST(DebugLogRecordTest, ALogStartedOnAFullDiskGetsItsFingerprintOnceRoomComesBack)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a"};
    std::filesystem::create_directories(folder);
    RunNode(folder, "first");
    // Emptied while no node ran: the next start finds it with no head.
    std::filesystem::resize_file(folder / "debug.log", 0);
    {
        Logger node;
        LogInFolder(node, folder);
        {
            DiskFullAt full{0};
            node.Submit(Line("refused by the full disk"));
            ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
            node.Submit(Line("Using data directory " + folder.string()));
            node.RecordLogHead();
            node.Submit(Line("still refused"));
        }
        EXPECT_EQ(std::filesystem::file_size(folder / "debug.log"), 0U);
        node.Submit(Line("room again"));
        node.Submit(Line("stopping"));
        node.ResetToBuffering();
    }
    const std::string log{ReadFileText(folder / "debug.log")};
    EXPECT_NE(log.find("Debug log file of the data directory " + folder.string()), std::string::npos) << log;
    EXPECT_NE(log.find("room again"), std::string::npos) << log;
    const auto copy{dir.Path() / "acopy"};
    CopyFolder(folder, copy);
    RunNode(copy, "the copy");
    EXPECT_TRUE(ReadFileText(copy / "debug.log").starts_with(log));
}

// A rotation that truncates the log while its disk is full: the mark of the
// cut cannot be written then. It is written whole at the first write that
// finds room (after a line break, when the disk took part of it), with the
// record of the new head, so that a copy of the folder takes the log.
TEST(DebugLogRecordTest, TheMarkOfACutOnAFullDiskIsWrittenOnceRoomComesBack)
{
    for (const uint64_t room : {0, 40}) {
        SCOPED_TRACE(testing::Message() << "room for " << room << " bytes");
        TempLogDir dir;
        const auto folder{dir.Path() / "a"};
        std::filesystem::create_directories(folder);
        {
            Logger node;
            LogInFolder(node, folder);
            node.m_data_folder_new = true;
            ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
            node.Submit(Line("Using data directory " + folder.string()));
            node.RecordLogHead();
            node.Submit(Line("running"));
            std::filesystem::resize_file(folder / "debug.log", 0);
            {
                DiskFullAt full{room};
                for (int i = 0; i < 3; ++i)
                    node.Submit(Line("refused by the full disk " + std::to_string(i)));
            }
            node.Submit(Line("room again"));
            node.Submit(Line("stopping"));
            node.ResetToBuffering();
        }
        const std::string log{ReadFileText(folder / "debug.log")};
        const size_t mark{log.find("Debug log file cut shorter than this node wrote; its new first lines are "
                                   "marked ")};
        EXPECT_NE(mark, std::string::npos) << log;
        if (mark != std::string::npos) {
            EXPECT_LT(mark, log.find("room again")) << log;
        }
        EXPECT_TRUE(NoLineGluedToAnother(log)) << log;
        const auto copy{dir.Path() / "acopy"};
        CopyFolder(folder, copy);
        RunNode(copy, "the copy");
        EXPECT_TRUE(ReadFileText(copy / "debug.log").starts_with(log));
    }
}

// A log in a folder of the data folder's root, beside the network folder
// (-debuglogfile=../logs/x.log) and however deep, is copied and restored with
// the data folder as one right in the root is: the copy takes it.
TEST(DebugLogRecordTest, ALogAnywhereBelowTheDataFoldersRootIsTakenInACopy)
{
    for (const std::filesystem::path place : {"root.log", "logs/x.log", "a/b/x.log"}) {
        SCOPED_TRACE(place);
        TempLogDir dir;
        const auto run{[&](const std::filesystem::path& root, const std::string& mark) {
            Logger node;
            LogInFolder(node, root / "regtest", /*timestamps=*/true, root / place);
            node.m_data_folder_root = std::filesystem::canonical(root);
            node.m_data_folder_new = !std::filesystem::exists(root / "regtest" / "debuglog.ids");
            ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
            node.Submit(Line("Using data directory " + (root / "regtest").string()));
            node.RecordLogHead();
            node.Submit(Line(mark + " done"));
            node.ResetToBuffering();
        }};
        const auto root{dir.Path() / "A"};
        std::filesystem::create_directories(root / "regtest");
        std::filesystem::create_directories((root / place).parent_path());
        run(root, "first");
        const std::string earlier{ReadFileText(root / place)};
        const auto copy{dir.Path() / "B"};
        CopyFolder(root, copy);
        run(copy, "the copy");
        EXPECT_TRUE(ReadFileText(copy / place).starts_with(earlier));
        EXPECT_NE(ReadFileText(copy / place).find("the copy done"), std::string::npos);
    }
}

namespace {

//! One run of a node on `folder` whose outside log `log` a rotation that
//! copies and truncates empties while its disk is full, stopped before room
//! comes back: the log is left empty, with no mark and no head.
void RunNodeLeavingItsLogEmpty(const std::filesystem::path& folder, const std::filesystem::path& log)
{
    Logger node;
    LogInFolder(node, folder, /*timestamps=*/true, log);
    ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.Submit(Line("Using data directory " + KzLog::EscapePathText(folder.string())));
    node.RecordLogHead();
    DiskFullAt full{0};
    std::filesystem::resize_file(log, 0);
    node.Submit(Line("refused by the full disk"));
    node.ResetToBuffering();
}

//! How the disks a log and its data folder lie on came back, and what the
//! next start is to do with the log.
struct MovedDiskCase
{
    const char* name;
    //! What the run before the move did to the log's head (none: left it
    //! empty on a full disk).
    std::optional<HeadChange> change;
    //! Whether the data folder's disk, and the log's, came back at another
    //! device number.
    bool folder_moved;
    bool log_moved;
    //! The record names another path for the folder (a clone of the data
    //! disk mounted elsewhere), or the log now lies at another path.
    bool folder_elsewhere;
    bool log_elsewhere;
    bool taken;
};

constexpr MovedDiskCase MOVED_DISK_CASES[]{
    {"log disk at another number", HeadChange::None, false, true, false, false, true},
    {"log disk at another number after a cut", HeadChange::Cut, false, true, false, false, true},
    {"log disk at another number after a hangup", HeadChange::MovedAndReopened, false, true, false, false,
     true},
    {"log disk at another number, log left empty", std::nullopt, false, true, false, false, true},
    {"data disk at another number, log left empty", std::nullopt, true, false, false, false, true},
    {"both disks at another number, log left empty", std::nullopt, true, true, false, false, true},
    {"a clone of the data disk elsewhere, log left empty", std::nullopt, true, false, true, false, false},
    {"a clone of the data disk elsewhere, log disk at another number", HeadChange::None, true, true, true,
     false, true},
    {"log disk at another number, the log at another path", HeadChange::None, false, true, false, true,
     false},
    {"log disk at another number, an empty log at another path", std::nullopt, false, true, false, true,
     false},
};

} // namespace

// A log whose identity changed only by its device number (its disk, or the
// data folder's, attached again at another number) is the node's at the
// path the record names for it, when it holds what the record says it held
// or nothing (a full disk left it empty), while the data folder is the one
// the record was written for at the path it names. A clone of the data disk
// mounted elsewhere, and a log at another path, are refused.
TEST(DebugLogRecordTest, ALogWhoseDiskCameBackAtAnotherDeviceNumberIsTakenAtItsPath)
{
    for (const MovedDiskCase& row : MOVED_DISK_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir dir;
        const auto folder{dir.Path() / "a"};
        const auto outside{dir.Path() / "logs" / "n.log"};
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(outside.parent_path());
        if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
        RunNode(folder, "first", outside);
        if (row.change) {
            RunNodeChangingItsHead(folder, outside, *row.change);
        } else {
            RunNodeLeavingItsLogEmpty(folder, outside);
            ASSERT_EQ(std::filesystem::file_size(outside), 0U);
        }
        const std::string earlier{std::to_string(IdentityAt(folder).device + 1)};
        EditRecord(folder, [&](std::vector<std::string>& numbers, bool folder_line) {
            if (folder_line ? row.folder_moved : row.log_moved) numbers[0] = earlier;
        });
        if (row.folder_elsewhere) SetRecordedFolderPath(folder, dir.Path() / "elsewhere");
        std::filesystem::path log{outside};
        if (row.log_elsewhere) {
            log = dir.Path() / "logs" / "m.log";
            std::filesystem::rename(outside, log);
        }
        const std::string before{ReadFileText(log)};
        {
            Logger node;
            LogInFolder(node, folder, /*timestamps=*/true, log);
            const bool started{node.StartLogging()};
            EXPECT_EQ(started, row.taken) << node.LogFileRefusal();
            if (started) {
                node.Submit(Line("Using data directory " + KzLog::EscapePathText(folder.string())));
                node.RecordLogHead();
                node.Submit(Line("came back done"));
            }
            node.ResetToBuffering();
        }
        const std::string after{ReadFileText(log)};
        if (!row.taken) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_TRUE(after.starts_with(before)) << after.substr(0, 400);
        EXPECT_NE(after.find("came back done"), std::string::npos) << after.substr(0, 400);
        // The record names the log on the device it has now.
        EXPECT_TRUE(Recorded(folder, log));
        RunNode(folder, "again", log);
        EXPECT_NE(ReadFileText(log).find("again done"), std::string::npos);
    }
}

// A path is written on one line, each byte of it told back.
TEST(DebugLogRecordTest, APathIsEscapedOnOneLineAndReadBack)
{
    const std::string path{std::string{"/a\nb\\c\td\x7f"} + '\0' + "e f"};
    const std::string escaped{KzLog::EscapePathText(path)};
    EXPECT_EQ(escaped, "/a\\nb\\\\c\\x09d\\x7f\\x00e f");
    EXPECT_EQ(KzLog::UnescapePathText(escaped), path);
    EXPECT_EQ(KzLog::EscapePathText("/plain/path x"), "/plain/path x");
    for (const std::string_view wrong : {"a\\", "a\\q", "a\\x0", "a\\xzz"}) {
        EXPECT_FALSE(KzLog::UnescapePathText(wrong).has_value()) << wrong;
    }
}

// A data folder whose name holds a line break: each head the node gives its
// log names the folder escaped, on one line, so that on its disk attached at
// another device number (with a record that names no paths, as an earlier
// build's) the log's head still names the folder. A head an earlier build
// wrote, the name raw, reads as before.
TEST(DebugLogRecordTest, AFolderNameWithALineBreakStaysNamedInTheLogsHead)
{
    for (const HeadChange change : {HeadChange::Cut, HeadChange::MovedAndReopened}) {
        SCOPED_TRACE(testing::Message() << "change " << static_cast<int>(change));
        TempLogDir dir;
        const auto folder{dir.Path() / "a\n2027-01-04T00:00:00Z b"};
        const auto outside{dir.Path() / "logs" / "n.log"};
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(outside.parent_path());
        if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
        RunNode(folder, "first", outside);
        RunNodeChangingItsHead(folder, outside, change);
        const std::string own{ReadFileText(outside)};
        EXPECT_NE(
            own.find("Debug log file of the data directory " + KzLog::EscapePathText(folder.string()) + "\n"),
            std::string::npos)
            << own;
        EXPECT_EQ(own.find("\n  2027-01-04T00:00:00Z b"), std::string::npos) << own;
        AttachAtAnotherDeviceNumber(folder, /*files_on_that_disk=*/true);
        DropRecordedPaths(folder);
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/true, outside);
        EXPECT_TRUE(node.StartLogging()) << node.LogFileRefusal();
        node.ResetToBuffering();
    }
    // An earlier build's head names a folder with a backslash raw.
    TempLogDir dir;
    const auto folder{dir.Path() / "a\\b"};
    const auto outside{dir.Path() / "logs" / "n.log"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside.parent_path());
    if (!compat::BirthTimeOfEntry(folder.string())) GTEST_SKIP() << "no birth times here";
    {
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/true, outside);
        node.m_data_folder_new = true;
        ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
        node.Submit(Line("Using data directory " + folder.string()));
        node.RecordLogHead();
        node.ResetToBuffering();
    }
    AttachAtAnotherDeviceNumber(folder, /*files_on_that_disk=*/true);
    DropRecordedPaths(folder);
    Logger node;
    LogInFolder(node, folder, /*timestamps=*/true, outside);
    EXPECT_TRUE(node.StartLogging()) << node.LogFileRefusal();
    node.ResetToBuffering();
}

// A refusal names the record's path with its control characters escaped:
// no line break of a folder's name starts a line of its own.
TEST(DebugLogRecordTest, ARefusalShowsAPathWithALineBreakEscaped)
{
    TempLogDir dir;
    const auto folder{dir.Path() / "a\nb"};
    const auto outside{dir.Path() / "logs" / "n.log"};
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside.parent_path());
    RunNode(folder, "first");
    WriteText(outside, "a user's own text\n");
    Logger node;
    LogInFolder(node, folder, /*timestamps=*/true, outside);
    EXPECT_FALSE(node.StartLogging());
    const std::string& why{node.LogFileRefusal()};
    EXPECT_NE(why.find(KzLog::EscapePathText((folder / "debuglog.ids").string())), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
}

namespace {

//! A line of a mount table: `device` attached at `point`, showing its root.
std::string MountLine(uint64_t device, const std::filesystem::path& point)
{
    std::string escaped;
    for (const char c : point.string()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            escaped +=
                tinyformat::FormatToString("\\%03o", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            escaped += c;
        }
    }
    return tinyformat::FormatToString("40 1 %u:%u / %s rw,relatime - ext4 /dev/loop9 rw\n", major(device),
                                      minor(device), escaped);
}

//! How the data disk (and the log's) came back before the next start.
enum class DiskChange {
    //! A clone of the data disk mounted at the original's path, the
    //! original mounted elsewhere, the log on a third disk.
    CloneAtTheOriginalsPath,
    //! A clone mounted elsewhere, the data folder given through a link
    //! re-pointed at the clone.
    CloneElsewhereThroughALink,
    //! A clone mounted elsewhere, the mount table unreadable: the original
    //! is found at the path the record names.
    CloneElsewhereWithoutATable,
    //! The data disk and the log's swapped their device numbers.
    NumbersSwapped,
    //! The data disk attached again at another number; the number it had
    //! is another disk's now, with another folder at the data folder's place.
    ReattachedItsNumberTakenByAnotherDisk,
};

struct MountedDiskCase
{
    const char* name;
    DiskChange change;
    //! The run before left the log empty (a full disk), not just written.
    bool log_left_empty;
    bool taken;
};

constexpr MountedDiskCase MOUNTED_DISK_CASES[]{
    {"a clone at the original's path", DiskChange::CloneAtTheOriginalsPath, false, false},
    {"a clone at the original's path, the log left empty", DiskChange::CloneAtTheOriginalsPath, true, false},
    {"a clone elsewhere through a link", DiskChange::CloneElsewhereThroughALink, false, false},
    {"a clone elsewhere through a link, the log left empty", DiskChange::CloneElsewhereThroughALink, true,
     false},
    {"a clone elsewhere without a mount table", DiskChange::CloneElsewhereWithoutATable, false, false},
    {"the disks' numbers swapped", DiskChange::NumbersSwapped, false, true},
    {"the disks' numbers swapped, the log left empty", DiskChange::NumbersSwapped, true, true},
    {"reattached, its number another disk's", DiskChange::ReattachedItsNumberTakenByAnotherDisk, false, true},
};

} // namespace

// A data folder with its record's inode and birth time on another device is
// a clone of its disk while the recorded folder is still found on the
// recorded device (in the mount table, at the folder's place on each mount
// of that device, or at the recorded path): every outside log the record
// names is refused as the original's, on whatever disk it lies, and another
// path is the way out. Where the recorded folder is not found, the disk was
// attached again, and its log is taken at its path by its inode, birth time
// and head, whichever device numbers the disks have now.
TEST(DebugLogRecordTest, ACloneOfAStillMountedFolderRefusesEveryOutsideLogItsRecordNames)
{
    for (const MountedDiskCase& row : MOUNTED_DISK_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        // Resolved, as the mount table names the places.
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        const auto disk{root / "disk"};
        const auto log{root / "logs" / "n.log"};
        const auto link{root / "link"};
        std::filesystem::create_directories(disk / "node");
        std::filesystem::create_directories(log.parent_path());
        if (!compat::BirthTimeOfEntry(disk.string())) GTEST_SKIP() << "no birth times here";
        const bool through_link{row.change == DiskChange::CloneElsewhereThroughALink};
        if (through_link) std::filesystem::create_directory_symlink(disk, link);
        const std::filesystem::path named{(through_link ? link : disk) / "node"};
        RunNode(named, "original", log);
        if (row.log_left_empty) {
            RunNodeLeavingItsLogEmpty(named, log);
            ASSERT_EQ(std::filesystem::file_size(log), 0U);
        }
        const uint64_t real{IdentityAt(disk).device};
        const compat::FileIdentity recorded_folder{IdentityAt(disk / "node")};
        const int64_t birth{compat::BirthTimeOfEntry((disk / "node").string()).value_or(0)};
        // Device numbers the disks had and have, as the record and the mount
        // table tell them (the files themselves all lie on one real disk).
        const uint64_t original_disk{real + 2};
        const uint64_t clone_disk{real + 1};
        std::filesystem::path folder{named};
        std::filesystem::path original_place;
        uint64_t folder_device_now{clone_disk};
        std::string table;
        switch (row.change) {
        case DiskChange::CloneAtTheOriginalsPath:
            EditRecord(disk / "node", [&](std::vector<std::string>& numbers, bool folder_line) {
                if (folder_line) numbers[0] = std::to_string(original_disk);
            });
            std::filesystem::rename(disk, root / "original");
            CopyFolder(root / "original", disk);
            original_place = root / "original" / "node";
            table = MountLine(original_disk, root / "original") + MountLine(clone_disk, disk);
            break;
        case DiskChange::CloneElsewhereThroughALink:
            EditRecord(disk / "node", [&](std::vector<std::string>& numbers, bool folder_line) {
                if (folder_line) numbers[0] = std::to_string(original_disk);
            });
            CopyFolder(disk, root / "clone");
            std::filesystem::remove(link);
            std::filesystem::create_directory_symlink(root / "clone", link);
            original_place = disk / "node";
            table = MountLine(original_disk, disk) + MountLine(clone_disk, root / "clone");
            break;
        case DiskChange::CloneElsewhereWithoutATable:
            // The original's disk keeps its number: the recorded path shows
            // the folder on it.
            CopyFolder(disk, root / "clone");
            folder = root / "clone" / "node";
            original_place = disk / "node";
            break;
        case DiskChange::NumbersSwapped:
            // The log's disk has the number the data disk had (the one the
            // files really lie on), and the data disk the log disk's.
            EditRecord(disk / "node", [&](std::vector<std::string>& numbers, bool folder_line) {
                if (!folder_line) numbers[0] = std::to_string(clone_disk);
            });
            table = MountLine(clone_disk, disk) + MountLine(real, log.parent_path());
            break;
        case DiskChange::ReattachedItsNumberTakenByAnotherDisk:
            EditRecord(disk / "node", [&](std::vector<std::string>& numbers, bool folder_line) {
                if (folder_line) numbers[0] = std::to_string(original_disk);
            });
            std::filesystem::create_directories(root / "other" / "node");
            table = MountLine(original_disk, root / "other") + MountLine(clone_disk, disk);
            break;
        }
        const std::string before{ReadFileText(log)};
        const auto start{[&](const std::filesystem::path& path) {
            Logger node;
            LogInFolder(node, folder, /*timestamps=*/true, path);
            // As the disk shows the folder now: its inode and birth time on
            // the device it has now.
            node.m_data_folder_identity = KzLog::MadeFile{{folder_device_now, recorded_folder.inode}, birth};
            node.m_mount_table = [&]() -> std::optional<std::string> {
                if (table.empty()) return std::nullopt;
                return table;
            };
            const bool started{node.StartLogging()};
            if (started) {
                node.Submit(Line("Using data directory " + KzLog::EscapePathText(folder.string())));
                node.RecordLogHead();
                node.Submit(Line("came back done"));
            }
            node.ResetToBuffering();
            return std::pair{started, std::pair{node.LogFileRefusalCause(), node.LogFileRefusal()}};
        }};
        const auto [started, refusal]{start(log)};
        EXPECT_EQ(started, row.taken) << refusal.second;
        if (row.taken) {
            EXPECT_TRUE(ReadFileText(log).starts_with(before));
            EXPECT_NE(ReadFileText(log).find("came back done"), std::string::npos);
            continue;
        }
        EXPECT_EQ(ReadFileText(log), before);
        EXPECT_EQ(refusal.first, KzLog::LogFileRefusalKind::OfStillMountedFolder) << refusal.second;
        EXPECT_NE(refusal.second.find("a copy of one still mounted at '" + original_place.string() + "'"),
                  std::string::npos)
            << refusal.second;
        // The way out, another path, is taken; the original's log stays
        // refused at the next start, now by this folder's own record.
        const auto other{root / "logs" / "other.log"};
        EXPECT_TRUE(start(other).first);
        EXPECT_NE(ReadFileText(other).find("came back done"), std::string::npos);
        EXPECT_FALSE(start(log).first);
        EXPECT_EQ(ReadFileText(log), before);
    }
}

namespace {

//! Where a file the record does not hold lies in the data folder, as the
//! mount table tells it.
struct UnrecordedInsideCase
{
    const char* name;
    //! A bind mount at the file's folder (of another node's folder on the
    //! same disk), which the table lists.
    bool mounted;
    KzLog::LogFileRefusalKind kind;
};

constexpr UnrecordedInsideCase UNRECORDED_INSIDE_CASES[]{
    {"on the data folder's own mount", false, KzLog::LogFileRefusalKind::NotRecordedInside},
    {"through a bind mount", true, KzLog::LogFileRefusalKind::Other},
};

} // namespace

// A file the record does not hold in the data folder is refused; moving it
// aside frees the name for a new log, but a file on another mount below the
// folder (another node's log through a bind mount of its folder, or on its
// disk mounted there) is where that node keeps it: only another path is the
// way out.
TEST(DebugLogRecordTest, AFileOnAnotherMountInTheDataFolderIsNotOfferedToBeMovedAside)
{
    for (const UnrecordedInsideCase& row : UNRECORDED_INSIDE_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        const auto folder{root / "a"};
        std::filesystem::create_directories(folder / "logs");
        RunNode(folder, "first");
        const auto log{folder / "logs" / "x.log"};
        const std::string text{"2024-05-01T12:00:00Z Using data directory " + (root / "other").string() +
                               "\n"};
        WriteText(log, text);
        const uint64_t device{IdentityAt(folder).device};
        std::string table{MountLine(device, "/")};
        if (row.mounted) table += MountLine(device, folder / "logs");
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/true, log);
        node.m_mount_table = [&]() -> std::optional<std::string> { return table; };
        EXPECT_FALSE(node.StartLogging());
        EXPECT_EQ(node.LogFileRefusal(), NotMadeCause(folder));
        EXPECT_EQ(node.LogFileRefusalCause(), row.kind);
        EXPECT_EQ(ReadFileText(log), text);
    }
}

namespace {

//! Where the log lies, and which disks the mount table shows, at a start
//! beside a clone of a data disk (the clone shown by a link at its mount
//! point: the same inodes and birth times, as a block copy has them).
enum class CloneSight {
    //! The original's disk moved to "orig", a clone mounted at its old
    //! place "a"; the original's node logs to the file at the old place.
    OriginalTakesTheClonesFileAtTheLogsPath,
    //! The same after the original's own log was rotated away (moved or
    //! removed): nothing of its disk shows the recorded file any more, and
    //! the clone's copy of it (its folder renamed on the clone) is at the
    //! old place.
    OriginalTakesTheClonesFileAfterItsOwnWentAway,
    //! The same with the original's disk nowhere attached now: its disk
    //! came back at another number (the folder's and the log's, one disk).
    ReattachedTakesItsFileAtTheLogsPath,
    //! The log on a third disk, no clone mounted.
    ThirdDiskLogNoClone,
    //! The data disk attached again at another mount point and another
    //! number, nothing at its old ones, the log on it.
    ReattachedElsewhereOwnDiskLog,
    //! The same, the log on a third disk.
    ReattachedElsewhereThirdDiskLog,
    //! The same, the log's own disk attached again at another mount point
    //! and another number too.
    ReattachedElsewhereWithTheLogsDisk,
    //! The data disk attached again elsewhere at another number, a clone of
    //! it (its folder renamed) mounted at its old place: the original given
    //! its old log path, the clone's copy of its log.
    ReattachedElsewhereTakesTheClonesFileAtTheOldPath,
};

struct CloneSightCase
{
    const char* name;
    CloneSight sight;
    bool taken;
    KzLog::LogFileRefusalKind kind;
    //! The place the refusal names, from the temporary folder's root.
    const char* named;
};

constexpr CloneSightCase CLONE_SIGHT_CASES[]{
    {"the original takes the clone's file at its log's path",
     CloneSight::OriginalTakesTheClonesFileAtTheLogsPath, false, KzLog::LogFileRefusalKind::Other,
     "orig/logs/n.log"},
    {"the original, its own log rotated away, takes the clone's file at its log's path",
     CloneSight::OriginalTakesTheClonesFileAfterItsOwnWentAway, false, KzLog::LogFileRefusalKind::Other,
     "orig/node/debuglog.ids"},
    {"its disk attached again at another number", CloneSight::ReattachedTakesItsFileAtTheLogsPath, true,
     KzLog::LogFileRefusalKind::Other, ""},
    {"a third disk's log, no clone", CloneSight::ThirdDiskLogNoClone, true, KzLog::LogFileRefusalKind::Other,
     ""},
    {"re-attached elsewhere, the log on the data disk", CloneSight::ReattachedElsewhereOwnDiskLog, true,
     KzLog::LogFileRefusalKind::Other, ""},
    {"re-attached elsewhere, the log on a third disk", CloneSight::ReattachedElsewhereThirdDiskLog, true,
     KzLog::LogFileRefusalKind::Other, ""},
    {"re-attached elsewhere, the log's disk too", CloneSight::ReattachedElsewhereWithTheLogsDisk, true,
     KzLog::LogFileRefusalKind::Other, ""},
    {"re-attached elsewhere, given the clone's file at the old log path",
     CloneSight::ReattachedElsewhereTakesTheClonesFileAtTheOldPath, false, KzLog::LogFileRefusalKind::Other,
     "b/node/debuglog.ids"},
};

} // namespace

// A clone of a disk has the inodes and birth times of the original's files
// and a record that names them: while both disks are attached, a log the
// record names on another disk than the one it was made on is the clone's
// node's, and a log on a disk of neither would be written by both nodes in
// turn, whichever started first; each is refused, and the text names the
// other place. A disk attached again (its old number nowhere shown) keeps
// its log, and so does a log on the data folder's own disk.
TEST(DebugLogRecordTest, ALogIsJudgedByTheMountsItLiesOnBesideAClone)
{
    for (const CloneSightCase& row : CLONE_SIGHT_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        const bool elsewhere{row.sight == CloneSight::ReattachedElsewhereOwnDiskLog ||
                             row.sight == CloneSight::ReattachedElsewhereThirdDiskLog ||
                             row.sight == CloneSight::ReattachedElsewhereWithTheLogsDisk ||
                             row.sight == CloneSight::ReattachedElsewhereTakesTheClonesFileAtTheOldPath};
        // The clone's copy of the log at the old place, nothing of the
        // original's disk showing the recorded file.
        const bool copy_at_old_place{row.sight == CloneSight::OriginalTakesTheClonesFileAfterItsOwnWentAway ||
                                     row.sight ==
                                         CloneSight::ReattachedElsewhereTakesTheClonesFileAtTheOldPath};
        const bool at_old_place{row.sight == CloneSight::OriginalTakesTheClonesFileAtTheLogsPath ||
                                row.sight == CloneSight::ReattachedTakesItsFileAtTheLogsPath ||
                                row.sight == CloneSight::ReattachedElsewhereOwnDiskLog || copy_at_old_place};
        std::filesystem::create_directories(root / (at_old_place ? "a" : "orig") / "node");
        std::filesystem::create_directories(root / (at_old_place ? "a" : "orig") / "logs");
        std::filesystem::create_directories(root / "l");
        if (!compat::BirthTimeOfEntry(root.string())) GTEST_SKIP() << "no birth times here";
        const uint64_t real{IdentityAt(root).device};
        const uint64_t original_disk{real + 2};
        const uint64_t clone_disk{real + 1};
        const uint64_t logs_disk_before{real + 3};
        std::filesystem::path log{at_old_place ? root / "a" / "logs" / "n.log" : root / "l" / "n.log"};
        if (elsewhere && !copy_at_old_place) std::filesystem::create_directories(root / "a" / "node");
        RunNode(root / (at_old_place || elsewhere ? "a" : "orig") / "node", "original", log);
        // The files really lie on one disk; the record and the table tell
        // the disks' numbers. A log on the data disk has its number.
        EditRecord(root / (at_old_place || elsewhere ? "a" : "orig") / "node",
                   [&](std::vector<std::string>& numbers, bool folder_line) {
                       if (folder_line || at_old_place) numbers[0] = std::to_string(original_disk);
                       if (!folder_line && row.sight == CloneSight::ReattachedElsewhereWithTheLogsDisk)
                           numbers[0] = std::to_string(logs_disk_before);
                   });
        if (copy_at_old_place) {
            // The original's disk moves; the very file (its inode and birth
            // time, as a block copy keeps them) is the clone's at the old
            // place, and nothing is at the original's.
            std::filesystem::rename(root / "a", root / (elsewhere ? "b" : "orig"));
            std::filesystem::create_directories(root / "a" / "logs");
            std::filesystem::rename(root / (elsewhere ? "b" : "orig") / "logs" / "n.log", log);
        } else if (elsewhere) {
            std::filesystem::rename(root / "a", root / "b");
            if (at_old_place) log = root / "b" / "logs" / "n.log";
        } else {
            if (at_old_place) std::filesystem::rename(root / "a", root / "orig");
            std::filesystem::create_directory_symlink(root / "orig", root / "a");
        }
        // The number the data folder's disk has now. A log on that disk
        // has it too: the files there really lie on `real`.
        uint64_t data_disk{elsewhere ? clone_disk : original_disk};
        if (row.sight == CloneSight::ReattachedTakesItsFileAtTheLogsPath ||
            row.sight == CloneSight::ReattachedElsewhereOwnDiskLog) {
            data_disk = real;
        }
        std::string table;
        switch (row.sight) {
        case CloneSight::OriginalTakesTheClonesFileAtTheLogsPath:
            table = MountLine(original_disk, root / "orig") + MountLine(clone_disk, root / "a");
            break;
        case CloneSight::OriginalTakesTheClonesFileAfterItsOwnWentAway:
            table = MountLine(original_disk, root / "orig") + MountLine(real, root / "a");
            break;
        case CloneSight::ReattachedTakesItsFileAtTheLogsPath:
            table = MountLine(clone_disk, root / "a");
            break;
        case CloneSight::ThirdDiskLogNoClone:
            table = MountLine(original_disk, root / "orig");
            break;
        case CloneSight::ReattachedElsewhereOwnDiskLog:
        case CloneSight::ReattachedElsewhereThirdDiskLog:
        case CloneSight::ReattachedElsewhereWithTheLogsDisk:
            table = MountLine(data_disk, root / "b");
            break;
        case CloneSight::ReattachedElsewhereTakesTheClonesFileAtTheOldPath:
            table = MountLine(data_disk, root / "b") + MountLine(real, root / "a");
            break;
        }
        table += MountLine(real, root / "l");
        const std::string before{ReadFileText(log)};
        Logger node;
        const std::filesystem::path folder{root / (elsewhere ? "b" : "orig") / "node"};
        LogInFolder(node, folder, /*timestamps=*/true, log);
        node.m_data_folder = folder;
        node.m_data_folder_identity.identity.device = data_disk;
        node.m_mount_table = [&]() -> std::optional<std::string> { return table; };
        const bool started{node.StartLogging()};
        if (started) {
            node.Submit(Line("Using data directory " + KzLog::EscapePathText(folder.string())));
            node.Submit(Line("came back done"));
        }
        const std::string why{node.LogFileRefusal()};
        const KzLog::LogFileRefusalKind kind{node.LogFileRefusalCause()};
        node.ResetToBuffering();
        EXPECT_EQ(started, row.taken) << why;
        if (row.taken) {
            EXPECT_TRUE(ReadFileText(log).starts_with(before));
            EXPECT_NE(ReadFileText(log).find("came back done"), std::string::npos);
            continue;
        }
        EXPECT_EQ(ReadFileText(log), before);
        EXPECT_EQ(kind, row.kind) << why;
        EXPECT_NE(why.find("'" + (root / row.named).string() + "'"), std::string::npos) << why;
    }
}

namespace {

struct MovedFolderRotationCase
{
    const char* name;
    //! A copy of the folder put at its old path after the move (a clone of
    //! its disk mounted there).
    bool copy_at_old_path;
    //! Rotated by a copy and a truncation, not moved aside with a hangup.
    bool cut;
};

constexpr MovedFolderRotationCase MOVED_FOLDER_ROTATION_CASES[]{
    {"nothing at the old path", false, false},
    {"a copy at the old path", true, false},
    {"nothing at the old path, the log cut", false, true},
    {"a copy at the old path, the log cut", true, true},
};

} // namespace

// The data folder moved while the node runs (its disk moved to another
// mount point), then the log rotated (moved aside, a hangup; or copied and
// cut): the reopen makes the new log in the folder the log was opened in,
// and the record that names it is saved in the folder the node holds, where
// it lies now; a folder put at the old path gets nothing, not even a
// temporary file. The head the node gives the log then (the new file's, or
// the cut's mark), and the record, name the folder where it lies now, not
// the old path, which may lead to a clone's folder by then.
TEST(DebugLogRecordTest, ARotationAfterTheFolderMovedSavesTheRecordInTheHeldFolder)
{
    for (const MovedFolderRotationCase& row : MOVED_FOLDER_ROTATION_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        const auto old_place{root / "a"};
        const auto new_place{root / "orig"};
        std::filesystem::create_directories(old_place);
        Logger node;
        LogInFolder(node, old_place);
        node.m_data_folder_new = true;
        ASSERT_TRUE(node.StartLogging()) << node.LogFileRefusal();
        node.Submit(Line("Using data directory " + old_place.string()));
        node.RecordLogHead();
        std::filesystem::rename(old_place, new_place);
        std::string copy_record;
        if (row.copy_at_old_path) {
            CopyFolder(new_place, old_place);
            copy_record = ReadFileText(old_place / "debuglog.ids");
        }
        if (row.cut) {
            std::filesystem::copy_file(new_place / "debug.log", new_place / "debug.log.1");
            std::filesystem::resize_file(new_place / "debug.log", 0);
        } else {
            std::filesystem::rename(new_place / "debug.log", new_place / "debug.log.1");
            node.RequestReopen();
            node.ReopenIfRequested();
        }
        node.Submit(Line("after the rotation"));
        node.ResetToBuffering();
        EXPECT_TRUE(std::filesystem::exists(new_place / "debug.log"));
        const std::string rotated{ReadFileText(new_place / "debug.log")};
        EXPECT_NE(rotated.find(row.cut ? "Debug log file cut shorter" : "Debug log file reopened"),
                  std::string::npos)
            << rotated;
        EXPECT_NE(rotated.find("after the rotation"), std::string::npos) << rotated;
        EXPECT_NE(rotated.find("Debug log file of the data directory " + new_place.string() + "\n"),
                  std::string::npos)
            << rotated;
        EXPECT_EQ(rotated.find(old_place.string() + "\n"), std::string::npos) << rotated;
        const std::string record{ReadFileText(new_place / "debuglog.ids")};
        EXPECT_NE(record.find("\nfolder at " + new_place.string() + "\n"), std::string::npos) << record;
        EXPECT_TRUE(Recorded(new_place, new_place / "debug.log"));
        if (row.copy_at_old_path) {
            EXPECT_EQ(ReadFileText(old_place / "debuglog.ids"), copy_record);
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator{old_place})
                names.push_back(entry.path().filename().string());
            std::ranges::sort(names);
            EXPECT_EQ(names, (std::vector<std::string>{"debug.log", "debuglog.ids"}));
        } else {
            EXPECT_FALSE(std::filesystem::exists(old_place));
        }
    }
}

namespace {

//! What the record of a clone of the data disk, mounted beside it, holds.
enum class TwinRecord {
    //! Written by the clone's node, which took the disk as its own (its
    //! number in the folder's line), naming the log.
    TookTheLog,
    //! Copied with the disk and never written since: the folder's line
    //! names this folder's number, and its node refuses every outside log.
    NeverStarted,
    //! Written by the clone's node, naming no log of this one's.
    NamesNoSuchLog,
    //! Not readable as a record (a folder at its name).
    Unreadable,
};

struct TwinCase
{
    const char* name;
    //! The clone's node starts (the original's record names its number).
    bool clones_start;
    TwinRecord twin_record;
    //! The log on the data disk, outside the data folder, not on a third.
    bool own_disk_log;
    bool taken;
    //! The twin's place the refusal names, from the temporary folder.
    const char* named;
};

constexpr TwinCase TWIN_CASES[]{
    {"the original, beside a clone that took the log", false, TwinRecord::TookTheLog, false, false, "a/node"},
    {"the clone that took the log, beside the original", true, TwinRecord::TookTheLog, false, false,
     "orig/node"},
    {"the original, beside a clone whose record cannot be read", false, TwinRecord::Unreadable, false, false,
     "a/node"},
    {"the original, beside a clone never started", false, TwinRecord::NeverStarted, false, true, ""},
    {"the original, beside a clone that names no such log", false, TwinRecord::NamesNoSuchLog, false, true,
     ""},
    {"the original's log on its own disk, beside a clone that took it", false, TwinRecord::TookTheLog, true,
     true, ""},
};

} // namespace

// Two folders with one identity (a clone of the data disk mounted beside
// the original): a log on a disk of neither that the other folder's node
// took as its own too (its record, written for its own disk, names it) is
// refused, at whichever of the two starts later, so that no log is written
// by both nodes in turn; a clone never started refuses such a log itself,
// and a log on the data disk is each disk's own.
TEST(DebugLogRecordTest, ALogOnADiskOfNeitherIsRefusedBesideACloneThatTookIt)
{
    for (const TwinCase& row : TWIN_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        std::filesystem::create_directories(root / "orig" / "node");
        std::filesystem::create_directories(root / "orig" / "logs");
        std::filesystem::create_directories(root / "l");
        if (!compat::BirthTimeOfEntry(root.string())) GTEST_SKIP() << "no birth times here";
        const std::filesystem::path log{row.own_disk_log ? root / "orig" / "logs" / "n.log"
                                                         : root / "l" / "n.log"};
        RunNode(root / "orig" / "node", "original", log);
        // The clone: its folder and record a copy (the files lie on one real
        // disk; the identity both folders are given is the other's, as a
        // block copy keeps it).
        CopyFolder(root / "orig", root / "a");
        const uint64_t real{IdentityAt(root).device};
        const uint64_t original_disk{real + 2};
        const uint64_t clone_disk{real + 1};
        const std::filesystem::path self{root / (row.clones_start ? "a" : "orig") / "node"};
        const std::filesystem::path twin{root / (row.clones_start ? "orig" : "a") / "node"};
        const uint64_t own_number{row.clones_start ? clone_disk : original_disk};
        const uint64_t twin_number{row.clones_start ? original_disk : clone_disk};
        const compat::FileIdentity twin_identity{IdentityAt(twin)};
        const int64_t twin_birth{compat::BirthTimeOfEntry(twin.string()).value_or(0)};
        const auto folder_line{[&](uint64_t number) {
            return [&, number](std::vector<std::string>& numbers, bool is_folder) {
                if (!is_folder) return;
                numbers = {std::to_string(number), std::to_string(twin_identity.inode),
                           std::to_string(twin_birth)};
            };
        }};
        EditRecord(self, folder_line(own_number));
        switch (row.twin_record) {
        case TwinRecord::TookTheLog:
            EditRecord(twin, folder_line(twin_number));
            break;
        case TwinRecord::NeverStarted:
            EditRecord(twin, folder_line(own_number));
            break;
        case TwinRecord::NamesNoSuchLog:
            EditRecord(twin, folder_line(twin_number));
            EditRecordLines(twin, [](const std::string& line) -> std::optional<std::string> {
                if (line.starts_with("#") || line.starts_with("folder")) return line;
                return std::nullopt;
            });
            break;
        case TwinRecord::Unreadable:
            std::filesystem::remove(twin / "debuglog.ids");
            std::filesystem::create_directory(twin / "debuglog.ids");
            break;
        }
        const std::string table{MountLine(original_disk, root / "orig") + MountLine(clone_disk, root / "a") +
                                MountLine(real, root / "l")};
        const std::string before{ReadFileText(log)};
        Logger node;
        LogInFolder(node, self, /*timestamps=*/true, log);
        node.m_data_folder = self;
        node.m_data_folder_identity = KzLog::MadeFile{{own_number, twin_identity.inode}, twin_birth};
        node.m_mount_table = [&]() -> std::optional<std::string> { return table; };
        const bool started{node.StartLogging()};
        if (started) node.Submit(Line("came back done"));
        const std::string why{node.LogFileRefusal()};
        const KzLog::LogFileRefusalKind kind{node.LogFileRefusalCause()};
        node.ResetToBuffering();
        EXPECT_EQ(started, row.taken) << why;
        if (row.taken) {
            EXPECT_TRUE(ReadFileText(log).starts_with(before));
            EXPECT_NE(ReadFileText(log).find("came back done"), std::string::npos);
            continue;
        }
        EXPECT_EQ(ReadFileText(log), before);
        EXPECT_EQ(kind, KzLog::LogFileRefusalKind::BesideMountedClone) << why;
        EXPECT_NE(why.find("mounted at '" + (root / row.named).string() + "'"), std::string::npos) << why;
    }
}

namespace {

//! What the data folder keeps as its record at a start beside a folder of
//! its very identity (its disk cloned), and where the log lies.
struct RecordlessTwinCase
{
    const char* name;
    //! The record removed (false: unreadable, a folder at its name).
    bool removed;
    //! The log on the data folder's own disk, outside the folder.
    bool own_disk_log;
    //! No folder of that identity mounted beside.
    bool no_twin;
    bool taken;
};

constexpr RecordlessTwinCase RECORDLESS_TWIN_CASES[]{
    {"no record, a log on a disk of neither", true, false, false, false},
    {"no record, a log on its own disk", true, true, false, true},
    {"no record, no twin", true, false, true, true},
    {"an unreadable record, a log on a disk of neither", false, false, false, false},
    {"an unreadable record, a log on its own disk", false, true, false, false},
};

} // namespace

// A data folder without a usable record, beside a folder of its very
// identity (a clone of its disk, or the original of this clone): that
// folder's node may hold a log outside on another disk as its own, and
// nothing here proves it this one's, so it is refused whatever it names,
// and a new path is the way out (also for an unreadable record, whose
// moving aside alone would not make the log this one's). A log on the
// folder's own disk is its own copy; without a twin the log is judged by
// the folder it names, as in a folder an earlier build used.
TEST(DebugLogRecordTest, AFolderWithoutARecordBesideItsTwinRefusesALogOnAnotherDisk)
{
    for (const RecordlessTwinCase& row : RECORDLESS_TWIN_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        std::filesystem::create_directories(root / "a" / "node");
        std::filesystem::create_directories(root / "a" / "logs");
        std::filesystem::create_directories(root / "l");
        if (!compat::BirthTimeOfEntry(root.string())) GTEST_SKIP() << "no birth times here";
        const std::filesystem::path self{root / "a" / "node"};
        const std::filesystem::path log{row.own_disk_log ? root / "a" / "logs" / "n.log"
                                                         : root / "l" / "n.log"};
        RunNode(self, "first", log);
        // The twin: a copy given this folder's identity, as a block copy
        // keeps it (the files lie on one real disk).
        CopyFolder(root / "a", root / "orig");
        const std::filesystem::path twin{root / "orig" / "node"};
        const uint64_t real{IdentityAt(root).device};
        const uint64_t clone_disk{real + 1};
        const uint64_t original_disk{real + 2};
        const compat::FileIdentity twin_identity{IdentityAt(twin)};
        const int64_t twin_birth{compat::BirthTimeOfEntry(twin.string()).value_or(0)};
        std::filesystem::remove(self / "debuglog.ids");
        if (!row.removed) std::filesystem::create_directory(self / "debuglog.ids");
        const std::string table{(row.no_twin ? std::string{} : MountLine(original_disk, root / "orig")) +
                                MountLine(clone_disk, root / "a") + MountLine(real, root / "l")};
        const std::string before{ReadFileText(log)};
        const auto start{[&](const std::filesystem::path& path) {
            Logger node;
            LogInFolder(node, self, /*timestamps=*/true, path);
            node.m_data_folder = self;
            node.m_data_folder_identity = KzLog::MadeFile{{clone_disk, twin_identity.inode}, twin_birth};
            node.m_mount_table = [&]() -> std::optional<std::string> { return table; };
            const bool started{node.StartLogging()};
            if (started) {
                node.Submit(Line("Using data directory " + KzLog::EscapePathText(self.string())));
                node.RecordLogHead();
                node.Submit(Line("came back done"));
            }
            const auto result{std::tuple{started, node.LogFileRefusalCause(), node.LogFileRefusal(),
                                         node.RecordFaultTwin()}};
            node.ResetToBuffering();
            return result;
        }};
        const auto [started, kind, why, fault_twin]{start(log)};
        EXPECT_EQ(started, row.taken) << why;
        if (row.taken) {
            EXPECT_TRUE(ReadFileText(log).starts_with(before));
            EXPECT_NE(ReadFileText(log).find("came back done"), std::string::npos);
            continue;
        }
        EXPECT_EQ(ReadFileText(log), before);
        if (!row.removed) {
            EXPECT_EQ(kind, KzLog::LogFileRefusalKind::RecordFault) << why;
            // The twin is named only for a log on another disk.
            EXPECT_EQ(fault_twin, row.own_disk_log ? std::string{} : twin.string());
            // An absent file at a new path on another disk: refused for the
            // record too, and its way out names the twin as well.
            const auto [made, made_kind, made_why, made_twin]{start(root / "l" / "new.log")};
            EXPECT_FALSE(made);
            EXPECT_EQ(made_kind, KzLog::LogFileRefusalKind::RecordFault) << made_why;
            EXPECT_EQ(made_twin, twin.string());
            EXPECT_FALSE(std::filesystem::exists(root / "l" / "new.log"));
            continue;
        }
        EXPECT_EQ(kind, KzLog::LogFileRefusalKind::BesideTwinWithoutRecord) << why;
        EXPECT_NE(why.find("mounted at '" + twin.string() + "'"), std::string::npos) << why;
        // The way out, a new path, is taken, and the log stays refused.
        const auto other{root / "l" / "other.log"};
        EXPECT_TRUE(std::get<0>(start(other)));
        EXPECT_NE(ReadFileText(other).find("came back done"), std::string::npos);
        EXPECT_FALSE(std::get<0>(start(log)));
        EXPECT_EQ(ReadFileText(log), before);
    }
}

namespace {

struct CloneDiskFileCase
{
    const char* name;
    //! The record names the log on the data disk (else on a disk of its
    //! own, attached again at another number since).
    bool log_on_data_disk;
    bool taken;
};

constexpr CloneDiskFileCase CLONE_DISK_FILE_CASES[]{
    {"a log of the data disk's, the file on a clone of it", true, false},
    {"a log of a disk of its own, attached again at another number", false, true},
};

} // namespace

// A log the record names on the data folder's own disk, at its path, is
// that disk's file only where it lies on the device the folder has now:
// one of its inode and birth time on another device lies on a clone of the
// disk (the clone's node's log, its folder renamed or gone so that no twin
// is found), even with the original's own file rotated away.
TEST(DebugLogRecordTest, ALogOfTheDataDisksIsNeverTakenFromAnotherDisk)
{
    for (const CloneDiskFileCase& row : CLONE_DISK_FILE_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        std::filesystem::create_directories(root / "orig" / "node");
        std::filesystem::create_directories(root / "a" / "logs");
        if (!compat::BirthTimeOfEntry(root.string())) GTEST_SKIP() << "no birth times here";
        const std::filesystem::path folder{root / "orig" / "node"};
        const std::filesystem::path log{root / "a" / "logs" / "n.log"};
        RunNode(folder, "original", log);
        const uint64_t real{IdentityAt(root).device};
        const uint64_t original_disk{real + 2};
        const uint64_t clone_disk{real + 1};
        // The folder on the data disk; the log on it too, or on a disk of
        // its own that had another number then.
        EditRecord(folder, [&](std::vector<std::string>& numbers, bool folder_line) {
            numbers[0] = std::to_string(folder_line || row.log_on_data_disk ? original_disk : real + 3);
        });
        // Its place shows another disk now: a clone of the data disk, or
        // the log's disk at its new number.
        const std::string table{MountLine(original_disk, root / "orig") + MountLine(clone_disk, root / "a")};
        const std::string before{ReadFileText(log)};
        Logger node;
        LogInFolder(node, folder, /*timestamps=*/true, log);
        node.m_data_folder_identity.identity.device = original_disk;
        node.m_mount_table = [&]() -> std::optional<std::string> { return table; };
        const bool started{node.StartLogging()};
        if (started) node.Submit(Line("came back done"));
        const std::string why{node.LogFileRefusal()};
        node.ResetToBuffering();
        EXPECT_EQ(started, row.taken) << why;
        if (row.taken) {
            EXPECT_NE(ReadFileText(log).find("came back done"), std::string::npos);
            continue;
        }
        EXPECT_EQ(ReadFileText(log), before);
        // Told as the copy on a clone of the data disk that it is.
        EXPECT_NE(why.find("names a file of that inode and birth time on the disk this data folder lies on"),
                  std::string::npos)
            << why;
        EXPECT_NE(why.find("it is a copy on a clone of that disk"), std::string::npos) << why;
    }
}

// A file on a bind mount of a folder or file is reached at another place
// too, where the other mounts of its disk show the bound one: there it lies
// in the folder that keeps it. A whole disk mounted shows no such place.
TEST(DebugLogRecordTest, AFileOnABindMountIsFoundAtThePlaceItWasBoundFrom)
{
    const std::string table{"20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                            "21 20 8:2 / /data rw - ext4 /dev/sda2 rw\n"
                            "30 20 8:1 /srv/b/logs /srv/c/logs rw - ext4 /dev/sda1 rw\n"
                            "31 20 8:1 /srv/b/debug.log /srv/c/debug.log rw - ext4 /dev/sda1 rw\n"
                            "32 20 8:2 / /srv/c/disk rw - ext4 /dev/sda2 rw\n"
                            "33 20 8:2 /x /srv/c/x rw - ext4 /dev/sda2 rw\n"
                            "34 20 8:3 /only /srv/c/only rw - ext4 /dev/sda3 rw\n"};
    const std::vector<compat::MountEntry> mounts{compat::ParseMountTable(table)};
    struct Row
    {
        const char* path;
        dev_t device;
        std::vector<std::string> places;
    };
    const Row rows[]{
        {"/srv/c/logs/n.log", makedev(8, 1), {"/srv/b/logs/n.log"}},
        {"/srv/c/debug.log", makedev(8, 1), {"/srv/b/debug.log"}},
        {"/srv/c/disk/n.log", makedev(8, 2), {}},
        {"/srv/c/x/n.log", makedev(8, 2), {"/data/x/n.log", "/srv/c/disk/x/n.log"}},
        {"/srv/c/only/n.log", makedev(8, 3), {}},
        {"/srv/c/own.log", makedev(8, 1), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::vector<std::string> places{KzLog::BoundPlaces(row.path, row.device, mounts)};
        std::ranges::sort(places);
        EXPECT_EQ(places, row.places);
    }
}

// A file on a whole disk mounted here is reached wherever another mount of
// that disk shows it: a second mount of the disk, or a bind of its root
// (both show the whole disk). A bind of a folder or file of a disk is told
// by the place it was bound from instead.
TEST(DebugLogRecordTest, AFileOnAWholeDiskIsFoundWhereverAnotherMountShowsThatDisk)
{
    const std::string table{"20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                            "21 20 8:2 / /srv/b/logs rw - ext4 /dev/sda2 rw\n"
                            "22 20 8:2 / /srv/c/logs rw - ext4 /dev/sda2 rw\n"
                            "23 20 8:2 / /srv/a/logs rw - ext4 /dev/sda2 rw\n"
                            "30 20 8:1 /srv/o /srv/c/o rw - ext4 /dev/sda1 rw\n"
                            "31 20 8:3 / /srv/c/only rw - ext4 /dev/sda3 rw\n"
                            "32 20 8:2 /sub /srv/c/sub rw - ext4 /dev/sda2 rw\n"};
    const std::vector<compat::MountEntry> mounts{compat::ParseMountTable(table)};
    struct Row
    {
        const char* path;
        dev_t device;
        std::vector<std::string> places;
    };
    const Row rows[]{
        {"/srv/c/logs/n.log", makedev(8, 2), {"/srv/a/logs/n.log", "/srv/b/logs/n.log"}},
        {"/srv/b/logs/n.log", makedev(8, 2), {"/srv/a/logs/n.log", "/srv/c/logs/n.log"}},
        {"/srv/c/logs/sub/n.log",
         makedev(8, 2),
         {"/srv/a/logs/sub/n.log", "/srv/b/logs/sub/n.log", "/srv/c/sub/n.log"}},
        // A bind of a folder: BoundPlaces tells its place.
        {"/srv/c/sub/n.log", makedev(8, 2), {}},
        {"/srv/c/o/n.log", makedev(8, 1), {}},
        {"/srv/c/only/n.log", makedev(8, 3), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::vector<std::string> places{KzLog::SharedMountPlaces(row.path, row.device, mounts)};
        std::ranges::sort(places);
        EXPECT_EQ(places, row.places);
    }
}
