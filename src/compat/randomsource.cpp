/*
 * Fills a buffer from the kernel's random generator, looping because one getrandom call may
 * deliver fewer bytes than asked or be interrupted.
 */
#include <compat/randomsource.h>

#include <cerrno>
#include <sys/random.h>
#include <sys/types.h>

namespace compat {

bool GetOsRandom(unsigned char* out, size_t len) noexcept
{
    while (len > 0) {
        const ssize_t got = getrandom(out, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        len -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace compat
