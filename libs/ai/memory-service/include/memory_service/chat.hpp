#pragma once
// Helpers of a memory's conversation operations: reading a fold result as a
// record, merging two JSON objects key by key, and the payload of a
// "retrieval.step" event. Plain functions; any thread.

#include <string_view>

#include <memory_retrieval/navigation.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "memory_service/error.hpp"

namespace memory_service::memory::chat {

// The fold result as a `T`, or `Internal` "unexpected fold result: " + the
// reader's text.
template <class T>
error::Result<T> parsed(const platform::json::Value& value) {
  auto read = platform::json::read_value<T>(value);
  if (!read) return error::fail(error::ServiceError::internal("unexpected fold result: " + read.error().message()));
  return std::move(*read);
}

// When both are objects, `a` with each member of `b` in `b`'s order: a key of
// `a` keeps its place and takes `b`'s value, a new key is appended. Else `a`.
platform::json::Value merged(platform::json::Value a, const platform::json::Value& b);

// {"stage", "probe"} followed by the step's own keys.
platform::json::Object step_event(std::string_view stage, bool probe,
                                  const memory_retrieval::navigation::NavStep& step);

}  // namespace memory_service::memory::chat
