/*
 * Describes token usage and message errors to the JSON codec. TokenUsage nests a CacheUsage record
 * under its cache key, and each kind of MessageError has a table of its own, which the union at
 * the end selects by the type key. As in the other describe overloads, every table is a static
 * built on first use and returned by reference, so callers share one instance.
 */
#include "brenvik_message/session_record/usage.hpp"

namespace brenvik_message::session_record {

namespace json = platform::json;

const json::Record<CacheUsage>& describe(json::Tag<CacheUsage>) {
  static const json::Record<CacheUsage> r{"CacheUsage",
                                          {
                                              json::field("read", &CacheUsage::read),
                                              json::field("write", &CacheUsage::write),
                                          }};
  return r;
}

// Of the four fields only reasoning is marked json::defaulted; input, output and cache follow the
// codec's plain field rule.
const json::Record<TokenUsage>& describe(json::Tag<TokenUsage>) {
  static const json::Record<TokenUsage> r{"TokenUsage",
                                          {
                                              json::field("input", &TokenUsage::input),
                                              json::field("output", &TokenUsage::output),
                                              json::field("reasoning", &TokenUsage::reasoning, json::defaulted),
                                              json::field("cache", &TokenUsage::cache),
                                          }};
  return r;
}

// Auth, Unknown and OutputLength all have the same single message field, so the contents alone
// cannot tell them apart; the type key does.
const json::Record<MessageError::Auth>& describe(json::Tag<MessageError::Auth>) {
  static const json::Record<MessageError::Auth> r{json::struct_variant("MessageError::Auth"),
                                                  {json::field("message", &MessageError::Auth::message)}};
  return r;
}

const json::Record<MessageError::Unknown>& describe(json::Tag<MessageError::Unknown>) {
  static const json::Record<MessageError::Unknown> r{json::struct_variant("MessageError::Unknown"),
                                                     {json::field("message", &MessageError::Unknown::message)}};
  return r;
}

const json::Record<MessageError::OutputLength>& describe(json::Tag<MessageError::OutputLength>) {
  static const json::Record<MessageError::OutputLength> r{
      json::struct_variant("MessageError::OutputLength"),
      {json::field("message", &MessageError::OutputLength::message)}};
  return r;
}

// An aborted message has no details, hence the empty field list: the type key is all that its JSON
// holds, as in {"type":"aborted"}.
const json::Record<MessageError::Aborted>& describe(json::Tag<MessageError::Aborted>) {
  static const json::Record<MessageError::Aborted> r{json::struct_variant("MessageError::Aborted"), {}};
  return r;
}

const json::Record<MessageError::Api>& describe(json::Tag<MessageError::Api>) {
  static const json::Record<MessageError::Api> r{json::struct_variant("MessageError::Api"),
                                                 {
                                                     json::field("status", &MessageError::Api::status),
                                                     json::field("message", &MessageError::Api::message),
                                                 }};
  return r;
}

const json::Union<MessageError::Kind>& describe(json::Tag<MessageError::Kind>) {
  // Names and alternatives of MessageError::Kind match by position, so both lists must be changed
  // together. A mix-up among the first three would be hard to notice, since their tables have the
  // same shape and would still read. Note the underscore in "output_length", where the part types
  // use hyphens.
  static const json::Union<MessageError::Kind> u{"MessageError",
                                                 json::internally_tagged("type"),
                                                 {"auth", "unknown", "output_length", "aborted", "api"}};
  return u;
}

}  // namespace brenvik_message::session_record
