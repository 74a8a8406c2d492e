// The text of a path the node found on disk rather than made itself, read
// without the refusal of fs::PathToUtf8, and such a path shown in a message.
#ifndef ZARNOCK_UTIL_FILES_PATH_TEXT_H
#define ZARNOCK_UTIL_FILES_PATH_TEXT_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fs {

//! The UTF-8 text of the path, or no value where fs::PathToUtf8 would throw
//! (bytes that are not UTF-8, a NUL character). A walk of the node's
//! folders reads each entry's name through this: an entry whose name is not
//! text is none of the node's (every name the node makes is ASCII), so the
//! walk passes over it as over any other foreign entry instead of stopping.
std::optional<std::string> PathText(const std::filesystem::path& p);

//! `text` for an error: each byte of no well-formed UTF-8 character, and
//! each control character (C0, DEL, C1), as \xNN, so that the path shows
//! where the stray byte is while nothing raw reaches the terminal. Takes
//! any bytes.
std::string EscapedPathText(std::string_view text);

//! The path as a message shows an entry found on disk: its text when it is
//! text (as fs::PathToUtf8 gives it), and EscapedPathText of its bytes when
//! it is not, so that a foreign name never stops the message.
std::string ShownPathText(const std::filesystem::path& p);

} // namespace fs

#endif // ZARNOCK_UTIL_FILES_PATH_TEXT_H
