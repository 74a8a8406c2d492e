#include <wallet/wallet/migration_wallets_folder.h>

#include <compat/files.h>
#include <util/format/tinyformat.h>
#include <wallet/wallet/held_wallets_folder.h>

#include <string>

namespace wallet {

namespace {

std::optional<compat::FileIdentity> IdentityOfHeld(const compat::HeldFolder& folder)
{
    return folder.IsOpen() ? compat::IdentityOfDescriptor(folder.Descriptor()) : std::nullopt;
}

/** `path` relative to `folder` when it lies there; empty otherwise. */
fs::path RelativeInside(const fs::path& path, const fs::path& folder)
{
    const fs::path relative{path.lexically_relative(folder)};
    if (relative.empty() || *relative.begin() == "..") return {};
    return relative;
}

} // namespace

HeldWalletsFolder::HeldWalletsFolder(const fs::path& shown, const fs::path& wallet_path,
                                     const compat::HeldFolder& wallet_folder)
    : m_shown{shown}
{
    if (m_shown.empty()) return;
    // The node's own held wallets folder, never one reached by the path
    // anew: a folder put at that path since the start (another node's
    // wallets folder exchanged in, say) is not where this node migrates.
    const std::shared_ptr<const compat::HeldFolder> node_held{wallet::HeldWalletsFolder(m_shown)};
    if (node_held && node_held->IsOpen()) m_folder = node_held->ReachBelow(".");
    if (const std::optional<std::string> through{m_folder.PathThroughDescriptor()})
        m_working = fs::path{*through};
    // The wallet's folder was reached by its own path before this one: it
    // must be the folder below the held one at its name, or the two were
    // reached in different wallets folders.
    const fs::path relative{RelativeInside(wallet_path, m_shown)};
    if (!relative.empty() && m_folder.IsOpen()) {
        const compat::HeldFolder below{m_folder.ReachBelow(fs::PathToUtf8(relative))};
        m_wallet_inside = IdentityOfHeld(below) && IdentityOfHeld(below) == IdentityOfHeld(wallet_folder);
    }
}

std::optional<bilingual_str> HeldWalletsFolder::Refusal() const
{
    const std::optional<compat::FileIdentity> held{IdentityOfHeld(m_folder)};
    if (m_shown.empty() || !held || m_working.empty()) {
        return BilingualFromText(tinyformat::FormatToString(
            "Error: Unable to make a backup of your wallet: the wallets folder '%s' could not be held; "
            "nothing was written.",
            fs::PathToUtf8(m_shown)));
    }
    if (!m_wallet_inside || compat::IdentityOf(fs::PathToUtf8(m_shown)) != held) {
        return BilingualFromText(tinyformat::FormatToString(
            "Error: The wallets folder '%s' was moved or replaced while the migration began; nothing was "
            "written. Put the node's wallets folder back at that path (or remove the link put there), then "
            "migrate again.",
            fs::PathToUtf8(m_shown)));
    }
    return std::nullopt;
}

fs::path HeldWalletsFolder::WorkingPathOf(const fs::path& path) const
{
    if (m_working.empty()) return path;
    const fs::path relative{RelativeInside(path, m_shown)};
    return relative.empty() ? path : m_working / relative;
}

std::optional<bilingual_str> WalletsFolderMovedForMigration(const std::string& name)
{
    return WalletsFolderMovedError(name, WalletOpening::Migrate);
}

} // namespace wallet
