// A file descriptor owned by one scope: closed when the scope ends, unless
// it was handed on. Code that walks folders entry by entry through openat()
// holds many short-lived descriptors; each one left open on an early return
// would keep a folder (or a lock's file description) alive.
#ifndef ZARNOCK_COMPAT_UNIQUE_DESCRIPTOR_H
#define ZARNOCK_COMPAT_UNIQUE_DESCRIPTOR_H

#include <utility>

#include <unistd.h>

namespace compat {

class UniqueDescriptor
{
public:
    explicit UniqueDescriptor(int fd) : m_fd{fd} {}
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    //! The descriptor, still owned here; negative when none was had.
    int Get() const { return m_fd; }
    //! Hands the descriptor on: the caller closes it.
    int Release() { return std::exchange(m_fd, -1); }
    //! Closes the one held and holds `fd` instead.
    void Reset(int fd)
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

} // namespace compat

#endif // ZARNOCK_COMPAT_UNIQUE_DESCRIPTOR_H
