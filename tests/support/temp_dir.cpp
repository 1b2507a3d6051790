/*
 * Gives a test its own directory and reads and writes whole files. The constructor creates the
 * directory, and the destructor deletes it with its contents.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace talvo::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so the template
  // must be a writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/talvo-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // path_ is empty if creation failed, and then nothing is removed. The error code keeps a
  // filesystem error from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteTestFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failure returns from this helper only; the calling test carries on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  out << content;
  out.close();
  ::chmod(path.c_str(), 0600);
}

// A file that cannot be opened gives an empty string, not a test failure.
std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace talvo::testing
