#include "cloud/gworkspace_collector.h"

#include <fmt/format.h>

#include "cloud/poll_support.h"
#include "core/log.h"

namespace talvo::cloud {

Result<std::unique_ptr<collector::Collector>> newGWorkspaceFromConfig(const collector::Settings& settings) {
  GWorkspaceOptions o;
  o.service_account_path = collector::Setting(settings, "service_account_path");
  o.delegated_admin = collector::Setting(settings, "delegated_admin");
  if (o.service_account_path.empty()) return Fail("gworkspace collector: service_account_path is required");
  if (o.delegated_admin.empty()) return Fail("gworkspace collector: delegated_admin is required");
  auto interval = pollIntervalSetting("gworkspace", collector::Setting(settings, "poll_interval"));
  if (!interval) return Fail(interval.error());
  o.poll_interval = *interval;
  auto reports = baseURLSetting("gworkspace", settings, "reports_url", kDefaultGWSReportsURL);
  if (!reports) return Fail(reports.error());
  o.reports_url = *reports;
  o.extra_ca_file = collector::Setting(settings, "extra_ca_file");
  auto c = GWorkspaceCollector::New(std::move(o));
  if (!c) return Fail(c.error());
  return std::unique_ptr<collector::Collector>(std::move(*c));
}

Result<std::unique_ptr<GWorkspaceCollector>> GWorkspaceCollector::New(GWorkspaceOptions options) {
  auto token_mgr = NewServiceAccountManager({.ServiceAccountJSONPath = options.service_account_path,
                                             .DelegatedAdminEmail = options.delegated_admin,
                                             .Scopes = {std::string(kGWSReportsScope)},
                                             .ExtraCAFile = options.extra_ca_file});
  if (!token_mgr) return Wrapped("gworkspace collector", token_mgr.error());
  auto client = http::Client::New({.timeout = kAPIRequestTimeout,
                                   .max_body_bytes = kMaxAPIAnswerBytes,
                                   .max_idle = 2,
                                   .extra_ca_file = options.extra_ca_file});
  if (!client) return Wrapped("gworkspace collector: create http client", client.error());
  gworkspaceMetrics();  // registered before the first poll
  return std::unique_ptr<GWorkspaceCollector>(
      new GWorkspaceCollector(std::move(options), std::move(*token_mgr), std::move(*client)));
}

GWorkspaceCollector::GWorkspaceCollector(GWorkspaceOptions options, std::unique_ptr<ServiceAccountManager> token_mgr,
                                         std::unique_ptr<http::Client> client)
    : options_(std::move(options)),
      tokenMgr_(std::move(token_mgr)),
      client_(std::move(client)),
      window_(Time{options_.clock().instant - options_.poll_interval, 0}) {}

Status GWorkspaceCollector::Start(const Context& ctx, Channel<collector::RawEvent>& out) {
  log::Info("gworkspace collector started",
            {{"poll_interval", options_.poll_interval}, {"delegated_admin", options_.delegated_admin}});
  runPollSchedule(ctx, options_.poll_interval, [&] { poll(ctx, out); });
  log::Info("gworkspace collector stopped");
  return {};
}

void GWorkspaceCollector::poll(const Context& ctx, Channel<collector::RawEvent>& out) {
  PollerMetrics& metrics = gworkspaceMetrics();
  auto token = tokenMgr_->Token(ctx);
  if (!token) {
    log::Error("gworkspace token fetch failed", {{"error", token.error()}});
    metrics.CountPoll("token_error");
    return;
  }
  Window window = window_.Next(options_.clock().UTC(), kGWSMaxWindow);
  auto fetched = fetchGmailActivities(ctx, *token, window);
  if (!fetched) {
    log::Error("gworkspace activity fetch failed", {{"error", fetched.error()}});
    metrics.CountPoll("api_error");
    return;
  }
  metrics.CountPoll("ok");
  if (!fetched->invalid_items.empty()) {
    log::Warn("gworkspace activity items skipped", {{"items", fetched->invalid_items.size()},
                                                    {"first", fetched->invalid_items.front()}});
  }
  if (fetched->odd_items > 0) {
    log::Warn("gworkspace activity items without a known event type skipped",
              {{"items", fetched->odd_items}, {"first", fetched->first_odd}});
  }

  if (fetched->incomplete_items > 0) {
    log::Warn("gworkspace activity items incomplete, delivered without what they lack",
              {{"items", fetched->incomplete_items}, {"first", fetched->first_incomplete}});
  }

  // Event i is made from its item when needed; the events of the item last
  // made are kept, as they are asked for in order.
  std::vector<std::pair<size_t, size_t>> where;  // event -> (item, its index among the item's events)
  where.reserve(fetched->events);
  const Time now = options_.clock();
  std::vector<collector::RawEvent> made;
  size_t made_item = SIZE_MAX;
  for (size_t item = 0; item < fetched->items.size(); ++item) {
    size_t n = gwsItemEvents(fetched->items[item], now).events.size();
    for (size_t k = 0; k < n; ++k) where.emplace_back(item, k);
  }
  auto make = [&](size_t i) {
    auto [item, k] = where[i];
    if (item != made_item) {
      made = gwsItemEvents(fetched->items[item], now).events;
      made_item = item;
    }
    return made[k];
  };
  auto delivered = DeliverNewEvents(ctx, out, window_, window, where.size(), make);
  if (!delivered) return;
  if (delivered->future > 0) {
    log::Warn("gworkspace items dated after the poll's clock, the window does not move past its end",
              {{"items", delivered->future},
               {"latest", FormatRFC3339(*delivered->latest_future)},
               {"window_end", FormatRFC3339(window.end)}});
  }
  if (delivered->sent > 0) {
    metrics.emitted.Increment(static_cast<double>(delivered->sent));
    log::Debug("gworkspace poll complete", {{"events", delivered->sent},
                                            {"start", FormatRFC3339(window.start.UTC())},
                                            {"end", FormatRFC3339(window.end.UTC())}});
  }
  window_.Finish(window, std::move(fetched->resume_at));
}

std::string GWorkspaceCollector::activitiesURL(const Window& window, std::string_view page_token) const {
  std::string url = fmt::format("{}/activity/users/all/applications/gmail?{}", options_.reports_url,
                                http::EncodeQuery({{"endTime", FormatRFC3339(window.end.UTC())},
                                                   {"maxResults", "1000"},
                                                   {"startTime", FormatRFC3339(window.start.UTC())}}));
  if (!page_token.empty()) url += "&pageToken=" + http::QueryEscape(page_token);
  return url;
}

Result<GWorkspaceCollector::Fetched> GWorkspaceCollector::fetchGmailActivities(const Context& ctx,
                                                                               const std::string& token,
                                                                               const Window& window) {
  Fetched fetched;
  std::string page_token = window.page;
  std::string address = activitiesURL(window, page_token);
  for (int pages = 0; !address.empty(); ++pages) {
    if (pages == kGWSPageLimit) {
      log::Warn("gworkspace pagination limit reached, remaining rows deferred to next poll");
      fetched.resume_at = std::move(page_token);
      return fetched;
    }
    if (fetched.events >= kGWSMaxEventsPerPoll) {
      log::Warn("gworkspace events of one poll at their limit, remaining rows deferred to next poll");
      fetched.resume_at = std::move(page_token);
      return fetched;
    }
    auto page = doAdminSDKRequest(ctx, token, address);
    if (!page) return Fail(page.error());
    addItems(*page, fetched);
    page_token = std::move(page->nextPageToken);
    address = page_token.empty() ? "" : activitiesURL(window, page_token);
  }
  return fetched;
}

void GWorkspaceCollector::addItems(GWSPage& page, Fetched& fetched) const {
  const Time now = options_.clock();
  std::move(page.invalid_items.begin(), page.invalid_items.end(), std::back_inserter(fetched.invalid_items));
  for (GWSActivityItem& item : page.items) {
    GWSItemEvents made = gwsItemEvents(item, now);
    if (made.odd) {
      if (fetched.odd_items++ == 0) fetched.first_odd = made.skipped;
    } else if (!made.warning.empty()) {
      if (fetched.incomplete_items++ == 0) fetched.first_incomplete = made.warning;
    }
    fetched.events += made.events.size();
    if (!made.events.empty()) fetched.items.push_back(std::move(item));
  }
  page.items.clear();
}

Result<GWSPage> GWorkspaceCollector::doAdminSDKRequest(const Context& ctx, const std::string& token,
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
    return Failf("rate limited by GWS API (retry-after: {})", resp->Header("Retry-After").value_or(""));
  }
  if (resp->status == 404) return GWSPage{};
  if (resp->status != 200) return Failf("GWS Admin SDK returned {}: {}", resp->status, truncate(resp->body));
  auto page = parseGWSPage(resp->body);
  if (!page) return Wrapped("parse response", page.error());
  return page;
}

}  // namespace talvo::cloud
