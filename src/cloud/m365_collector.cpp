#include "cloud/m365_collector.h"

#include <fmt/format.h>

#include "cloud/poll_support.h"
#include "core/log.h"
#include "core/quote.h"
#include "http/client.h"

namespace talvo::cloud {

Result<std::unique_ptr<collector::Collector>> newM365FromConfig(const collector::Settings& settings) {
  M365Options o;
  o.tenant_id = collector::Setting(settings, "tenant_id");
  o.client_id = collector::Setting(settings, "client_id");
  o.client_secret = collector::Setting(settings, "client_secret");
  if (o.tenant_id.empty()) return Fail("m365 collector: tenant_id is required");
  if (o.client_id.empty()) return Fail("m365 collector: client_id is required");
  if (o.client_secret.empty()) return Fail("m365 collector: client_secret is required");
  auto interval = pollIntervalSetting("m365", collector::Setting(settings, "poll_interval"));
  if (!interval) return Fail(interval.error());
  o.poll_interval = *interval;
  auto login = baseURLSetting("m365", settings, "login_url", kDefaultM365LoginURL);
  if (!login) return Fail(login.error());
  o.login_url = *login;
  auto graph = baseURLSetting("m365", settings, "graph_url", kDefaultM365GraphURL);
  if (!graph) return Fail(graph.error());
  o.graph_url = *graph;
  o.extra_ca_file = collector::Setting(settings, "extra_ca_file");
  auto c = M365Collector::New(std::move(o));
  if (!c) return Fail(c.error());
  return std::unique_ptr<collector::Collector>(std::move(*c));
}

Result<std::unique_ptr<M365Collector>> M365Collector::New(M365Options options) {
  // The token endpoint takes the tenant as one path segment.
  std::string token_url = fmt::format("{}/{}/oauth2/v2.0/token", options.login_url,
                                      http::PathEscape(options.tenant_id));
  // The Graph resource's default scope: its origin followed by "/.default".
  std::string graph_origin = originOf(options.graph_url);
  auto token_mgr = NewClientCredentialsManager({.TokenURL = token_url,
                                                .ClientID = options.client_id,
                                                .ClientSecret = options.client_secret,
                                                .Scope = graph_origin + "/.default",
                                                .ExtraCAFile = options.extra_ca_file});
  if (!token_mgr) return Wrapped("m365 collector", token_mgr.error());
  auto client = http::Client::New({.timeout = kAPIRequestTimeout,
                                   .max_body_bytes = kMaxAPIAnswerBytes,
                                   .max_idle = 2,
                                   .extra_ca_file = options.extra_ca_file});
  if (!client) return Wrapped("m365 collector: create http client", client.error());
  m365Metrics();  // registered before the first poll
  return std::unique_ptr<M365Collector>(
      new M365Collector(std::move(options), std::move(token_url), std::move(*token_mgr), std::move(*client)));
}

M365Collector::M365Collector(M365Options options, std::string token_url,
                             std::unique_ptr<ClientCredentialsManager> token_mgr, std::unique_ptr<http::Client> client)
    : options_(std::move(options)),
      token_url_(std::move(token_url)),
      graph_origin_(originOf(options_.graph_url)),
      tokenMgr_(std::move(token_mgr)),
      client_(std::move(client)),
      window_(Time{options_.clock().instant - options_.poll_interval, 0}) {}

Status M365Collector::Start(const Context& ctx, Channel<collector::RawEvent>& out) {
  log::Info("m365 collector started", {{"poll_interval", options_.poll_interval}, {"tenant_id", options_.tenant_id}});
  runPollSchedule(ctx, options_.poll_interval, [&] { poll(ctx, out); });
  log::Info("m365 collector stopped");
  return {};
}

void M365Collector::poll(const Context& ctx, Channel<collector::RawEvent>& out) {
  PollerMetrics& metrics = m365Metrics();
  auto token = tokenMgr_->Token(ctx);
  if (!token) {
    log::Error("m365 token fetch failed", {{"error", token.error()}});
    metrics.CountPoll("token_error");
    return;
  }
  Window window = window_.Next(options_.clock().UTC());
  auto fetched = fetchMessageTrace(ctx, *token, window);
  if (!fetched) {
    log::Error("m365 message trace fetch failed", {{"error", fetched.error()}});
    metrics.CountPoll("api_error");
    return;
  }
  metrics.CountPoll("ok");

  auto delivered = DeliverNewRows(
      ctx, out, window_, fetched->rows,
      [&](const M365Row& row) { return normalizeM365Row(row, options_.clock()); },
      [](const M365Row& row) { return m365RowIdentity(row); });
  if (!delivered) return;
  if (*delivered > 0) {
    metrics.emitted.Increment(static_cast<double>(*delivered));
    log::Debug("m365 poll complete", {{"events", *delivered},
                                       {"start", FormatRFC3339(window.start.UTC())},
                                       {"end", FormatRFC3339(window.end.UTC())}});
  }
  window_.Finish(window, std::move(fetched->resume_at));
}

std::string M365Collector::reportURL(const Window& window) const {
  std::string filter = fmt::format("ReceivedDateTime ge {} and ReceivedDateTime lt {}",
                                   FormatRFC3339(window.start.UTC()), FormatRFC3339(window.end.UTC()));
  return fmt::format("{}/reports/getMailActivityDetail?$filter={}", options_.graph_url, urlEncodeFilter(filter));
}

Result<M365Collector::Fetched> M365Collector::fetchMessageTrace(const Context& ctx, const std::string& token,
                                                                const Window& window) {
  Fetched fetched;
  std::string address = window.page.empty() ? reportURL(window) : window.page;
  for (int pages = 0; !address.empty(); ++pages) {
    if (pages == kM365PageLimit) {
      log::Warn("m365 pagination limit reached, will fetch remaining rows next poll");
      fetched.resume_at = std::move(address);
      return fetched;
    }
    auto page = doGraphRequest(ctx, token, address);
    if (!page) return Fail(page.error());
    std::move(page->rows.begin(), page->rows.end(), std::back_inserter(fetched.rows));
    address = std::move(page->next_link);
    // The token must not follow a link to another service.
    if (!address.empty() && originOf(address) != graph_origin_) {
      return Failf("next page link leaves the report service (origin {})", Quote(originOf(address)));
    }
  }
  return fetched;
}

Result<M365Page> M365Collector::doGraphRequest(const Context& ctx, const std::string& token,
                                               const std::string& url) {
  http::Request req{.method = "GET",
                    .url = url,
                    .headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}}};
  auto resp = client_->Do(ctx, req);
  if (!resp) {
    if (resp.error().Is(http::kErrBodyTooLarge)) return Wrapped("read response", resp.error());
    return Wrapped("http request", resp.error());
  }
  if (resp->status == 429) {
    return Failf("rate limited by M365 API (retry-after: {})", resp->Header("Retry-After").value_or(""));
  }
  if (resp->status != 200) return Failf("M365 API returned {}: {}", resp->status, truncate(resp->body));
  auto page = parseM365Page(resp->body);
  if (!page) return Wrapped("parse response", page.error());
  return page;
}

}  // namespace talvo::cloud
