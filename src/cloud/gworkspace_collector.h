// GWorkspaceCollector: polls the Admin SDK Reports Gmail activity feed and
// sends one RawEvent per recipient of each delivery outcome (see
// gwsItemEvents). Registered as "gworkspace".
//
// Same shape as the M365 collector (see PollWindow): each poll asks for the
// activities in [now - lookback, now - lag] (after downtime, catch-up
// windows from the watermark), at most 30 days at a time (the feed's limit),
// reads at most 10 pages of up to 1000 items (and stops paging once
// kGWSMaxEventsPerPoll events are waiting), and resumes an unfinished window
// at the next poll with its page token. Items the feed should not send
// (unknown event types, no event type) are skipped and logged. The window
// and the identities of delivered rows are saved in the state directory
// (see poll_state.h).
//
// A 429 answer ends the cycle ("api_error"); no request reaches the service
// before its Retry-After has passed: polls due before are skipped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/gworkspace_activity.h"
#include "cloud/poll_state.h"
#include "cloud/poll_window.h"
#include "cloud/service_account.h"
#include "collector/collector.h"
#include "http/client.h"

namespace talvo::cloud {

inline constexpr std::string_view kDefaultGWSReportsURL = "https://admin.googleapis.com/admin/reports/v1";
inline constexpr std::string_view kGWSReportsScope = "https://www.googleapis.com/auth/admin.reports.audit.readonly";
// Pages read per poll.
inline constexpr int kGWSPageLimit = 10;
// Events one poll gathers before it stops paging (one page may still add
// up to its own). Events are made from the items one at a time as they are
// sent, so what a poll holds is its items, bounded by the pages' sizes.
inline constexpr size_t kGWSMaxEventsPerPoll = 50000;
// Longest window one query may ask for.
inline constexpr Duration kGWSMaxWindow = std::chrono::hours(24 * 30);
inline constexpr Duration kDefaultGWSLag = std::chrono::minutes(5);
inline constexpr Duration kGWSMaxLookback = kGWSMaxWindow;
// How far back the Gmail log is kept (less a margin); older rows cannot be
// asked for.
inline constexpr Duration kGWSRetention = std::chrono::hours(24 * 180 - 1);

struct GWorkspaceOptions {
  std::string service_account_path;
  std::string delegated_admin;
  Duration poll_interval = std::chrono::minutes(5);
  std::string reports_url = std::string(kDefaultGWSReportsURL);  // the Reports base
  std::string extra_ca_file;
  WindowSettings window{.lag = kDefaultGWSLag, .lookback = std::chrono::hours(2)};
  std::string state_dir;  // "": nothing saved
  std::function<Time()> clock = NowUTC;
};

class GWorkspaceCollector : public collector::Collector {
 public:
  static Result<std::unique_ptr<GWorkspaceCollector>> New(GWorkspaceOptions options);

  std::string Name() const override { return "gworkspace"; }
  Status Start(const Context& ctx, Channel<collector::RawEvent>& out) override;

  // One poll cycle (see M365Collector::poll); counted in
  // "gworkspace_polls_total". True when the collector is catching up.
  bool poll(const Context& ctx, Channel<collector::RawEvent>& out);

  struct Fetched {
    std::vector<GWSActivityItem> items;       // the items that make events, in the feed's order
    size_t events = 0;                        // how many they make
    std::optional<std::string> resume_at;     // the page token where the page limit stopped paging
    std::vector<std::string> invalid_items;   // items skipped as unreadable, with their reasons
    size_t odd_items = 0;                     // items skipped as not what the feed should send
    std::string first_odd;                    // why the first of them was skipped
    size_t incomplete_items = 0;              // items that made events lacking something
    std::string first_incomplete;             // what the first of them lacks
  };
  Result<Fetched> fetchGmailActivities(const Context& ctx, const std::string& token, const Window& window);
  // One GET of an activities page; 404 is an empty last page.
  Result<GWSPage> doAdminSDKRequest(const Context& ctx, const std::string& token, const std::string& url);

  // "<reports_url>/activity/users/all/applications/gmail?endTime=..&maxResults=1000&startTime=.."
  // and "&pageToken=<token>" when `page_token` is not empty.
  std::string activitiesURL(const Window& window, std::string_view page_token) const;
  Time Watermark() const { return window_->Watermark(); }
  const PollWindow& Windows() const { return *window_; }
  const std::string& StatePath() const { return committer_->Path(); }
  Duration PollInterval() const { return options_.poll_interval; }

 private:
  GWorkspaceCollector(GWorkspaceOptions options, std::unique_ptr<ServiceAccountManager> token_mgr,
                      std::unique_ptr<http::Client> client);

  // Turns the page's items into events (kept in `fetched`) and notes the
  // skipped ones.
  void addItems(GWSPage& page, Fetched& fetched) const;

  const GWorkspaceOptions options_;
  std::unique_ptr<ServiceAccountManager> tokenMgr_;
  std::unique_ptr<http::Client> client_;
  void submitState(uint64_t events);

  const PollStateOwner owner_;
  std::unique_ptr<PollWindow> window_;
  std::shared_ptr<StateCommitter> committer_;
  std::optional<Time> not_before_;  // set by a 429: no request before then
};

// The registry's factory: "service_account_path", "delegated_admin" (both
// required), "poll_interval", "lag", "lookback", "reports_url",
// "extra_ca_file", "state_dir".
Result<std::unique_ptr<collector::Collector>> newGWorkspaceFromConfig(const collector::Settings& settings);

}  // namespace talvo::cloud
