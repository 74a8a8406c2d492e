// Path of the running program.
#ifndef ZARNOCK_COMPAT_MODULE_PATH_H
#define ZARNOCK_COMPAT_MODULE_PATH_H

#include <cstddef>
#include <string>

namespace compat {

//! Size of the path buffer, terminating zero included; longer paths are cut.
constexpr size_t MODULE_PATH_BUFFER{260};

//! The path of the program's executable file in narrow characters, at most
//! MODULE_PATH_BUFFER - 1 bytes; empty when it cannot be read.
std::string ProgramModulePath();

} // namespace compat

#endif // ZARNOCK_COMPAT_MODULE_PATH_H
