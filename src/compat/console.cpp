#include <compat/console.h>

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace compat {

namespace {

// The mode before echo was turned off, for the signal handler; written only
// while the handlers are not installed.
struct termios g_saved_mode
{
};
bool g_handlers_installed{false};
struct sigaction g_previous_int
{
};
struct sigaction g_previous_term
{
};

extern "C" void RestoreTerminalAndDie(int sig)
{
    // Both calls are async-signal-safe; the default action of the signal
    // then ends the process with the status a shell expects.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    std::signal(sig, SIG_DFL);
    raise(sig);
}

void InstallRestoreHandlers()
{
    if (g_handlers_installed) return;
    struct sigaction action
    {
    };
    action.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &g_previous_int);
    sigaction(SIGTERM, &action, &g_previous_term);
    g_handlers_installed = true;
}

void RemoveRestoreHandlers()
{
    if (!g_handlers_installed) return;
    sigaction(SIGINT, &g_previous_int, nullptr);
    sigaction(SIGTERM, &g_previous_term, nullptr);
    g_handlers_installed = false;
}

} // namespace

bool IsStdinTerminal() { return isatty(STDIN_FILENO) == 1; }

bool IsStdoutTerminal() { return isatty(STDOUT_FILENO) == 1; }

ConsoleEchoResult SetStdinEcho(bool on)
{
    struct termios mode
    {
    };
    if (tcgetattr(STDIN_FILENO, &mode) != 0) return ConsoleEchoResult::READ_FAILED;
    if (!on && !g_handlers_installed) {
        g_saved_mode = mode;
        InstallRestoreHandlers();
    }
    if (on) {
        mode.c_lflag |= ECHO;
    } else {
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    const bool written{tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0};
    if (on) RemoveRestoreHandlers();
    return written ? ConsoleEchoResult::OK : ConsoleEchoResult::WRITE_FAILED;
}

} // namespace compat
