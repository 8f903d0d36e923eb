// Log writers used by many threads at once. CI runs these under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "testing/dated_line.h"
#include "testing/fd.h"

namespace fernwick {
namespace {

// ---------------------------------------------------------------------------
// Log writers.

constexpr int kLogThreads = 16;
constexpr int kLinesEach = 300;

std::string logMessage(int thread, int k) {
  // Lengths vary up to beyond a pipe's atomic write size.
  size_t pad = static_cast<size_t>((thread * 131 + k * 977) % 9000);
  return "thread " + std::to_string(thread) + " line " + std::to_string(k) + " " +
         std::string(pad, static_cast<char>('a' + thread % 26)) + (k % 3 == 0 ? "\n" : "");
}

// Every line must be whole: the exact text one writer wrote, each writer's
// lines in order. None may be missing, unless dropping is allowed: then every
// missing line is counted by a report line.
void checkLines(const std::vector<std::string>& lines, bool dated, bool mayDrop = false) {
  std::vector<int> next(kLogThreads, 0);
  size_t received = 0;
  size_t reported = 0;
  for (const auto& line : lines) {
    std::string message = line;
    if (dated) {
      ASSERT_TRUE(test::splitDatedLine(line + "\n", nullptr, &message)) << line.substr(0, 60);
    }
    unsigned long long dropped = 0;
    if (mayDrop && sscanf(message.c_str(), "Output stalled: %llu lines dropped", &dropped) == 1) {
      reported += dropped;
      continue;
    }
    int thread = -1;
    int k = -1;
    ASSERT_EQ(sscanf(message.c_str(), "thread %d line %d ", &thread, &k), 2) << message.substr(0, 60);
    ASSERT_TRUE(thread >= 0 && thread < kLogThreads);
    if (mayDrop) {
      EXPECT_GE(k, next[static_cast<size_t>(thread)]) << "lines of thread " << thread << " out of order";
    } else {
      EXPECT_EQ(k, next[static_cast<size_t>(thread)]) << "lines of thread " << thread << " out of order";
    }
    next[static_cast<size_t>(thread)] = k + 1;
    ++received;
    std::string expected;
    appendEscapedLine(expected, logMessage(thread, k));
    expected.pop_back();
    ASSERT_EQ(message, expected) << "a line was mixed with another";
  }
  EXPECT_EQ(received + reported, static_cast<size_t>(kLogThreads * kLinesEach)) << "lines lost uncounted";
  if (!mayDrop) {
    EXPECT_EQ(reported, 0u);
  }
}

void writeFromManyThreads(LineWriter& writer) {
  std::latch start(kLogThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLogThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kLinesEach; ++k) {
        if (k % 2 == 0) {
          writer.line(logMessage(t, k));
        } else {
          writer("{}", logMessage(t, k));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "text ends without a newline";
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(LogConcurrency, LinesToAPipeNeverMix) {
  struct Case {
    const char* name;
    size_t bufferBytes;
    bool mayDrop;
  };
  // The threads write ~22 MB, faster than the reader may take it: room for
  // all of it, or a buffer they overrun, so that lines are dropped and counted
  // while others are being written.
  const Case cases[] = {{"room for all", size_t{64} << 20, false}, {"overrun", 64 << 10, true}};
  for (const auto& c : cases) {
    for (bool dated : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dated ? ", dated" : ", undated"));
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      test::Fd readEnd(fds[0]);
      test::Fd writeEnd(fds[1]);
      auto text = std::async(std::launch::async, [&] { return test::readToEnd(readEnd.get()); });
      {
        LineWriter writer(writeEnd.get(), dated, c.bufferBytes);
        writeEnd.reset();
        writeFromManyThreads(writer);
        ASSERT_TRUE(writer.flush(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
      }
      checkLines(splitLines(text.get()), dated, c.mayDrop);
    }
  }
}

TEST(LogConcurrency, SinkIsCalledOneLineAtATime) {
  // The sink has no lock of its own: the writer must serialize its calls.
  std::vector<std::string> lines;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  LineWriter writer(
      [&](std::string_view line) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\n');
        lines.emplace_back(line.substr(0, line.size() - 1));
        inside.fetch_sub(1);
      },
      true);
  writeFromManyThreads(writer);
  EXPECT_FALSE(overlapped.load());
  checkLines(lines, true);
}

}  // namespace
}  // namespace fernwick
