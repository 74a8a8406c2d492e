// The small files the node writes at a path the user may choose and removes
// when it stops (the RPC cookie, the PID file). A path given by mistake may
// name a file of the user's: the node writes there only when the name is
// free or holds a file of the very form the node writes there (one left by
// an earlier run, killed or not), and at the end removes only the file this
// process wrote, while it is still that file and still holds what was
// written. A symbolic link is never one of those files: the node writes
// regular files, so a link there is the user's, wherever it leads.
#ifndef ZARNOCK_UTIL_FILES_OWN_FILE_H
#define ZARNOCK_UTIL_FILES_OWN_FILE_H

#include <compat/files.h>
#include <util/files/fs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

//! Tells whether bytes are of the form the node writes into such a file.
using OwnFileForm = std::function<bool(std::string_view)>;

//! What lies at the path of such a file.
enum class OwnFilePlace {
    Free,       //!< nothing is there
    OwnForm,    //!< a regular file of the node's own form
    OtherFile,  //!< a regular file holding anything else
    Directory,  //!< a directory
    Link,       //!< a symbolic link, wherever it leads
    OtherKind,  //!< a pipe, a socket or a device
    Unreadable, //!< it cannot be looked at or read; the error tells why
};

struct OwnFileCheck
{
    OwnFilePlace place{OwnFilePlace::Free};
    int error{0}; //!< the system's error number for Unreadable
    //! The entry found, for OwnForm: what a later removal must still find.
    compat::FileIdentity identity{};
};

/** What lies at `path` itself (a final link is not followed): a regular
 *  file of at most `max_size` bytes is read and judged by `form`; a longer
 *  one is another file. */
OwnFileCheck CheckOwnFilePlace(const fs::path& path, size_t max_size, const OwnFileForm& form);

/** True when the node may put its file at a place so found: nothing there,
 *  or a file of its own form. */
inline bool MayReplace(const OwnFileCheck& check)
{
    return check.place == OwnFilePlace::Free || check.place == OwnFilePlace::OwnForm;
}

/** What is there, in words for a refusal: "a file of other content", "a
 *  directory", "a symbolic link", "a pipe, a socket or a device", or "it
 *  cannot be read: <cause>"; empty for a place the node may replace. */
std::string DescribeOwnFilePlace(const OwnFileCheck& check);

/** DescribeOwnFilePlace for what was found at `path`, a file of other
 *  content that is a database told as "a database (a wallet's, perhaps)". */
std::string DescribeOwnFilePlaceAt(const fs::path& path, const OwnFileCheck& check);

/** The way out of a refusal of the option `option` ("-pid") for what was
 *  found: a file of other content (someone's data, another program's
 *  database) is left as it is, and only another path or moving it away is
 *  offered; anything else may also be removed. */
std::string OwnFileWayOut(const OwnFileCheck& check, const std::string& option);

enum class OwnFileRemoval {
    Removed,
    Gone,    //!< nothing is there any more
    NotOurs, //!< something else is there now, and stays
    //! an entry another program exchanged in at the moment of the removal
    //! was removed in place of the file (told in the log); the file is
    //! wherever that exchange put it
    RemovedOther,
    Failed, //!< the removal failed; the error tells why
};

/** Removes the entry at `path` only while it is the regular file
 *  `identity` and its bytes (at most `max_size`) pass `written`, never by
 *  the name itself: compat::RemoveEntryOfIdentity moves it to a name drawn
 *  at random, checks it there and tells whether what it removed was that
 *  file. `error` gets the system's error number of a failure. */
OwnFileRemoval RemoveOwnFile(const fs::path& path, const compat::FileIdentity& identity, size_t max_size,
                             const OwnFileForm& written, int& error);

/** Tells, for the part of a name after the file name a temporary was made
 *  beside, the process id that name encodes when the part is exactly of the
 *  form the node gives its temporaries there; none otherwise. */
using TemporaryPidOf = std::function<std::optional<uint64_t>(std::string_view suffix)>;

/** The process id `digits` spells in a temporary's name: decimal digits
 *  without a leading zero, as the node writes its process id; none
 *  otherwise. */
std::optional<uint64_t> TemporaryNamePid(std::string_view digits);

/** Removes the temporaries beside `path` that killed earlier runs of the
 *  node left: entries named after `path`'s file name with a suffix that
 *  `pid_of` accepts, whose process is neither this one nor running, and
 *  that are regular files owned by this user holding what the node writes
 *  there (at most `max_size` bytes that pass `written`). Each goes only
 *  while it is the file looked at (RemoveOwnFile), and is named in the log;
 *  a file of other content under such a name is someone's own, left as it
 *  is and named in the log. A folder that cannot be read is left as it is. */
void RemoveTemporariesOfEndedRuns(const fs::path& path, const TemporaryPidOf& pid_of, size_t max_size,
                                  const OwnFileForm& written);

/** Whether the part of a name after the file name is that of a whole-file
 *  save's temporary: ".tmp" and six letters or digits. */
bool IsSaveTemporarySuffix(std::string_view suffix);

/** As RemoveTemporariesOfEndedRuns, for the temporaries a whole-file save
 *  of `path` names ("<file>.tmp" and six letters or digits), which tell no
 *  process: called only while this node holds the lock of the folder, so
 *  that no other run saves there. Only a file of the node's own content
 *  goes; a user's file under such a name stays and is named in the log. */
void RemoveTemporariesOfSaves(const fs::path& path, size_t max_size, const OwnFileForm& written);

/** The form of a file that begins with one of `headers` (a binary file's
 *  magic or version), for RemoveTemporariesOfSaves. */
OwnFileForm BeginsWithForm(std::vector<std::string> headers);

/** The bytes of the number `value` as the node's files store it, lowest
 *  first, for BeginsWithForm. */
template<typename T> std::string LittleEndianBytes(T value)
{
    std::string bytes;
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes += static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff);
    return bytes;
}

#endif // ZARNOCK_UTIL_FILES_OWN_FILE_H
