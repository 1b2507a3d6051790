// Feeds arbitrary text to the SNS envelope reader, the string-to-sign, the
// URL rule and the certificate parser, and arbitrary SES notifications to
// the SNS notification path: each must return a value or an error, never
// crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webhook/json_body.h"
#include "webhook/ses.h"
#include "webhook/sns_envelope.h"
#include "webhook/sns_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const talvo::webhook::SESNormalizer ses;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)talvo::webhook::CheckSnsURL(input, true);
  (void)talvo::webhook::CheckSnsURL(input, false);
  (void)talvo::webhook::ParseSnsCertificate(input);
  auto doc = talvo::webhook::ParseBody(input);
  if (!doc) return 0;
  if (auto envelope = talvo::webhook::ReadSnsEnvelope(*doc, std::nullopt); envelope) {
    (void)talvo::webhook::SnsStringToSign(*envelope).size();
  }
  size_t events = 0;
  (void)ses.EmitNotification(*doc, "message-id", [&events](std::span<talvo::webhook::RawEvent> slice) {
    events += slice.size();
    return true;
  });
  return 0;
}
