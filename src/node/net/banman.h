// The ban manager: manual bans of subnets until an end time, kept in the ban
// list file across restarts, and discouragement of misbehaving addresses in
// a rolling filter that lives in memory only.
#ifndef ZARNOCK_NODE_NET_BANMAN_H
#define ZARNOCK_NODE_NET_BANMAN_H

#include <common/bloom/bloom.h>
#include <common/net/ban_entry.h>
#include <common/net/netaddress.h>
#include <common/net/subnet.h>
#include <compat/files.h>
#include <util/files/fs.h>
#include <util/threads/sync.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class ArgsManager;

/** "banlist" in the network data directory: the base of the ban list's
 *  file names. */
fs::path BanListBasePath(const ArgsManager& args);

/** The ban list file "<base>.json"; "<base>.dat" of old versions is only
 *  noticed. A file is replaced as a whole, never rewritten in place. */
class CBanDB
{
public:
    explicit CBanDB(fs::path base_path);
    /** Adds the file's bans to `bans`; false when the file is missing or
     *  cannot be read or parsed (logged), `bans` then holding whatever was
     *  read before the failure. */
    bool Read(banmap_t& bans);
    /** Durable replacement of the file; false on failure (logged), with
     *  the reason, when `why` is given, put there. */
    bool Write(const banmap_t& bans, std::string* why = nullptr);
    /** Moves a file that failed to load aside (MoveAside: "<file>.bak" or
     *  a free name after it), never replacing anything, and logs where it
     *  went. False, logged with the reason, when something stands at the
     *  file's name that could not be moved, or a pipe, a device or a socket
     *  that is not moved (it is no file of the node's), or a file put at
     *  the name since Read opened another (it was not read, and stays): it must then not
     *  be written over, and `why`, when given, says what stands there.
     *  True when nothing stands there. */
    bool KeepDamagedFile(std::string* why = nullptr);

    const fs::path& Path() const { return m_banlist_json; }
    /** Every file of the ban list the node writes or keeps: the list, the
     *  old version's list, and a damaged list kept aside. */
    std::vector<fs::path> Files() const;

private:
    fs::path DamagedFilePath() const;

    const fs::path m_banlist_dat;
    const fs::path m_banlist_json;
    //! The file the last Read opened: only that file is moved aside.
    std::optional<compat::FileIdentity> m_read_identity;
};

class UserInterfaceSignals;

class BanMan
{
public:
    /** Loads the file at `ban_file` + ".json" and writes it back at once.
     *  `ui_signals` (the node's interface signals; may be null) hears the
     *  start-up message of the load and every change of the list. */
    BanMan(fs::path ban_file, UserInterfaceSignals* ui_signals, int64_t default_ban_time);
    ~BanMan();
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /** Bans until `ban_time` (since_unix_epoch) or for `ban_time` seconds; a
     *  ban time of 0 or less bans for the default duration. Never shortens
     *  an existing ban. End times saturate instead of overflowing. The ban
     *  holds for this run whatever the save that follows does; when that
     *  save fails, `save_error` (when given) gets why, as DumpBanlist says. */
    void BanSubnet(const CSubNet& sub_net, int64_t ban_time = 0, bool since_unix_epoch = false,
                   std::string* save_error = nullptr);
    void BanAddress(const CNetAddr& net_addr, int64_t ban_time = 0, bool since_unix_epoch = false,
                    std::string* save_error = nullptr);
    /** Removes the ban of exactly this subnet; true when there was one. A
     *  failed save is told in `save_error` as for BanSubnet. */
    bool LiftBan(const CSubNet& sub_net, std::string* save_error = nullptr);
    bool LiftAddressBan(const CNetAddr& net_addr, std::string* save_error = nullptr);
    void ClearAllBans(std::string* save_error = nullptr);

    bool IsSubnetBanned(const CSubNet& sub_net);
    /** Whether some current ban covers the address. */
    bool IsAddressBanned(const CNetAddr& net_addr);

    void DiscourageAddress(const CNetAddr& net_addr);
    bool IsAddressDiscouraged(const CNetAddr& net_addr);

    /** The current bans, expired ones swept first. */
    void CopyBanMap(banmap_t& bans);
    /** The same bans in the same (subnet) order, as one flat list: a reader
     *  that only walks them (listbanned) pays one allocation, not one per
     *  ban, and walks contiguous memory. */
    void CopyBanList(std::vector<std::pair<CSubNet, BanEntry>>& bans);

    /** Writes the file when bans changed since the last write. False when
     *  changed bans could not be saved, with `why`, when given, set to
     *  "the ban list could not be saved to '<file>': <reason>"; a later
     *  dump tries again. */
    bool DumpBanlist(std::string* why = nullptr);

private:
    void LoadBanlist();
    /** Drops expired and invalid bans; true when one was dropped. With
     *  `kept`, it is filled with the bans that stay, in map order. */
    bool SweepBanned(std::vector<std::pair<CSubNet, BanEntry>>* kept = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(m_banned_mutex);
    void Notify();

    Mutex m_banned_mutex;
    banmap_t m_banned GUARDED_BY(m_banned_mutex);
    bool m_is_dirty GUARDED_BY(m_banned_mutex){false};
    /** A file that failed to load and could not be moved aside stands at
     *  the list's name: it is not written over while the node runs. */
    bool m_damaged_file_stays GUARDED_BY(m_banned_mutex){false};
    //! What stands there, when m_damaged_file_stays.
    std::string m_damaged_file_reason GUARDED_BY(m_banned_mutex);
    UserInterfaceSignals* const m_ui_signals;
    CBanDB m_ban_db;
    const int64_t m_default_ban_time;
    RollingBloomFilter m_discouraged{50000, 0.000001};
};

#endif // ZARNOCK_NODE_NET_BANMAN_H
