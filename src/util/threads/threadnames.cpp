#include <util/threads/threadnames.h>

#include <compat/threadname.h>

#include <algorithm>
#include <cstring>

namespace util {
namespace {

// Zero at thread start, so a thread that never sets a name has the empty one.
thread_local char g_internal_name[MAX_INTERNAL_THREAD_NAME + 1];

} // namespace

std::string ThreadDescription(std::string_view name) { return std::string{"z-"}.append(name); }

void RenameCurrentThread(const std::string& name)
{
    compat::SetCurrentThreadDescription(ThreadDescription(name));
    SetInternalThreadName(name);
}

void SetInternalThreadName(const std::string& name)
{
    const size_t len{std::min(name.size(), MAX_INTERNAL_THREAD_NAME)};
    std::memcpy(g_internal_name, name.data(), len);
    g_internal_name[len] = '\0';
}

std::string GetInternalThreadName() { return std::string{g_internal_name}; }

} // namespace util
