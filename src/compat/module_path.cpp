/*
 * Resolves the kernel's link to the running executable; readlink adds no terminating zero, so its
 * result sets the string's length.
 */
#include <compat/module_path.h>

#include <unistd.h>

namespace compat {

std::string ProgramModulePath()
{
    char buffer[MODULE_PATH_BUFFER]{};
    const ssize_t len = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (len <= 0) return {};
    return std::string(buffer, static_cast<size_t>(len));
}

} // namespace compat
