#include <wallet/wallet/loading_claim.h>

#include <util/threads/sync.h>
#include <wallet/wallet/load.h>
#include <wallet/walletutil/walletutil.h>

#include <exception>
#include <set>
#include <system_error>
#include <vector>

namespace wallet {

namespace {
//! Wallet paths being loaded, created or restored right now.
Mutex g_load_mutex;
std::set<std::string> g_loading_paths GUARDED_BY(g_load_mutex);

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
} // namespace

LoadingNameClaim::LoadingNameClaim(const std::string& name) : m_key{LoadingKey(name)}
{
    LockGuard lock{g_load_mutex};
    m_held = g_loading_paths.insert(m_key).second;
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
        keys.assign(g_loading_paths.begin(), g_loading_paths.end());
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
