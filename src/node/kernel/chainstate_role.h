// The role a chainstate plays: the fully validated one, a snapshot-based one
// that is assumed valid, or the background one that validates history.

#ifndef ZARNOCK_NODE_KERNEL_CHAINSTATE_ROLE_H
#define ZARNOCK_NODE_KERNEL_CHAINSTATE_ROLE_H

#include <ostream>

namespace kernel {

struct ChainstateRole
{
    //! Whether the chainstate's blocks have all been validated.
    bool validated{true};
    //! Whether it is the chainstate that validates history behind a snapshot.
    bool historical{false};
};

/** Writes "assumedvalid", "background" or "normal" (formatted: width and fill apply). */
inline std::ostream& operator<<(std::ostream& os, const ChainstateRole& role)
{
    if (!role.validated) return os << "assumedvalid";
    if (role.historical) return os << "background";
    return os << "normal";
}

} // namespace kernel

#endif // ZARNOCK_NODE_KERNEL_CHAINSTATE_ROLE_H
