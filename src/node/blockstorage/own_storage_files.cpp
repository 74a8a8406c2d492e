#include <node/blockstorage/own_storage_files.h>

#include <util/format/tinyformat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace node {

namespace {

using Key = decltype(StorageFileFacts{}.Key());

//! A folder by where it is and which it is.
struct OwnFolder
{
    std::string path;
    Key key;
    bool operator==(const OwnFolder&) const = default;
};

//! The name a file of the process's own is known by, and the folder it is
//! in (none when that could not be asked).
struct OwnName
{
    std::string name;
    std::string path;
    std::optional<OwnFolder> folder;
};

//! One map for the process: the block, undo and filter files of all the
//! sequences, and the start's judgement of them, share it. (The prefixes of
//! the sequences differ, so a file name tells the sequence too.)
struct OwnFiles
{
    std::mutex mutex;
    std::map<Key, OwnName> files;
};

OwnFiles& Own()
{
    // Never destroyed: a block manager that outlives the other statics (one
    // held by a static of a test program, say) still flushes its files
    // through this set when it is torn down at exit.
    static OwnFiles* const own{new OwnFiles};
    return *own;
}

std::optional<StorageFileFacts> FactsAt(int folder, const char* name, int flags)
{
    struct statx facts
    {
    };
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_NLINK | STATX_BTIME,
                &facts) != 0) {
        return std::nullopt;
    }
    StorageFileFacts file;
    file.identity = {uint64_t{::makedev(facts.stx_dev_major, facts.stx_dev_minor)}, uint64_t{facts.stx_ino}};
    if (facts.stx_mask & STATX_BTIME) {
        file.born_seconds = facts.stx_btime.tv_sec;
        file.born_nanoseconds = facts.stx_btime.tv_nsec;
    }
    file.names = facts.stx_nlink;
    file.regular = S_ISREG(facts.stx_mode);
    file.mode = facts.stx_mode;
    return file;
}

//! The folder that holds `path`: where it is (links resolved) and which it
//! is. A folder removed and made anew at the same place is another, though
//! its inode number may be the same; none when it cannot be asked.
std::optional<OwnFolder> FolderOf(const std::string& path)
{
    const std::string::size_type slash{path.rfind('/')};
    const std::string folder{slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)};
    char* const resolved{::realpath(folder.c_str(), nullptr)};
    if (!resolved) return std::nullopt;
    OwnFolder own{resolved, {}};
    std::free(resolved);
    const std::optional<StorageFileFacts> facts{FactsAt(AT_FDCWD, own.path.c_str(), 0)};
    if (!facts) return std::nullopt;
    own.key = facts->Key();
    return own;
}

} // namespace

std::optional<StorageFileFacts> StorageFileFactsOf(int folder, const std::string& name)
{
    return FactsAt(folder, name.c_str(), 0);
}

void TakeAsOwnStorageFile(const StorageFileFacts& file, const std::string& name, const std::string& path)
{
    OwnFiles& own{Own()};
    const std::lock_guard lock{own.mutex};
    own.files.insert_or_assign(file.Key(), OwnName{name, path, FolderOf(path)});
}

bool KnowsOwnStorageFileAt(const std::string& name, const std::string& path)
{
    const std::optional<OwnFolder> folder{FolderOf(path)};
    if (!folder) return false;
    OwnFiles& own{Own()};
    const std::lock_guard lock{own.mutex};
    return std::any_of(own.files.begin(), own.files.end(), [&](const auto& entry) {
        return entry.second.name == name && entry.second.folder == folder;
    });
}

std::string PrunedNodeFileWayOut(const std::string& path)
{
    return tinyformat::FormatToString(
        "Put it back at '%s' and start the node again without -reindex: the node then has its blocks as of "
        "its last flush to disk, and the blocks after that come again from its peers. This node has pruned "
        "blocks: -reindex would remove all its block files and download the whole chain again from peers",
        path);
}

std::string GoneOwnFileCause(const std::string& path, uint64_t held, const std::string& contents,
                             GoneFileWayOut way_out)
{
    const std::string what{
        held > 0 ? tinyformat::FormatToString("it held %u bytes of this node's %s", held, contents)
                 : tinyformat::FormatToString("it was a file of this node's %s", contents)};
    std::string way;
    switch (way_out) {
    case GoneFileWayOut::REINDEX:
        way = tinyformat::FormatToString(
            "Put it back at '%s' and start the node again with -reindex (without the file the node could not "
            "record its newest blocks in its block index; -reindex reads every block back from the files)",
            path);
        break;
    case GoneFileWayOut::PLAIN_START:
        way = PrunedNodeFileWayOut(path);
        break;
    case GoneFileWayOut::INDEX_PLAIN_START:
        way = tinyformat::FormatToString(
            "Put it back at '%s' and start the node again: the index goes on from the last block it recorded",
            path);
        break;
    }
    return tinyformat::FormatToString("it was removed or moved away while the node ran (%s); nothing was "
                                      "written. %s",
                                      what, way);
}

void TakeAsOwnMadeStorageFile(int fd, const std::string& name, const std::string& path)
{
    if (const std::optional<StorageFileFacts> file{FactsAt(fd, "", AT_EMPTY_PATH)}) {
        TakeAsOwnStorageFile(*file, name, path);
    }
}

void GiveUpOwnStorageFile(const StorageFileFacts& file)
{
    OwnFiles& own{Own()};
    const std::lock_guard lock{own.mutex};
    own.files.erase(file.Key());
}

std::optional<std::string> RefusedForWriting(int fd, const std::string& name, const std::string& path)
{
    const std::optional<StorageFileFacts> file{FactsAt(fd, "", AT_EMPTY_PATH)};
    if (!file) return std::nullopt;
    OwnFiles& own{Own()};
    const std::lock_guard lock{own.mutex};
    if (const auto known{own.files.find(file->Key())}; known != own.files.end()) {
        if (known->second.name == name) return std::nullopt;
        return tinyformat::FormatToString(
            "it is this node's %s under a second name (a link made to it); nothing "
            "was written to it. Remove the name '%s'",
            known->second.path, path);
    }
    if (file->names > 1) return SharedFileCause(file->names);
    return NotMadeFileCause(KindOfMode(file->mode));
}

std::string NotMadeFileCause(const std::string& kind)
{
    return tinyformat::FormatToString(
        "a file the node did not make is at that name (%s); nothing was written to it. Move it away", kind);
}

std::string KindOfMode(unsigned mode)
{
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "an entry of an unknown kind";
}

std::string SharedFileCause(uint64_t names)
{
    return tinyformat::FormatToString(
        "it has %u names (hard links): another node, or a copy of the folder made with its files linked (as "
        "cp -al makes), shares it, and what this node writes would change that one's file too; nothing was "
        "written to it. Copy the folder again without linking (cp -a), or remove the linked copy",
        names);
}

} // namespace node
