// The cookie file: a fresh credential written at start-up into the network's
// data directory, so that local programs that can read that directory log in
// to the JSON-RPC server without a configured password. The file holds
// "__cookie__:" and 64 lower-case hex digits (32 random bytes), 75 bytes
// without a line end, readable and writable by its owner only unless the
// operator asks for wider read access.
//
// GenerateAuthCookie runs once on the start-up thread, DeleteAuthCookie once
// on the shutdown thread; the process-wide record of the written file between
// them needs no lock.
#ifndef ZARNOCK_COMMON_RPC_AUTHCOOKIE_H
#define ZARNOCK_COMMON_RPC_AUTHCOOKIE_H

#include <util/files/fs.h>
#include <util/names/shared_texts.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

enum class AuthCookieResult {
    Disabled = 0, //!< -norpccookiefile: nothing written or read
    Error = 1,    //!< writing, renaming, setting permissions or opening failed
    Ok = 2,
};

// The user name of the cookie credential is COOKIEAUTH_USER of the shared
// texts.
//! The file name under the network data directory by default.
inline constexpr const char* COOKIEAUTH_FILE{".cookie"};
//! The most bytes ReadAuthCookie takes from the file.
inline constexpr size_t MAX_AUTH_COOKIE_READ{4096};

/** The absolute cookie path (-rpccookiefile, default ".cookie", a relative
 *  value under the network data directory), with "." and the process id and
 *  ".tmp" appended to its last component when `temp` is set (a name of this
 *  process alone); empty when the option is negated. Read from the
 *  process-wide option registry on every call. */
fs::path AuthCookiePath(bool temp = false);

/** Why the -rpccookiefile value names no usable path (it is not UTF-8 text,
 *  or holds a NUL character), with the value shown without its raw bytes;
 *  none when it names one or is unset or negated. AuthCookiePath is empty
 *  then, as for a negated option, but no cookie was turned off. */
std::optional<std::string> UnusableCookiePathText();

/**
 * Draws a password and writes the cookie: to the temporary file, created
 * anew, owner-only before any byte is written and never through a symbolic
 * link, written fully and forced to disk, then given the cookie's name
 * exclusively. Only a cookie that an earlier run left at either path
 * (exactly the form written here) is replaced, and only while it is the
 * very file looked at; anything else there (a user's file, a directory, a
 * symbolic link), also when put there while the cookie is written, is left
 * alone and refused with Error. A
 * temporary file that cannot be renamed into place is removed again. The
 * written cookie stays locked until DeleteAuthCookie; a cookie at the path
 * that another process holds locked (the cookie of another running node) is
 * refused with Error before anything is written. With
 * `cookie_perms` the finished file gets exactly those bits. On Ok the outputs
 * hold "__cookie__" and the password; otherwise they are left unchanged, and
 * Error has logged the reason (a cookie that could not be written fully is an
 * error, not a half-written success). On Error `reason`, when given, gets the
 * file that failed, the system's cause and the cookie file's path, or for a
 * refused file its path, what is there and the way out.
 */
AuthCookieResult GenerateAuthCookie(const std::optional<std::filesystem::perms>& cookie_perms,
                                    std::string& user, std::string& password, std::string* reason = nullptr);

/** For tests: `hook` is called once the cookie's file (unnamed, or under
 *  the temporary name) is written, forced to disk and locked, just before
 *  the cookie takes its name (what may appear
 *  under the name in that moment); an empty hook ends that. */
void SetAuthCookieNamingHook(std::function<void()> hook);

/** The first line of the cookie file (at most MAX_AUTH_COOKIE_READ bytes are
 *  read), without its line feed; the content is not checked. On Error
 *  `reason`, when given, names the file and the system's cause. */
AuthCookieResult ReadAuthCookie(std::string& cookie_out, std::string* reason = nullptr);

/** Removes the cookie file, but only when this process wrote it and the
 *  entry at the path is still that file holding that cookie; a file put
 *  there since stays (an info line says so). Never throws; a failure is
 *  logged. */
void DeleteAuthCookie();

#endif // ZARNOCK_COMMON_RPC_AUTHCOOKIE_H
