/*
 * Turns an escaped exception into a text block, composed once so that the log and std::cerr
 * receive the same description.
 */
#include <util/base/exception.h>

#include <compat/module_path.h>
#include <util/logging/logging.h>
#include <util/format/tinyformat.h>

#include <iostream>
#include <typeinfo>

std::string DescribeException(const std::exception* e, std::string_view thread_name)
{
    const std::string program{compat::ProgramModulePath()};
    // Null has to be handled before the typeid below, which throws std::bad_typeid for a
    // dereferenced null pointer.
    if (e == nullptr) {
        return tinyformat::FormatToString("UNKNOWN EXCEPTION       \n%s in %s       \n", program, thread_name);
    }
    // std::exception is polymorphic, so typeid yields the dynamic type: a std::runtime_error
    // passed through the base pointer is reported under its own, possibly mangled, name.
    std::string_view type_name{typeid(*e).name()};
    if (type_name.starts_with('*')) type_name.remove_prefix(1);
    return tinyformat::FormatToString("EXCEPTION: %s       \n%s       \n%s in %s       \n", type_name, e->what(), program,
                                      thread_name);
}

void PrintExceptionContinue(const std::exception* e, std::string_view thread_name)
{
    const std::string message{DescribeException(e, thread_name)};
    FormatAndLog({"PrintExceptionContinue", std::source_location::current()}, KzLog::ALL, KzLog::Level::Warning,
                 /*rate_limit=*/true, "\n\n************************\n%s", message);
    tinyformat::FormatToStream(std::cerr, "\n\n************************\n%s\n", message);
}
