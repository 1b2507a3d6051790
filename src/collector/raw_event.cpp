/*
 * Turns an event into its JSON object and builds the length-prefixed keys that identify source
 * records. AppendRawEventJSON writes straight onto the caller's string, and MakeSourceKey reserves
 * once, then leaves each part to AppendSourceKeyPart.
 */
#include "collector/raw_event.h"

#include <charconv>

#include "json/writer.h"

namespace talvo::collector {

void AppendRawEventJSON(std::string& out, const RawEvent& ev) {
  json::Writer w(out);
  w.BeginObject();
  w.Field("Timestamp", FormatRFC3339Nano(ev.Timestamp));
  w.Field("SenderEmail", ev.SenderEmail);
  w.Field("RecipientDomain", ev.RecipientDomain);
  w.Field("EnvelopeFrom", ev.EnvelopeFrom);
  w.Field("HeloName", ev.HeloName);
  w.Field("SendingIP", ev.SendingIP);
  w.Field("MessageSize", ev.MessageSize);
  w.Field("SMTPResponse", ev.SMTPResponse);
  w.Field("QueueTimeMs", ev.QueueTimeMs);
  w.Field("TLSStatus", ev.TLSStatus);
  w.Field("DKIMStatus", ev.DKIMStatus);
  w.Field("AuthMethod", ev.AuthMethod);
  w.Field("EventID", ev.EventID.view());
  w.Key("Metadata");
  // WriteJSON would give {} for an empty map, so the null has to be written here.
  if (ev.Metadata.empty()) {
    w.Null();
  } else {
    ev.Metadata.WriteJSON(w);
  }
  w.EndObject();
}

std::string RawEventJSON(const RawEvent& ev) {
  std::string out;
  AppendRawEventJSON(out, ev);
  return out;
}

std::string MakeSourceKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  size_t size = 0;
  // The 11 leaves room for the colon and a length of up to ten digits.
  for (std::string_view part : parts) size += part.size() + 11;
  key.reserve(size);
  for (std::string_view part : parts) AppendSourceKeyPart(key, part);
  return key;
}

void AppendSourceKeyPart(std::string& key, std::string_view part) {
  // The largest 64-bit size has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, part.size()).ptr;
  // The length settles where a part ends even if it contains a colon: "postfix" and "a:b" give
  // "7:postfix3:a:b".
  key.append(digits, end);
  key += ':';
  key += part;
}

std::string DomainOf(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return std::string(address.substr(at + 1));
}

}  // namespace talvo::collector
