/*
 * Each poll gets a token, takes a window from `window_`, pages through the feed, turns the kept
 * items into events for the channel, then finishes the window and submits its state. Configuration
 * goes through newGWorkspaceFromConfig to New, so both builders' failures come back as errors
 * before a collector exists. `window_` says what to ask for next, `committer_` receives its
 * snapshots, and `not_before_` holds back requests after a 429. The order matters: the window is
 * finished only after a complete fetch and an uncut delivery, so an earlier failure leaves its
 * rows to be asked for again.
 */
#include "cloud/gworkspace_collector.h"

#include <fmt/format.h>

#include "cloud/poll_support.h"
#include "core/log.h"

namespace talvo::cloud {

// Settings are checked in order and the first bad one ends the call. `clock` is not read from the
// settings and keeps its default.
Result<std::unique_ptr<collector::Collector>> newGWorkspaceFromConfig(const collector::Settings& settings) {
  GWorkspaceOptions o;
  o.service_account_path = collector::Setting(settings, "service_account_path");
  o.delegated_admin = collector::Setting(settings, "delegated_admin");
  if (o.service_account_path.empty()) return Fail("gworkspace collector: service_account_path is required");
  if (o.delegated_admin.empty()) return Fail("gworkspace collector: delegated_admin is required");
  auto interval = pollIntervalSetting("gworkspace", collector::Setting(settings, "poll_interval"));
  if (!interval) return Fail(interval.error());
  o.poll_interval = *interval;
  auto window = windowSettings("gworkspace", settings, kDefaultGWSLag, kGWSMaxLookback);
  if (!window) return Fail(window.error());
  o.window = *window;
  o.state_dir = collector::Setting(settings, "state_dir");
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
  // `options` is moved last because both builders above read it. The constructor is private, so
  // std::make_unique could not call it.
  return std::unique_ptr<GWorkspaceCollector>(
      new GWorkspaceCollector(std::move(options), std::move(*token_mgr), std::move(*client)));
}

// The initialisers follow the declaration order in the class: `owner_` reads `options_`, and
// `committer_` reads both. A fresh window gets now - lag - poll_interval: at 12:00 with the 5
// minute defaults, 11:50.
GWorkspaceCollector::GWorkspaceCollector(GWorkspaceOptions options, std::unique_ptr<ServiceAccountManager> token_mgr,
                                         std::unique_ptr<http::Client> client)
    : options_(std::move(options)),
      tokenMgr_(std::move(token_mgr)),
      client_(std::move(client)),
      owner_{.collector = "gworkspace", .account = options_.delegated_admin},
      window_(std::make_unique<PollWindow>(
          Time{options_.clock().instant - options_.window.lag - options_.poll_interval, 0}, options_.window)),
      committer_(std::make_shared<StateCommitter>(PollStatePath(options_.state_dir, owner_))) {
  // Saved state replaces the fresh window, but the current options are passed with it, so the lag
  // and lookback come from the configuration.
  if (auto saved = LoadPollState(committer_->Path(), owner_, options_.clock().UTC())) {
    window_ = std::make_unique<PollWindow>(std::move(saved->window), options_.window);
    log::Info("gworkspace collector resumes its saved window",
              {{"watermark", FormatRFC3339(window_->Watermark())}, {"remembered", window_->SeenCount()}});
  }
}

// Poll failures are logged and counted inside poll, so they never surface here: the status is
// success whenever the schedule returns.
Status GWorkspaceCollector::Start(const Context& ctx, Channel<collector::RawEvent>& out) {
  log::Info("gworkspace collector started",
            {{"poll_interval", options_.poll_interval}, {"delegated_admin", options_.delegated_admin},
             {"lag", options_.window.lag}, {"lookback", options_.window.lookback}});
  runPollSchedule(ctx, options_.poll_interval, [&] { return poll(ctx, out); });
  log::Info("gworkspace collector stopped");
  return {};
}

// The snapshot is taken at the moment of the call, so poll must finish the window first for its
// progress to be included. `not_before_` is not part of the state, so a restart forgets it.
void GWorkspaceCollector::submitState(uint64_t events) {
  committer_->Submit(events, EncodePollState(owner_, window_->Snapshot(), nlohmann::json::array(), options_.clock()));
}

bool GWorkspaceCollector::poll(const Context& ctx, Channel<collector::RawEvent>& out) {
  PollerMetrics& metrics = gworkspaceMetrics();
  const Time now = options_.clock().UTC();
  // This comes before the token fetch, so a skipped poll sends no request and is not counted in
  // the metrics. A poll due exactly at `not_before_` goes ahead.
  if (not_before_ && now < *not_before_) {
    log::Info("gworkspace poll skipped, rate limited by the service", {{"until", FormatRFC3339Millis(*not_before_)}});
    return false;
  }
  auto token = tokenMgr_->Token(ctx);
  if (!token) {
    log::Error("gworkspace token fetch failed", {{"error", token.error()}});
    metrics.CountPoll("token_error");
    return false;
  }
  std::optional<Window> next = window_->Next(now, kGWSMaxWindow);
  if (!next) {  // nothing new to ask for yet
    metrics.CountPoll("ok");
    submitState(0);
    return false;
  }
  Window window = *next;
  // The Gmail log is kept 180 days; older rows cannot be asked for.
  const Time reach = WholeSecond(Time{now.instant - kGWSRetention, 0});
  // A resumed window keeps its start, since its page token belongs to the query that began there.
  if (window.page.empty() && window.start < reach) {
    log::Warn("gworkspace window starts beyond the log's 180 days, older rows are skipped",
              {{"start", FormatRFC3339(window.start)}});
    window.start = reach;
    // A window from 220 to 190 days ago lies wholly before `reach`, so both ends become `reach`;
    // one from 200 to 170 days ago only has its start moved.
    if (window.end < window.start) window.end = window.start;
  }
  auto fetched = fetchGmailActivities(ctx, *token, window);
  // Pages read before the failing one are dropped with it: nothing is delivered, and neither
  // Finish nor submitState runs.
  if (!fetched) {
    log::Error("gworkspace activity fetch failed", {{"error", fetched.error()}});
    metrics.CountPoll("api_error");
    return false;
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
  std::vector<collector::RawEvent> made;
  size_t made_item = SIZE_MAX;
  for (size_t item = 0; item < fetched->items.size(); ++item) {
    // Items making 2 and 1 events give (0,0), (0,1), (1,0). `make` later indexes a second result
    // by k, so gwsItemEvents must return the same events for the same item and `now`.
    size_t n = gwsItemEvents(fetched->items[item], now).events.size();
    for (size_t k = 0; k < n; ++k) where.emplace_back(item, k);
  }
  auto make = [&](size_t i) {
    auto [item, k] = where[i];
    if (item != made_item) {
      made = gwsItemEvents(fetched->items[item], now).events;
      made_item = item;
    }
    // Returned by value, so the cached events stay intact if the same index is asked for again.
    return made[k];
  };
  Delivery delivered = DeliverNewEvents(ctx, out, *window_, window, now, where.size(), make, committer_);
  logDelivery("gworkspace", metrics, delivered, window);
  const bool more = fetched->resume_at.has_value();
  // A delivery cut short leaves the window unfinished, yet the state is still submitted with the
  // number of events sent.
  if (!delivered.cut_short) window_->Finish(window, std::move(fetched->resume_at), now);
  submitState(delivered.sent);
  // True when pages are left, or when the window lags beyond two poll intervals, 10 minutes by
  // default.
  return more || window_->Behind(options_.clock().UTC(), 2 * options_.poll_interval);
}

std::string GWorkspaceCollector::activitiesURL(const Window& window, std::string_view page_token) const {
  // maxResults must not exceed kGWSMaxItemsPerPage, because parseGWSPage fails a page holding
  // more.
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
    // Checked before the request, so `page_token` names the first unread page: after ten pages it
    // is the eleventh's. If the tenth was the last, `address` is empty and the loop has already
    // ended.
    if (pages == kGWSPageLimit) {
      log::Warn("gworkspace pagination limit reached, remaining rows deferred to next poll");
      fetched.resume_at = std::move(page_token);
      return fetched;
    }
    // With 49,999 events gathered another page is still read, so the total can pass the limit by
    // one page's events. The first page is always requested, so `resume_at` is never an empty
    // token.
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
    // Made here only to count and classify; the events are discarded and poll makes them again. An
    // item with no events that is not odd and has no warning is dropped without a log entry.
    GWSItemEvents made = gwsItemEvents(item, now);
    if (made.odd) {
      if (fetched.odd_items++ == 0) fetched.first_odd = made.skipped;
    } else if (!made.warning.empty()) {
      if (fetched.incomplete_items++ == 0) fetched.first_incomplete = made.warning;
    }
    fetched.events += made.events.size();
    // The item is moved only after its events have been made from it.
    if (!made.events.empty()) fetched.items.push_back(std::move(item));
  }
  page.items.clear();
}

Result<GWSPage> GWorkspaceCollector::doAdminSDKRequest(const Context& ctx, const std::string& token,
                                                       const std::string& url) {
  // Repeated from poll because this method is public and can be called without it.
  if (not_before_ && options_.clock().UTC() < *not_before_) {
    return Failf("rate limited by GWS API until {}", FormatRFC3339Millis(*not_before_));
  }
  http::Request req{.method = "GET",
                    .url = url,
                    .headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}}};
  auto resp = client_->Do(ctx, req);
  if (!resp) {
    if (resp.error().Is(http::kErrBodyTooLarge)) return Wrapped("read response", resp.error());
    return Wrapped("http request", resp.error());
  }
  if (resp->status == 429) {
    auto retry_after = resp->Header("Retry-After");
    Time now = options_.clock().UTC();
    // A delay of 120 seconds at 12:00:00 holds requests until 12:02:00. The value is never
    // cleared; it stops mattering once the clock reaches it.
    not_before_ = Time{now.instant + retryAfterDelay(retry_after, now), 0};
    return Failf("rate limited by GWS API (retry-after: {})", retry_after.value_or(""));
  }
  // The empty nextPageToken ends paging without an error, so the poll counts as "ok" and the
  // window can be finished.
  if (resp->status == 404) return GWSPage{};
  if (resp->status != 200) return Failf("GWS Admin SDK returned {}: {}", resp->status, truncate(resp->body));
  auto page = parseGWSPage(resp->body);
  if (!page) return Wrapped("parse response", page.error());
  return page;
}

}  // namespace talvo::cloud
