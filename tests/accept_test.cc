// The accept loop when the process runs out of descriptors: it logs every
// failure but backs off instead of spinning, and serves the waiting client
// once descriptors are free again.
#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testing/test_server.h"

namespace fernwick::test {
namespace {

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

// The descriptor limit under which exactly one descriptor is still free.
rlim_t limitWithOneFree() {
  std::set<int> used = openDescriptors();
  int free = 0;
  for (int fd = 0;; ++fd) {
    if (!used.count(fd) && ++free == 1) return static_cast<rlim_t>(fd) + 1;
  }
}

TEST(Accept, OutOfDescriptorsTheLoopBacksOffLogsEachFailureAndRecovers) {
  // No tick runs while the descriptors are out: only the accept loop is under
  // test, and UndefinedBehaviorSanitizer's check of a dynamic type needs a
  // pipe of its own, so it would report code that runs meanwhile falsely.
  TestServer server{manualTicks()};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);

  rlimit low = saved;
  low.rlim_cur = limitWithOneFree();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client takes the last descriptor; the server has none to accept with.
  auto client = server.connect();
  const std::string failure = "Failed to accept connection: accept tcp: too many open files";
  bool failed = server.log.waitFor(failure, Millis(5000));
  std::this_thread::sleep_for(Millis(600));
  size_t failures = server.log.count(failure);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(failed);
  ASSERT_NE(client, nullptr);
  // Retrying at once would log thousands of lines in this time; doubling
  // from 5 ms logs about seven.
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 20u);

  ASSERT_TRUE(client->send(build::auth(build::registration("ada", "pw"))));
  auto welcome = client->readMessage();
  while (welcome && !welcome->auth_success() && welcome->current_tick() != 0) welcome = client->readMessage();
  ASSERT_TRUE(welcome.has_value()) << "the waiting client was never served";
  EXPECT_TRUE(welcome->auth_success());
}

}  // namespace
}  // namespace fernwick::test
