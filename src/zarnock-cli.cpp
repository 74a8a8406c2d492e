// The command-line client: reads its options, then hands the command line to
// the driver, which talks to a running zarnockd over JSON-RPC. It starts no
// node component.
#include <cli/driver/commandline.h>
#include <cli/init/clientinit.h>
#include <common/options/args.h>
#include <common/startup/system.h>
#include <util/base/exception.h>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    SetupUtf8Console();
    if (!StartWindowsSockets()) {
        std::fputs("Error: Initializing networking failed\n", stderr);
        return 1;
    }
    try {
        // The command line as started: the password values of `argv` were
        // blanked before the program's initialisation ran.
        const int ret{AppInitRPC(argc, StartArguments(argc, argv))};
        if (ret != CONTINUE_EXECUTION) return ret;
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "AppInitRPC()");
        return 1;
    } catch (...) {
        PrintExceptionContinue(nullptr, "AppInitRPC()");
        return 1;
    }
    try {
        return CommandLineRPC(argc, argv);
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "CommandLineRPC()");
    } catch (...) {
        PrintExceptionContinue(nullptr, "CommandLineRPC()");
    }
    return 1;
}
