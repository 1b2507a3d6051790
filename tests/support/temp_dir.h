// A temporary directory for one test, removed with its contents afterwards.
#pragma once

#include <string>

namespace talvo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (mode 0600), failing the test on error.
void WriteTestFile(const std::string& path, const std::string& content);
std::string ReadTestFile(const std::string& path);

}  // namespace talvo::testing
