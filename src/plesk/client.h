// Client of the Plesk panel's REST interface.
//
// Every request goes to the panel's base address followed by the request path,
// carries the panel's API secret in the "KEY" header and "Content-Type:
// application/json", and must complete within 30 seconds. Answers are read up
// to kMaxAnswerBytes; a longer one fails the request. The secret is never
// logged and never part of an error text.
//
// Thread-safe: a Client keeps no mutable state of its own; any number of calls
// may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "http/client.h"

namespace talvo::plesk {

// One hosted domain as the panel lists it. Other keys of the answer are
// ignored.
struct Domain {
  int64_t ID = 0;    // "id"
  std::string Name;  // "name"
};

class Client {
 public:
  static constexpr Duration kRequestTimeout = std::chrono::seconds(30);
  // Largest answer read. A domain list is some 250 bytes per domain: this
  // leaves room for tens of thousands.
  static constexpr size_t kMaxAnswerBytes = 16u << 20;

  // A client for the panel at `baseURL` (e.g. "https://panel.example.com:8443")
  // authenticating with `secretKey`.
  static Result<std::unique_ptr<Client>> New(std::string baseURL, std::string secretKey);

  // GET /api/v2/domains, decoded as a JSON array of Domain.
  // Errors: those of doRequest, or "plesk: unmarshal domains: <cause>".
  Result<std::vector<Domain>> ListDomains(const Context& ctx) const;

  // Sends `method` to baseURL + `path` with `body` (when given) and returns
  // the whole response body. Errors:
  //   "plesk: create request: <cause>"   the request can't be formed
  //   "plesk: request: <cause>"          transport failure or time limit
  //   "plesk: read response: <cause>"    the body could not be read
  //   "plesk: HTTP <status>: <body>"     any status of 400 or more
  Result<std::string> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  Client(std::string baseURL, std::string secretKey, std::unique_ptr<http::Client> client);

  std::string baseURL_;
  std::string secretKey_;
  std::unique_ptr<http::Client> client_;
};

// Decodes the panel's domain list: a JSON array (null reads as an empty list)
// of objects whose "id" is an integer and "name" a text; missing or null keys
// read as 0 and "". The body is read by the shared reader of outside JSON
// (core/json_reader.h) with its limits, at most kMaxAnswerBytes. Errors carry
// the reader's or the decoder's reason.
Result<std::vector<Domain>> DecodeDomains(std::string_view body);

}  // namespace talvo::plesk
