// A copy of a data folder (another folder: cp -a, tar) never takes a debug
// log file of the folder it was copied from, wherever it reaches that very
// file from: through a bind mount of the original's log folder or of the
// file into its root, a disk mounted in both folders, or a hard link. Its
// own copies of the original's logs (new files, the same head) stay its own.

#include <util/logging/logging.h>

#include <compat/files.h>
#include <test/fixtures/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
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

    //! Mounts a small file system of its own (a tmpfs) at `to`, as a disk
    //! of its own; the reason where refused.
    std::string MountOwnFileSystem(const std::filesystem::path& to)
    {
        if (::mount("tmpfs", to.c_str(), "tmpfs", 0, "size=32m") != 0)
            return "tmpfs mount refused: " + std::string{std::strerror(errno)};
        m_points.push_back(to);
        return {};
    }
    //! Undoes the last mount made at `at`.
    std::string Unmount(const std::filesystem::path& at)
    {
        const auto it{std::find(m_points.rbegin(), m_points.rend(), at)};
        if (it == m_points.rend()) return "nothing mounted here at " + at.string();
        if (::umount2(at.c_str(), 0) != 0) return "unmount refused: " + std::string{std::strerror(errno)};
        m_points.erase(std::next(it).base());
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

namespace {

//! How a node reaches the log of a sibling copy (another copy of the same
//! original, which ran and took its copy of the log), or the original
//! reaches a copy's, from inside its own root.
enum class SiblingReach {
    //! A hard link to the sibling's log at the node's log path.
    HardLink,
    //! The sibling keeps its log folder on a file system of its own,
    //! mounted at <sibling>/logs; that mount's root is bound at
    //! <node>/logs: the place the bind shows is a file system's root, which
    //! lies in no data folder.
    BoundDiskRoot,
    //! The sibling's log folder moved out of it and bound back at
    //! <sibling>/logs; after the sibling ran, its bind undone and the
    //! outside folder bound at <node>/logs: the place the bind shows lies
    //! in no data folder.
    BoundBackOutside,
};

struct SiblingCase
{
    const char* name;
    SiblingReach reach;
    //! The original reaches the copy's log, not a sibling copy.
    bool from_original;
    //! The sibling's log grew past the shrink's threshold during its run.
    bool grown;
};

constexpr SiblingCase SIBLING_CASES[]{
    {"a hard link, a sibling", SiblingReach::HardLink, false, false},
    {"a hard link, a sibling, a grown log", SiblingReach::HardLink, false, true},
    {"a hard link, the original", SiblingReach::HardLink, true, false},
    {"a disk's root bound, a sibling", SiblingReach::BoundDiskRoot, false, false},
    {"a disk's root bound, a sibling, a grown log", SiblingReach::BoundDiskRoot, false, true},
    {"a disk's root bound, the original", SiblingReach::BoundDiskRoot, true, false},
    {"an outside folder bound back, a sibling", SiblingReach::BoundBackOutside, false, false},
    {"an outside folder bound back, a sibling, a grown log", SiblingReach::BoundBackOutside, false, true},
    {"an outside folder bound back, the original", SiblingReach::BoundBackOutside, true, false},
};

//! A node on a copy of a folder (or on the original) is refused the log of
//! another copy of it, which that copy's record lists, with that copy's
//! folder named and no way out that would take the log from it (its other
//! names removed, the file moved aside); the log stays as it was (no
//! shrink cuts it) and its copy keeps taking it.
void CheckSiblingsLogRefused(const SiblingCase& row)
{
    SCOPED_TRACE(row.name);
    TempLogDir temp;
    const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
    const auto original{root / "a"};
    const auto sibling{root / "b"};
    std::filesystem::create_directories(original / "logs");
    RunNode(original, original / "logs" / "n.log", "original");
    std::filesystem::copy(original, sibling, std::filesystem::copy_options::recursive);
    const auto node_folder{row.from_original ? original : root / "c"};
    if (!row.from_original) {
        std::filesystem::copy(original, node_folder, std::filesystem::copy_options::recursive);
    }
    PrivateBinds binds;
    if (row.reach != SiblingReach::HardLink && !binds.Unavailable().empty()) {
        GTEST_SKIP() << "no mount can be made here: " << binds.Unavailable();
    }
    // The sibling's log place, and the place its log lies in whatever is
    // mounted where.
    const auto sibling_logs{sibling / "logs"};
    const auto outside{root / "outside"};
    if (row.reach == SiblingReach::BoundDiskRoot) {
        const std::string copied{ReadFileText(sibling_logs / "n.log")};
        ASSERT_EQ(binds.MountOwnFileSystem(sibling_logs), "");
        std::ofstream{sibling_logs / "n.log", std::ios::binary} << copied;
    } else if (row.reach == SiblingReach::BoundBackOutside) {
        std::filesystem::rename(sibling_logs, outside);
        std::filesystem::create_directories(sibling_logs);
        ASSERT_EQ(binds.Bind(outside, sibling_logs), "");
    }
    RunNode(sibling, sibling_logs / "n.log", "the sibling");
    if (row.grown) MakeBusy(sibling_logs / "n.log");
    const auto lies_at{row.reach == SiblingReach::BoundBackOutside ? outside / "n.log"
                                                                   : sibling_logs / "n.log"};
    const auto node_log{node_folder / "logs" / "n.log"};
    switch (row.reach) {
    case SiblingReach::HardLink:
        std::filesystem::remove(node_log);
        std::filesystem::create_hard_link(lies_at, node_log);
        break;
    case SiblingReach::BoundDiskRoot:
        ASSERT_EQ(binds.Bind(sibling_logs, node_folder / "logs"), "");
        break;
    case SiblingReach::BoundBackOutside:
        ASSERT_EQ(binds.Unmount(sibling_logs), "");
        ASSERT_EQ(binds.Bind(outside, node_folder / "logs"), "");
        break;
    }
    ASSERT_EQ(IdentityAt(node_log), IdentityAt(lies_at));
    const std::string before{ReadFileText(lies_at)};
    {
        Logger node;
        std::string why;
        EXPECT_FALSE(StartNode(node, node_folder, node_log, "the node", why));
        EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::OfOtherFolder);
        EXPECT_NE(why.find("it is a debug log file of the data folder '" + sibling.string() + "'"),
                  std::string::npos)
            << why;
        EXPECT_NE(why.find("lists this very file"), std::string::npos) << why;
    }
    EXPECT_EQ(IdentityAt(lies_at), IdentityAt(node_log));
    EXPECT_TRUE(ReadFileText(lies_at) == before) << "the sibling's log changed";
    // The node takes a log of its own at another path, and the sibling its
    // log again (bound back where it was).
    RunNode(node_folder, node_folder / "own.log", "the node's own");
    if (row.reach == SiblingReach::HardLink) {
        std::filesystem::remove(node_log);
    } else {
        ASSERT_EQ(binds.Unmount(node_folder / "logs"), "");
    }
    if (row.reach == SiblingReach::BoundBackOutside) {
        ASSERT_EQ(binds.Bind(outside, sibling_logs), "");
    }
    RunNode(sibling, sibling_logs / "n.log", "the sibling again");
    const std::string after{ReadFileText(lies_at)};
    EXPECT_NE(after.find("the sibling again done"), std::string::npos);
    EXPECT_EQ(after.find("the node"), std::string::npos) << "the node wrote the sibling's log";
}

} // namespace

// Through a hard link, which needs no mount: the other name is the
// sibling's very log, which its record lists.
TEST(CopiedFolderLogTest, ACopyNeverTakesASiblingsLogThroughAHardLink)
{
    for (const SiblingCase& row : SIBLING_CASES) {
        if (row.reach == SiblingReach::HardLink) CheckSiblingsLogRefused(row);
    }
}

// Through a mount whose shown place lies in no data folder: the root of the
// sibling's own log disk, or a folder outside that the sibling bound back.
TEST(CopiedFolderLogTest, ACopyNeverTakesASiblingsLogThroughAMountOfNoDataFolder)
{
    if (const PrivateBinds binds; !binds.Unavailable().empty())
        GTEST_SKIP() << "no mount can be made here: " << binds.Unavailable();
    for (const SiblingCase& row : SIBLING_CASES) {
        if (row.reach != SiblingReach::HardLink) CheckSiblingsLogRefused(row);
    }
}

// The original ran through a link to its folder, which was then re-pointed
// to the copy (the usual way to move to a copy): the path the record names
// leads to the copy now, and the refusal says so rather than give the
// copy's own path as the original's place.
TEST(CopiedFolderLogTest, TheCopiedFromTextNeverGivesThisFoldersOwnPathAsTheOriginals)
{
    TempLogDir temp;
    const std::filesystem::path root{std::filesystem::canonical(temp.Path())};
    const auto original{root / "a"};
    const auto copy{root / "b"};
    const auto link{root / "cur"};
    const auto log{root / "l" / "n.log"};
    std::filesystem::create_directories(original);
    std::filesystem::create_directories(log.parent_path());
    std::filesystem::create_directory_symlink(original, link);
    RunNode(link, log, "original");
    std::filesystem::copy(original, copy, std::filesystem::copy_options::recursive);
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(copy, link);
    std::filesystem::create_directories(copy / "logs");
    std::filesystem::create_hard_link(log, copy / "logs" / "n.log");
    const std::string before{ReadFileText(log)};
    Logger node;
    std::string why;
    EXPECT_FALSE(StartNode(node, link, link / "logs" / "n.log", "the copy", why));
    EXPECT_EQ(node.LogFileRefusalCause(), KzLog::LogFileRefusalKind::OfCopiedFromFolder);
    EXPECT_EQ(why.find(CopiedFromText(link)), std::string::npos) << why;
    EXPECT_NE(
        why.find("it is a debug log file of the data folder this one was copied from (its record names it "
                 "at '" +
                 link.string() + "', a path that leads to this data folder now)"),
        std::string::npos)
        << why;
    EXPECT_TRUE(ReadFileText(log) == before) << "the original's log changed";
}
