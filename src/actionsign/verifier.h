// Checking signed actions.
//
//   auto verifier = NewVerifierWithKey(config.signing_key, config.msp_id);
//   if (!verifier) return ...verifier.error().Message()...;
//   if (auto ok = verifier->Verify(action); !ok) {
//     if (ok.error().Is(kErrActionExpired)) ...
//   }
//
// Verify checks, in this order, the first failure deciding the error:
//   1. the action's MSP identifier equals the verifier's, byte for byte
//      (kErrMSPMismatch);
//   2. a signature is present (kErrSignatureMissing);
//   3. an expiry is present (kErrExpiresAtMissing);
//   4. the expiry parses as RFC 3339 ("invalid expires_at format: <cause>");
//   5. the current time is not after the expiry (kErrActionExpired); an
//      action that expires at this very instant is still valid;
//   6. the signature equals the expected one: HMAC-SHA256 keyed with the
//      32-byte key over the canonical payload (canonical.h), as 64 lower-case
//      hex characters, compared in constant time (kErrInvalidSignature).
//
// A Verifier never changes after construction; Verify keeps no state and may
// be called from any number of threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "actionsign/action.h"
#include "actionsign/error.h"
#include "actionsign/rfc3339.h"

namespace talvo::actionsign {

inline const Error kErrMSPMismatch("action MSP ID does not match");
inline const Error kErrSignatureMissing("action signature is missing");
inline const Error kErrExpiresAtMissing("action expires_at is missing");
inline const Error kErrActionExpired("action has expired");
inline const Error kErrInvalidSignature("invalid action signature");

class Verifier {
 public:
  // Verify at the current wall-clock time.
  Status Verify(const Action& action) const;
  // Verify as if the current time were `now`.
  Status VerifyAt(const Action& action, Instant now) const;

  // The signature the control plane would give `action` with this key.
  std::string sign(const Action& action) const;

  const std::string& MSPID() const { return mspID_; }

 private:
  friend std::expected<Verifier, Error> NewVerifierWithKey(std::string_view, std::string_view);
  Verifier(const std::array<uint8_t, 32>& key, std::string msp_id)
      : signingKey_(key), mspID_(std::move(msp_id)) {}

  std::array<uint8_t, 32> signingKey_;
  std::string mspID_;
};

// A verifier for the key given as hex text (either letter case) and the
// agent's own MSP identifier. Fails with "invalid signing key: <cause>" when
// the text is not hex and "signing key must be 32 bytes, got <n>" when it
// decodes to another length.
std::expected<Verifier, Error> NewVerifierWithKey(std::string_view signing_key_hex,
                                                  std::string_view msp_id);

// The current wall-clock time.
Instant NowInstant();

}  // namespace talvo::actionsign
