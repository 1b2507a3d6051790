/*
 * Follows a parameter from decoded JSON to a shell command line. valueText gives a JSON value its
 * text, sanitizeParam accepts or rejects a text by the parameter's name, sanitizeParams does both
 * for a whole object, and renderTemplate puts a map of such texts into a template, quoting them
 * where the shell needs it. Error messages are compared in full, so a change of wording breaks
 * these tests. The rendering tests build their maps by hand and include values the checks reject,
 * such as x'y, so quoting is tested on its own.
 */
#include "executor/sanitize.h"

#include <gtest/gtest.h>

#include "executor/render.h"

namespace talvo::executor {
namespace {

using nlohmann::json;

// Integers take the same form as doubles: 1000000 turns into "1e+06" while 999999 stays plain, and
// 18446744073709551615 loses its last digits. On the small side 0.0001 is plain and 0.00001 is
// not. Object keys come out in byte order, so "C" precedes "a". Strings inside containers are not
// quoted, so the one element "a b" reads like two.
TEST(ValueTextTest, DefaultTextForms) {
  struct Case {
    const char* json_text;
    const char* want;
  } cases[] = {
      {R"("bob")", "bob"},
      {"100", "100"},
      {"100.0", "100"},
      {"0.5", "0.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456", "123456"},
      {"123456.5", "123456.5"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"-2.5", "-2.5"},
      {"-0.0", "-0"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"([1,"a b",null,[true]])", "[1 a b <nil> [true]]"},
      {"{}", "map[]"},
      {R"({"b":1,"a":[true],"C":{"z":1,"y":"q"}})", "map[C:map[y:q z:1] a:[true] b:1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueText(json::parse(c.json_text)), c.want) << c.json_text;
  }
}

// The rows fix the order of the checks. Length comes first: 600 semicolons fail for length, not
// for ";". Forbidden characters come before the name's own rule, as "5`id`" for Limit shows. Names
// match whole and by case, so "ip" and "sourceIP" get only the general checks. Numeric means ASCII
// digits with no range limit: "010" and a 20-digit Port pass, a sign or a point does not.
TEST(SanitizeParamTest, Checks) {
  // The literal for "bøb" is split in two because a hex escape takes every hex digit after it, and
  // the last "b" is one.
  struct Case {
    std::string name;
    // A std::string rather than a char pointer, so that the row with an embedded zero byte keeps
    // its full 8 bytes.
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      // numeric
      {"Limit", "100", ""},
      {"Limit", "010", ""},
      {"Port", "99999999999999999999", ""},
      {"Limit", "1e+06", R"(parameter "Limit" is not numeric: "1e+06")"},
      {"Rate", "1.5", R"(parameter "Rate" is not numeric: "1.5")"},
      {"Port", "", R"(parameter "Port" is not numeric: "")"},
      {"Limit", "-1", R"(parameter "Limit" is not numeric: "-1")"},
      {"Limit", "\xd9\xa3", R"(parameter "Limit" is not numeric: "٣")"},
      // IP address
      {"IP", "192.168.1.10", ""},
      {"IP", "2001:db8::1", ""},
      {"Ip", "::ffff:10.0.0.1", ""},
      {"IP", "::", ""},
      {"IP", "192.168.001.10", R"(parameter "IP" is not a valid IP address: "192.168.001.10")"},
      {"IP", "300.1.1.1", R"(parameter "IP" is not a valid IP address: "300.1.1.1")"},
      {"IP", "fe80::1%eth0", R"(parameter "IP" is not a valid IP address: "fe80::1%eth0")"},
      {"IP", "", R"(parameter "IP" is not a valid IP address: "")"},
      {"IP", "1.2.3", R"(parameter "IP" is not a valid IP address: "1.2.3")"},
      {"IP", "1.2.3.4 ", R"(parameter "IP" is not a valid IP address: "1.2.3.4 ")"},
      {"IP", "1.2.3.\xc3\xa9", R"(parameter "IP" contains non-ASCII characters: "1.2.3.é")"},
      {"ip", "not an address", ""},
      // account name
      {"Account", "bob", ""},
      {"Account", "bob.smith@example.com", ""},
      {"Account", "a_b-c", ""},
      {"Account", "bob smith", R"(parameter "Account" is not a valid account name: "bob smith")"},
      {"Account", "bob+x", R"(parameter "Account" is not a valid account name: "bob+x")"},
      {"Account", "", R"(parameter "Account" is not a valid account name: "")"},
      {"Account", "b\xc3\xb8" "b", R"(parameter "Account" contains non-ASCII characters: "bøb")"},
      // unclassified: only ASCII
      {"sourceIP", "anything at all", ""},
      {"senderAccount", "a b", ""},
      {"maxRate", "fast", ""},
      {"note", "", ""},
      {"note", "h\xc3\xa9llo", R"(parameter "note" contains non-ASCII characters: "héllo")"},
      {"note", "bad\xff", R"(parameter "note" contains non-ASCII characters: "bad\xff")"},
      // forbidden characters, earliest in the list wins
      {"note", "a>b$c", R"(parameter "note" contains forbidden character "$")"},
      {"note", "x;y", R"(parameter "note" contains forbidden character ";")"},
      {"note", "line\nbreak", R"(parameter "note" contains forbidden character "\n")"},
      {"note", "tab\there", R"(parameter "note" contains forbidden character "\t")"},
      {"note", "it's", R"(parameter "note" contains forbidden character "'")"},
      {"note", "q\"", R"(parameter "note" contains forbidden character "\"")"},
      {"note", "back\\slash", R"(parameter "note" contains forbidden character "\\")"},
      {"Limit", "5`id`", R"(parameter "Limit" contains forbidden character "`")"},
      {"note", std::string("nul\0byte", 8), R"(parameter "note" contains forbidden character "\x00")"},
      // allowed punctuation
      {"note", "a /.,:=+-%@_ b", ""},
      // length, checked first
      {"note", std::string(512, 'a'), ""},
      {"note", std::string(513, 'a'), R"(parameter "note" exceeds max length (513 > 512))"},
      {"note", std::string(600, ';'), R"(parameter "note" exceeds max length (600 > 512))"},
  };
  for (const auto& c : cases) {
    auto r = sanitizeParam(c.name, c.text);
    // error() is read only after a rejection; acceptance becomes "" to match the table.
    std::string got = r ? "" : r.error().Message();
    EXPECT_EQ(got, c.error) << c.name << "=" << c.text;
  }
}

TEST(SanitizeParamsTest, ConvertsEveryValueAndRejectsContainers) {
  // Values of three JSON types become text: 100 turns into "100", which then passes the digit
  // check for Limit, and true into "true".
  auto ok = sanitizeParams(json::parse(R"({"Limit":100,"Account":"bob","flag":true,"unused":"x"})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{
                     {"Account", "bob"}, {"Limit", "100"}, {"flag", "true"}, {"unused", "x"}}));

  // A null parameter set counts as an empty one, unlike a null value inside an object, which is
  // rejected below.
  EXPECT_TRUE(sanitizeParams(json()).value().empty());
  EXPECT_TRUE(sanitizeParams(json::object()).value().empty());

  // These values fail through their text form: null becomes "<nil>" and trips on "<", [1,2]
  // becomes "[1 2]", {"a":1} becomes "map[a:1]", and 1000000 becomes "1e+06", which is not digits
  // only.
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"x":null})", R"(parameter "x" contains forbidden character "<")"},
      {R"({"x":[1,2]})", R"(parameter "x" contains forbidden character "[")"},
      {R"({"x":{"a":1}})", R"(parameter "x" contains forbidden character "[")"},
      {R"({"Limit":1000000})", R"(parameter "Limit" is not numeric: "1e+06")"},
  };
  for (const auto& c : cases) {
    auto r = sanitizeParams(json::parse(c.params));
    // Must be an ASSERT, since the next line reads the error; a failure here also skips the
    // remaining rows.
    ASSERT_FALSE(r.has_value()) << c.params;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(RenderTemplateTest, Renders) {
  const std::map<std::string, std::string> params = {
      {"Limit", "50"},          {"Account", "bob.smith@example.com"},
      {"msg", "a b"},           {"empty", ""},
      {"path", "/var/x,y:z=1"}, {"tricky", "x'y"},
      {"dq", "a\"$b`c\\"},
  };
  // The last rows test how quotes are tracked: in 'a\' the backslash is literal, so the second
  // quote closes and the placeholder after it is quoted on its own.
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      // the templates registration writes render exactly as written
      {"postconf -e 'smtpd_client_message_rate_limit={{.Limit}}'",
       "postconf -e 'smtpd_client_message_rate_limit=50'"},
      {"postsuper -h ALL", "postsuper -h ALL"},
      {"usermod -L {{.Account}}", "usermod -L bob.smith@example.com"},
      {"x {{ .Limit }}{{.Limit}}", "x 5050"},
      {"echo {{.msg}}", "echo 'a b'"},
      {"echo {{.empty}} {{.Limit}}", "echo '' 50"},
      {"ls {{.path}}", "ls /var/x,y:z=1"},
      {"echo {{.tricky}}", "echo 'x'\\''y'"},
      {"a }} b", "a }} b"},
      {"", ""},
      // inside the template's own quotes the value is literal text for them
      {"echo 'x={{.msg}}'", "echo 'x=a b'"},
      {"echo \"x={{.msg}}\"", "echo \"x=a b\""},
      {"echo '{{.tricky}}'", "echo 'x'\\''y'"},
      {"echo \"{{.dq}}\"", "echo \"a\\\"\\$b\\`c\\\\\""},
      {"echo \"{{.tricky}}\"", "echo \"x'y\""},
      // quotes that are escaped, or inside the other kind, open nothing
      {"echo \\' {{.msg}}", "echo \\' 'a b'"},
      {"echo \"it's\" {{.msg}}", "echo \"it's\" 'a b'"},
      {"echo 'a\\' {{.msg}}", "echo 'a\\' 'a b'"},
      {"echo '{{.msg}}' {{.msg}}", "echo 'a b' 'a b'"},
  };
  for (const auto& c : cases) {
    auto r = renderTemplate(c.tmpl, params);
    ASSERT_TRUE(r.has_value()) << c.tmpl << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.tmpl;
  }
}

// Parse errors carry only a line number; execute errors add the zero-based offset of the opening
// braces, 11 for "usermod -L {{.Account}}". A missing name is an error, not an empty word. A
// placeholder after a backslash is refused because the backslash would escape the first character
// put there, even an opening quote.
TEST(RenderTemplateTest, Errors) {
  const std::map<std::string, std::string> params = {{"Limit", "50"}};
  struct Case {
    const char* tmpl;
    // In the raw strings a backslash is literal, so the printf row expects the message to show the
    // action's quotes escaped.
    const char* error;
  } cases[] = {
      {"usermod -L {{.Account}}",
       R"(execute template: template: cmd:1:11: executing "cmd" at <.Account>: map has no entry for key "Account")"},
      {"echo {{.Limit}} {{.Limit", "parse template: template: cmd:1: unclosed action"},
      {"echo {{if .Limit}}x{{end}}",
       R"(parse template: template: cmd:1: unsupported action "{{if .Limit}}"; only {{.name}} is allowed)"},
      {"echo {{.}}", R"(parse template: template: cmd:1: unsupported action "{{.}}"; only {{.name}} is allowed)"},
      {"echo \\{{.Limit}}",
       R"(execute template: template: cmd:1:6: placeholder <.Limit> follows a backslash)"},
      {"echo\n{{printf \"%s\" .Limit}}",
       R"(parse template: template: cmd:2: unsupported action "{{printf \"%s\" .Limit}}"; only {{.name}} is allowed)"},
  };
  for (const auto& c : cases) {
    auto r = renderTemplate(c.tmpl, params);
    ASSERT_FALSE(r.has_value()) << c.tmpl;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace talvo::executor
