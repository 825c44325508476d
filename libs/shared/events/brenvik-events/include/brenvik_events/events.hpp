#pragma once
// The events of conversation sessions. Each is a record with a fixed dotted
// type text; its payload on the bus is the record as a JSON object with the
// keys in the order below, all text values:
//
//   SessionCreated  "session.created"  {"session_id","project_id","title"}
//   SessionUpdated  "session.updated"  {"session_id"}
//   SessionDeleted  "session.deleted"  {"session_id"}
//
// Plain values; any thread.

#include <string>
#include <string_view>

#include <platform/json/codec_fwd.hpp>

namespace brenvik_events {

struct SessionCreated {
  static constexpr std::string_view kType = "session.created";
  std::string session_id;
  std::string project_id;
  std::string title;

  friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
};

struct SessionUpdated {
  static constexpr std::string_view kType = "session.updated";
  std::string session_id;

  friend bool operator==(const SessionUpdated&, const SessionUpdated&) = default;
};

struct SessionDeleted {
  static constexpr std::string_view kType = "session.deleted";
  std::string session_id;

  friend bool operator==(const SessionDeleted&, const SessionDeleted&) = default;
};

const platform::json::Record<SessionCreated>& describe(platform::json::Tag<SessionCreated>);
const platform::json::Record<SessionUpdated>& describe(platform::json::Tag<SessionUpdated>);
const platform::json::Record<SessionDeleted>& describe(platform::json::Tag<SessionDeleted>);

}  // namespace brenvik_events
