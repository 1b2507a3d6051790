/*
 * Polls the message trace with a bearer token and turns its rows into events, holding back those
 * whose status may still change. Each cycle gets a token, asks again for the held rows, reads the
 * next window page by page and passes both sets of rows to one delivery step. The window, the held
 * rows and the rate-limit time are shared between cycles without a lock, so cycles must not
 * overlap. Held rows are released and the window is finished after an uncut delivery; a failed
 * read or a cut delivery leaves that work for a later poll.
 */
#include "cloud/m365_collector.h"

#include <fmt/format.h>

#include "cloud/poll_support.h"
#include "core/log.h"
#include "core/quote.h"
#include "http/client.h"

namespace talvo::cloud {

// Settings are read one by one and the first bad one ends the call with its error, so the
// collector is built from a complete set of options or not at all.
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
  auto window = windowSettings("m365", settings, kDefaultM365Lag, kM365MaxLookback);
  if (!window) return Fail(window.error());
  o.window = *window;
  o.state_dir = collector::Setting(settings, "state_dir");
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
  // The manager gets copies of the address and credentials, because `options` and `token_url` are
  // moved into the collector further down.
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
  // The constructor is private, which std::make_unique could not reach, so the object is created
  // with a plain new inside this member.
  return std::unique_ptr<M365Collector>(
      new M365Collector(std::move(options), std::move(token_url), std::move(*token_mgr), std::move(*client)));
}

// Members are initialized in the order they are declared, with options_ first; the later ones read
// options_ because the parameter has been moved from by then. Without saved state the window
// starts at now - lag - poll interval: with 10 and 5 minutes, a collector built at 12:00 starts at
// 11:45.
M365Collector::M365Collector(M365Options options, std::string token_url,
                             std::unique_ptr<ClientCredentialsManager> token_mgr, std::unique_ptr<http::Client> client)
    : options_(std::move(options)),
      token_url_(std::move(token_url)),
      graph_origin_(originOf(options_.graph_url)),
      tokenMgr_(std::move(token_mgr)),
      client_(std::move(client)),
      window_(std::make_unique<PollWindow>(
          Time{options_.clock().instant - options_.window.lag - options_.poll_interval, 0}, options_.window)),
      committer_(std::make_shared<StateCommitter>(
          PollStatePath(options_.state_dir, {.collector = "m365", .account = options_.tenant_id}))) {
  const Time now = options_.clock().UTC();
  if (auto saved = LoadPollState(committer_->Path(), {.collector = "m365", .account = options_.tenant_id}, now)) {
    // A saved next-page link of another Graph address is not followed: the
    // window is read again from its first page.
    if (saved->window.open && !saved->window.open->page.empty() &&
        originOf(saved->window.open->page) != graph_origin_) {
      saved->window.open->page.clear();
    }
    // The saved position is combined with the current settings, so a changed lag or lookback takes
    // effect on restart. Without a usable saved state the fresh window from the initializer list
    // stays.
    window_ = std::make_unique<PollWindow>(std::move(saved->window), options_.window);
    restoreHeld(saved->held);
    log::Info("m365 collector resumes its saved window",
              {{"watermark", FormatRFC3339(window_->Watermark())}, {"held", held_.size()},
               {"remembered", window_->SeenCount()}});
  }
}

Status M365Collector::Start(const Context& ctx, Channel<collector::RawEvent>& out) {
  log::Info("m365 collector started", {{"poll_interval", options_.poll_interval}, {"tenant_id", options_.tenant_id},
                                       {"lag", options_.window.lag}, {"lookback", options_.window.lookback}});
  // Blocks until the schedule ends. The result of poll() tells the schedule whether the collector
  // is still catching up.
  runPollSchedule(ctx, options_.poll_interval, [&] { return poll(ctx, out); });
  log::Info("m365 collector stopped");
  return {};
}

bool M365Collector::poll(const Context& ctx, Channel<collector::RawEvent>& out) {
  PollerMetrics& metrics = m365Metrics();
  const Time now = options_.clock().UTC();
  // Tested before the token is fetched, so a cycle inside the waiting time sends no request at
  // all, not even to the login service.
  if (not_before_ && now < *not_before_) {
    log::Info("m365 poll skipped, rate limited by the tenant", {{"until", FormatRFC3339Millis(*not_before_)}});
    return false;
  }
  auto token = tokenMgr_->Token(ctx);
  if (!token) {
    log::Error("m365 token fetch failed", {{"error", token.error()}});
    metrics.CountPoll("token_error");
    return false;
  }
  std::optional<cloud::Window> next = window_->Next(now, kM365MaxWindow);
  // Runs even when there is no new window, so held rows do not wait for one. If this query meets a
  // 429, the trace read below fails in doGraphRequest without sending anything.
  std::vector<M365Row> rechecked = recheckHeldRows(ctx, *token);
  if (!next) {  // nothing new to ask for yet
    metrics.CountPoll("ok");
    deliver(ctx, out, std::nullopt, Fetched{}, std::move(rechecked));
    return false;
  }
  cloud::Window window = *next;
  // The trace reaches 90 days back; older rows cannot be asked for.
  const Time reach = WholeSecond(Time{now.instant - kM365Lookback, 0});
  // A page link already fixes its own range, so just windows read from their first page are moved.
  // With a start 100 days back and an end 95 days back, both become `reach`, 2159 hours ago.
  if (window.page.empty() && window.start < reach) {
    log::Warn("m365 window starts beyond the trace's 90 days, older rows are skipped",
              {{"start", FormatRFC3339(window.start)}});
    window.start = reach;
    if (window.end < window.start) window.end = window.start;
  }
  auto fetched = fetchMessageTrace(ctx, *token,
                                   window.page.empty() ? messageTraceURL(window.start, window.end) : window.page);
  // Neither deliver nor Finish runs here. The rechecked rows are dropped without loss: their
  // entries are still in held_ and are asked for again at the next poll.
  if (!fetched) {
    log::Error("m365 message trace fetch failed", {{"error", fetched.error()}});
    metrics.CountPoll("api_error");
    return false;
  }
  metrics.CountPoll("ok");
  // Read before `fetched` is moved into deliver.
  const bool more = fetched->resume_at.has_value();
  deliver(ctx, out, window, std::move(*fetched), std::move(rechecked));
  // True while pages are left over or the window trails the clock by the given margin, which is 10
  // minutes at the default interval of 5.
  return more || window_->Behind(options_.clock().UTC(), 2 * options_.poll_interval);
}

// Gathers the events of one cycle from three sources: held rows asked for again, rows of the
// window just read, and held rows past their limit. The changes to held_ and the window that
// depend on delivery wait until its outcome is known.
void M365Collector::deliver(const Context& ctx, Channel<collector::RawEvent>& out,
                            std::optional<cloud::Window> read, Fetched fetched, std::vector<M365Row> rechecked) {
  const Time now = options_.clock().UTC();
  // Without a window read (nothing new to ask for), the held rows' query is
  // the only read; its rows are told by the lookback alone.
  const cloud::Window window = read.value_or(cloud::Window{.start = now, .end = now});
  if (!fetched.invalid_rows.empty()) {
    log::Warn("m365 message trace rows skipped", {{"rows", fetched.invalid_rows.size()},
                                                   {"first", fetched.invalid_rows.front()}});
  }
  // The two vectors run in parallel: known_new[i] belongs to events[i], so each push to one needs
  // a push to the other. True marks an event whose row was already held; false leaves the decision
  // to the window.
  std::vector<collector::RawEvent> events;
  std::vector<bool> known_new;
  std::set<std::string> released;  // held rows sent this cycle
  sortRows(std::move(rechecked), window, now, events, known_new, released);
  sortRows(std::move(fetched.rows), window, now, events, known_new, released);
  // Rows held too long are delivered as they stand.
  size_t expired = 0;
  for (const auto& [key, held] : held_) {
    // A row that came back final in this cycle is already among the events, so it is passed over
    // here. A row first seen at 09:00 expires at the first poll from 09:00 the next day on. Its
    // key is just noted, since erasing from held_ inside this loop would invalidate the iterator.
    if (released.contains(key) || now.instant - held.first_seen.instant < kM365HoldLimit) continue;
    if (expired++ == 0) {
      log::Warn("m365 rows still not final, delivered with their status",
                {{"status", held.row.Status}, {"received", held.row.ReceivedDateTime}});
    }
    events.push_back(normalizeM365Row(held.row, now));
    known_new.push_back(true);
    released.insert(key);
  }

  // The callback moves the event out of the vector, so an index yields its event once.
  Delivery delivered = DeliverNewEvents(
      ctx, out, *window_, window, now, events.size(), [&](size_t i) { return std::move(events[i]); }, committer_,
      [&](size_t i) { return known_new[i]; });
  logDelivery("m365", m365Metrics(), delivered, window);
  // Cut short: the held rows stay held and are asked for again; the window
  // stays where it was.
  if (!delivered.cut_short) {
    for (const std::string& key : released) held_.erase(key);
    if (read) window_->Finish(window, std::move(fetched.resume_at), now);
  }
  // Submitted after a cut delivery as well, with the number of events that did go out. It has to
  // follow the changes above, or the old window and the released rows would be saved.
  submitState(delivered.sent);
}

// A final row becomes an event; a non-final one updates its held entry, becomes a new one, or is
// passed on as an event when the window would not deliver it or there is no room to hold it.
void M365Collector::sortRows(std::vector<M365Row> rows, const cloud::Window& read, Time now,
                             std::vector<collector::RawEvent>& events, std::vector<bool>& known_new,
                             std::set<std::string>& released) {
  for (M365Row& row : rows) {
    // This key leaves out the status, so the pending and the final listing of one row find the
    // same entry.
    std::string key = m365HoldKey(row);
    auto held = held_.find(key);
    if (isNonFinalM365Status(row.Status)) {
      if (held != held_.end()) {  // still held: its latest listing, first seen as it was
        held->second.row = std::move(row);
        continue;
      }
      // Built before the decision because Classify needs the event's time and source key. The row
      // is only read here, so it can still be moved into held_ afterwards.
      collector::RawEvent ev = normalizeM365Row(row, now);
      // Only a row this cycle would deliver is held; the others go on to be
      // skipped (or counted as missed) with the final rows.
      if (window_->Classify(ev.Timestamp, DigestOf(ev.SourceKey), read, now) == RowVerdict::kDeliver) {
        if (held_.size() < kM365MaxHeldRows) {
          held_.emplace(std::move(key), HeldRow{.row = std::move(row), .first_seen = now});
          continue;
        }
        log::Warn("m365 too many rows held for their final status, delivered as it stands",
                  {{"held", held_.size()}});
      }
      events.push_back(std::move(ev));
      known_new.push_back(false);
      continue;
    }
    const bool was_held = held != held_.end();
    // The entry itself stays in held_ until deliver knows that the events went out; after a cut
    // delivery the row is therefore still held.
    if (was_held) released.insert(std::move(key));
    events.push_back(normalizeM365Row(row, now));
    known_new.push_back(was_held);
  }
}

void M365Collector::submitState(uint64_t events) {
  committer_->Submit(events, EncodePollState({.collector = "m365", .account = options_.tenant_id},
                                             window_->Snapshot(), heldJSON(), options_.clock()));
}

// The members use the service's own camelCase names, because restoreHeld reads each record back
// through the parser for report pages. "firstSeen" is the one addition, and that parser does not
// read it.
nlohmann::json M365Collector::heldJSON() const {
  nlohmann::json held = nlohmann::json::array();
  for (const auto& [key, h] : held_) {
    const M365Row& r = h.row;
    held.push_back({{"id", r.Id},
                    {"receivedDateTime", r.ReceivedDateTime},
                    {"senderAddress", r.SenderAddress},
                    {"recipientAddress", r.RecipientAddress},
                    {"status", r.Status},
                    {"messageId", r.MessageId},
                    {"size", r.Size},
                    {"fromIP", r.FromIP},
                    {"toIP", r.ToIP},
                    {"firstSeen", FormatRFC3339(h.first_seen.UTC())}});
  }
  return held;
}

void M365Collector::restoreHeld(const nlohmann::json& held) {
  // The records are read as report rows; one that does not read is dropped
  // (its row is listed again by the windows that cover it).
  for (const nlohmann::json& record : held) {
    // Wrapping the record as {"value":[record]} puts it through the same row checks as a fresh
    // answer. A rejected record leaves `rows` empty and is skipped.
    auto page = parseM365Page(nlohmann::json{{"value", nlohmann::json::array({record})}}.dump());
    if (!page || page->rows.size() != 1) continue;
    M365Row& row = page->rows[0];
    // The presence test must come first: operator[] on a const object requires the key to exist.
    auto first = record.is_object() && record.contains("firstSeen") && record["firstSeen"].is_string()
                     ? ParseRFC3339(record["firstSeen"].get<std::string>())
                     : Result<Time>(std::unexpected(Error("no firstSeen")));
    if (held_.size() >= kM365MaxHeldRows) break;
    std::string key = m365HoldKey(row);
    // An unreadable first-seen time is replaced by the current time, so the row gets a full hold
    // period again and does not expire at once. If two records share a key, emplace keeps the
    // first.
    held_.emplace(std::move(key), HeldRow{.row = std::move(row), .first_seen = first ? first->UTC() : options_.clock()});
  }
}

// Covers all held rows with one query from the earliest to the latest received time. The answer
// can also list rows that were never held; sortRows treats those like any other.
std::vector<M365Row> M365Collector::recheckHeldRows(const Context& ctx, const std::string& token) {
  if (held_.empty()) return {};
  std::optional<Time> first, last;
  for (const auto& [key, held] : held_) {
    auto t = parseM365Time(held.row.ReceivedDateTime);
    // A row without a readable time cannot widen the range. It stays held until some query lists
    // it as final or its hold limit passes.
    if (!t) continue;
    if (!first || *t < *first) first = *t;
    if (!last || *t > *last) last = *t;
  }
  if (!first) return {};
  // Whole seconds: the last one's second is in, its fraction cut off by the format.
  Time end{last->instant + std::chrono::seconds(1), 0};
  // With a last row at 10:00:05.7 the end is 10:00:06.7, written as 10:00:06, which still includes
  // it. When the rows span more than 10 days the range is cut at the late end, so the oldest are
  // asked for first.
  if (end.instant - first->instant > kM365MaxWindow) end = Time{first->instant + kM365MaxWindow, 0};
  auto fetched = fetchMessageTrace(ctx, token, messageTraceURL(*first, end));
  if (!fetched) {
    log::Warn("m365 held rows not asked again", {{"error", fetched.error()}, {"held", held_.size()}});
    return {};
  }
  // A leftover page link is not kept: this query starts afresh at each poll, and held rows beyond
  // the page limit simply stay held.
  return std::move(fetched->rows);
}

// Both bounds are inclusive, so a window whose start equals its end still asks for that instant.
std::string M365Collector::messageTraceURL(Time start, Time end) const {
  std::string filter = fmt::format("receivedDateTime ge {} and receivedDateTime le {}", FormatRFC3339(start.UTC()),
                                   FormatRFC3339(end.UTC()));
  return fmt::format("{}/admin/exchange/tracing/messageTraces?$filter={}&$top={}", options_.graph_url,
                     urlEncodeFilter(filter), kM365PageSize);
}

// Follows page links until there are none or the limit is reached. An error on a later page
// discards the rows of the earlier ones, so the caller gets either everything read so far with a
// resume link, or a failure.
Result<M365Collector::Fetched> M365Collector::fetchMessageTrace(const Context& ctx, const std::string& token,
                                                                std::string address) {
  Fetched fetched;
  for (int pages = 0; !address.empty(); ++pages) {
    // Tested before the request: pages 0 to 4 are read, and a link left after the fifth becomes
    // resume_at. If the fifth page has no link, the loop ends and resume_at stays unset.
    if (pages == kM365PageLimit) {
      log::Warn("m365 pagination limit reached, will fetch remaining rows next poll");
      fetched.resume_at = std::move(address);
      return fetched;
    }
    auto page = doGraphRequest(ctx, token, address);
    if (!page) return Fail(page.error());
    std::move(page->rows.begin(), page->rows.end(), std::back_inserter(fetched.rows));
    std::move(page->invalid_rows.begin(), page->invalid_rows.end(), std::back_inserter(fetched.invalid_rows));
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
  // Repeated here because a 429 can arrive in the middle of a cycle, on the held rows' query or an
  // earlier page; the cycle's remaining requests then fail without being sent.
  if (not_before_ && options_.clock().UTC() < *not_before_) {
    return Failf("rate limited by M365 API until {}", FormatRFC3339Millis(*not_before_));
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
    // Kept as a point in time, not a delay, so that later polls can compare it with the clock. A
    // delay of 120 seconds received at 12:00:00 blocks requests until 12:02:00.
    not_before_ = Time{now.instant + retryAfterDelay(retry_after, now), 0};
    return Failf("rate limited by M365 API (retry-after: {})", retry_after.value_or(""));
  }
  if (resp->status != 200) return Failf("M365 API returned {}: {}", resp->status, truncate(resp->body));
  auto page = parseM365Page(resp->body);
  if (!page) return Wrapped("parse response", page.error());
  return page;
}

}  // namespace talvo::cloud
