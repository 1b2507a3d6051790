/*
 * Hands the body and filter to the shared JSON reader unchanged.
 */
#include "apiclient/json_answer.h"

namespace talvo::apiclient {

Result<nlohmann::json> ParseFirstValue(std::string_view body, const MemberFilter& keep) {
  return ReadFirstJsonValue(body, keep);
}

}  // namespace talvo::apiclient
