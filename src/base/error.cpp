#include "base/error.h"

#include <cstring>

namespace spacetally {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  // The system's descriptions are capitalised sentences; messages here use
  // them mid-line, so only the first letter is lowered ("Permission denied"
  // -> "permission denied"), keeping acronyms such as "I/O" intact.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return FromErrno(err, std::move(msg));
}

Error Error::Sys(std::string_view op, int err) {
  std::string msg(op);
  msg.append(": ").append(ErrnoText(err));
  return FromErrno(err, std::move(msg));
}

Error Error::Wrap(std::string_view prefix) const {
  if (ok()) return Error();
  std::string msg(prefix);
  msg.append(state_->message);
  return OfKind(state_->kind, state_->errnum, std::move(msg));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

}  // namespace spacetally
