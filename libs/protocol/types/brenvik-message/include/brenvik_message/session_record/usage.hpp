#pragma once
// Token counts of an answer or a step, and the failure that ended an answer.
// Plain values; the holder owns them.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "brenvik_message/session_record/values.hpp"

namespace brenvik_message::session_record {

struct CacheUsage {
  std::uint32_t read = 0;   // tokens read from the prompt cache
  std::uint32_t write = 0;  // tokens written to the prompt cache

  friend bool operator==(const CacheUsage&, const CacheUsage&) = default;
};

struct TokenUsage {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t reasoning = 0;  // 0 when a stored usage has none
  CacheUsage cache;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The failure that ended an assistant's answer, tagged "type" in JSON:
// "auth", "unknown", "output_length", "aborted", "api" (in this order).
class MessageError {
 public:
  struct Auth {
    std::string message;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct Unknown {
    std::string message;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct OutputLength {
    std::string message;
    friend bool operator==(const OutputLength&, const OutputLength&) = default;
  };
  struct Aborted {
    friend bool operator==(const Aborted&, const Aborted&) = default;
  };
  struct Api {
    std::uint16_t status = 0;
    std::string message;
    friend bool operator==(const Api&, const Api&) = default;
  };
  using Kind = std::variant<Auth, Unknown, OutputLength, Aborted, Api>;

  MessageError() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, MessageError> && std::is_constructible_v<Kind, K &&>)
  MessageError(K&& kind) : kind(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  Kind kind;

  friend bool operator==(const MessageError&, const MessageError&) = default;
};

const platform::json::Record<CacheUsage>& describe(platform::json::Tag<CacheUsage>);
const platform::json::Record<TokenUsage>& describe(platform::json::Tag<TokenUsage>);
const platform::json::Record<MessageError::Auth>& describe(platform::json::Tag<MessageError::Auth>);
const platform::json::Record<MessageError::Unknown>& describe(platform::json::Tag<MessageError::Unknown>);
const platform::json::Record<MessageError::OutputLength>& describe(platform::json::Tag<MessageError::OutputLength>);
const platform::json::Record<MessageError::Aborted>& describe(platform::json::Tag<MessageError::Aborted>);
const platform::json::Record<MessageError::Api>& describe(platform::json::Tag<MessageError::Api>);
const platform::json::Union<MessageError::Kind>& describe(platform::json::Tag<MessageError::Kind>);

}  // namespace brenvik_message::session_record

template <>
struct platform::json::Codec<brenvik_message::session_record::MessageError>
    : platform::json::MemberCodec<&brenvik_message::session_record::MessageError::kind> {};
