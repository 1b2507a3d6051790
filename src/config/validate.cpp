/*
 * Checks a filled-in configuration and stops at the first problem, so the order of the checks
 * decides which error a user sees. Validate tests the top-level fields and hands each collector to
 * ValidateCollector, which picks the rules by type and uses shared helpers for the cloud types.
 * Failures are returned, while doubtful but usable settings are only logged. It has to run after
 * SetDefaults, because a batch size or period still at zero is refused.
 */
#include <fmt/format.h>

#include "config/config.h"
#include "core/log.h"
#include "core/quote.h"

namespace talvo::config {
namespace {

// Shorter intervals are only warned about, never refused.
constexpr Duration kRecommendedCloudPoll = std::chrono::minutes(2);
// 1 MiB, the floor for a webhook's max_inflight_bytes.
constexpr uint64_t kMinInflightBytes = uint64_t{1} << 20;

// These types share one set of rules in ValidateCollector: a log path and two limits that must not
// be negative. A name added here gets those rules and no others.
bool IsLogType(std::string_view t) {
  return t == "postfix" || t == "exim" || t == "cpanel" || t == "plesk" || t == "zimbra" ||
         t == "powermta" || t == "opensmtpd";
}

void WarnIfNotHTTPS(std::string_view key, const std::string& url) {
  if (url.starts_with("https://")) return;
  log::Warn(fmt::format("{} does not use HTTPS \xE2\x80\x94 bearer tokens will be sent in plaintext", key),
            {{"url", url}});
}

// An optional base address of a cloud collector: empty, or an https address
// (the bearer token goes there).
Status CheckCloudURL(std::string_view type, size_t i, std::string_view key, const std::string& url) {
  if (url.empty() || (url.starts_with("https://") && url.size() > 8 &&
                      url.find_first_of(" \t\r\n?#") == std::string::npos)) {
    return {};
  }
  // The message names the key but leaves out the configured value.
  return Failf("collector[{}] ({}): {} must be an https address", i, type, key);
}

// The "lag" and "lookback" of a cloud collector: zero means the default; the
// lag not negative; the lookback at least the lag and at most what one query
// of the service may span.
Status CheckLagAndLookback(std::string_view type, size_t i, const CollectorConfig& c, Duration default_lag,
                           Duration max_lookback) {
  if (c.lag < Duration::zero()) return Failf("collector[{}] ({}): lag must not be negative", i, type);
  if (c.lookback < Duration::zero()) return Failf("collector[{}] ({}): lookback must not be negative", i, type);
  // The defaults are filled in only for the comparison, and the config keeps its zeros. This way
  // one configured value is checked against the default of the other: an m365 lag of 3h with no
  // lookback fails, since 2h is shorter than 3h.
  const Duration lag = c.lag > Duration::zero() ? c.lag : default_lag;
  const Duration lookback = c.lookback > Duration::zero() ? c.lookback : Duration(std::chrono::hours(2));
  // Equal values pass.
  if (lookback < lag) {
    return Failf("collector[{}] ({}): lookback {} is shorter than lag {}", i, type, FormatDuration(lookback),
                 FormatDuration(lag));
  }
  if (lookback > max_lookback) {
    return Failf("collector[{}] ({}): lookback {} is longer than the service's limit of {}", i, type,
                 FormatDuration(lookback), FormatDuration(max_lookback));
  }
  return {};
}

void WarnIfShortPoll(std::string_view type, size_t i, Duration interval) {
  // Zero or less means the collector's own default, so there is nothing to warn about. 90s warns,
  // exactly 2m does not.
  if (interval > Duration::zero() && interval < kRecommendedCloudPoll) {
    log::Warn(fmt::format("{} poll_interval is below recommended minimum of 2m", type),
              {{"collector", i}, {"poll_interval", interval}});
  }
}

// The index in the messages counts from zero, so collector[0] is the first entry of the list. Each
// type's branch returns by itself, and fields that the type does not use are not looked at.
Status ValidateCollector(size_t i, const CollectorConfig& c) {
  const std::string& t = c.type;
  if (IsLogType(t)) {
    if (c.log_path.empty()) return Failf("collector[{}] ({}): log_path is required", i, t);
    if (c.max_message_age < Duration::zero()) {
      return Failf("collector[{}] ({}): max_message_age must not be negative", i, t);
    }
    if (c.max_held_messages < 0) return Failf("collector[{}] ({}): max_held_messages must not be negative", i, t);
    return {};
  }
  if (t == "webhook") {
    if (c.listen_addr.empty()) return Failf("collector[{}] (webhook): listen_addr is required", i);
    if (c.providers.empty()) {
      return Failf("collector[{}] (webhook): at least one provider is required", i);
    }
    // Names are compared exactly, so "SES" is unknown.
    for (const std::string& p : c.providers) {
      if (p != "mailgun" && p != "sendgrid" && p != "ses") {
        return Failf("collector[{}] (webhook): unknown provider {}", i, Quote(p));
      }
    }
    // An empty list passes. Refusing commas and blanks catches several ARNs written into one
    // entry. Beyond the prefix, the structure of the ARN is not checked.
    for (const std::string& arn : c.sns_topic_arns) {
      if (!arn.starts_with("arn:") || arn.find_first_of(", \t\r\n") != std::string::npos) {
        return Failf("collector[{}] (webhook): sns_topic_arns: {} is not a topic ARN", i, Quote(arn));
      }
    }
    // Empty stands for the default and is not parsed. Zero passes, as it switches the age check
    // off.
    if (!c.signature_max_age.empty()) {
      auto age = ParseDuration(c.signature_max_age);
      if (!age) return Failf("collector[{}] (webhook): signature_max_age: {}", i, age.error().Message());
      if (*age < Duration::zero()) return Failf("collector[{}] (webhook): signature_max_age must not be negative", i);
    }
    // Uses the strict parser, so a mistyped size is reported here instead of being replaced by a
    // default. The result serves only this check and the config keeps the text. "512KB" is 524288
    // bytes, below the 1048576 minimum, and fails.
    if (!c.max_inflight_bytes.empty()) {
      auto bytes = ParseByteSize(c.max_inflight_bytes);
      if (!bytes) return Failf("collector[{}] (webhook): max_inflight_bytes: {}", i, bytes.error().Message());
      if (*bytes < kMinInflightBytes) {
        return Failf("collector[{}] (webhook): max_inflight_bytes must be at least 1MiB", i);
      }
    }
    // Zero passes and stands for the default.
    if (c.max_connections_per_address < 0) {
      return Failf("collector[{}] (webhook): max_connections_per_address must not be negative", i);
    }
    return {};
  }
  if (t == "m365") {
    if (c.tenant_id.empty()) return Failf("collector[{}] (m365): tenant_id is required", i);
    if (c.client_id.empty()) return Failf("collector[{}] (m365): client_id is required", i);
    if (c.client_secret.empty()) return Failf("collector[{}] (m365): client_secret is required", i);
    if (auto s = CheckCloudURL("m365", i, "login_url", c.login_url); !s) return s;
    if (auto s = CheckCloudURL("m365", i, "graph_url", c.graph_url); !s) return s;
    // The 10 minutes are the default lag and the 10 days the longest lookback. The default must
    // match the one the collector applies, or the comparison is made against the wrong lag.
    if (auto s = CheckLagAndLookback("m365", i, c, std::chrono::minutes(10), std::chrono::hours(24 * 10)); !s) {
      return s;
    }
    // Comes last, so a collector that fails a check gets no poll warning.
    WarnIfShortPoll("m365", i, c.poll_interval);
    return {};
  }
  if (t == "gworkspace") {
    if (c.service_account_path.empty()) {
      return Failf("collector[{}] (gworkspace): service_account_path is required", i);
    }
    if (c.delegated_admin.empty()) {
      return Failf("collector[{}] (gworkspace): delegated_admin is required", i);
    }
    if (auto s = CheckCloudURL("gworkspace", i, "reports_url", c.reports_url); !s) return s;
    // Same check as for m365, with a 5 minute default lag and a 30 day limit.
    if (auto s = CheckLagAndLookback("gworkspace", i, c, std::chrono::minutes(5), std::chrono::hours(24 * 30)); !s) {
      return s;
    }
    WarnIfShortPoll("gworkspace", i, c.poll_interval);
    return {};
  }
  // An empty type ends up here too.
  return Failf("collector[{}]: unknown type {}", i, Quote(t));
}

}  // namespace

Status Config::Validate() const {
  if (agent_id.empty()) return Fail("agent_id is required");
  if (token.empty()) return Fail("token is required");
  if (msp_id.empty()) return Fail("msp_id is required");
  if (hmac_key.empty()) return Fail("hmac_key is required");
  if (sign_key.empty()) return Fail("signing_key is required");

  if (ingestion_url.empty()) return Fail("ingestion_url is required");
  // Logged at once, so the warning appears even when a later check fails.
  WarnIfNotHTTPS("ingestion_url", ingestion_url);
  if (control_plane_url.empty()) return Fail("control_plane_url is required");
  WarnIfNotHTTPS("control_plane_url", control_plane_url);

  if (collectors.empty()) return Fail("at least one collector is required");
  for (size_t i = 0; i < collectors.size(); ++i) {
    if (auto st = ValidateCollector(i, collectors[i]); !st) return st;
  }

  // SetDefaults turns 0 into 500, so after it only negative values and those above 10000 fail
  // here.
  if (batch_size < 1 || batch_size > 10000) return Fail("batch_size must be between 1 and 10000");

  // The periodic tasks need a positive period; SetDefaults only replaces zero,
  // so a negative value would otherwise reach them.
  const std::pair<std::string_view, Duration> periods[] = {
      {"batch_interval", batch_interval},
      {"heartbeat_interval", heartbeat_interval},
      {"poll_interval", poll_interval},
  };
  // Zero is refused too, which matters when SetDefaults has not run.
  for (const auto& [key, value] : periods) {
    if (value <= Duration::zero()) return Failf("{} must be greater than zero", key);
  }
  return {};
}

}  // namespace talvo::config
