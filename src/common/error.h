// Error values for failures that input or the environment can cause, and the result types that
// carry them. Broken invariants do not use these: they stop the program (see fatal.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

// An immutable error: a message and an optional cause. Copies share identity, so a sentinel error
// made once (for example "input sequence too long") can be recognised anywhere in a cause chain
// with `Is`. The message of a wrapping error usually contains its cause's message already
// ("failed to convert model: <cause>"); `Wrap` builds that form.
class Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}})) {}
  // An error with the given full message that keeps `cause` attached (for `Is`).
  Error(std::string message, const Error& cause)
      : node_(std::make_shared<Node>(Node{std::move(message), cause.node_})) {}

  // "context: cause", with the cause attached.
  static Error Wrap(std::string_view context, const Error& cause) {
    std::string message(context);
    message += ": ";
    message += cause.message();
    return Error(std::move(message), cause);
  }

  const std::string& message() const { return node_->message; }

  // The wrapped cause, if any.
  std::optional<Error> cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }

  // True when this error or any error in its cause chain is `target` (same identity).
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Status OkStatus() { return Status(); }

// A value of type T, or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(Status status) : data_(std::in_place_index<1>, std::move(status).error()) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }
  Status status() const { return ok() ? Status() : Status(error()); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace common

#define COMMON_CONCAT_INNER_(a, b) a##b
#define COMMON_CONCAT_(a, b) COMMON_CONCAT_INNER_(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    auto&& common_status_ = (expr);                                        \
    if (!common_status_.ok()) return std::move(common_status_).error();    \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): evaluates a Result expression; on error returns it, else assigns
// (or declares, as in `auto x`) lhs from its value.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(COMMON_CONCAT_(common_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
