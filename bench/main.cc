// fernwick-microbench: the server's hot paths measured without a running
// server. Takes the usual Google Benchmark flags (--benchmark_filter=...).
#include <benchmark/benchmark.h>

#include "server/malloc_tuning.h"
#include "server/wire/codec.h"

int main(int argc, char** argv) {
  // The allocator set up as in the server.
  fernwick::tuneMalloc();
  // The protobuf library's own lines stay off stderr, as in the server.
  fernwick::installProtobufLogHandler();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
