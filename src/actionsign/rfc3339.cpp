/*
 * Parses an RFC 3339 date-time into seconds and nanoseconds since the Unix epoch. Parser works
 * from left to right: each step checks the front of rest_, removes what it used and leaves the
 * remainder to the next. A step that fails stores its message in error_ and returns false, which
 * stops the chain in Parse. Ranges are checked once the whole text has the right shape, and
 * DaysFromCivil then turns the date into a day count.
 */
#include "actionsign/rfc3339.h"

#include <optional>
#include <string>

namespace talvo::actionsign {

namespace {

// Used only as text in error messages; the element names passed to CannotParse are pieces of it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// The text in double quotes with '"', '\\' and bytes outside printable ASCII
// escaped, so that an error message stays on one readable line.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leap years are 2024 and 2000, but not 1900.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; Parse checks the month before it calls this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Holds views of the caller's text, which must outlive the parser. The messages are copies and do
// not depend on it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  std::expected<Instant, Error> Parse() {
    int year, month, day, hour, minute, second;
    // The || chain stops at the first step that fails, so error_ describes that step, and the six
    // numbers are all set once the chain has passed.
    if (!Fixed(4, year, "2006") || !Literal('-', "-") || !Fixed(2, month, "01") ||
        !Literal('-', "-") || !Fixed(2, day, "02") || !Literal('T', "T") ||
        !Hour(hour) || !Literal(':', ":") || !Fixed(2, minute, "04") || !Literal(':', ":") ||
        !Fixed(2, second, "05")) {
      return std::unexpected(*error_);
    }
    // Cannot fail: a "." with no digit after it is left in place, and Zone then rejects it.
    int32_t nanos = Fraction();
    int offset_seconds = 0;
    if (!Zone(offset_seconds)) return std::unexpected(*error_);
    if (!rest_.empty()) return std::unexpected(Failure(": extra text: " + Quote(rest_)));
    // Month comes before day because DaysIn relies on it. Hour 24 and second 60 are refused.
    if (month < 1 || month > 12) return std::unexpected(Failure(": month out of range"));
    if (day < 1 || day > DaysIn(month, year)) return std::unexpected(Failure(": day out of range"));
    if (hour > 23) return std::unexpected(Failure(": hour out of range"));
    if (minute > 59) return std::unexpected(Failure(": minute out of range"));
    if (second > 59) return std::unexpected(Failure(": second out of range"));
    // Local time minus the offset gives UTC: 2030-01-01T10:00:00+02:00 is 21915 * 86400 + 36000 -
    // 7200 = 1893484800, the same as 08:00:00Z.
    int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                      second - offset_seconds;
    return Instant{seconds, nanos};
  }

 private:
  Error Failure(const std::string& message) const {
    return Error("parsing time " + Quote(text_) + message);
  }
  // Returns false so that a step can fail in one statement. rest_ must still begin at the failed
  // element, since the message quotes it.
  bool CannotParse(std::string_view element) {
    error_ = Error("parsing time " + Quote(text_) + " as " + Quote(kLayout) + ": cannot parse " +
                   Quote(rest_) + " as " + Quote(element));
    return false;
  }

  // Takes exactly `digits` digits and removes them only after all have passed. At most four are
  // asked for, so the int cannot overflow.
  bool Fixed(size_t digits, int& value, std::string_view element) {
    if (rest_.size() < digits) return CannotParse(element);
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (!IsDigit(rest_[i])) return CannotParse(element);
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(digits);
    return true;
  }

  // Takes a second digit when there is one: "8:" gives 8 and "08:" gives 8.
  bool Hour(int& value) {
    if (rest_.empty() || !IsDigit(rest_[0])) return CannotParse("15");
    value = rest_[0] - '0';
    size_t used = 1;
    if (rest_.size() > 1 && IsDigit(rest_[1])) {
      value = value * 10 + (rest_[1] - '0');
      used = 2;
    }
    rest_.remove_prefix(used);
    return true;
  }

  bool Literal(char c, std::string_view element) {
    if (rest_.empty() || rest_[0] != c) return CannotParse(element);
    rest_.remove_prefix(1);
    return true;
  }

  // An optional "." or "," followed by digits; returns the nanoseconds.
  int32_t Fraction() {
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_[1])) return 0;
    int32_t nanos = 0;
    size_t i = 1;
    for (; i < rest_.size() && IsDigit(rest_[i]); ++i) {
      // Positions 1 to 9 are the nine nanosecond digits; later ones are skipped over but still
      // removed from the text.
      if (i <= 9) nanos = nanos * 10 + (rest_[i] - '0');
    }
    // Fills up to nine digits: ".5" leaves i at 2, and eight multiplications turn 5 into
    // 500000000.
    for (size_t k = i; k <= 9; ++k) nanos *= 10;
    rest_.remove_prefix(i);
    return nanos;
  }

  // For "Z" the offset keeps the 0 set by Parse; a lower-case "z" is refused. "-05:30" gives -(5 *
  // 3600 + 30 * 60) = -19800.
  bool Zone(int& offset_seconds) {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return true;
    }
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
        !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
      return CannotParse("Z07:00");
    }
    int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hh > 23 || mm > 59) {
      error_ = Failure(": time zone offset out of range");
      return false;
    }
    // The sign is read from rest_[0], so this must come before the prefix is removed.
    offset_seconds = (hh * 3600 + mm * 60) * (rest_[0] == '-' ? -1 : 1);
    rest_.remove_prefix(6);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  std::optional<Error> error_;
};

}  // namespace

std::expected<Instant, Error> parseRFC3339(std::string_view text) { return Parser(text).Parse(); }

}  // namespace talvo::actionsign
