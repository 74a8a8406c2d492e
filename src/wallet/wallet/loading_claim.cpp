#include <wallet/wallet/loading_claim.h>

#include <compat/files.h>
#include <util/threads/sync.h>
#include <wallet/wallet/load.h>
#include <wallet/walletutil/walletutil.h>

#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

namespace wallet {

namespace {
//! Wallet paths being loaded, created or restored right now, each with the
//! identity of the entry it reached when claimed.
Mutex g_load_mutex;
std::map<std::string, std::optional<compat::FileIdentity>> g_loading_paths GUARDED_BY(g_load_mutex);

/** The path a wallet name stands for, with symbolic links of its existing
 *  part followed, without "." steps or a trailing separator, and spelled as
 *  its folders list it, so that "x", "x/" and "./x" (or a link to x, or "X"
 *  where the file system folds case) give one text; the name itself when it
 *  is no path. */
std::string LoadingKey(const std::string& name)
{
    try {
        const util::Result<fs::path> as_path = PathFromText(name, "Wallet name");
        if (!as_path) return name;
        const fs::path full = ResolveWalletDir() / *as_path;
        std::error_code ec;
        fs::path key = fs::weakly_canonical(full, ec);
        if (ec) key = full.lexically_normal();
        while (!key.has_filename() && key.has_relative_path())
            key = key.parent_path();
        // "W" and "w" are one wallet where the file system folds case.
        if (util::Result<fs::path> spelled = SpelledWalletPath(key)) key = *spelled;
        return fs::PathToUtf8(key);
    } catch (const std::exception&) {
        // A name no path can carry fails later with its own error.
        return name;
    }
}

/** The identity of the entry that the claim's path reaches, links and
 *  mounts followed, when it exists: what tells one wallet folder reached
 *  through two mounts, whose paths no text comparison can match. */
std::optional<compat::FileIdentity> EntryIdentity(const std::string& key)
{
    try {
        // A key that is no absolute path is a name that reaches no entry.
        const fs::path path{key};
        if (!path.is_absolute()) return std::nullopt;
        return compat::IdentityOf(path.native());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/** Whether a claim of `key`, whose entry is `identity`, meets a held one.
 *  A held claim counts by identity only while its path still reaches that
 *  entry: its holder may have removed the entry (the undo of a killed
 *  migration removes the folder that migration made), and a file made
 *  afterwards may take the freed inode without being the claimed one. */
bool ClaimedAlready(const std::string& key, const std::optional<compat::FileIdentity>& identity)
    EXCLUSIVE_LOCKS_REQUIRED(g_load_mutex)
{
    if (g_loading_paths.contains(key)) return true;
    if (!identity) return false;
    for (const auto& [held_key, held_identity] : g_loading_paths) {
        if (held_identity == identity && EntryIdentity(held_key) == identity) return true;
    }
    return false;
}
} // namespace

LoadingNameClaim::LoadingNameClaim(const std::string& name) : m_key{LoadingKey(name)}
{
    const std::optional<compat::FileIdentity> identity{EntryIdentity(m_key)};
    LockGuard lock{g_load_mutex};
    if (ClaimedAlready(m_key, identity)) return;
    g_loading_paths.emplace(m_key, identity);
    m_held = true;
}

LoadingNameClaim::~LoadingNameClaim()
{
    if (!m_held) return;
    LockGuard lock{g_load_mutex};
    g_loading_paths.erase(m_key);
}

void RefuseLoadingName(DatabaseStatus& status, bilingual_str& error)
{
    error = BilingualFromText("Wallet already loading.");
    status = DatabaseStatus::LoadFailed;
}

std::vector<fs::path> WalletPathsBeingLoaded()
{
    std::vector<std::string> keys;
    {
        LockGuard lock{g_load_mutex};
        for (const auto& [key, identity] : g_loading_paths)
            keys.push_back(key);
    }
    std::vector<fs::path> paths;
    for (const std::string& key : keys) {
        try {
            fs::path path{key};
            // A name that is no path stands for no file.
            if (path.is_absolute()) paths.push_back(std::move(path));
        } catch (const std::exception&) {
        }
    }
    return paths;
}

} // namespace wallet
