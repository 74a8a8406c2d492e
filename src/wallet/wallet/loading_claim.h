// The wallet paths that a load, a creation or a restore is working on
// right now: one on-disk entry is handled by one of them at a time,
// whatever spelling of its name each caller used.
#ifndef ZARNOCK_WALLET_WALLET_LOADING_CLAIM_H
#define ZARNOCK_WALLET_WALLET_LOADING_CLAIM_H

#include <util/strings/translation.h>
#include <wallet/db/db.h>

#include <string>

namespace wallet {

/** Holds the path of the wallet `name` while it lives, when no other
 *  claim holds it or the entry it reaches. The path is the one the name
 *  reaches with the links of its existing part followed and spelled as its
 *  folders list it, so "x", "x/", a link to x and (where the file system
 *  folds case) "X" are one claim once x exists; and two paths whose
 *  entries are one (device and inode), as a bind mount of the wallet
 *  directory or of a wallet's folder shows it, are one claim too. A
 *  creation or a restore makes the wallet's folder before it claims it, so
 *  that the entry exists to be compared. */
class LoadingNameClaim
{
public:
    explicit LoadingNameClaim(const std::string& name);
    ~LoadingNameClaim();
    LoadingNameClaim(const LoadingNameClaim&) = delete;
    LoadingNameClaim& operator=(const LoadingNameClaim&) = delete;
    bool Held() const { return m_held; }

private:
    const std::string m_key;
    bool m_held{false};
};

//! The refusal of a name whose path another call holds.
void RefuseLoadingName(DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // ZARNOCK_WALLET_WALLET_LOADING_CLAIM_H
