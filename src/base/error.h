// Errors as values. Every operation that can fail at a module boundary
// returns an Error (or a Result<T>) instead of throwing; an empty Error means
// success. The message is the whole user-visible text, already in the form
// the caller logs or sends ("open /x: permission denied").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace spacetally {

// The kinds of failure a caller branches on beyond errno, so that no caller
// ever tells errors apart by their text.
enum class ErrorKind {
  kOther,
  kBusy,              // every worker is taken: try again later
  kServerClosed,      // the server was shut down
  kDeadlineExceeded,  // a wait ran out of time
};

class [[nodiscard]] Error final {
 public:
  // Success.
  Error() = default;
  explicit Error(std::string message)
      : state_(std::make_shared<State>(State{std::move(message), 0, ErrorKind::kOther})) {}

  // An error carrying the errno it came from, so callers can branch on it
  // (ENOENT in particular) without parsing text.
  static Error FromErrno(int err, std::string message) {
    Error e(std::move(message));
    e.state_->errnum = err;
    return e;
  }

  // An error of one of the kinds above, with its errno (0 when none).
  static Error OfKind(ErrorKind kind, int err, std::string message) {
    Error e = FromErrno(err, std::move(message));
    e.state_->kind = kind;
    return e;
  }

  // "<op> <path>: <reason>", the reason being the system's description in
  // lower case ("permission denied", "no such file or directory").
  static Error Sys(std::string_view op, std::string_view path, int err);
  // "<op>: <reason>" for calls that have no path.
  static Error Sys(std::string_view op, int err);

  // Wraps this error's message behind a prefix, keeping the errno:
  // Error("x").Wrap("reading config: ") -> "reading config: x".
  Error Wrap(std::string_view prefix) const;

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }  // true when failed
  const std::string& message() const;
  int errnum() const { return state_ ? state_->errnum : 0; }
  ErrorKind kind() const { return state_ ? state_->kind : ErrorKind::kOther; }

 private:
  struct State {
    std::string message;
    int errnum;
    ErrorKind kind = ErrorKind::kOther;
  };
  std::shared_ptr<State> state_;
};

// The lower-case system description of an errno value ("permission denied").
std::string ErrnoText(int err);

// A value or an error.
template <typename T>
class [[nodiscard]] Result final {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace spacetally
