// Error: the error value that operations return beside their result.
//
// An Error carries one message text, passed on unchanged by every caller (SQLite's own
// text, the operating system's own), and, when it comes from a system call, that call's
// errno value, for callers that tell kinds of failure apart. MaybeError is "nothing or an error";
// Result<T> is "a T or an error"; both answer ok(), true iff there is no error, which is how
// callers read them. Both are [[nodiscard]]: a caller that drops one says so with (void). Values
// are immutable once made and safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

class Error {
 public:
  explicit Error(std::string message, int systemCode = 0)
      : message_(std::move(message)), systemCode_(systemCode) {}

  // Returns the message text exactly as it was given.
  const std::string& message() const { return message_; }
  // Returns the errno value of the system call that failed, or 0 when there is none.
  int systemCode() const { return systemCode_; }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  int systemCode_;
};

// Either nothing (success) or an Error. Reads like std::optional<Error>.
class [[nodiscard]] MaybeError {
 public:
  MaybeError() = default;
  MaybeError(std::nullopt_t) {}                          // NOLINT: implicit by design
  MaybeError(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  // Returns true iff there is no error.
  bool ok() const { return !error_.has_value(); }
  // Returns true iff there is an error.
  bool has_value() const { return error_.has_value(); }

  // The error; only when has_value().
  const Error& value() const { return *error_; }
  const Error& operator*() const { return *error_; }
  const Error* operator->() const { return &*error_; }

  bool operator==(const MaybeError&) const = default;

 private:
  std::optional<Error> error_;
};

// Either a value or an Error; never both, never neither.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  // Returns true iff the result holds a value.
  bool ok() const { return v_.index() == 0; }

  // The value; only when ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only when !ok().
  const Error& error() const { return std::get<1>(v_); }

  // The error as a MaybeError: empty when ok().
  MaybeError maybeError() const { return ok() ? MaybeError{} : MaybeError{error()}; }

 private:
  std::variant<T, Error> v_;
};

// Returns the operating system's text for an errno value, e.g. "No such file or directory".
// Thread-safe.
std::string systemErrorText(int code);

// Returns the error of a system call that failed with the errno value `code`: its text and
// that value.
Error systemError(int code);

}  // namespace platform
