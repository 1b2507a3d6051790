/*
 * Finds the first usable PEM block by trying each begin marker in turn and decoding the content up
 * to the matching end line.
 */
#include "webhook/pem.h"

#include "core/codec.h"

namespace talvo::webhook {

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t label_start = pos + kBegin.size();
    // Moved on before any test, so that every continue below resumes after this marker and the
    // loop ends.
    pos = label_start;
    size_t label_end = text.find(kDashes, label_start);
    // A later begin marker would itself contain these dashes, so there is none left to try.
    if (label_end == std::string_view::npos) return std::nullopt;
    std::string_view label = text.substr(label_start, label_end - label_start);
    // A line break here means the dashes found belong to a later line and this begin line is not
    // closed.
    if (label.find('\n') != std::string_view::npos) continue;
    size_t content_start = label_end + kDashes.size();
    std::string end_line = std::string("-----END ").append(label).append(kDashes);
    size_t content_end = text.find(end_line, content_start);
    if (content_end == std::string_view::npos) continue;
    std::string base64;
    for (char c : text.substr(content_start, content_end - content_start)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.push_back(c);
    }
    auto der = Base64Decode(base64);
    // Empty content is skipped like content that does not decode.
    if (!der || der->empty()) continue;
    return PemBlock{std::string(label), std::move(*der)};
  }
  return std::nullopt;
}

}  // namespace talvo::webhook
