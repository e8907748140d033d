// Time to load a configuration file of N entries; it grows with N, not N squared.
#include "core/config_store.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string writeConfiguration(long entries) {
    char path[] = "/tmp/tl-config-bench-XXXXXX";
    int fd = mkstemp(path);
    FILE* file = fdopen(fd, "w");
    for (long i = 0; i < entries; ++i)
        fprintf(file, "Key%ld=value of entry %ld\n", i, i);
    fclose(file);
    return path;
}

void loadEntries(benchmark::State& state) {
    std::string path = writeConfiguration(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(loadConfiguration(path.c_str(), 0));
    unlink(path.c_str());
    finalSaveAndFreeConfiguration();
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(loadEntries)->RangeMultiplier(2)->Range(25000, 200000)->Complexity();
BENCHMARK_MAIN();
