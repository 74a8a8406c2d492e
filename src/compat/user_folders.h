// The per-user folder for application data.
#ifndef ZARNOCK_COMPAT_USER_FOLDERS_H
#define ZARNOCK_COMPAT_USER_FOLDERS_H

#include <string>

namespace compat {

/**
 * The user's data folder as an absolute UTF-8 path: $XDG_DATA_HOME when it
 * is absolute, else $HOME/.local/share. The folder and its missing parents
 * are created (mode 0700) when absent. Empty when no absolute location is
 * known or it cannot be created.
 */
std::string UserDataFolder();

} // namespace compat

#endif // ZARNOCK_COMPAT_USER_FOLDERS_H
