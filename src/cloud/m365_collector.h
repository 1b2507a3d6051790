// M365Collector: polls the Exchange Online message trace of Microsoft Graph
// and sends one RawEvent per trace row. Registered as "m365".
//
// Each poll asks for the rows received in [now - lookback, now - lag] (see
// PollWindow; after downtime, catch-up windows from the watermark), at most
// 10 days at a time and not further back than 90 days (what the service
// answers), reads at most 5 pages of up to 5000 rows and resumes an
// unfinished window at the next poll (after kCatchUpPause). Next-page links
// are followed only to the scheme and host of the configured Graph address,
// so the bearer token goes nowhere else.
//
// The window, the identities of delivered rows and the held rows are saved
// in the state directory after each poll (see poll_state.h) and resumed when
// the collector is built.
//
// Rows whose status is not final ("pending", "gettingStatus") are held back:
// not delivered, and asked for again at every poll (one query over the
// received times of the held rows) until they come back final, which is then
// delivered once. A row still not final kM365HoldLimit after it was first seen
// is delivered as it stands (response = its status), so nothing is lost.
//
// A 429 answer ends the cycle ("api_error"); no request reaches the tenant
// before its Retry-After (seconds, fractions allowed, or a date) has passed:
// polls due before are skipped.
//
// poll() is not reentrant (Start calls it from one thread).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "cloud/client_credentials.h"
#include "cloud/m365_report.h"
#include "cloud/poll_state.h"
#include "cloud/poll_window.h"
#include "collector/collector.h"
#include "http/client.h"

namespace talvo::cloud {

inline constexpr std::string_view kDefaultM365LoginURL = "https://login.microsoftonline.com";
inline constexpr std::string_view kDefaultM365GraphURL = "https://graph.microsoft.com/v1.0";
// Pages read per poll (each of the main window and of the held rows' query).
inline constexpr int kM365PageLimit = 5;
// Rows asked for per page ("$top").
inline constexpr int kM365PageSize = 5000;
// Longest window one query may ask for, and how far back the trace reaches
// (less a margin, so a start at the limit is not refused).
inline constexpr Duration kM365MaxWindow = std::chrono::hours(24 * 10);
inline constexpr Duration kM365Lookback = std::chrono::hours(24 * 90 - 1);
// How long a non-final row is held back and asked for again; rows held at most.
inline constexpr Duration kM365HoldLimit = std::chrono::hours(24);
inline constexpr size_t kM365MaxHeldRows = 10000;
inline constexpr Duration kDefaultM365Lag = std::chrono::minutes(10);
// The longest lookback: what one query may span.
inline constexpr Duration kM365MaxLookback = kM365MaxWindow;

struct M365Options {
  std::string tenant_id;
  std::string client_id;
  std::string client_secret;  // secret
  Duration poll_interval = std::chrono::minutes(5);
  std::string login_url = std::string(kDefaultM365LoginURL);  // + "/<tenant>/oauth2/v2.0/token"
  std::string graph_url = std::string(kDefaultM365GraphURL);  // the Graph root, "/v1.0" included
  std::string extra_ca_file;
  WindowSettings window{.lag = kDefaultM365Lag, .lookback = std::chrono::hours(2)};
  std::string state_dir;  // "": nothing saved
  std::function<Time()> clock = NowUTC;  // window ends and unreadable row times
};

class M365Collector : public collector::Collector {
 public:
  static Result<std::unique_ptr<M365Collector>> New(M365Options options);

  std::string Name() const override { return "m365"; }
  // Polls at once and then every poll interval until `ctx` ends; returns success.
  Status Start(const Context& ctx, Channel<collector::RawEvent>& out) override;

  // One poll cycle: token, fetch the window, deliver its new rows, move the
  // window, hand the state to be saved. Failures are logged and counted
  // ("m365_polls_total"). True when the collector is catching up.
  bool poll(const Context& ctx, Channel<collector::RawEvent>& out);

  struct Fetched {
    std::vector<M365Row> rows;
    std::optional<std::string> resume_at;  // set when the page limit stopped the paging
    std::vector<std::string> invalid_rows;  // rows skipped, with their reasons
  };
  // The rows received in [start, end] from `address` on (the first page's
  // address, or where an earlier cycle stopped), page by page.
  Result<Fetched> fetchMessageTrace(const Context& ctx, const std::string& token, std::string address);
  // One GET of a message trace page with the bearer token. A 429 also sets
  // when the tenant may be asked again.
  Result<M365Page> doGraphRequest(const Context& ctx, const std::string& token, const std::string& url);

  // "<graph_url>/admin/exchange/tracing/messageTraces?$filter=receivedDateTime
  // ge <start> and receivedDateTime le <end>&$top=5000", whole seconds, UTC.
  std::string messageTraceURL(Time start, Time end) const;
  Time Watermark() const { return window_->Watermark(); }
  const PollWindow& Windows() const { return *window_; }
  const std::string& StatePath() const { return committer_->Path(); }
  // Rows held back for their final status.
  size_t HeldRows() const { return held_.size(); }
  Duration PollInterval() const { return options_.poll_interval; }
  const std::string& TokenURL() const { return token_url_; }

 private:
  M365Collector(M365Options options, std::string token_url, std::unique_ptr<ClientCredentialsManager> token_mgr,
                std::unique_ptr<http::Client> client);

  // Delivers, logs and moves the window for one fetched cycle.
  void deliver(const Context& ctx, Channel<collector::RawEvent>& out, std::optional<cloud::Window> read,
               Fetched fetched, std::vector<M365Row> rechecked);
  // Hands the state after this cycle (which sent `events`) to be saved once
  // they are done with.
  void submitState(uint64_t events);
  nlohmann::json heldJSON() const;
  void restoreHeld(const nlohmann::json& held);
  // The held rows asked for again: those of the query over their received
  // times; empty when none are held or the query failed.
  std::vector<M365Row> recheckHeldRows(const Context& ctx, const std::string& token);
  // Splits `rows` into events to send, holding back the non-final ones; the
  // keys of held rows that are final now go to `released` (they stay held
  // until their events are sent). With `only_held`, rows not held are skipped.
  void sortRows(std::vector<M365Row> rows, const cloud::Window& read, Time now,
                std::vector<collector::RawEvent>& events, std::vector<bool>& known_new,
                std::set<std::string>& released);

  struct HeldRow {
    M365Row row;
    Time first_seen;
  };

  const M365Options options_;
  const std::string token_url_;
  const std::string graph_origin_;
  std::unique_ptr<ClientCredentialsManager> tokenMgr_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<PollWindow> window_;
  std::shared_ptr<StateCommitter> committer_;
  std::map<std::string, HeldRow> held_;  // by m365HoldKey
  std::optional<Time> not_before_;      // set by a 429: no request before then
};

// The registry's factory: "tenant_id", "client_id", "client_secret" (all
// required), "poll_interval", "lag", "lookback", "login_url", "graph_url",
// "extra_ca_file", "state_dir".
Result<std::unique_ptr<collector::Collector>> newM365FromConfig(const collector::Settings& settings);

}  // namespace talvo::cloud
