// M365Collector: polls the Microsoft Graph mail activity report and sends
// one RawEvent per report row. Registered as "m365".
//
// Each poll asks for the rows received in [watermark, now) (see PollWindow),
// reads at most 5 pages per poll and resumes an unfinished window at the next
// poll. Next-page links are followed only to the scheme and host of the
// configured Graph address, so the bearer token goes nowhere else.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/client_credentials.h"
#include "cloud/m365_report.h"
#include "cloud/poll_window.h"
#include "collector/collector.h"
#include "http/client.h"

namespace talvo::cloud {

inline constexpr std::string_view kDefaultM365LoginURL = "https://login.microsoftonline.com";
inline constexpr std::string_view kDefaultM365GraphURL = "https://graph.microsoft.com/v1.0";
// Pages read per poll.
inline constexpr int kM365PageLimit = 5;

struct M365Options {
  std::string tenant_id;
  std::string client_id;
  std::string client_secret;  // secret
  Duration poll_interval = std::chrono::minutes(5);
  std::string login_url = std::string(kDefaultM365LoginURL);  // + "/<tenant>/oauth2/v2.0/token"
  std::string graph_url = std::string(kDefaultM365GraphURL);  // the Graph root, "/v1.0" included
  std::string extra_ca_file;
  std::function<Time()> clock = NowUTC;  // window ends and unreadable row times
};

class M365Collector : public collector::Collector {
 public:
  static Result<std::unique_ptr<M365Collector>> New(M365Options options);

  std::string Name() const override { return "m365"; }
  // Polls at once and then every poll interval until `ctx` ends; returns success.
  Status Start(const Context& ctx, Channel<collector::RawEvent>& out) override;

  // One poll cycle: token, fetch the window, deliver its new rows, move the
  // window. Failures are logged and counted ("m365_polls_total").
  void poll(const Context& ctx, Channel<collector::RawEvent>& out);

  struct Fetched {
    std::vector<M365Row> rows;
    std::optional<std::string> resume_at;  // set when the page limit stopped the paging
  };
  // The rows of `window` (from its resume page, if any), page by page.
  Result<Fetched> fetchMessageTrace(const Context& ctx, const std::string& token, const Window& window);
  // One GET of a report page with the bearer token.
  Result<M365Page> doGraphRequest(const Context& ctx, const std::string& token, const std::string& url);

  // "<graph_url>/reports/getMailActivityDetail?$filter=<encoded filter>".
  std::string reportURL(const Window& window) const;
  Time Watermark() const { return window_.Watermark(); }
  Duration PollInterval() const { return options_.poll_interval; }
  const std::string& TokenURL() const { return token_url_; }

 private:
  M365Collector(M365Options options, std::string token_url, std::unique_ptr<ClientCredentialsManager> token_mgr,
                std::unique_ptr<http::Client> client);

  const M365Options options_;
  const std::string token_url_;
  const std::string graph_origin_;
  std::unique_ptr<ClientCredentialsManager> tokenMgr_;
  std::unique_ptr<http::Client> client_;
  PollWindow window_;
};

// The registry's factory: "tenant_id", "client_id", "client_secret" (all
// required), "poll_interval", "login_url", "graph_url", "extra_ca_file".
Result<std::unique_ptr<collector::Collector>> newM365FromConfig(const collector::Settings& settings);

}  // namespace talvo::cloud
