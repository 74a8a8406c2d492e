// The start-up benchmark's anchor program: a process that creates and opens
// the two LevelDB databases a node opens on an empty data directory (the
// block index and the chainstate) and ends: LevelDB alone, so without the
// chainstate's random obfuscation key (which would seed a random generator).
// Usage: bench_open_databases DATADIR
#include <node/kvstore/dbwrapper.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DATADIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path datadir{argv[1]};
    try {
        CDBWrapper index{DBParams{.path = datadir / "blocks" / "index", .cache_size = 8 << 20}};
        CDBWrapper chainstate{DBParams{.path = datadir / "chainstate", .cache_size = 8 << 20}};
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
