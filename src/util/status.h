#pragma once
// Failures are values: a Status carries the user-facing (usually Chinese) text of what went wrong.

#include <string>
#include <utility>

namespace kiv {

class Status {
 public:
  Status() = default;  // ok

  static Status Ok() { return Status(); }
  static Status Error(std::string msg) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(msg);
    return s;
  }
  // A failure whose text is a store's or library's own (a database error, a connection refusal):
  // fine for the log and for agents, never for a stranger's reply.
  static Status Internal(std::string msg) {
    Status s = Error(std::move(msg));
    s.internal_ = true;
    return s;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }
  bool internal() const { return internal_; }

 private:
  bool failed_ = false;
  bool internal_ = false;
  std::string message_;
};

// A value or the failure that prevented it. `value` is default-constructed on failure.
template <class T>
struct Result {
  Status status;
  T value{};

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit success
  Result(Status s) : status(std::move(s)) {}  // NOLINT: implicit failure
  Result(Status s, T v) : status(std::move(s)), value(std::move(v)) {}

  bool ok() const { return status.ok(); }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return status.message(); }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

}  // namespace kiv
