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
// lines in order, none missing.
void checkLines(const std::vector<std::string>& lines, bool dated) {
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLogThreads * kLinesEach));
  std::vector<int> next(kLogThreads, 0);
  for (const auto& line : lines) {
    std::string message = line;
    if (dated) {
      ASSERT_TRUE(test::splitDatedLine(line + "\n", nullptr, &message)) << line.substr(0, 60);
    }
    int thread = -1;
    int k = -1;
    ASSERT_EQ(sscanf(message.c_str(), "thread %d line %d ", &thread, &k), 2) << message.substr(0, 60);
    ASSERT_TRUE(thread >= 0 && thread < kLogThreads);
    EXPECT_EQ(k, next[static_cast<size_t>(thread)]) << "lines of thread " << thread << " out of order";
    next[static_cast<size_t>(thread)] = k + 1;
    std::string expected = logMessage(thread, k);
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_EQ(message, expected) << "a line was mixed with another";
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
  for (bool dated : {true, false}) {
    SCOPED_TRACE(dated ? "dated" : "undated");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    test::Fd readEnd(fds[0]);
    test::Fd writeEnd(fds[1]);
    auto text = std::async(std::launch::async, [&] {
      std::string out;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      return out;
    });
    {
      LineWriter writer(writeEnd.get(), dated);
      writeFromManyThreads(writer);
    }
    writeEnd.reset();
    checkLines(splitLines(text.get()), dated);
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
