// A copy of a data folder (another folder: cp -a, tar) never takes a debug
// log file of the folder it was copied from, wherever it reaches that very
// file from: through a bind mount of the original's log folder or of the
// file into its root, a disk mounted in both folders, or a hard link. Its
// own copies of the original's logs (new files, the same head) stay its own.

#include <util/logging/logging.h>

#include <compat/files.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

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

//! A logger for the data folder `folder` logging to `log`, with its record
//! there, as the start sets it.
void LogInFolder(Logger& logger, const std::filesystem::path& folder, const std::filesystem::path& log)
{
    logger.m_to_file = true;
    logger.m_file_path = log;
    logger.m_made_files_record = folder / "debuglog.ids";
    logger.m_data_folder = std::filesystem::canonical(folder);
    logger.m_data_folder_text = folder.string();
    logger.m_data_folder_identity = KzLog::MadeFile{compat::IdentityOf(folder.string()).value(),
                                                    compat::BirthTimeOfEntry(folder.string()).value_or(0)};
    logger.m_default_log = folder / "debug.log";
    logger.m_data_folder_new = !std::filesystem::exists(folder / "debuglog.ids");
}

//! Starts a node's logging on `folder` to `log` as a start does (its first
//! lines name the data folder, their fingerprint recorded); false with the
//! refusal in `why` where it is refused.
bool StartNode(Logger& node, const std::filesystem::path& folder, const std::filesystem::path& log,
               const std::string& mark, std::string& why)
{
    LogInFolder(node, folder, log);
    node.Submit(Line(mark));
    node.ShrinkDebugFile();
    if (!node.StartLogging()) {
        why = node.LogFileRefusal();
        return false;
    }
    node.Submit(Line("Using data directory " + KzLog::EscapePathText(folder.string())));
    node.RecordLogHead();
    node.Submit(Line(mark + " done"));
    return true;
}

//! One whole run of a node on `folder` logging to `log`.
void RunNode(const std::filesystem::path& folder, const std::filesystem::path& log, const std::string& mark)
{
    Logger node;
    std::string why;
    ASSERT_TRUE(StartNode(node, folder, log, mark, why)) << why;
    node.ResetToBuffering();
}

//! Makes the log at `path` larger than a start shrinks, as a busy run does.
void MakeBusy(const std::filesystem::path& path)
{
    const std::string line{"2024-05-01T12:00:01Z a line of a busy run\n"};
    std::string text;
    while (text.size() <= Logger::SHRINK_THRESHOLD)
        text += line;
    std::ofstream{path, std::ios::binary | std::ios::app} << text;
}

compat::FileIdentity IdentityAt(const std::filesystem::path& path)
{
    return compat::IdentityOf(path.string()).value_or(compat::FileIdentity{});
}

//! Bind mounts made in a mount namespace of this test process's own, so
//! that none is seen outside it, and none outlives it; each one undone at
//! the end of the scope.
class PrivateBinds
{
public:
    PrivateBinds()
    {
        static const std::string unavailable{[]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string{"no mount namespace: "} + std::strerror(errno);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string{"mounts cannot be made private: "} + std::strerror(errno);
            return {};
        }()};
        m_unavailable = unavailable;
    }
    ~PrivateBinds()
    {
        for (auto it{m_points.rbegin()}; it != m_points.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }
    PrivateBinds(const PrivateBinds&) = delete;
    PrivateBinds& operator=(const PrivateBinds&) = delete;

    //! Why no bind mount can be made here (not root, say); empty: they can.
    const std::string& Unavailable() const { return m_unavailable; }
    //! Binds `from` (a folder or a file) at `to`; the reason where refused.
    std::string Bind(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind mount refused: " + std::string{std::strerror(errno)};
        m_points.push_back(to);
        return {};
    }

private:
    std::string m_unavailable;
    std::vector<std::filesystem::path> m_points;
};

//! How the copy reaches the original's very log from inside its root.
enum class Reach {
    //! A hard link to the file in the copy's root (no root needed).
    HardLink,
    //! The original's log folder, outside it, bound at <copy>/logs.
    BoundFolder,
    //! The original's log file bound at <copy>/n.log.
    BoundFile,
    //! The original keeps its log on a disk mounted in its own root
    //! (<original>/logs); the same disk shown at <copy>/logs too.
    SharedDisk,
};

struct CopyCase
{
    const char* name;
    Reach reach;
    //! The copy ran once before with a log of its own, so that its record
    //! is written for it and knows the original's files by their heads.
    bool copy_ran_before;
};

constexpr CopyCase COPY_CASES[]{
    {"a hard link, the copy's first start", Reach::HardLink, false},
    {"a hard link, after the copy ran", Reach::HardLink, true},
    {"its folder bound, the copy's first start", Reach::BoundFolder, false},
    {"its folder bound, after the copy ran", Reach::BoundFolder, true},
    {"the file bound, the copy's first start", Reach::BoundFile, false},
    {"the file bound, after the copy ran", Reach::BoundFile, true},
    {"a disk in both roots, the copy's first start", Reach::SharedDisk, false},
    {"a disk in both roots, after the copy ran", Reach::SharedDisk, true},
};

//! Where the original logs with `reach`.
std::filesystem::path OriginalLog(const std::filesystem::path& root, Reach reach)
{
    return reach == Reach::SharedDisk ? root / "a" / "logs" / "n.log" : root / "l" / "n.log";
}

//! Puts the original's log `log` at a place in the copy `copy` as `reach`
//! says; the path there, or none with `why` set where it cannot be made.
std::optional<std::filesystem::path> ReachFromCopy(PrivateBinds& binds, const std::filesystem::path& copy,
                                                   const std::filesystem::path& log, Reach reach,
                                                   std::string& why)
{
    if (reach != Reach::HardLink && !binds.Unavailable().empty()) {
        why = binds.Unavailable();
        return std::nullopt;
    }
    switch (reach) {
    case Reach::HardLink:
        std::filesystem::create_directories(copy / "logs");
        std::filesystem::create_hard_link(log, copy / "logs" / "n.log");
        return copy / "logs" / "n.log";
    case Reach::BoundFolder:
    case Reach::SharedDisk:
        // The copy holds a copy of the shared disk's files (cp copied them):
        // the mount covers it.
        std::filesystem::create_directories(copy / "logs");
        why = binds.Bind(log.parent_path(), copy / "logs");
        if (!why.empty()) return std::nullopt;
        return copy / "logs" / "n.log";
    case Reach::BoundFile:
        std::ofstream{copy / "n.log"}.flush();
        why = binds.Bind(log, copy / "n.log");
        if (!why.empty()) return std::nullopt;
        return copy / "n.log";
    }
    return std::nullopt;
}

std::string CopiedFromText(const std::filesystem::path& original)
{
    return "it is a debug log file of the data folder '" + original.string() +
           "', which this one was copied from";
}

} // namespace

namespace {

//! The start's shrink and its open refuse the original's very file, named
//! as the log of the folder the copy was copied from, with only another
//! path as the way out; the file stays as it was (no shrink puts a new file
//! at its name), and the original keeps taking it.
void CheckCopyRefusesTheOriginalsLog(const CopyCase& row)
{
    SCOPED_TRACE(row.name);
    TempLogDir temp;
    const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
    const auto original{root / "a"};
    const auto copy{root / "b"};
    const auto log{OriginalLog(root, row.reach)};
    std::filesystem::create_directories(original);
    std::filesystem::create_directories(log.parent_path());
    RunNode(original, log, "original");
    MakeBusy(log);
    std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
    if (row.copy_ran_before) RunNode(copy, copy / "debug.log", "the copy's own");
    // Undone before the folder is removed.
    PrivateBinds binds;
    std::string why;
    const std::optional<std::filesystem::path> reached{ReachFromCopy(binds, copy, log, row.reach, why)};
    ASSERT_TRUE(reached) << why;
    ASSERT_EQ(IdentityAt(*reached), IdentityAt(log));
    const std::string before{ReadFileText(log)};
    {
        Logger node;
        EXPECT_FALSE(StartNode(node, copy, *reached, "the copy", why));
        EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::OfCopiedFromFolder);
        EXPECT_NE(why.find(CopiedFromText(original)), std::string::npos) << why;
        EXPECT_NE(why.find("reached from inside this data folder"), std::string::npos) << why;
    }
    EXPECT_EQ(IdentityAt(log), IdentityAt(*reached));
    EXPECT_TRUE(ReadFileText(log) == before) << "the original's log changed";
    RunNode(original, log, "original again");
    EXPECT_NE(ReadFileText(log).find("original again done"), std::string::npos);
}

} // namespace

// Through a hard link, which needs no mount.
TEST(CopiedFolderLogTest, ACopyNeverTakesTheOriginalsVeryLogThroughAHardLink)
{
    for (const CopyCase& row : COPY_CASES) {
        if (row.reach == Reach::HardLink) CheckCopyRefusesTheOriginalsLog(row);
    }
}

// Through a mount in the copy's root: the original's log folder or file
// bound there, or the disk the original keeps its log on shown in both.
TEST(CopiedFolderLogTest, ACopyNeverTakesTheOriginalsVeryLogThroughAMount)
{
    if (const PrivateBinds binds; !binds.Unavailable().empty())
        GTEST_SKIP() << "no bind mount can be made here: " << binds.Unavailable();
    for (const CopyCase& row : COPY_CASES) {
        if (row.reach != Reach::HardLink) CheckCopyRefusesTheOriginalsLog(row);
    }
}

// The copy's own copy of the original's log (a new file with the same head)
// is its own, and so is a file it made, also where its record was written
// for the original: only the original's very file is refused.
TEST(CopiedFolderLogTest, ACopyTakesItsOwnCopyOfTheOriginalsLog)
{
    TempLogDir temp;
    const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
    const auto original{root / "a"};
    const auto copy{root / "b"};
    std::filesystem::create_directories(original / "logs");
    RunNode(original, original / "logs" / "n.log", "original");
    std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
    ASSERT_NE(IdentityAt(copy / "logs" / "n.log"), IdentityAt(original / "logs" / "n.log"));
    RunNode(copy, copy / "logs" / "n.log", "the copy");
    RunNode(copy, copy / "debug.log", "the copy's own");
    RunNode(copy, copy / "logs" / "n.log", "the copy again");
    const std::string text{ReadFileText(copy / "logs" / "n.log")};
    EXPECT_NE(text.find("original done"), std::string::npos) << text;
    EXPECT_NE(text.find("the copy again done"), std::string::npos) << text;
    EXPECT_EQ(ReadFileText(original / "logs" / "n.log").find("the copy"), std::string::npos);
}

// A copy of a copy knows the first original's files as well: each record
// keeps the identities of the files it came to know by their heads, and a
// record still written for the copy it came from names them by theirs.
TEST(CopiedFolderLogTest, ACopyOfACopyNeverTakesTheFirstOriginalsLog)
{
    struct Row
    {
        const char* name;
        //! The second copy ran once with a log of its own first.
        bool ran_before;
        //! The first original's log folder bound into the second copy's
        //! root, not a hard link.
        bool bound;
    };
    constexpr Row ROWS[]{
        {"a hard link, the second copy's first start", false, false},
        {"a hard link, after the second copy ran", true, false},
        {"its folder bound, the second copy's first start", false, true},
        {"its folder bound, after the second copy ran", true, true},
    };
    std::vector<std::string> skipped;
    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        const auto original{root / "a"};
        const auto log{root / "l" / "n.log"};
        std::filesystem::create_directories(original);
        std::filesystem::create_directories(log.parent_path());
        RunNode(original, log, "original");
        MakeBusy(log);
        std::filesystem::copy(original, root / "b", std::filesystem::copy_options::recursive);
        RunNode(root / "b", root / "b" / "debug.log", "first copy");
        std::filesystem::copy(root / "b", root / "c", std::filesystem::copy_options::recursive);
        if (row.ran_before) RunNode(root / "c", root / "c" / "debug.log", "second copy");
        PrivateBinds binds;
        std::filesystem::create_directories(root / "c" / "logs");
        if (row.bound) {
            if (!binds.Unavailable().empty()) {
                skipped.push_back(std::string{row.name} + ": " + binds.Unavailable());
                continue;
            }
            const std::string why{binds.Bind(log.parent_path(), root / "c" / "logs")};
            ASSERT_TRUE(why.empty()) << why;
        } else {
            std::filesystem::create_hard_link(log, root / "c" / "logs" / "n.log");
        }
        const std::string before{ReadFileText(log)};
        const compat::FileIdentity before_identity{IdentityAt(log)};
        Logger node;
        std::string why;
        EXPECT_FALSE(StartNode(node, root / "c", root / "c" / "logs" / "n.log", "second copy again", why));
        EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::OfCopiedFromFolder);
        EXPECT_NE(why.find(CopiedFromText(original)), std::string::npos) << why;
        EXPECT_EQ(IdentityAt(log), before_identity) << "the first original's log was rewritten";
        EXPECT_TRUE(ReadFileText(log) == before) << "the first original's log changed";
    }
    if (!skipped.empty()) GTEST_SKIP() << "no bind mount can be made here: " << skipped.front();
}

namespace {

//! How the original's very file comes to the name of the copy's log while
//! the copy runs, before a hangup reopens it.
struct ReopenCase
{
    const char* name;
    Reach reach;
};

constexpr ReopenCase REOPEN_CASES[]{
    {"a hard link put at the name", Reach::HardLink},
    {"the file bound at the name", Reach::BoundFile},
};

} // namespace

// A hangup's reopen, after the copy's log was moved away, refuses the
// original's very file that came to the name: the log goes on in the file
// moved away, and the original's stays as it was.
TEST(CopiedFolderLogTest, AReopenNeverTakesTheOriginalsVeryLog)
{
    // The rows that need a mount are left where none can be made, and the
    // test is then told skipped, after the others ran.
    std::string skipped;
    for (const ReopenCase& row : REOPEN_CASES) {
        SCOPED_TRACE(row.name);
        TempLogDir temp;
        const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
        const auto original{root / "a"};
        const auto copy{root / "b"};
        const auto log{root / "l" / "n.log"};
        std::filesystem::create_directories(original);
        std::filesystem::create_directories(log.parent_path());
        RunNode(original, log, "original");
        std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(copy / "logs");
        const auto name{copy / "logs" / "n.log"};
        PrivateBinds binds;
        if (row.reach == Reach::BoundFile && !binds.Unavailable().empty()) {
            skipped = std::string{row.name} + ": no bind mount can be made here: " + binds.Unavailable();
            continue;
        }
        Logger node;
        std::string why;
        ASSERT_TRUE(StartNode(node, copy, name, "the copy", why)) << why;
        std::filesystem::rename(name, copy / "logs" / "n.log.1");
        if (row.reach == Reach::HardLink) {
            std::filesystem::create_hard_link(log, name);
        } else {
            std::ofstream{name}.flush();
            ASSERT_EQ(binds.Bind(log, name), "");
        }
        const std::string before{ReadFileText(log)};
        node.RequestReopen();
        node.ReopenIfRequested();
        node.Submit(Line("after the hangup"));
        node.ResetToBuffering();
        EXPECT_EQ(ReadFileText(log), before);
        const std::string kept{ReadFileText(copy / "logs" / "n.log.1")};
        EXPECT_NE(kept.find("Debug log file not reopened at"), std::string::npos) << kept;
        EXPECT_NE(kept.find(CopiedFromText(original)), std::string::npos) << kept;
        EXPECT_NE(kept.find("after the hangup"), std::string::npos) << kept;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
