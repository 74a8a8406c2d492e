// The JSON-RPC login: the "-rpcauth" lines, the Authorization header and the
// cookie file reader, on any text.
//
// The input is lines: the Authorization header; a user, a password and a
// salt, from which one more "-rpcauth" line is built with the right digest;
// then "-rpcauth" lines up to a line holding only "."; the rest is written
// as the cookie file. Checked against a plain reading of the formats:
// - the credential tables load exactly when every "-rpcauth" line is
//   "<user>:<salt>$<hash>" (one ':' and, after it, one '$');
// - a header is accepted exactly when it is "Basic " and the Base64 text of
//   "<user>:<password>" for a loaded user whose salt and password give its
//   hash (lower-case hex), and the user named is reported whenever the text
//   decodes and holds a ':'; the built credential therefore logs in (also
//   with spaces around the Base64 text) and a changed password does not;
// - the cookie reader returns the first line of the file's first 4096
//   bytes, and that text as a header is judged like any other;
// - the constant-time comparison agrees with plain equality.
#include <test/fuzz/util/fuzz.h>

#include <common/options/args.h>
#include <common/rpc/authcookie.h>
#include <node/rpc/auth.h>
#include <test/fixtures/log_capture.h>
#include <test/fixtures/rpc_http_client.h>
#include <test/fixtures/rpc_options.h>
#include <util/strings/strencodings.h>
#include <util/strings/string.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// The primary credential, so that the tables never write a cookie.
const std::string PRIMARY_USER{"fuzzuser"};
const std::string PRIMARY_PASSWORD{"fuzzpassword"};

struct Credential
{
    std::string user;
    std::string salt;
    std::string hash;
};

// A command-line word ends at its first NUL.
std::string AsWord(const std::string& text) { return text.substr(0, text.find('\0')); }

// "<user>:<salt>$<hash>" with exactly one ':' and one '$' after it.
std::optional<Credential> ReadEntry(const std::string& entry)
{
    const size_t colon{entry.find(':')};
    if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) return std::nullopt;
    const std::string rest{entry.substr(colon + 1)};
    const size_t dollar{rest.find('$')};
    if (dollar == std::string::npos || rest.find('$', dollar + 1) != std::string::npos) return std::nullopt;
    return Credential{entry.substr(0, colon), rest.substr(0, dollar), rest.substr(dollar + 1)};
}

struct Verdict
{
    bool accepted{false};
    std::optional<std::string> user;
};

// What the header must give with the primary credential and `entries`.
Verdict Judge(const std::string& header, const std::vector<Credential>& entries)
{
    Verdict verdict;
    if (!header.starts_with("Basic ") || header.size() <= 6) {
        // "Basic " alone decodes to nothing and names no user either.
        return verdict;
    }
    const auto decoded{Base64Decode(TrimView(std::string_view{header}.substr(6), " \t\n\v\f\r"))};
    if (!decoded) return verdict;
    const std::string text{decoded->begin(), decoded->end()};
    const size_t colon{text.find(':')};
    if (colon == std::string::npos) return verdict;
    const std::string user{text.substr(0, colon)};
    const std::string password{text.substr(colon + 1)};
    verdict.user = user;
    if (user == PRIMARY_USER && password == PRIMARY_PASSWORD) verdict.accepted = true;
    for (const Credential& c : entries) {
        if (c.user == user && HmacHex(c.salt, password) == c.hash) verdict.accepted = true;
    }
    return verdict;
}

void CheckHeader(const std::string& header, const std::vector<Credential>& entries)
{
    const Verdict expected{Judge(header, entries)};
    std::string user{"\x01unset"};
    const bool accepted{CheckBasicAuthorization(header, user)};
    FUZZ_CHECK(accepted == expected.accepted);
    if (expected.user) FUZZ_CHECK(user == *expected.user);
}

std::unique_ptr<TempLogDir> g_dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = std::make_unique<TempLogDir>();
    SetRPCTestOptions(g_dir->Path(), {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const std::string header{in.Line()};
    const std::string user{AsWord(in.Line())};
    const std::string password{in.Line()};
    const std::string salt{AsWord(in.Line())};
    std::vector<std::string> lines{user + ":" + salt + "$" + HmacHex(salt, password)};
    while (!in.Empty()) {
        std::string line{in.Line()};
        if (line == ".") break;
        lines.push_back(AsWord(line));
    }
    const std::string cookie_text{in.RestText()};

    FUZZ_CHECK(ConstantTimeEqual(header, password) == (header == password));
    FUZZ_CHECK(ConstantTimeEqual(user, salt) == (user == salt));

    std::vector<std::string> words{"-rpcuser=" + PRIMARY_USER, "-rpcpassword=" + PRIMARY_PASSWORD};
    std::vector<Credential> entries;
    bool well_formed{true};
    for (const std::string& line : lines) {
        words.push_back("-rpcauth=" + line);
        const auto entry{ReadEntry(line)};
        if (entry) entries.push_back(*entry);
        well_formed = well_formed && entry.has_value();
    }
    SetRPCTestOptions(g_dir->Path(), words);
    FUZZ_CHECK(InitRPCAuthentication() == well_formed);

    // The cookie file as a client reads it.
    {
        std::ofstream file{AuthCookiePath(), std::ios::binary | std::ios::trunc};
        file << cookie_text;
    }
    std::string cookie;
    FUZZ_CHECK(ReadAuthCookie(cookie) == AuthCookieResult::Ok);
    const std::string first{cookie_text.substr(0, MAX_AUTH_COOKIE_READ)};
    FUZZ_CHECK(cookie == first.substr(0, first.find('\n')));
    if (!well_formed) return 0;

    CheckHeader(header, entries);
    if (const size_t colon{cookie.find(':')}; colon != std::string::npos) {
        CheckHeader(BasicAuthorization(cookie.substr(0, colon), cookie.substr(colon + 1)), entries);
    }
    CheckHeader(BasicAuthorization(PRIMARY_USER, PRIMARY_PASSWORD), entries);
    const std::string own{BasicAuthorization(user, password)};
    CheckHeader(own, entries);
    CheckHeader("Basic \t " + own.substr(6) + " ", entries);
    CheckHeader(BasicAuthorization(user, password + "x"), entries);
    // The built line names `user` with the digest of `password`, so it logs
    // in whenever the decoded text splits back into the same two parts.
    if (user.find(':') == std::string::npos) {
        std::string named;
        FUZZ_CHECK(CheckBasicAuthorization(own, named));
        FUZZ_CHECK(named == user);
    }
    return 0;
}
