#include "net/urlencode.h"

#include <benchmark/benchmark.h>

// A long say line of mixed kept and escaped bytes.
static void encodeSayLine(benchmark::State &state)
{
    QByteArray line = "<Guest4711> ";
    while (line.size() < state.range(0))
        line += "Hello, world 42! ";
    line.truncate(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(quillo::net::UrlEncode(line));
    state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(encodeSayLine)->Arg(64)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
