#include "core/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvo {
namespace {

// Well past several refills of a thread's random buffer: no repeats, and the
// version and variant bits are set on every one.
TEST(UUIDTest, ManyAcrossRefillsAreDistinctVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UUIDTest, ThreadsNeverShareBytes) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        for (int i = 0; i < kEach; ++i) ids[t].push_back(NewUUIDv4());
      });
    }
  }
  std::set<std::string> seen;
  for (const auto& list : ids) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// A forked child starts with an empty buffer: its next UUID is not the one
// its parent draws next from the buffer they would otherwise share.
TEST(UUIDTest, ForkedChildDoesNotRepeatParent) {
  (void)NewUUIDv4();  // the parent's buffer now holds unused bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = NewUUIDv4();
    ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parent = NewUUIDv4();
  char buf[36];
  ssize_t got = 0;
  while (got < 36) {
    ssize_t n = ::read(fds[0], buf + got, sizeof(buf) - got);
    if (n <= 0) break;
    got += n;
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(buf, 36), parent);
}

// The in-place form: empty by default, the form New makes, and Parse taking
// exactly that form back.
TEST(UUIDTest, TextFormParsesBackAndRejectsOtherShapes) {
  UUIDText none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.view(), "");
  UUIDText id = UUIDText::New();
  ASSERT_EQ(id.size(), 36u);
  auto back = UUIDText::Parse(id.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  EXPECT_NE(UUIDText::New(), id);
  EXPECT_EQ(UUIDText::Parse("0B9F3C2E-8D1A-4C3B-9E2F-1A2B3C4D5E6F")->view(), "0B9F3C2E-8D1A-4C3B-9E2F-1A2B3C4D5E6F");
  for (std::string_view bad : {"", "first", "0b9f3c2e-8d1a-4c3b-9e2f-1a2b3c4d5e6", "0b9f3c2e-8d1a-4c3b-9e2f-1a2b3c4d5e6f0",
                               "0b9f3c2e8d1a-4c3b-9e2f-1a2b3c4d5e6f-", "0b9f3c2e-8d1a-4c3b-9e2f-1a2b3c4d5e6g"}) {
    EXPECT_FALSE(UUIDText::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvo
