// Reads arbitrary bytes as one comma-separated record and checks that a
// readable record survives being written back and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logs/csv_reader.h"

namespace {

std::string WriteRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    if (f.find_first_of(",\"") == std::string::npos) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  if (!talvo::logs::ReadCSVRecord(line, fields)) return 0;
  std::vector<std::string> again;
  if (!talvo::logs::ReadCSVRecord(WriteRecord(fields), again) || again != fields) {
    __builtin_trap();
  }
  return 0;
}
