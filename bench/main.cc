// fernwick-microbench: the server's hot paths measured without a running
// server. Takes the usual Google Benchmark flags (--benchmark_filter=...).
#include <benchmark/benchmark.h>

#include "server/codec.h"

int main(int argc, char** argv) {
  // The protobuf library's own lines stay off stderr, as in the server.
  fernwick::installProtobufLogHandler();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
