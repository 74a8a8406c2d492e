/*
 * Builds the table of RPC logins and the per-user method whitelists at start-up, then answers the
 * questions each request raises from them. InitRPCAuthentication empties the tables, adds the
 * cookie or -rpcuser/-rpcpassword credential first, then the -rpcauth entries, then the
 * whitelists; a step that fails ends it with false. For a request, CheckBasicAuthorization yields
 * the user name that HasRPCAccess and MayCallRPCMethod then take. The g_ variables are shared
 * without a lock, so nothing may change them while requests are served.
 */
#include <node/rpc/auth.h>

#include <common/options/args.h>
#include <common/rpc/authcookie.h>
#include <common/script/quoted_input.h>
#include <crypto/bytes/hex_base.h>
#include <crypto/hash/hmac_sha256.h>
#include <crypto/memory/cleanse.h>
#include <util/files/fs_helpers.h>
#include <util/logging/logging.h>
#include <util/random/random.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <array>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

// One accepted login. The salt stays text because its characters, not the bytes they may encode,
// are the HMAC key, for generated salts and those from -rpcauth alike. Several entries may share a
// user name.
struct RPCCredential
{
    std::string user;
    std::string salt;
    //! Lower-case hex of HMAC-SHA-256 keyed with the salt text over the
    //! password.
    std::string hash;
};

std::vector<RPCCredential> g_rpc_credentials;
// A user present with an empty set may call nothing, while an absent user is governed by the flag
// below, so the two states must stay distinct.
std::map<std::string, std::set<std::string>> g_rpc_user_whitelists;
bool g_rpc_whitelist_applies_by_default{false};

std::string SaltedPasswordHash(std::string_view salt, std::string_view password)
{
    std::array<unsigned char, HmacSha256::OUTPUT_SIZE> digest;
    HmacSha256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Append(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Digest(digest.data());
    std::string hex{BytesToHex(digest)};
    SecureWipe(digest.data(), digest.size());
    return hex;
}

//! The cookie or -rpcuser/-rpcpassword credential; false when the cookie
//! file was asked for and could not be written.
bool ReadPrimaryCredential(std::string& user, std::string& password, std::string* reason)
{
    // The password alone decides: -rpcuser without -rpcpassword leads to the cookie branch, which
    // does not read it.
    if (gArgs.GetStringOption("-rpcpassword", "").empty()) {
        std::optional<std::filesystem::perms> perms;
        if (const auto word{gArgs.GetStringOptionIfSet("-rpccookieperms")}) {
            // Parsed before the cookie is generated, so a bad word ends the start before
            // GenerateAuthCookie runs. Without the option `perms` stays empty.
            perms = ParsePermissionsOption(*word);
            if (!perms) {
                const std::string text{tinyformat::FormatToString(
                    "Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.",
                    QuoteWord(*word, InputQuotes::Bare))};
                LogAtError("%s", text);
                if (reason) *reason = text;
                return false;
            }
        }
        switch (GenerateAuthCookie(perms, user, password, reason)) {
        case AuthCookieResult::Disabled:
            LogAtInfo("RPC authentication cookie file generation is disabled.");
            // Without a cookie, a password or an -rpcauth entry no login
            // can pass: the server runs, and not even a stop reaches it.
            if (gArgs.GetStringOptionList("-rpcauth").empty()) {
                LogAtWarning("No RPC login can pass: the cookie file is not written (-norpccookiefile), and "
                             "neither -rpcpassword nor -rpcauth is given. Remove -norpccookiefile, or give "
                             "-rpcauth=<user>:<salt>$<hash>, and start again.");
            }
            return true;
        case AuthCookieResult::Error:
            return false;
        case AuthCookieResult::Ok:
            LogAtInfo("Using random cookie authentication.");
            return true;
        }
        return false;
    }
    LogAtInfo("Using rpcuser/rpcpassword authentication.");
    LogAtWarning(
        "The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain "
        "text. It is recommended that locally-run instances switch to cookie-based auth, or otherwise "
        "to use hashed rpcauth credentials. See share/rpcauth in the source directory for more "
        "information.");
    user = gArgs.GetStringOption("-rpcuser", "");
    password = gArgs.GetStringOption("-rpcpassword", "");
    return true;
}

namespace {
//! What is wrong with the -rpcauth value `entry`, split at ":" into `fields`
//! and its second field at "$" into `salt_hash`. The user is named only
//! where one ":" tells the name apart; the salt and the hash never are.
std::string RPCAuthFault(const std::string& entry, const std::vector<std::string>& fields,
                         const std::vector<std::string>& salt_hash)
{
    // The number of separators is one less than the number of fields: "bob:x:y" splits into three
    // fields and is reported with 2 ':'. `salt_hash` is empty in this case and must not be
    // counted.
    if (fields.size() != 2) {
        return tinyformat::FormatToString(
            "A value (%u characters, not shown) has %u ':' where one must follow "
            "the user name",
            entry.size(), fields.size() - 1);
    }
    return tinyformat::FormatToString("The value for the user %s has %u '$' after the ':' where one must "
                                      "stand between the salt and the hash",
                                      QuoteWord(fields[0], InputQuotes::Double), salt_hash.size() - 1);
}
} // namespace

bool ReadRPCAuthEntries(std::vector<RPCCredential>& credentials, std::string* reason)
{
    const std::vector<std::string> entries{gArgs.GetStringOptionList("-rpcauth")};
    if (!entries.empty()) LogAtInfo("Using rpcauth authentication.\n");
    for (const std::string& entry : entries) {
        const std::vector<std::string> fields{SplitText<std::string>(entry, ":")};
        // The second split needs fields[1], which a value without ':' does not have; the empty
        // list stands in for it and goes to RPCAuthFault unread.
        const std::vector<std::string> salt_hash{fields.size() == 2 ? SplitText<std::string>(fields[1], "$")
                                                                    : std::vector<std::string>{}};
        if (fields.size() != 2 || salt_hash.size() != 2) {
            // The start's error says it too: the log is not where a user
            // looks for why the node stopped.
            const std::string text{tinyformat::FormatToString("Invalid -rpcauth argument. %s; the form is "
                                                              "<user>:<salt>$<hash>.",
                                                              RPCAuthFault(entry, fields, salt_hash))};
            LogAtWarning("%s", text);
            if (reason) *reason = text;
            return false;
        }
        // Entries are appended as they pass, so after a malformed later value the earlier ones are
        // already in the table; callers must go by the result.
        credentials.push_back({fields[0], salt_hash[0], salt_hash[1]});
    }
    return true;
}

void ReadWhitelists()
{
    const std::vector<std::string> values{gArgs.GetStringOptionList("-rpcwhitelist")};
    // One -rpcwhitelist value is enough to shut out users who have no list of their own, unless
    // -rpcwhitelistdefault says otherwise.
    g_rpc_whitelist_applies_by_default = gArgs.GetBoolOption("-rpcwhitelistdefault", !values.empty());
    for (const std::string& value : values) {
        const size_t colon{value.find(':')};
        const std::string user{value.substr(0, colon)};
        // Must be read before the operator[] below, which creates the entry and would make each
        // user look already listed.
        const bool existed{g_rpc_user_whitelists.contains(user)};
        std::set<std::string>& allowed{g_rpc_user_whitelists[user]};
        // A value without ':' names only a user. A new user keeps the empty set just created and
        // may call nothing; a user listed before keeps the earlier set.
        if (colon == std::string::npos) continue;
        const std::vector<std::string> methods{
            SplitText<std::string>(std::string_view{value}.substr(colon + 1), ", ")};
        std::set<std::string> listed{methods.begin(), methods.end()};
        // Repeated lists for one user narrow each other: "bob:a,b" followed by "bob:b,c" leaves
        // only b. The order of the values therefore does not widen access.
        if (existed) {
            std::set<std::string> both;
            for (const std::string& method : listed) {
                if (allowed.contains(method)) both.insert(method);
            }
            listed = std::move(both);
        }
        allowed = std::move(listed);
    }
}

} // namespace

bool InitRPCAuthentication(std::string* reason)
{
    // Both tables are filled by adding to them, so a second call would otherwise keep old logins
    // and intersect new whitelists with old ones.
    g_rpc_credentials.clear();
    g_rpc_user_whitelists.clear();
    g_rpc_whitelist_applies_by_default = false;

    std::string user;
    std::string password;
    if (!ReadPrimaryCredential(user, password, reason)) return false;
    // Two empty texts mean that there is no primary credential. Stored anyway, they would form a
    // login that a bare ":" matches.
    if (!user.empty() || !password.empty()) {
        std::array<unsigned char, 16> salt_bytes;
        FillStrongRandomBytes(salt_bytes);
        const std::string salt{BytesToHex(salt_bytes)};
        g_rpc_credentials.push_back({user, salt, SaltedPasswordHash(salt, password)});
    }
    // Done before the -rpcauth entries are read, so that the clear password is wiped even when one
    // of them is malformed.
    SecureWipe(password.data(), password.size());
    if (!ReadRPCAuthEntries(g_rpc_credentials, reason)) return false;
    ReadWhitelists();
    return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b)
{
    // Keeps the modulo below from dividing by zero.
    if (b.empty()) return a.empty();
    // Starts non-zero when the lengths differ, so a repeated `b` cannot pass: "aa" against "a"
    // matches at each position, yet 2 ^ 1 = 3 remains. Differences are only gathered, never acted
    // on inside the loop, since an early exit would reveal where they lie.
    size_t accumulator{a.size() ^ b.size()};
    for (size_t i = 0; i < a.size(); ++i) {
        accumulator |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]);
    }
    return accumulator == 0;
}

bool CheckBasicAuthorization(const std::string& header, std::string& user_out)
{
    if (header.size() <= 5 || !header.starts_with("Basic ")) return false;
    const std::string_view encoded{TrimView(std::string_view{header}.substr(6), " \t\n\v\f\r")};
    std::optional<std::vector<unsigned char>> decoded{Base64Decode(encoded)};
    if (!decoded) return false;
    std::string credentials{decoded->begin(), decoded->end()};
    SecureWipe(decoded->data(), decoded->size());
    // The first ':' separates the two parts, so a password may contain colons but a user name may
    // not: "bob:x:y" is user bob with password "x:y".
    const size_t colon{credentials.find(':')};
    if (credentials.empty() || colon == std::string::npos) {
        SecureWipe(credentials.data(), credentials.size());
        return false;
    }
    // A copy, because `credentials` is wiped before the return. The password below is only a view
    // into that buffer, so the wipe has to wait until the loop is done.
    user_out = credentials.substr(0, colon);
    const std::string_view password{std::string_view{credentials}.substr(colon + 1)};
    bool match{false};
    for (const RPCCredential& credential : g_rpc_credentials) {
        // A match on the name alone does not end the search: when the password fails, later
        // entries of the same user are still tried, so one user can have several passwords.
        if (!ConstantTimeEqual(credential.user, user_out)) continue;
        if (ConstantTimeEqual(SaltedPasswordHash(credential.salt, password), credential.hash)) {
            match = true;
            break;
        }
    }
    SecureWipe(credentials.data(), credentials.size());
    return match;
}

void RejectUnauthorized(HTTPRequest& req)
{
    req.AddReplyHeader("WWW-Authenticate", "Basic realm=\"jsonrpc\"");
    req.SendReply(HTTP_UNAUTHORIZED);
}

void HandleFailedLogin(HTTPRequest& req, const std::string& peer_addr)
{
    LogAtWarning("ThreadRPCServer incorrect password attempt from %s", peer_addr);
    // The delay slows password guessing; it ignores shutdown on purpose, it
    // is short.
    std::this_thread::sleep_for(RPC_AUTH_BRUTE_FORCE_DELAY);
    RejectUnauthorized(req);
}

bool HasRPCAccess(const std::string& user)
{
    return g_rpc_user_whitelists.contains(user) || !g_rpc_whitelist_applies_by_default;
}

// Answers true for a user without a whitelist even when whitelists apply by default; that case is
// refused by HasRPCAccess alone, so a caller needs both checks.
bool MayCallRPCMethod(const std::string& user, const std::string& method)
{
    const auto it{g_rpc_user_whitelists.find(user)};
    return it == g_rpc_user_whitelists.end() || it->second.contains(method);
}

bool HasRPCWhitelist(const std::string& user) { return g_rpc_user_whitelists.contains(user); }
