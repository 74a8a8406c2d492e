// The whole program: a regtest node started on an empty data directory,
// timed from its start to "Done loading" and on through SIGTERM to its
// exit, beside a small program that only creates and opens the same LevelDB
// databases (the block index and the chainstate) and ends.
#include <bench/bench_console.h>
#include <bench/bench_dir.h>
#include <compat/spawn.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if !defined(ZARNOCKD_PATH) || !defined(BENCH_OPEN_DATABASES_PATH)
#error "the build names the node program and the anchor program"
#endif

namespace {

/** One run of the node; false when it did not start or stop as it should. */
bool StartAndStopNode(const std::filesystem::path& datadir)
{
    std::filesystem::create_directories(datadir);
    int out[2];
    if (!compat::CreatePipe(out)) return false;
    const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
    const std::vector<std::string> args{ZARNOCKD_PATH,     "-regtest",      "-datadir=" + datadir.string(),
                                        "-printtoconsole", "-listen=0",     "-server=0",
                                        "-dnsseed=0",      "-fixedseeds=0", "-natpmp=0",
                                        "-listenonion=0"};
    int pid{-1};
    const int spawned{compat::SpawnProcess(args, devnull, out[1], devnull, pid)};
    close(out[1]);
    close(devnull);
    if (spawned != 0) {
        close(out[0]);
        return false;
    }
    std::string seen;
    const bool loaded{bench_console::ReadUntil(out[0], "Done loading", seen)};
    kill(pid, SIGTERM);
    bench_console::DrainToEnd(out[0]);
    close(out[0]);
    return compat::WaitForProcess(pid).exit_code == 0 && loaded;
}

/** One program started like the node (exec of its own file, not a fork
 *  of this process) that creates and opens the node's two databases. */
bool OpenDatabasesInAProcess(const std::filesystem::path& datadir)
{
    std::filesystem::create_directories(datadir / "blocks");
    const int devnull{open("/dev/null", O_RDWR | O_CLOEXEC)};
    int pid{-1};
    const int spawned{
        compat::SpawnProcess({BENCH_OPEN_DATABASES_PATH, datadir.string()}, devnull, devnull, devnull, pid)};
    close(devnull);
    return spawned == 0 && compat::WaitForProcess(pid).exit_code == 0;
}

template<typename Run> void EachOnAFreshDirectory(benchmark::State& state, const std::string& prefix, Run run)
{
    const std::filesystem::path root{FreshBenchDir(prefix)};
    int round{0};
    for (auto _ : state) {
        const std::filesystem::path datadir{root / std::to_string(round++)};
        if (!run(datadir)) {
            state.SkipWithError("the process did not run to its end");
            break;
        }
        state.PauseTiming();
        std::filesystem::remove_all(datadir);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(root);
}

void NodeStartToDoneLoadingAndStop(benchmark::State& state)
{
    EachOnAFreshDirectory(state, "zarnock_startup_bench_", StartAndStopNode);
}
BENCHMARK(NodeStartToDoneLoadingAndStop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void NodeStartAnchorOpenDatabases(benchmark::State& state)
{
    EachOnAFreshDirectory(state, "zarnock_startup_anchor_", OpenDatabasesInAProcess);
}
BENCHMARK(NodeStartAnchorOpenDatabases)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
