// Decoding the buffer service's payload (the `msg` of a reply) into records.
//
//   std::vector<config::Data> dataArray = DecodePayload(reply.msg());
//
// The payload is YAML in UTF-8 whose first document is a sequence; each
// element that is a mapping gives one record, keys matched exactly against
// "nodeid", "value", "mongoid", "timestamp", "path" and "category" (a later
// duplicate wins; anchors, aliases and "<<" merge keys are honoured). A null
// element gives an empty record; other elements are skipped. Text fields
// take the scalar as written once quoting is undone (a mapping or sequence
// leaves them empty); "timestamp" takes a plain YAML 1.1 integer (sign, 0x,
// leading-0 octal, 0b, underscores) or a plain float (with '.' or exponent)
// cut toward zero, and is 0 otherwise. The first document ends where its
// root node ends; nothing after that is read, nor checked: a character
// that is not allowed after it costs nothing. Explicit tags are ignored.
// JSON arrays of objects are read the same way, as YAML flow text, except
// that the `\/` escape is refused.
//
// Collections nested more than 100 deep are not read: each counts as a null
// node where it stands (keys that match nothing are ignored as ever), and
// anchors inside one are unknown. A deep flow collection is passed over by
// its brackets, quotes and escapes alone; a payload with such collections
// in more than eight separate places in block context, or with block
// collections nested 10,000 deep, gives no records.
//
// No records at all result from: any syntax error in the first document;
// bytes that are not UTF-8, raw control characters other than tab, line
// feed and carriage return, or U+FFFE/U+FFFF in the first document; a root
// that is not a sequence; an unknown alias; a "<<" whose value is not a
// mapping or a sequence of mappings; records that would take more than 64
// times the payload's size plus 1 MiB, or more than 16 MiB in all, counting
// their texts and a record's own size for each (aliases of long scalars
// repeated, hundreds of thousands of tiny records); payloads over 1 GiB.
// `*error`, when given, says why, for tests; callers go on with the records
// they got.
//
// Compact JSON arrays take a fast reader; whatever it cannot decide with
// certainty goes to the general YAML reader, and both give the same records
// for the same bytes.
//
// Pure; safe to call from several threads at once. Memory and time grow
// linearly with the payload, whatever its nesting or aliasing.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "config/datastruct.h"

namespace gateway::buffer {

std::vector<config::Data> DecodePayload(std::string_view msg, absl::Status* error = nullptr);

// The two readers behind DecodePayload, exposed for tests and the
// differential fuzzer.
namespace payload_internal {

// True when `msg` is UTF-8 without raw control characters (tab, line feed
// and carriage return allowed) and without U+FFFE or U+FFFF.
bool CheckCharacters(std::string_view msg);

// The offset of the first byte that breaks those rules, or npos.
size_t FirstBadCharacter(std::string_view msg);

// The general reader: the whole behaviour above.
std::vector<config::Data> DecodeYaml(std::string_view msg, absl::Status* error);

// The fast reader. Gives nullopt for anything it does not decide with
// certainty, and for every input CheckCharacters refuses.
std::optional<std::vector<config::Data>> DecodeJsonFast(std::string_view msg);

}  // namespace payload_internal

// One record as views, fields as in config::Data.
struct RecordView {
  std::string_view NodeId;
  std::string_view Value;
  std::string_view MongoId;
  int64_t Timestamp = 0;
  std::string_view Path;
  std::string_view Category;
};

// The records the fast reader gives for `msg`, as views that hold until
// `each` returns, for callers that only read them: calls `each` for every
// record in order and gives true, or gives false without calling it when
// the fast reader does not decide `msg` (DecodePayload then reads it).
bool ForEachJsonRecord(std::string_view msg, absl::FunctionRef<void(const RecordView&)> each);

namespace payload_internal {

}  // namespace payload_internal
}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_H_
