/*
 * Encodes Amount and SendMessage to protobuf wire format and decodes SendMessage from it, without
 * generated code. The encoders leave out fields that are zero or empty. Decoding walks the bytes
 * with a Reader, tag by tag: the three known string fields are stored, other fields are skipped,
 * and malformed input ends in an InvalidArgument status, possibly after some fields have been set.
 * The two DecodeSendMessage overloads share this walk and differ in whether the msg text is copied
 * or keeps the buffer it arrived in.
 */
#include "internal/handler/grpc/routes_wire.h"

#include <optional>

#include "absl/strings/str_cat.h"

namespace gateway::buffer {
namespace {

// Wire types, held in the low three bits of a tag; the bits above them are the field number.
constexpr int kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4,
              kFixed32 = 5;
// As protobuf's parser: groups nested deeper than this are refused.
constexpr int kMaxGroupDepth = 100;

// Writes seven bits a byte, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02.
void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// An empty value writes nothing, so the receiver sees the field as absent. Otherwise tag, length
// and bytes follow each other; field 2 has the tag 2 << 3 | 2 = 0x12.
void AppendBytesField(std::string& out, int number, std::string_view value) {
  if (value.empty()) return;
  AppendVarint(out, static_cast<uint64_t>(number) << 3 | kLengthDelimited);
  AppendVarint(out, value.size());
  out.append(value);
}

// A cursor over bytes it does not own, which must outlive it and the views it returns. pos_ never
// passes the end, so the subtractions of it from the size cannot wrap. A failed read may already
// have moved it.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ == bytes_.size(); }

  // A varint of at most ten bytes.
  std::optional<uint64_t> Varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return std::nullopt;
      const uint8_t b = static_cast<uint8_t>(bytes_[pos_++]);
      // The tenth byte is shifted by 63, so only its lowest bit still counts.
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // A tag: a varint that fits in 32 bits, with a field number above 0.
  std::optional<uint32_t> Tag() {
    std::optional<uint64_t> tag = Varint();
    if (!tag || *tag > 0xffffffffu || (*tag >> 3) == 0) return std::nullopt;
    return static_cast<uint32_t>(*tag);
  }

  bool Skip(size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  std::optional<std::string_view> Bytes(uint64_t n) {
    // Compares with what is left instead of adding n to pos_, since a length read from the input
    // can be large enough to overflow the sum.
    if (bytes_.size() - pos_ < n) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // Skips the value of a field with `tag`; a group up to its end.
  bool SkipField(uint32_t tag, int depth) {
    switch (tag & 7) {
      case kVarint:
        return Varint().has_value();
      case kFixed64:
        return Skip(8);
      case kFixed32:
        return Skip(4);
      case kLengthDelimited: {
        std::optional<uint64_t> n = Varint();
        return n && Bytes(*n).has_value();
      }
      case kStartGroup: {
        // Decode starts at depth 0, so 100 nested groups are accepted and the 101st is refused.
        // This also bounds the recursion below.
        if (depth >= kMaxGroupDepth) return false;
        while (true) {
          std::optional<uint32_t> inner = Tag();
          if (!inner) return false;
          // A group must be closed by its own field number: one opened by 0x0B (field 1) ends with
          // 0x0C, while 0x14 (field 2) makes the input invalid.
          if ((*inner & 7) == kEndGroup) return (*inner >> 3) == (tag >> 3);
          if (!SkipField(*inner, depth + 1)) return false;
        }
      }
      default:  // an end of group never opened, wire types 6 and 7
        return false;
    }
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace

// Zero gives an empty string; 500 gives 08 F4 03. A negative amount is cast to unsigned and takes
// the full ten varint bytes.
std::string EncodeAmount(const Amount& request) {
  std::string out;
  if (request.amount != 0) {
    out.push_back(static_cast<char>(1 << 3 | kVarint));
    AppendVarint(out, static_cast<uint64_t>(request.amount));
  }
  return out;
}

std::string EncodeSendMessage(const SendMessage& message) {
  std::string out;
  AppendBytesField(out, 1, message.msg);
  AppendBytesField(out, 2, message.type);
  AppendBytesField(out, 3, message.serviceId);
  return out;
}

namespace {

// DecodeSendMessage, with the msg field's text left where it lies in
// `bytes` when `msg_at` is given: *msg_at and *msg_size then tell where (npos
// when there is none).
absl::Status Decode(std::string_view bytes, SendMessage* message, size_t* msg_at, size_t* msg_size) {
  Reader in(bytes);
  while (!in.AtEnd()) {
    // Taken before the tag is read, so that errors name the byte where the field starts.
    const size_t at = in.pos();
    std::optional<uint32_t> tag = in.Tag();
    if (!tag) return absl::InvalidArgumentError(absl::StrCat("invalid wire-format data at byte ", at));
    std::string* field = nullptr;
    const char* name = "msg";
    if ((*tag & 7) == kLengthDelimited) {
      switch (*tag >> 3) {
        case 1:
          field = &message->msg;
          break;
        case 2:
          field = &message->type;
          name = "type";
          break;
        case 3:
          field = &message->serviceId;
          name = "serviceId";
          break;
      }
    }
    if (field == nullptr) {
      // Unknown, or a known number with another wire type: skipped, as
      // proto3 keeps such a field among the unknown ones.
      if (!in.SkipField(*tag, 0)) {
        return absl::InvalidArgumentError(absl::StrCat("invalid wire-format data at byte ", at));
      }
      continue;
    }
    std::optional<uint64_t> length = in.Varint();
    std::optional<std::string_view> value;
    if (length) value = in.Bytes(*length);
    if (!value) {
      return absl::InvalidArgumentError(
          absl::StrCat("field ", name, " at byte ", at, " runs past the end of the message"));
    }
    // Only the place is noted, as an offset into bytes. If msg occurs more than once, the last one
    // wins, as it does when the text is copied.
    if (field == &message->msg && msg_at != nullptr) {
      *msg_at = static_cast<size_t>(value->data() - bytes.data());
      *msg_size = value->size();
      continue;
    }
    field->assign(value->data(), value->size());
    // Only type and serviceId must be valid UTF-8; msg is passed on as it came.
    if (field != &message->msg && !IsValidUtf8(*field)) {
      return absl::InvalidArgumentError(
          absl::StrCat("field routesgRPC.SendMessage.", name, " contains invalid UTF-8"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status DecodeSendMessage(std::string_view bytes, SendMessage* message) {
  return Decode(bytes, message, nullptr, nullptr);
}

absl::Status DecodeSendMessage(std::string&& bytes, SendMessage* message) {
  size_t msg_at = std::string::npos;
  size_t msg_size = 0;
  absl::Status status = Decode(bytes, message, &msg_at, &msg_size);
  // There was no msg field, so message->msg is left as the caller had it.
  if (msg_at == std::string::npos) return status;
  // Matches the copying overload, which has already stored msg when a later field fails; bytes
  // stays unchanged.
  if (!status.ok()) {
    message->msg.assign(bytes, msg_at, msg_size);
    return status;
  }
  // The text, moved to the front of the buffer it came in.
  bytes.resize(msg_at + msg_size);
  // With the tail cut off first, only the text itself is moved. For 0A 03 "abc" and more fields,
  // the buffer is cut to 5 bytes and then loses its first 2.
  bytes.erase(0, msg_at);
  message->msg = std::move(bytes);
  return status;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, so a two-byte sequence needs no range check
    // later.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // Refuses overlong forms (E0 80 80 gives 0), values above 10FFFF (F4 90 80 80 gives 110000)
    // and surrogates (ED A0 80 gives D800).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace gateway::buffer
