#pragma once
// `platform::Error`: the type-erased form of any component's error, for the
// places that walk an error's causes (classification of provider failures,
// "caused by" logs). It keeps the original error value, so a classifier asks
// for a cause by type, never by matching message text:
//
//   platform::Error e = platform::Error::from(HttpError{...});
//   auto wrapped = platform::Error::from(ProviderError{...}, std::make_shared<platform::Error>(e));
//   if (const auto* http = wrapped.find_cause<HttpError>()) ...
//
// A component error type becomes an Error when it has `std::string message() const`.
// Immutable and cheap to copy; safe to share between threads.

#include <memory>
#include <string>
#include <typeindex>
#include <utility>

namespace platform {

class Error {
 public:
  using Cause = std::shared_ptr<const Error>;

  // Wraps an error value; its message is taken once, now.
  template <class E>
  static Error from(E value, Cause cause = nullptr) {
    std::string text = value.message();
    return Error(std::make_shared<const E>(std::move(value)), typeid(E), std::move(text),
                 std::move(cause));
  }

  // An error that is only a sentence (for example one read from a peer).
  static Error text(std::string message, Cause cause = nullptr) {
    return Error(nullptr, typeid(void), std::move(message), std::move(cause));
  }

  const std::string& message() const { return message_; }
  const Cause& cause() const { return cause_; }

  // The value this error holds, when it is an E.
  template <class E>
  const E* get() const {
    return type_ == std::type_index(typeid(E)) ? static_cast<const E*>(value_.get()) : nullptr;
  }

  // This error's value or the first cause down the chain that holds an E.
  template <class E>
  const E* find_cause() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const E* found = e->get<E>()) return found;
    }
    return nullptr;
  }

  // "message: cause: its cause", as logs show the whole chain.
  std::string chain() const;

 private:
  Error(std::shared_ptr<const void> value, std::type_index type, std::string message, Cause cause)
      : value_(std::move(value)), type_(type), message_(std::move(message)), cause_(std::move(cause)) {}

  std::shared_ptr<const void> value_;
  std::type_index type_;
  std::string message_;
  Cause cause_;
};

}  // namespace platform
