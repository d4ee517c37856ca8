// What a request must be before it reaches a handler: the limits on its
// parts, the scanner that refuses a header block as it arrives, and the
// HTTP/1.1 rules its header must meet before the body is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "http/http.h"
#include "http/net.h"

namespace spacetally::http {

// Header block limit: 1 MiB, beyond which the client gets 431.
constexpr size_t kHeaderLimit = 1 << 20;
// One header line, with any continuation lines: Beast's field container
// throws at 64 KiB, so a longer field is refused with 431 before it gets
// there.
constexpr size_t kFieldLimit = 64000;
// While a body is read, bytes wait unparsed only for a complete chunk-size
// line (with its extensions) or the whole trailer. Past this the request
// gets 413. It also keeps every trailer field below the container's ceiling.
constexpr size_t kChunkHeadLimit = 32 << 10;
// Request bodies are read and dropped (no route reads one); past this the
// connection is not worth keeping.
constexpr std::uint64_t kBodyLimit = 8 << 20;
constexpr size_t kReadSize = 64 << 10;

// A body type that counts nothing and keeps nothing: request bodies are
// drained so the connection can carry the next request.
struct DiscardBody {
  struct value_type {};  // NOLINT(readability-identifier-naming): named by Beast
  class reader {         // NOLINT(readability-identifier-naming): named by Beast
   public:
    template <bool IsRequest, class Fields>
    reader(bhttp::header<IsRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = bhttp::request_parser<DiscardBody>;

// Watches a header block as it arrives, so that what can never become a
// request is refused at once instead of after the whole block:
// - a method that is not a token (a TLS ClientHello, binary noise), and a
//   request line without an HTTP version (HTTP/0.9), get 400;
// - a line longer than kFieldLimit, counting continuation lines with the
//   field they continue, gets 431.
// Stops at the empty line that ends the block, so body bytes are never
// looked at.
class HeadScanner final {
 public:
  // Scans what was added to `block` since the last call; the status to
  // refuse the request with, or 0. One pass over the header bytes: the hot
  // loop of every request, and of a client sending a megabyte of header
  // that never ends, so field lines go a line at a time (memchr), not a
  // byte at a time.
  int Scan(std::string_view block) {
    while (pos_ < block.size() && !done_) {
      if (int status = request_line_ ? FieldLine(block) : RequestLineByte(block)) return status;
    }
    return 0;
  }

  // The parser took the first `n` bytes of the block out of the buffer:
  // the next Scan starts as much earlier. Without this, bytes as many as
  // the parser took of a header still coming would go unscanned, and a
  // field past the limit could reach Beast's field container.
  void Consumed(size_t n) { pos_ -= std::min(pos_, n); }

  // A line with nothing but CRs has been seen: the header may have ended.
  // Every "\r\n\r\n" ends such a line, so while this is false the parser
  // has nothing new to find.
  bool SawBlankLine() const { return blank_ || done_; }

 private:
  // One byte before the request line has ended: its method is checked.
  int RequestLineByte(std::string_view block) {
    const char c = block[pos_];
    int status = 0;
    if (c == '\n') {
      status = EndLine(block);
    } else if (c != '\r') {
      status = Byte(c);
    }
    if (status == 0) ++pos_;
    return status;
  }

  // The rest of a field line, or as much of it as has come: counted as Byte
  // counts each of its bytes (a CR counts for nothing).
  int FieldLine(std::string_view block) {
    const std::string_view rest = block.substr(pos_);
    const size_t end = rest.find('\n');
    const std::string_view bytes = rest.substr(0, end);
    if (line_ == 0) {
      const size_t first = bytes.find_first_not_of('\r');
      if (first != std::string_view::npos && bytes[first] != ' ' && bytes[first] != '\t')
        field_ = 0;
    }
    size_t counted = bytes.size();
    for (size_t cr = bytes.find('\r'); cr != std::string_view::npos; cr = bytes.find('\r', cr + 1))
      --counted;
    line_ += counted;
    field_ += counted;
    if (field_ > kFieldLimit) return 431;
    pos_ += bytes.size();
    if (end == std::string_view::npos) return 0;
    const int status = EndLine(block);
    ++pos_;
    return status;
  }

  // A line ends at pos_: the request line is checked, an empty line after it
  // ends the header.
  int EndLine(std::string_view block) {
    const size_t line = std::exchange(line_, 0);
    if (line == 0) blank_ = true;
    if (line > 0 && !request_line_) {
      request_line_ = true;
      std::string_view text = block.substr(0, pos_);
      if (text.ends_with('\r')) text.remove_suffix(1);
      const size_t space = text.rfind(' ');
      if (space == std::string_view::npos || !text.substr(space + 1).starts_with("HTTP/"))
        return 400;
    } else if (line == 0 && request_line_) {
      done_ = true;
    }
    return 0;
  }

  // A byte within a line: the method's, then a field's.
  int Byte(char c) {
    if (!request_line_ && !in_target_) {
      // Leading empty lines are allowed before the request line.
      if (c == ' ') {
        in_target_ = true;
      } else if (!IsTokenChar(c)) {
        return 400;
      }
    }
    if (line_ == 0 && c != ' ' && c != '\t') field_ = 0;
    ++line_;
    return ++field_ > kFieldLimit ? 431 : 0;
  }

  static bool IsTokenChar(char c) {
    if (IsDigit(c) || IsAsciiLetter(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  }

  size_t pos_ = 0;
  size_t line_ = 0;            // bytes of the current line
  size_t field_ = 0;           // bytes of the current field, continuation lines included
  bool request_line_ = false;  // the request line has ended
  bool in_target_ = false;     // past the method
  bool done_ = false;
  bool blank_ = false;  // a line of CRs only, the request line's leading ones included
};

// The HTTP/1.1 rules a header must meet before its body is read (RFC 9112
// sections 3.2, 3.2.3 and 6.1); 0 when it does, else the status to refuse
// it with.
int CheckHead(const bhttp::request<DiscardBody>& req);

// Fills path and raw_query from the request-target; false when it is not
// one. A CONNECT to an authority has no path, so no route takes it.
bool ParseTarget(std::string_view target, bool connect, Request& r);

}  // namespace spacetally::http
