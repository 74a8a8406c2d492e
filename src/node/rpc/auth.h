// Who may use the JSON-RPC endpoint and which methods each user may call.
//
// InitRPCAuthentication turns the cookie file, -rpcuser/-rpcpassword and the
// -rpcauth entries into one table of salted HMAC-SHA-256 digests (no password
// is kept in the clear), and -rpcwhitelist/-rpcwhitelistdefault into the
// per-user method whitelists. The tables are written on the start-up thread
// before the HTTP server serves anything and are only read afterwards, by
// any number of worker threads, without a lock.
#ifndef ZARNOCK_NODE_RPC_AUTH_H
#define ZARNOCK_NODE_RPC_AUTH_H

#include <node/http/request.h>

#include <chrono>
#include <string>
#include <string_view>

/** How long a failed login waits before its 401. */
inline constexpr std::chrono::milliseconds RPC_AUTH_BRUTE_FORCE_DELAY{250};

/** Builds the credential and whitelist tables from the process-wide options,
 *  writing the cookie file when no -rpcpassword is set. False (after logging
 *  why) for an invalid -rpccookieperms word, a cookie that could not be
 *  written, or a malformed -rpcauth value. Replaces earlier tables. Each of
 *  these also says why in `reason`, when given (for a cookie that could not
 *  be written: the file, the system's cause, the way out). */
bool InitRPCAuthentication(std::string* reason = nullptr);

/** True when `header` ("Basic " and Base64 of "user:password") matches a
 *  credential. `user_out` is set once the credentials were decoded and split,
 *  also when the password is wrong. User names and digests are compared in
 *  constant time. */
bool CheckBasicAuthorization(const std::string& header, std::string& user_out);

/** 401 with "WWW-Authenticate: Basic realm="jsonrpc"" and no body. */
void RejectUnauthorized(HTTPRequest& req);

/** Logs the failed attempt (never the credentials), waits
 *  RPC_AUTH_BRUTE_FORCE_DELAY, then RejectUnauthorized. */
void HandleFailedLogin(HTTPRequest& req, const std::string& peer_addr);

/** False exactly when the user has no whitelist and whitelists apply to
 *  everyone by default. */
bool HasRPCAccess(const std::string& user);

/** True when the user has no whitelist or the method is in it. */
bool MayCallRPCMethod(const std::string& user, const std::string& method);

/** Whether the user has a whitelist of its own. */
bool HasRPCWhitelist(const std::string& user);

/** Equality whose running time depends on the length of `a` only, never on
 *  where the texts differ. */
bool ConstantTimeEqual(std::string_view a, std::string_view b);

#endif // ZARNOCK_NODE_RPC_AUTH_H
