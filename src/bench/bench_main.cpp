// The benchmark binary's entry: the process set-up the node runs at start
// (the SHA-256 implementation, the first seeding of the random generator)
// happens once here, before any benchmark, so that every benchmark hashes as
// the node does whichever of them runs first or alone.
#include <node/init/kernel_context.h>

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    const kernel::Context context;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
