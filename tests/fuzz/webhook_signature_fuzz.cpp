// Feeds arbitrary requests to the signature checks. Input layout: the SendGrid
// signature header, a line feed, the timestamp header, a line feed, the body
// (missing parts are empty). Mailgun checks the whole input as its body; the
// SendGrid key text is also read from the whole input as a PEM key.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webhook/mailgun.h"
#include "webhook/sendgrid.h"

namespace {

std::string TestPublicKeyPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const talvo::webhook::MailgunNormalizer mailgun("key");
  static const talvo::webhook::SendGridNormalizer sendgrid(TestPublicKeyPEM());
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)mailgun.VerifySignature({}, input);

  std::string_view rest = input;
  auto take_line = [&rest] {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return std::string(line);
  };
  std::string signature = take_line();
  std::string timestamp = take_line();
  std::vector<talvo::http::HeaderField> headers = {{"x-twilio-email-event-webhook-signature", signature},
                                                   {"x-twilio-email-event-webhook-timestamp", timestamp}};
  (void)sendgrid.VerifySignature(headers, rest);

  talvo::webhook::SendGridNormalizer from_input{std::string(input)};
  (void)from_input.VerifySignature(headers, rest);
  return 0;
}
