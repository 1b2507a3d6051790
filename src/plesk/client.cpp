/*
 * Fetches the panel's domain list and turns it into records. ListDomains sends the request through
 * doRequest, which forms and checks it, adds the headers and sorts failures into error texts, then
 * hands the body to DecodeDomains. Decoding is all or nothing: the first bad element discards the
 * list. Clients come only from New, so each one holds an HTTP client that was created
 * successfully.
 */
#include "plesk/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace talvo::plesk {
namespace {

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The checks that decide whether a request can be formed at all: a method
// that is an HTTP token and an address without control characters or spaces.
Status CheckRequest(std::string_view method, std::string_view url) {
  if (method.empty()) return Fail("invalid method \"\"");
  for (char c : method) {
    if (!IsTokenChar(c)) return Failf("invalid method \"{}\"", method);
  }
  for (char c : url) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and be
    // refused as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("net/url: invalid control character in URL");
    if (u == ' ') return Fail("invalid character \" \" in URL");
  }
  return {};
}

Result<int64_t> ReadID(const nlohmann::json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_integer()) {
    // is_number_integer() is also true for unsigned values, so 9223372036854775808 has to be
    // stopped here before the conversion to int64_t changes it.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Failf("cannot unmarshal number {} into Domain.id of type int", v.dump());
    }
    return v.get<int64_t>();
  }
  // A number is shown with its text and other types by name: 1.5 reads "number 1.5", while "7" in
  // quotes reads "string".
  const char* kind = v.is_number() ? "number " : "";
  std::string shown = v.is_number() ? v.dump() : v.type_name();
  return Failf("cannot unmarshal {}{} into Domain.id of type int", kind, shown);
}

Result<std::string> ReadName(const nlohmann::json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  return Failf("cannot unmarshal {} into Domain.name of type string", v.type_name());
}

}  // namespace

Result<std::vector<Domain>> DecodeDomains(std::string_view body) {
  auto read = ReadJson(body, JsonLimits{.max_bytes = Client::kMaxAnswerBytes});
  if (!read) return std::unexpected(read.error());
  const nlohmann::json& doc = *read;
  std::vector<Domain> domains;
  if (doc.is_null()) return domains;
  if (!doc.is_array()) return Failf("cannot unmarshal {} into []Domain", doc.type_name());
  domains.reserve(doc.size());
  for (const nlohmann::json& item : doc) {
    // The record is added before the element is examined, so a null element still counts: [null]
    // gives one Domain with ID 0 and an empty Name.
    Domain& d = domains.emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object()) return Failf("cannot unmarshal {} into Domain", item.type_name());
    if (auto it = item.find("id"); it != item.end()) {
      auto id = ReadID(*it);
      if (!id) return std::unexpected(id.error());
      d.ID = *id;
    }
    if (auto it = item.find("name"); it != item.end()) {
      auto name = ReadName(*it);
      if (!name) return std::unexpected(name.error());
      d.Name = std::move(*name);
    }
  }
  return domains;
}

Client::Client(std::string baseURL, std::string secretKey, std::unique_ptr<http::Client> client)
    : baseURL_(std::move(baseURL)), secretKey_(std::move(secretKey)), client_(std::move(client)) {}

Result<std::unique_ptr<Client>> Client::New(std::string baseURL, std::string secretKey) {
  auto client = http::Client::New({.timeout = kRequestTimeout, .max_body_bytes = kMaxAnswerBytes});
  if (!client) return Wrapped("plesk: create http client", client.error());
  // The constructor is private, so std::make_unique can't call it.
  return std::unique_ptr<Client>(
      new Client(std::move(baseURL), std::move(secretKey), std::move(*client)));
}

Result<std::string> Client::doRequest(const Context& ctx, std::string_view method,
                                      std::string_view path,
                                      const std::optional<std::string>& body) const {
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (auto ok = CheckRequest(req.method, req.url); !ok) {
    return Wrapped("plesk: create request", ok.error());
  }
  if (body) req.body = *body;
  req.headers = {{"Key", secretKey_}, {"Content-Type", "application/json"}};

  Result<http::Response> resp = client_->Do(ctx, req);
  if (!resp) return Wrapped("plesk: request", resp.error());
  // The transport reports such an answer as a success, so the status must be tested here. Any
  // status below 400 that arrives is passed on as a good body.
  if (resp->status >= 400) return Failf("plesk: HTTP {}: {}", resp->status, resp->body);
  // The body is a member of a local, which a plain return would copy; the move avoids duplicating
  // up to 16 MiB.
  return std::move(resp->body);
}

Result<std::vector<Domain>> Client::ListDomains(const Context& ctx) const {
  auto body = doRequest(ctx, "GET", "/api/v2/domains", std::nullopt);
  if (!body) return std::unexpected(body.error());
  auto domains = DecodeDomains(*body);
  if (!domains) return Wrapped("plesk: unmarshal domains", domains.error());
  return domains;
}

}  // namespace talvo::plesk
