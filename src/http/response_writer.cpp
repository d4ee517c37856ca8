/*
 * Holds the text rules for status lines and header fields, and the default ways a ResponseWriter
 * runs work and sends a shared body. SharedBody gathers an answer in one growing mapping and
 * remembers the size of each piece; WriteShared replays those pieces through Write. The defaults
 * block or copy, and Writer overrides them where an I/O thread must do neither.
 */
#include "http/response_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace spacetally::http {

std::string ReasonPhrase(int code) {
  switch (code) {
    case 413:
      return "Request Entity Too Large";
    case 418:
      return "I'm a teapot";
    default:
      break;
  }
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  // Beast returns this marker for codes it has no phrase for, so 999 becomes "status code 999".
  if (r == "<unknown-status>") return "status code " + std::to_string(code);
  return std::string(r);
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // Fixed English names, because strftime would follow the process locale and HTTP dates do not.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Rejects spaces, control characters and non-ASCII bytes, and the colon, which would end the
    // name early.
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::string SafeFieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Each such byte becomes one space, so "a\r\nb" stays on one line as "a", two spaces, "b".
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string ProtocolErrorReply(int status) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  if (status == 503) res.set(bhttp::field::retry_after, kRetryAfterSeconds);
  res.set(bhttp::field::connection, "close");
  res.body() = text;  // ended by the close, so no Content-Length
  return Serialize(res, false);
}

void ResponseWriter::RunWhenReady(std::function<void(Ready)> wait,
                                  std::function<void(ResponseWriter&)> work) {
  // On a thread that may block: wait here.
  auto ready = std::make_shared<std::promise<void>>();
  // `wait` must call back exactly once: without a call this thread blocks forever, and a second
  // set_value throws. The flag is ignored, so `work` runs either way. The callback shares
  // ownership of the promise, which may outlive this frame.
  wait([ready](bool) { ready->set_value(); });
  ready->get_future().wait();
  work(*this);
}

ResponseWriter::SharedBody::~SharedBody() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
}

// Growing may move the mapping, so pointers taken into it earlier become invalid. On failure the
// old mapping, its bytes and size_ stay as they were.
bool ResponseWriter::SharedBody::Append(std::string_view piece) {
  if (size_ + piece.size() > mapped_) {
    // Doubling the mapping moves no byte (mremap moves pages) and touches
    // none beyond what is written.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t want = std::max<size_t>(mapped_ * 2, size_ + piece.size());
    // Rounds up to whole pages: with 4096-byte pages, 4096 mapped, 4000 used and a 5000-byte
    // piece, `want` goes from 9000 to 12288.
    want = (want + page - 1) / page * page;
    void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, mapped_, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    mapped_ = want;
  }
  std::memcpy(data_ + size_, piece.data(), piece.size());
  size_ += piece.size();
  writes_.push_back(piece.size());
  return true;
}

Error ResponseWriter::WriteShared(std::shared_ptr<const SharedBody> body) {
  const std::string_view bytes = body->bytes();
  size_t at = 0;
  for (size_t n : body->writes()) {
    // Repeating the original write sizes lets Write make the same buffering choices as for an
    // unshared answer; the first error ends the replay.
    if (Error err = Write(bytes.substr(at, n))) return err;
    at += n;
  }
  return {};
}

Handler Blocking(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, const Request& r) {
    // The work refers to the handler and request by reference, and RunBlocking may store it and
    // return before it runs. Both the returned Handler and the Request must therefore stay alive
    // and in place until the work is done.
    w.RunBlocking([&handler, &r](ResponseWriter& bw) { handler(bw, r); });
  };
}

}  // namespace spacetally::http
