// Feeds arbitrary bodies to the three provider normalisers: each must return
// events or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webhook/mailgun.h"
#include "webhook/sendgrid.h"
#include "webhook/ses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const talvo::webhook::MailgunNormalizer mailgun("key");
  static const talvo::webhook::SendGridNormalizer sendgrid("");
  static const talvo::webhook::SESNormalizer ses;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const talvo::webhook::WebhookNormalizer* n :
       {static_cast<const talvo::webhook::WebhookNormalizer*>(&mailgun),
        static_cast<const talvo::webhook::WebhookNormalizer*>(&sendgrid),
        static_cast<const talvo::webhook::WebhookNormalizer*>(&ses)}) {
    auto events = n->Normalize(body);
    if (events) {
      for (const auto& ev : *events) (void)ev.RecipientDomain.size();
    } else {
      (void)events.error().Message().size();
    }
  }
  return 0;
}
