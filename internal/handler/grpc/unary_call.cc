/*
 * Reads one unary gRPC reply piece by piece and turns it into a message or a status. OnHeader
 * stores the fields that matter, OnData cuts the byte stream into a prefix and a message whatever
 * the frame boundaries, and Finish weighs everything gathered once the stream is over. A failure
 * found in OnData is kept and outranks whatever is learned later. Finish then tests its conditions
 * in a fixed order, which decides the reason reported when several things are wrong at once.
 */
#include "internal/handler/grpc/unary_call.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "internal/handler/grpc/routes_wire.h"
#include "internal/utils/logger/quote.h"

namespace gateway::buffer {
namespace {

absl::Status Internal(const std::string& reason) { return absl::InternalError(reason); }

// Returns -1 for a character that is not a hex digit, which the percent decoder uses to recognise
// a broken escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UnaryCall::Frame(std::string_view message) {
  std::string out;
  out.reserve(kGrpcPrefixBytes + message.size());
  // The length field has 32 bits, so the message must be shorter than 4 GiB. It is written high
  // byte first: 0x010203 gives 00 01 02 03 after the zero flag byte.
  const uint32_t n = static_cast<uint32_t>(message.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

// A repeated field overwrites the earlier one. The gRPC fields are taken from either block, so a
// reply made of trailers alone works, while :status and content-type count only before
// OnHeadersEnd. A :status that is not a number leaves http_status_ unset.
void UnaryCall::OnHeader(std::string_view name, std::string_view value) {
  if (name == ":status" && !headers_done_) {
    int status = 0;
    if (absl::SimpleAtoi(absl::string_view(value.data(), value.size()), &status)) http_status_ = status;
  } else if (name == "content-type" && !headers_done_) {
    content_type_ = std::string(value);
  } else if (name == "grpc-encoding") {
    encoding_ = std::string(value);
  } else if (name == "grpc-status") {
    grpc_status_ = std::string(value);
  } else if (name == "grpc-message") {
    grpc_message_ = PercentDecodeGrpcMessage(value);
  }
}

absl::Status UnaryCall::OnData(std::string_view bytes) {
  if (!failed_.ok()) return failed_;
  while (!bytes.empty()) {
    // An unset expect_ means the prefix is still being collected; once set, bytes belong to the
    // message. Both states survive between calls.
    if (!expect_) {
      const size_t take = std::min(kGrpcPrefixBytes - prefix_.size(), bytes.size());
      prefix_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (prefix_.size() < kGrpcPrefixBytes) break;
      // A second message is noticed once its whole prefix is in. Fewer stray bytes stay in
      // prefix_, where Finish finds them.
      if (messages_ > 0) {
        failed_ = Internal("grpc: the service sent a second message on a unary call");
        return failed_;
      }
      // Unsigned bytes avoid sign extension, and widening to size_t comes before the shift. Bytes
      // 00 00 01 2C after the flag give 256 + 44 = 300.
      const auto* p = reinterpret_cast<const unsigned char*>(prefix_.data());
      const size_t length = size_t{p[1]} << 24 | size_t{p[2]} << 16 | size_t{p[3]} << 8 | p[4];
      if (p[0] != 0) {
        failed_ = Internal(absl::StrCat(
            kUnmarshalError, ": the message is compressed (grpc-encoding ",
            logger::QuoteGo(encoding_.empty() ? "identity" : encoding_),
            ") and the connection has no decompressor"));
        return failed_;
      }
      // This must precede the reserve below, so the length a peer announces cannot claim more
      // memory than the limit.
      if (length > max_message_bytes_) {
        failed_ = absl::ResourceExhaustedError(absl::StrCat(
            "Received message larger than max (", length, " vs. ", max_message_bytes_, ")"));
        return failed_;
      }
      expect_ = length;
      message_.reserve(length);
    }
    // Runs in the same pass that completed the prefix, even with no bytes left. An empty message
    // (length 0) is therefore counted at once instead of waiting for data that never comes.
    const size_t take = std::min(*expect_ - message_.size(), bytes.size());
    message_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (message_.size() == *expect_) {
      ++messages_;
      expect_.reset();
      prefix_.clear();
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> UnaryCall::Finish(std::optional<uint32_t> reset) {
  if (!failed_.ok()) return failed_;
  if (http_status_ && *http_status_ != 200) {
    return absl::Status(CodeForHttpStatus(*http_status_),
                        absl::StrCat("unexpected HTTP status code received from server: ",
                                     *http_status_));
  }
  // An unreadable or negative status becomes Unknown. Zero does not return here: an OK reply must
  // still pass the checks below.
  if (grpc_status_) {
    int code = 0;
    if (!absl::SimpleAtoi(*grpc_status_, &code) || code < 0) code = static_cast<int>(absl::StatusCode::kUnknown);
    if (code != 0) return absl::Status(static_cast<absl::StatusCode>(code), grpc_message_);
  }
  // Comes after the status check, so an error the service sent wins over a reset, but a reset wins
  // over OK.
  if (reset) {
    return absl::Status(CodeForReset(*reset),
                        absl::StrCat("stream terminated by RST_STREAM with error code: ", *reset));
  }
  if (!http_status_) return Internal("grpc: the reply ended without headers");
  if (!absl::StartsWith(absl::AsciiStrToLower(content_type_), "application/grpc")) {
    return Internal(absl::StrCat("grpc: the reply's content-type is ", logger::QuoteGo(content_type_),
                                 ", not application/grpc"));
  }
  // A set expect_ means the message is incomplete; a non-empty prefix_ alone means the prefix is.
  if (expect_ || !prefix_.empty()) return Internal("grpc: the reply ended in the middle of a message");
  if (!grpc_status_) return Internal("grpc: the reply ended without a grpc-status");
  if (messages_ == 0) return Internal("grpc: the service ended the call with OK but without a reply message");
  // Moves the message out, so Finish is to be called once.
  return std::move(message_);
}

std::string PercentDecodeGrpcMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" is decoded, while "%4" at the end is copied as
    // it stands. Decoded characters are not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

absl::StatusCode CodeForHttpStatus(int status) {
  switch (status) {
    case 400:
      return absl::StatusCode::kInternal;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 403:
      return absl::StatusCode::kPermissionDenied;
    case 404:
      return absl::StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return absl::StatusCode::kUnavailable;
    default:
      return absl::StatusCode::kUnknown;
  }
}

absl::StatusCode CodeForReset(uint32_t error) {
  switch (error) {
    case 0x7:  // REFUSED_STREAM: the call was never processed
      return absl::StatusCode::kUnavailable;
    case 0x8:  // CANCEL
      return absl::StatusCode::kCancelled;
    case 0xb:  // ENHANCE_YOUR_CALM
      return absl::StatusCode::kResourceExhausted;
    case 0xc:  // INADEQUATE_SECURITY
      return absl::StatusCode::kPermissionDenied;
    default:
      return absl::StatusCode::kInternal;
  }
}

}  // namespace gateway::buffer
