#include <common/rpc/authcookie.h>

#include <common/options/args.h>
#include <compat/files.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/memory/cleanse.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/random/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace {

//! Owner read and write: the cookie is a password.
constexpr unsigned COOKIE_FILE_MODE{0600};

//! Set when this process wrote the cookie; only then is it removed.
bool g_generated_cookie{false};

std::string DrawPassword()
{
    std::array<unsigned char, 32> bytes;
    FillStrongRandomBytes(bytes);
    std::string password{BytesToHex(bytes)};
    SecureWipe(bytes.data(), bytes.size());
    return password;
}

} // namespace

fs::path AuthCookiePath(bool temp)
{
    fs::path path{gArgs.GetPathOption("-rpccookiefile", COOKIEAUTH_FILE)};
    if (path.empty()) return path;
    if (temp) path += ".tmp";
    if (path.is_absolute()) return path;
    return gArgs.GetNetworkDataDir() / path;
}

AuthCookieResult GenerateAuthCookie(const std::optional<std::filesystem::perms>& cookie_perms,
                                    std::string& user, std::string& password, std::string* reason)
{
    std::string new_password{DrawPassword()};
    const fs::path temp_path{AuthCookiePath(true)};
    if (temp_path.empty()) return AuthCookieResult::Disabled;
    const fs::path path{AuthCookiePath(false)};

    // The log line, then the cookie file and the way out: what the caller
    // shows. Never the cookie itself.
    const auto fail = [&](const std::string& what) {
        LogAtWarning("%s", what);
        if (reason) {
            *reason = tinyformat::FormatToString(
                "%s. The cookie file %s could not be written; choose a place the node can write to with "
                "-rpccookiefile.",
                what, fs::PathToUtf8(path));
        }
        return AuthCookieResult::Error;
    };

    const std::string contents{COOKIEAUTH_USER + ":" + new_password};
    const compat::PrivateWriteResult written{
        compat::WritePrivateFile(fs::PathToUtf8(temp_path), contents, COOKIE_FILE_MODE)};
    if (written == compat::PrivateWriteResult::OpenFailed) {
        return fail(tinyformat::FormatToString("Unable to open cookie authentication file %s for writing: %s",
                                               fs::PathToUtf8(temp_path), SystemErrorText(errno)));
    }
    if (written != compat::PrivateWriteResult::Ok) {
        const int error{errno};
        std::error_code ignored;
        std::filesystem::remove(temp_path, ignored);
        return fail(tinyformat::FormatToString("Unable to write cookie authentication file %s: %s",
                                               fs::PathToUtf8(temp_path), SystemErrorText(error)));
    }

    if (!RenameReplacing(temp_path, path)) {
        return fail(tinyformat::FormatToString("Unable to rename cookie authentication file %s to %s: %s",
                                               fs::PathToUtf8(temp_path), fs::PathToUtf8(path),
                                               SystemErrorText(errno)));
    }
    CommitDirectory(path.parent_path());

    if (cookie_perms) {
        std::error_code error;
        std::filesystem::permissions(path, *cookie_perms, std::filesystem::perm_options::replace, error);
        if (error) {
            return fail(tinyformat::FormatToString("Unable to set permissions on cookie authentication file %s: %s",
                                                   fs::PathToUtf8(path), SystemErrorText(error.value())));
        }
    }

    g_generated_cookie = true;
    LogAtInfo("Generated RPC authentication cookie %s\n", fs::PathToUtf8(path));
    std::error_code status_error;
    const std::filesystem::file_status status{std::filesystem::status(path, status_error)};
    LogAtInfo("Permissions used for cookie: %s\n", PermissionsToText(status.permissions()));

    user = COOKIEAUTH_USER;
    password = std::move(new_password);
    return AuthCookieResult::Ok;
}

AuthCookieResult ReadAuthCookie(std::string& cookie_out, std::string* reason)
{
    const fs::path path{AuthCookiePath(false)};
    if (path.empty()) return AuthCookieResult::Disabled;
    auto [ok, contents]{ReadWholeFile(path, MAX_AUTH_COOKIE_READ)};
    if (!ok) {
        if (reason) {
            *reason = tinyformat::FormatToString("The cookie file %s could not be read: %s", fs::PathToUtf8(path),
                                                 SystemErrorText(errno));
        }
        return AuthCookieResult::Error;
    }
    if (const size_t newline{contents.find('\n')}; newline != std::string::npos) contents.resize(newline);
    cookie_out = std::move(contents);
    return AuthCookieResult::Ok;
}

void DeleteAuthCookie()
{
    if (!g_generated_cookie) return;
    try {
        std::filesystem::remove(AuthCookiePath(false));
    } catch (const std::filesystem::filesystem_error& e) {
        LogAtWarning("Unable to remove random auth cookie file %s: %s\n", fs::PathToUtf8(e.path1()),
                     e.code().message());
    }
}
