// A Postfix policy service (SMTPD_POLICY_README) that enforces the hourly
// sender limits of rate_counter.h. Postfix runs it through spawn(8) and asks
// it from smtpd_end_of_data_restrictions, once per message:
//
//   request: name=value lines ending with an empty line
//   answer:  "action=DUNNO" or "action=DEFER 4.7.1 ..." and an empty line
//
// Only the END-OF-MESSAGE state counts; every other state gets DUNNO. The
// keys are sasl_username, then sender. A counter failure answers DUNNO (mail
// flows), as does Postfix itself with default_action=DUNNO when the service
// cannot be reached. Lines longer than kMaxPolicyLine end the conversation.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <istream>
#include <ostream>

#include "actionhelper/rate_counter.h"

namespace talvo::actionhelper {

inline constexpr size_t kMaxPolicyLine = 8192;

// Serves requests until the input ends. `now` gives the Unix time.
void ServePostfixPolicy(std::istream& in, std::ostream& out, const RateCounter& counter,
                        const std::function<int64_t()>& now);

}  // namespace talvo::actionhelper
