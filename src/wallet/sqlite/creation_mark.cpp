/*
 * Keeps a small text file beside a database file that records the identities of that file and of
 * its journal, and answers questions by taking the identities afresh and comparing them. A mark
 * that cannot be read or parsed counts as no mark, so the checks then answer false and removal
 * does nothing. To update a mark, the caller must pass the identity of the one now in place. The
 * checks look at names on disk one after another, so their answers hold only while nothing else
 * changes those files.
 */
#include <wallet/sqlite/creation_mark.h>

#include <compat/files.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <wallet/sqlite/setup_leftover.h>

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace wallet {

namespace {

//! The first line of every mark, and of no other file.
constexpr const char* MARK_HEADER{"wallet creation mark 1"};
//! A mark is a few lines; anything larger is no mark.
constexpr size_t MAX_MARK_SIZE{512};

std::optional<BornFileIdentity> FromStatx(const struct statx& st)
{
    if (!S_ISREG(st.stx_mode)) return std::nullopt;
    BornFileIdentity id;
    id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.inode = st.stx_ino;
    // The mask tells whether the file system supplied a birth time. The flag is part of the
    // comparison, so a birth time never equals a change time with the same numbers.
    id.birth = (st.stx_mask & STATX_BTIME) != 0;
    const struct statx_timestamp& time{id.birth ? st.stx_btime : st.stx_ctime};
    id.seconds = time.tv_sec;
    id.nanoseconds = time.tv_nsec;
    return id;
}

std::string Line(const char* what, const BornFileIdentity& id)
{
    // Device 2049, inode 131, second 90, nanosecond 5 and a birth time give "file 2049 131 90 5
    // 1", the order in which ParseLine reads them.
    return tinyformat::FormatToString("%s %u %u %d %u %d\n", what, id.device, id.inode, id.seconds,
                                      id.nanoseconds, id.birth ? 1 : 0);
}

std::optional<BornFileIdentity> ParseLine(std::istringstream& in, const std::string& what)
{
    std::string word;
    BornFileIdentity id;
    int birth{0};
    if (!(in >> word) || word != what) return std::nullopt;
    if (!(in >> id.device >> id.inode >> id.seconds >> id.nanoseconds >> birth)) return std::nullopt;
    id.birth = birth == 1;
    return id;
}

std::string FolderOf(const std::string& file)
{
    const size_t slash{file.rfind('/')};
    // A bare name such as "wallet.dat" lies in the current folder, "."; "/w/wallet.dat" gives
    // "/w".
    return slash == std::string::npos ? std::string{"."} : file.substr(0, slash);
}

} // namespace

std::optional<BornFileIdentity> BornIdentityOf(const std::string& path)
{
    struct statx st
    {
    };
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return std::nullopt;
    return FromStatx(st);
}

std::optional<BornFileIdentity> BornIdentityOfDescriptor(int fd)
{
    struct statx st
    {
    };
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer stays with
    // the open file even if its name now leads to another.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::nullopt;
    return FromStatx(st);
}

std::string CreationMarkPath(const std::string& file) { return file + "-creation"; }

std::optional<CreationMark> ReadCreationMark(const std::string& file)
{
    std::string why;
    std::FILE* opened{compat::OpenRegularFileForReading(CreationMarkPath(file), why)};
    if (!opened) return std::nullopt;
    struct stat st
    {
    };
    // The one byte above the limit reveals an oversized file: 512 bytes pass, while a longer file
    // fills all 513 and is refused without being read to its end.
    std::string text(MAX_MARK_SIZE + 1, '\0');
    // Asked of the open file rather than the name, so the link count belongs to the bytes being
    // read.
    const bool one_name{::fstat(::fileno(opened), &st) == 0 && st.st_nlink == 1};
    text.resize(std::fread(text.data(), 1, text.size(), opened));
    std::fclose(opened);
    if (!one_name || text.size() > MAX_MARK_SIZE) return std::nullopt;
    std::istringstream in{text};
    std::string header;
    if (!std::getline(in, header) || header != MARK_HEADER) return std::nullopt;
    const std::optional<BornFileIdentity> named{ParseLine(in, "file")};
    if (!named) return std::nullopt;
    CreationMark mark{*named, std::nullopt};
    // Nothing but white space after the file line means that no journal is named yet. Anything
    // else must parse as a journal line, or the whole mark is rejected rather than taken as one
    // without a journal.
    if (in >> std::ws && !in.eof()) {
        mark.journal = ParseLine(in, "journal");
        if (!mark.journal) return std::nullopt;
    }
    return mark;
}

bool WriteCreationMark(const std::string& file, const CreationMark& mark,
                       const std::optional<BornFileIdentity>& replacing)
{
    const std::string path{CreationMarkPath(file)};
    std::string text{std::string{MARK_HEADER} + "\n" + Line("file", mark.file)};
    if (mark.journal) text += Line("journal", *mark.journal);
    const std::optional<BornFileIdentity> there{BornIdentityOf(path)};
    struct stat entry
    {
    };
    // The identity above is also none for a link or a folder, so this second look is what tells a
    // free name from one taken by something else.
    const bool anything_there{::lstat(path.c_str(), &entry) == 0};
    if (!anything_there) {
        return compat::CreateFileContentsExclusively(path, text, 0600);
    }
    // Only the mark named may be replaced: a file put at the name by anyone
    // else stays as it is.
    if (!replacing || !there || *there != *replacing) {
        errno = EEXIST;
        return false;
    }
    std::string temp;
    std::FILE* out{compat::CreateTemporaryBeside(path, temp)};
    if (!out) return false;
    // The bytes must reach the disk before the rename, or a crash could leave the mark's name on
    // incomplete content.
    const bool written{std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fflush(out) == 0 && compat::SyncFileData(out)};
    std::fclose(out);
    // The identity checked above goes along to the install, and any outcome but Installed drops
    // the temporary.
    if (!written || compat::InstallFile(temp, path, compat::LinkAtName::Refuse,
                                        compat::FileIdentity{there->device, there->inode}) !=
                        compat::FileInstall::Installed) {
        ::unlink(temp.c_str());
        return false;
    }
    // Makes the rename itself durable. If this fails the result is false although the new mark is
    // already at the name.
    return compat::SyncDirectory(FolderOf(path));
}

void RemoveCreationMark(const std::string& file)
{
    const std::optional<CreationMark> mark{ReadCreationMark(file)};
    // A missing database file has no identity and so never equals the recorded one; the mark then
    // stays.
    if (!mark || BornIdentityOf(file) != mark->file) return;
    if (::unlink(CreationMarkPath(file).c_str()) == 0) compat::SyncDirectory(FolderOf(file));
}

namespace {
/** Whether the mark beside `file` names the file now at the name and the
 *  journal now beside it (or none yet while that journal is empty). */
bool JournalNamedWithFile(const std::string& file)
{
    const std::optional<CreationMark> mark{ReadCreationMark(file)};
    if (!mark || BornIdentityOf(file) != mark->file) return false;
    const std::string journal{file + "-journal"};
    const std::optional<BornFileIdentity> there{BornIdentityOf(journal)};
    // Without a journal there is nothing to tie, and both public checks below answer false.
    if (!there) return false;
    // Once the mark names a journal, only that one will do; an empty journal of another identity
    // is refused.
    if (mark->journal) return *there == *mark->journal;
    return JournalIsEmptyFile(file);
}
} // namespace

bool JournalTiedToFile(const std::string& file)
{
    // For a journal the mark accepts, this and FileChangedSinceKilledSetUp are opposites: a
    // journal still to be played back beside a file with more than the set-up's pages gives false
    // here and true there.
    return JournalNamedWithFile(file) && !(SetupJournalToPlayBack(file) && !HoldsOnlyASetUpsPages(file));
}

bool FileChangedSinceKilledSetUp(const std::string& file)
{
    return JournalNamedWithFile(file) && SetupJournalToPlayBack(file) && !HoldsOnlyASetUpsPages(file);
}

bool JournalIsEmptyFile(const std::string& file)
{
    struct stat st
    {
    };
    // With lstat a link at the journal's name is judged as a link, and so is not an empty journal.
    return ::lstat((file + "-journal").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
           st.st_nlink == 1;
}

void RemoveKilledMarkTemporaries(const std::string& file)
{
    const std::string mark{CreationMarkPath(file)};
    const std::string folder{FolderOf(file)};
    // For "/w/wallet.dat" the prefix is "wallet.dat-creation.tmp", which matches neither the mark
    // itself nor another wallet's temporaries.
    const std::string prefix{mark.substr(mark.find_last_of('/') + 1) + ".tmp"};
    DIR* dir{::opendir(folder.c_str())};
    if (!dir) return;
    while (const dirent * entry{::readdir(dir)}) {
        const std::string name{entry->d_name};
        // Searching backwards from position 0 can match only at the start of the name.
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string path{folder + "/" + name};
        struct stat st
        {
        };
        // Links, folders and files with a second name are left alone, even under a matching name.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
        if (::unlink(path.c_str()) == 0)
            LogAtInfo("Removed %s, left by a wallet's set-up that was stopped\n", path);
    }
    ::closedir(dir);
}

} // namespace wallet
