#include <common/options/args.h>

#include <cstdlib>
#include <cstring>

namespace {

//! The command line as the process was started, kept by
//! BlankPasswordsAtStart for the option parsing.
int g_start_argc{-1};
char** g_start_argv{nullptr};

//! A copy of `argc` words, each on the heap, with a null after the last;
//! null when memory runs out.
char** CopyArguments(int argc, char* argv[])
{
    char** copy{static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)))};
    if (!copy) return nullptr;
    for (int i{0}; i < argc; ++i) {
        copy[i] = strdup(argv[i]);
        if (!copy[i]) {
            for (int j{0}; j < i; ++j)
                std::free(copy[j]);
            std::free(copy);
            return nullptr;
        }
    }
    return copy;
}

//! Runs before the program's initialisation, with the arguments the C
//! library passes to the functions it calls at the start: the values of the
//! password options are blanked in /proc's view of the command line before
//! the libraries' and the program's static objects are made and before the
//! options are parsed, which all take time. When the copy cannot be made
//! nothing is blanked here; main's own blanking after the parse still runs.
void BlankPasswordsAtStart(int argc, char** argv, char** /*envp*/)
{
    if (argc <= 0 || !argv) return;
    char** copy{CopyArguments(argc, argv)};
    if (!copy) return;
    BlankPasswordArguments(argc, argv);
    g_start_argc = argc;
    g_start_argv = copy;
}

//! The start-up functions of the program itself (not of a library) that
//! run before every constructor, of the libraries too. A tool's own such
//! functions (a sanitizer's start) come first, as they are linked first.
[[gnu::section(".preinit_array"), gnu::used]] void (*const g_blank_passwords_at_start)(int, char**, char**){
    BlankPasswordsAtStart};

} // namespace

char** StartArguments(int argc, char* argv[])
{
    if (g_start_argv && argc == g_start_argc) return g_start_argv;
    return argv;
}
