#include <node/net/banman.h>

#include <common/options/args.h>
#include <common/options/settings.h>
#include <compat/files.h>
#include <node/kernel/ui_interface.h>
#include <node/kvstore/held_store.h>
#include <util/base/syserror.h>
#include <util/files/fs_helpers.h>
#include <util/files/own_file.h>
#include <util/format/tinyformat.h>
#include <util/logging/logging.h>
#include <util/threads/sync.h>
#include <util/time/time.h>

#include <cerrno>
#include <chrono>
#include <iomanip>
#include <limits>
#include <sstream>
#include <system_error>

namespace {

/** The owner alone may read the file. */
constexpr unsigned FILE_MODE{0600};

/** Serialises the writing of the file across ban managers. */
Mutex& DumpMutex()
{
    static Mutex mutex;
    return mutex;
}

int64_t SaturatingAdd(int64_t a, int64_t b)
{
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
    return a + b;
}

int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

//! The ban list is stored in the settings file's form; its errors name it.
// A link at the name is moved aside when the list is unreadable (see
// KeepDamagedFile), never read or written through.
constexpr common::JsonFileKind BANLIST_FILE{
    "Ban list file",
    "ban list file",
    "clear the ban list",
    false,
    {},
    "the link is moved aside (what it leads to is kept as it is), and a new, empty ban list takes its place"};

fs::path WithSuffix(fs::path path, const char* suffix)
{
    path += suffix;
    return path;
}

} // namespace

CBanDB::CBanDB(fs::path base_path)
    : m_banlist_dat{WithSuffix(base_path, ".dat")}, m_banlist_json{WithSuffix(base_path, ".json")}
{
}

bool CBanDB::Read(banmap_t& bans)
{
    // Read in the data folder this node locked, wherever it lies now: a
    // folder put under its name since then is not read from. Texts name
    // where the folder lies now.
    const HeldFolderPlace place{m_banlist_json.parent_path()};
    const fs::path json{place.File(m_banlist_json.filename())};
    const fs::path dat{place.File(m_banlist_dat.filename())};
    const std::string json_shown{place.Shown(fs::PathToUtf8(json))};
    m_read_identity.reset();
    // The saves of this run replace only the file read here (or the one they
    // write later), never one put under its name while the node runs.
    compat::PinSavedFileReachedBy(fs::PathToUtf8(m_banlist_json), fs::PathToUtf8(json));
    // A save that ended before its install (a kill, a refusal) left its
    // temporary beside the list: the node's own lists go, anything else
    // stays. Read at start, with the data folder's lock held.
    RemoveTemporariesOfSaves(json, MAX_TEXT_FILE_READ_SIZE, [](std::string_view text) -> bool {
        UniValue value;
        size_t index{0};
        return value.parse_json(text) && value.is_object() && value.find_key_index("banned_nets", index);
    });
    // Existence is asked without throwing: a path whose state cannot be read
    // (a loop of symbolic links, a directory that cannot be searched) is a
    // ban list that cannot be loaded, not the end of start-up.
    std::error_code legacy_error;
    if (std::filesystem::exists(dat, legacy_error)) {
        std::ostringstream quoted;
        quoted << std::quoted(place.Shown(fs::PathToUtf8(dat)), '"', '&');
        LogAtWarning("banlist.dat ignored because it can only be read by Vornalith version 22.x. Remove %s to silence "
                     "this warning.",
                     quoted.str());
    }
    std::error_code json_error;
    const bool json_exists{std::filesystem::exists(json, json_error)};
    if (json_error) {
        LogAtWarning("Cannot load banlist %s: %s", json_shown, place.Shown(json_error.message()));
        return false;
    }
    if (!json_exists) return false;

    std::map<std::string, UniValue> settings;
    std::vector<std::string> errors;
    if (!common::ReadSettingsJson(json, settings, errors, BANLIST_FILE, &m_read_identity)) {
        // Each error names the file and the cause itself.
        for (const std::string& err : errors) {
            LogAtWarning("Cannot load banlist: %s", place.Shown(err));
        }
        return false;
    }
    try {
        const auto it = settings.find("banned_nets");
        BanMapFromJson(it == settings.end() ? UniValue{} : it->second, bans);
    } catch (const std::runtime_error& e) {
        LogAtWarning("Cannot parse banlist %s: %s", json_shown, place.Shown(e.what()));
        return false;
    }
    return true;
}

bool CBanDB::Write(const banmap_t& bans, std::string* why)
{
    if (const std::optional<std::string> refusal{util::LockedFolderRefusal(m_banlist_json)}) {
        LogAtWarning("%s", util::NotSavedText(m_banlist_json, *refusal));
        if (why) *why = *refusal;
        return false;
    }
    const std::string text = common::SettingsJsonText({{"banned_nets", BanMapToJson(bans)}});
    const compat::FileInstall installed{compat::ReplaceRegularFile(fs::PathToUtf8(m_banlist_json), text,
                                                                   FILE_MODE, compat::LinkAtName::Refuse)};
    if (installed == compat::FileInstall::NotRegular) {
        // A link at the name, dangling or not, is someone else's: it stays.
        if (const std::optional<std::string> target{util::LinkAtName(m_banlist_json)}) {
            LogAtWarning("%s", util::LinkNotSavedText(m_banlist_json, *target, "ban list"));
            if (why) {
                *why = tinyformat::FormatToString("it is a link (to '%s'), and is left as it is; remove it",
                                                  *target);
            }
            return false;
        }
        const std::string kind{
            compat::NotRegularKindAt(fs::PathToUtf8(m_banlist_json)).value_or("an entry of another kind")};
        LogAtWarning("%s is %s, not a regular file, and is left as it is: it is not saved. Move it away so that "
                     "the node can keep the file.",
                     fs::PathToUtf8(m_banlist_json), kind);
        if (why) {
            *why = tinyformat::FormatToString("it is %s, not a regular file, and is left as it is; move it away",
                                              kind);
        }
        return false;
    }
    if (installed == compat::FileInstall::NotOwn) {
        // Not the file this node read or wrote there: it stays.
        LogAtWarning("%s", compat::NotOwnFileText(fs::PathToUtf8(m_banlist_json)));
        if (why) {
            *why = "another file was put under its name while the node ran (it is not the file this node "
                   "read or wrote there); it is left as it is. Move it away, and the node saves there again";
        }
        return false;
    }
    if (installed == compat::FileInstall::Failed && errno == EAGAIN) {
        // Another entry was put at the name during the save: it stays.
        LogAtWarning("%s", compat::InstallChangedText(fs::PathToUtf8(m_banlist_json)));
        if (why) *why = "what was there changed while it was written; nothing was removed";
        return false;
    }
    if (installed != compat::FileInstall::Installed) {
        const std::string reason{SystemErrorText(errno)};
        LogAtError("%s\n", tinyformat::FormatToString("Error: Unable to write %s %s: %s",
                                                      std::string{BANLIST_FILE.name_within},
                                                      fs::PathToUtf8(m_banlist_json), reason));
        if (why) *why = reason;
        return false;
    }
    return true;
}

fs::path BanListBasePath(const ArgsManager& args) { return args.GetNetworkDataDir() / "banlist"; }

std::vector<fs::path> CBanDB::Files() const { return {m_banlist_json, m_banlist_dat, DamagedFilePath()}; }

fs::path CBanDB::DamagedFilePath() const { return WithSuffix(m_banlist_json, ".bak"); }

bool CBanDB::KeepDamagedFile(std::string* why_out)
{
    // The entry itself is asked for: a link (one that leads nowhere, or to
    // itself) is kept aside like a file, not written through or over.
    // Moved aside in the data folder this node locked, wherever it lies now.
    const HeldFolderPlace place{m_banlist_json.parent_path()};
    const fs::path json{place.File(m_banlist_json.filename())};
    std::error_code error;
    const auto status{std::filesystem::symlink_status(json, error)};
    if (status.type() == std::filesystem::file_type::not_found) return true;
    std::string why;
    const std::string kind{error || std::filesystem::is_directory(status) ||
                                   std::filesystem::is_symlink(status)
                               ? std::string{}
                               : compat::NotRegularKindAt(fs::PathToUtf8(json)).value_or("")};
    if (error) {
        why = "it cannot be looked at: " + SystemErrorText(error.value());
    } else if (!kind.empty()) {
        // A pipe, a device or a socket is no file of the node's: it stays
        // where the user put it.
        why = tinyformat::FormatToString("it is %s, not a regular file, and is not moved", kind);
    } else if (m_read_identity) {
        // Only the file the read judged: one put at the name since stays.
        const util::Result<std::optional<fs::path>> kept{MoveReadFileAside(json, *m_read_identity)};
        if (kept && *kept) {
            LogAtWarning(
                "Moved the unreadable ban list file %s to %s; a new, empty ban list takes its place.",
                place.Shown(fs::PathToUtf8(json)), place.Shown(fs::PathToUtf8(**kept)));
            return true;
        }
        if (kept) {
            LogAtWarning(
                "The ban list file at %s changed while it was moved aside (another file was put at its "
                "name); that file was not read and is left as it is.",
                place.Shown(fs::PathToUtf8(json)));
            if (why_out) {
                *why_out =
                    "the file there was put at that name while the node moved the unreadable one aside, and "
                    "was not read; it is left as it is. Move it away and restart the node to save bans again";
            }
            return false;
        }
        why = place.Shown(util::ResultErrorMessage(kept).untranslated);
    } else if (const std::optional<std::string> target{
                   std::filesystem::is_symlink(status) ? util::LinkAtName(json) : std::nullopt};
               target) {
        const util::Result<fs::path> kept{MoveAside(json)};
        if (!kept) {
            why = place.Shown(util::ResultErrorMessage(kept).untranslated);
        } else {
            LogAtWarning(
                "Moved the link %s (it leads to '%s') to %s; what it leads to is unchanged, and a new, "
                "empty ban list takes its place.",
                place.Shown(fs::PathToUtf8(json)), *target, place.Shown(fs::PathToUtf8(*kept)));
            return true;
        }
    } else if (const util::Result<fs::path> kept{MoveAside(json)}) {
        LogAtWarning("Moved the unreadable ban list file %s to %s; a new, empty ban list takes its place.",
                     place.Shown(fs::PathToUtf8(json)), place.Shown(fs::PathToUtf8(*kept)));
        return true;
    } else {
        why = place.Shown(util::ResultErrorMessage(kept).untranslated);
    }
    LogAtError(
        "Cannot keep the unreadable ban list file %s: %s. It is left as it is and the bans of this run are "
        "not saved: move or repair it and restart the node to save bans again.",
        place.Shown(fs::PathToUtf8(json)), why);
    if (why_out) *why_out = why + "; move or repair it and restart the node to save bans again";
    return false;
}

BanMan::BanMan(fs::path ban_file, UserInterfaceSignals* ui_signals, int64_t default_ban_time)
    : m_ui_signals{ui_signals}, m_ban_db{std::move(ban_file)}, m_default_ban_time{default_ban_time}
{
    LoadBanlist();
    DumpBanlist();
}

BanMan::~BanMan() { DumpBanlist(); }

void BanMan::Notify()
{
    if (m_ui_signals) m_ui_signals->BannedListChanged();
}

void BanMan::LoadBanlist()
{
    if (m_ui_signals) m_ui_signals->InitMessage(TranslatableLiteral{"Loading banlist…"}.translate());
    bool swept{false};
    {
        LockGuard lock{m_banned_mutex};
        const auto start = std::chrono::steady_clock::now();
        if (m_ban_db.Read(m_banned)) {
            swept = SweepBanned();
            LogAtDebug(KzLog::NET, "Loaded %d banned node addresses/subnets %dms", m_banned.size(), MillisSince(start));
        } else {
            LogAtInfo("Recreating the banlist database");
            // A file that exists but failed to load is kept, not overwritten:
            // moved aside, or else left in place and never written over.
            m_damaged_file_stays = !m_ban_db.KeepDamagedFile(&m_damaged_file_reason);
            m_banned.clear();
            m_is_dirty = true;
        }
    }
    if (swept) Notify();
}

bool BanMan::DumpBanlist(std::string* why)
{
    LockGuard dump_lock{DumpMutex()};
    banmap_t bans;
    bool swept{false};
    bool dirty{false};
    std::string kept_file;
    {
        LockGuard lock{m_banned_mutex};
        swept = SweepBanned();
        dirty = m_is_dirty && !m_damaged_file_stays;
        if (dirty) {
            bans = m_banned;
            m_is_dirty = false;
        } else if (m_is_dirty) {
            kept_file = m_damaged_file_reason;
        }
    }
    if (swept) Notify();
    const auto unsaved{[&](const std::string& reason) {
        if (why) {
            *why = tinyformat::FormatToString("the ban list could not be saved to '%s': %s",
                                              fs::PathToUtf8(m_ban_db.Path()), reason);
        }
        return false;
    }};
    if (!dirty) return kept_file.empty() ? true : unsaved(kept_file);

    const auto start = std::chrono::steady_clock::now();
    std::string reason;
    if (!m_ban_db.Write(bans, &reason)) {
        // A later dump retries.
        LockGuard lock{m_banned_mutex};
        m_is_dirty = true;
        return unsaved(reason);
    }
    LogAtDebug(KzLog::NET, "Flushed %d banned node addresses/subnets to disk %dms", bans.size(), MillisSince(start));
    return true;
}

bool BanMan::SweepBanned(std::vector<std::pair<CSubNet, BanEntry>>* kept)
{
    const int64_t now = GetTimeSeconds();
    bool changed{false};
    if (kept) {
        kept->clear();
        kept->reserve(m_banned.size());
    }
    for (auto it = m_banned.begin(); it != m_banned.end();) {
        const CSubNet& sub_net = it->first;
        if (!sub_net.IsValid() || now > it->second.m_ban_until) {
            LogAtDebug(KzLog::NET, "Removed banned node address/subnet: %s\n", sub_net.FormatSubnet());
            it = m_banned.erase(it);
            m_is_dirty = true;
            changed = true;
        } else {
            if (kept) kept->emplace_back(*it);
            ++it;
        }
    }
    return changed;
}

void BanMan::BanSubnet(const CSubNet& sub_net, int64_t ban_time, bool since_unix_epoch,
                       std::string* save_error)
{
    const int64_t now = GetTimeSeconds();
    int64_t until;
    if (ban_time <= 0) {
        until = SaturatingAdd(m_default_ban_time, now);
    } else {
        until = since_unix_epoch ? ban_time : SaturatingAdd(ban_time, now);
    }
    {
        LockGuard lock{m_banned_mutex};
        BanEntry& entry = m_banned[sub_net];
        if (entry.m_ban_until >= until) return;
        entry = BanEntry{now, until};
        m_is_dirty = true;
    }
    Notify();
    DumpBanlist(save_error);
}

void BanMan::BanAddress(const CNetAddr& net_addr, int64_t ban_time, bool since_unix_epoch,
                        std::string* save_error)
{
    BanSubnet(CSubNet{net_addr}, ban_time, since_unix_epoch, save_error);
}

bool BanMan::LiftBan(const CSubNet& sub_net, std::string* save_error)
{
    {
        LockGuard lock{m_banned_mutex};
        if (m_banned.erase(sub_net) == 0) return false;
        m_is_dirty = true;
    }
    Notify();
    DumpBanlist(save_error);
    return true;
}

bool BanMan::LiftAddressBan(const CNetAddr& net_addr, std::string* save_error)
{
    return LiftBan(CSubNet{net_addr}, save_error);
}

void BanMan::ClearAllBans(std::string* save_error)
{
    {
        LockGuard lock{m_banned_mutex};
        m_banned.clear();
        m_is_dirty = true;
    }
    DumpBanlist(save_error);
    Notify();
}

bool BanMan::IsSubnetBanned(const CSubNet& sub_net)
{
    const int64_t now = GetTimeSeconds();
    LockGuard lock{m_banned_mutex};
    const auto it = m_banned.find(sub_net);
    return it != m_banned.end() && now < it->second.m_ban_until;
}

bool BanMan::IsAddressBanned(const CNetAddr& net_addr)
{
    const int64_t now = GetTimeSeconds();
    LockGuard lock{m_banned_mutex};
    for (const auto& [sub_net, entry] : m_banned) {
        if (now < entry.m_ban_until && sub_net.ContainsAddress(net_addr)) return true;
    }
    return false;
}

void BanMan::DiscourageAddress(const CNetAddr& net_addr)
{
    LockGuard lock{m_banned_mutex};
    m_discouraged.AddKey(net_addr.AddressBytes());
}

bool BanMan::IsAddressDiscouraged(const CNetAddr& net_addr)
{
    LockGuard lock{m_banned_mutex};
    return m_discouraged.HasKey(net_addr.AddressBytes());
}

void BanMan::CopyBanMap(banmap_t& bans)
{
    bool swept;
    {
        LockGuard lock{m_banned_mutex};
        swept = SweepBanned();
        bans = m_banned;
    }
    if (swept) Notify();
}

void BanMan::CopyBanList(std::vector<std::pair<CSubNet, BanEntry>>& bans)
{
    bool swept;
    {
        LockGuard lock{m_banned_mutex};
        // One walk of the map both sweeps and copies.
        swept = SweepBanned(&bans);
    }
    if (swept) Notify();
}
