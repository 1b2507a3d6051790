/*
 * Splits one line into fields in a single left-to-right pass, each turn of the outer loop reading
 * one field from pos. A separating comma starts another turn even at the end of the line, so "a,"
 * gives "a" and an empty field.
 */
#include "logs/csv_reader.h"

#include <fmt/format.h>

namespace talvo::logs {
namespace {

Status CSVError(size_t column, std::string_view reason) {
  return Failf("parse csv record: column {}: {}", column, reason);
}

}  // namespace

Status ReadCSVRecord(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  size_t pos = 0;
  const size_t n = line.size();
  while (true) {
    std::string& field = fields.emplace_back();
    if (pos < n && line[pos] == '"') {
      // Quoted field: read to the closing quote, "" standing for one quote.
      size_t open = pos++;
      bool closed = false;
      while (pos < n) {
        size_t quote = line.find('"', pos);
        if (quote == std::string_view::npos) break;
        field.append(line.substr(pos, quote - pos));
        // For "a""b" the quote at 2 is followed by one at 3: one quote is added and reading
        // resumes at 4, giving a"b.
        if (quote + 1 < n && line[quote + 1] == '"') {
          field.push_back('"');
          pos = quote + 2;
          continue;
        }
        pos = quote + 1;
        closed = true;
        break;
      }
      // The column is that of the opening quote.
      if (!closed) return CSVError(open + 1, "extraneous or missing \" in quoted field");
      if (pos == n) return {};
      if (line[pos] != ',') return CSVError(pos + 1, "extraneous or missing \" in quoted field");
      ++pos;
      continue;
    }
    // Unquoted field: up to the next comma; no quote allowed inside.
    size_t comma = line.find(',', pos);
    size_t end = comma == std::string_view::npos ? n : comma;
    std::string_view text = line.substr(pos, end - pos);
    // In x,a"b the second field starts at pos 2 and q is 1, so column 4 is reported.
    if (size_t q = text.find('"'); q != std::string_view::npos) {
      return CSVError(pos + q + 1, "bare \" in non-quoted field");
    }
    field.assign(text);
    if (comma == std::string_view::npos) return {};
    pos = comma + 1;
  }
}

}  // namespace talvo::logs
