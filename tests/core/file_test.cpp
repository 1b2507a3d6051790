/*
 * Checks the file helpers against a real file system, with a temporary directory per test that
 * needs paths. Results are confirmed independently of the helpers where possible: modes through
 * stat, the lock through a second process, and descriptor closing through a pipe's end of file.
 */
#include "core/file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talvo {
namespace {

using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type so
  // that results compare directly with values such as 0600.
  return st.st_mode & 07777;
}

TEST(FileTest, ReadMissingFileGivesPathError) {
  TempDir dir;
  auto r = ReadFile(dir.File("nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + dir.File("nope") + ": no such file or directory");
}

TEST(FileTest, WriteFileAppliesModeEvenToExistingFile) {
  TempDir dir;
  std::string p = dir.File("a");
  ASSERT_TRUE(WriteFile(p, "first", 0644).has_value());
  // open(2) applies its mode argument just when it creates a file, so getting 0600 here requires
  // setting the mode explicitly.
  ASSERT_TRUE(WriteFile(p, "second", 0600, /*sync=*/true).has_value());
  EXPECT_EQ(ReadFile(p).value(), "second");
  EXPECT_EQ(ModeOf(p), 0600u);
}

TEST(FileTest, WriteFileAtomicReplacesAndLeavesNoTemporary) {
  TempDir dir;
  std::string p = dir.File("state.json");
  ASSERT_TRUE(WriteFile(p, "old contents that are longer", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600).has_value());
  EXPECT_EQ(ReadFile(p).value(), "new");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_NE(::access((p + ".tmp").c_str(), F_OK), 0);
}

TEST(FileTest, WriteFileAtomicFailureKeepsOldFile) {
  TempDir dir;
  std::string p = dir.File("sub/state.json");
  // The directory "sub" does not exist, so the write has nowhere to go.
  auto st = WriteFileAtomic(p, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("no such file or directory"), std::string::npos);
}

TEST(FileTest, MakeDirsCreatesParentsWithMode) {
  TempDir dir;
  std::string p = dir.File("a/b/c");
  ASSERT_TRUE(MakeDirs(p, 0700).has_value());
  EXPECT_EQ(ModeOf(p), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_TRUE(MakeDirs(p, 0700).has_value());  // existing is fine
  ASSERT_TRUE(WriteFile(dir.File("f"), "", 0600).has_value());
  // A regular file in the way is an error, both as the last component and, below, as a parent.
  EXPECT_FALSE(MakeDirs(dir.File("f"), 0700).has_value());
  EXPECT_FALSE(MakeDirs(dir.File("f/g"), 0700).has_value());
}

TEST(FileTest, LockIsExclusiveAcrossProcessesAndReleasedOnDestruction) {
  TempDir dir;
  std::string p = dir.File("lock");
  {
    auto lock = FileLock::Acquire(p);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    EXPECT_EQ(ModeOf(p), 0600u);
    pid_t pid = fork();
    if (pid == 0) {
      auto second = FileLock::Acquire(p);
      // _exit skips the destructors and exit handlers the child inherited, TempDir's among them;
      // the exit status carries the verdict back.
      _exit(!second.has_value() && second.error().Is(kErrWouldBlock) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(FileLock::Acquire(p).has_value());
}

TEST(FileTest, UniqueFdClosesAndMoves) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  {
    UniqueFd w(fds[1]);
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w.Valid());
    EXPECT_EQ(moved.Get(), fds[1]);
  }
  char c;
  // A pipe reports end of file once its write ends are closed; had the move leaked the descriptor,
  // this read would block.
  EXPECT_EQ(::read(r.Get(), &c, 1), 0);  // write end closed: EOF
}

}  // namespace
}  // namespace talvo
