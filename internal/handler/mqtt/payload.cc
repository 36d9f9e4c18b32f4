/*
 * Turns the data of a publication into JSON text and a short summary, and applies the rules for
 * its QoS and topic name. Encoder is the visitor behind EncodePayload(): text that is already JSON
 * is copied, while record lists go through the config encoder, whose errors are passed on. The
 * functions share no state and can be called in any order.
 */
#include "internal/handler/mqtt/payload.h"

#include <unicode/utf8.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/json_encode.h"

namespace gateway::broker {

namespace {

struct Encoder {
  absl::StatusOr<std::string> operator()(std::monostate) const {
    return absl::InvalidArgumentError("no data");
  }
  absl::StatusOr<std::string> operator()(const RawJSON& raw) const { return raw.text; }
  absl::StatusOr<std::string> operator()(const EncodedPoints& points) const {
    if (points.json == nullptr) return absl::InvalidArgumentError("no data");
    return *points.json;
  }
  // Takes the three record lists; for the other alternatives the non-template overloads above are
  // preferred.
  template <typename List>
  absl::StatusOr<std::string> operator()(const List& list) const {
    return config::EncodeJSON(list);
  }
};

}  // namespace

absl::StatusOr<std::string> EncodePayload(const Payload& data) { return std::visit(Encoder{}, data); }

PayloadSummary Summarize(const Payload& data) {
  if (const auto* alarms = std::get_if<std::vector<config::MqttAlarmFormat>>(&data)) {
    return {static_cast<int64_t>(alarms->size()), "alarm"};
  }
  if (const auto* points = std::get_if<std::vector<config::InfluxDataFormat>>(&data)) {
    return {static_cast<int64_t>(points->size()), "data"};
  }
  if (const auto* records = std::get_if<std::vector<config::MqttDataFormat>>(&data)) {
    return {static_cast<int64_t>(records->size()), "data"};
  }
  // The count is the one stored with the text, which is not parsed. RawJSON and absent data fall
  // through to 0.
  if (const auto* encoded = std::get_if<EncodedPoints>(&data)) return {encoded->count, "data"};
  return {0, "data"};
}

int PublishQoS(int64_t qos) {
  // The step through uint64_t gives negative numbers a defined low byte: -1 becomes 255 and so 1,
  // -256 becomes 0.
  const auto low = static_cast<uint8_t>(static_cast<uint64_t>(qos) & 0xff);
  return low <= 2 ? low : 1;
}

absl::Status CheckTopicName(std::string_view topic) {
  auto invalid = [&](const char* why) {
    return absl::InvalidArgumentError(absl::StrCat("invalid topic name: ", why));
  };
  if (topic.size() > 65535) return invalid("longer than 65535 bytes");
  for (char c : topic) {
    if (c == '+') return invalid("it holds the wildcard '+'");
    if (c == '#') return invalid("it holds the wildcard '#'");
    if (c == '\0') return invalid("it holds a NUL character");
  }
  const auto* s = reinterpret_cast<const uint8_t*>(topic.data());
  const int32_t length = static_cast<int32_t>(topic.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i itself, by one to four bytes, and sets c negative for ill-formed input,
    // encoded surrogates included. The size check above keeps length within int32_t.
    U8_NEXT(s, i, length, c);
    if (c < 0) return invalid("it is not valid UTF-8");
    // MQTT 3.1.1 (1.5.3) lets a broker close the session for these.
    if ((c >= 0x01 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f)) {
      return absl::InvalidArgumentError(
          absl::StrFormat("invalid topic name: it holds the control character U+%04X", c));
    }
    if (U_IS_UNICODE_NONCHAR(c)) {
      return absl::InvalidArgumentError(
          absl::StrFormat("invalid topic name: it holds the non-character U+%04X", c));
    }
  }
  return absl::OkStatus();
}

std::string_view Sample(std::string_view json) { return json.substr(0, 100); }

}  // namespace gateway::broker
