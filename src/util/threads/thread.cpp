/*
 * Runs a thread's body under a name and logs its start and its end, whether normal or by
 * exception.
 */
#include <util/threads/thread.h>

#include <util/logging/logging.h>
#include <util/base/exception.h>
#include <util/threads/threadnames.h>

#include <exception>
#include <string>

void util::TraceThread(std::string_view thread_name, std::function<void()> thread_func)
{
    const std::string name{thread_name};
    // Comes first so that the start line already carries the new name.
    util::RenameCurrentThread(name);
    try {
        FormatAndLog({"TraceThread", std::source_location::current()}, KzLog::ALL, KzLog::Level::Info,
                     /*rate_limit=*/true, "%s thread start", name);
        thread_func();
        FormatAndLog({"TraceThread", std::source_location::current()}, KzLog::ALL, KzLog::Level::Info,
                     /*rate_limit=*/true, "%s thread exit", name);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, name);
        throw;
    } catch (...) {
        // Null because the thrown object is not a std::exception that could be described.
        PrintExceptionContinue(nullptr, name);
        throw;
    }
}
