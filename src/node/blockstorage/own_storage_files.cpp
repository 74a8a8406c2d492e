#include <node/blockstorage/own_storage_files.h>

#include <util/format/tinyformat.h>

#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace node {

namespace {

using Key = decltype(StorageFileFacts{}.Key());

//! One set for the process: the block, undo and filter files of all the
//! sequences, and the start's judgement of them, share it.
struct OwnFiles
{
    std::mutex mutex;
    std::set<Key> files;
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
    return file;
}

} // namespace

std::optional<StorageFileFacts> StorageFileFactsOf(int folder, const std::string& name)
{
    return FactsAt(folder, name.c_str(), 0);
}

void TakeAsOwnStorageFile(const StorageFileFacts& file)
{
    OwnFiles& own{Own()};
    const std::lock_guard lock{own.mutex};
    own.files.insert(file.Key());
}

void GiveUpOwnStorageFile(const StorageFileFacts& file)
{
    OwnFiles& own{Own()};
    const std::lock_guard lock{own.mutex};
    own.files.erase(file.Key());
}

std::optional<uint64_t> RefusedForWriting(int fd)
{
    const std::optional<StorageFileFacts> file{FactsAt(fd, "", AT_EMPTY_PATH)};
    if (!file) return std::nullopt;
    OwnFiles& own{Own()};
    const std::lock_guard lock{own.mutex};
    if (own.files.contains(file->Key())) return std::nullopt;
    if (file->names > 1) return file->names;
    own.files.insert(file->Key());
    return std::nullopt;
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
