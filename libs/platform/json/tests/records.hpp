#pragma once
// Records shaped like the system's: a plain record with required, optional and
// defaulted fields, an enumeration, tagged unions with a unit variant, and a
// tagged record nested inside a tagged record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/json/path.hpp>

namespace sample {
namespace json = platform::json;

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

enum class Phase { kDetected, kCompleted };

struct Plain {
  std::string name;                  // required
  std::uint32_t count = 0;           // required
  std::optional<std::string> note;   // optional
  std::vector<std::string> tags;     // defaulted
  bool flag = false;                 // defaulted, written only when true
  friend bool operator==(const Plain&, const Plain&) = default;
};

struct Turn {
  std::string id;
  std::optional<std::string> parent;
  Usage usage;
  Phase phase = Phase::kDetected;
  std::optional<std::int64_t> finished;  // written as null when absent
  json::OrderedMap<std::string> labels;  // defaulted, left out when empty
  std::optional<json::Value> metadata;
  std::optional<std::uint32_t> order;    // may end the array form
  friend bool operator==(const Turn&, const Turn&) = default;
};

struct Pending {
  json::Value input;
  std::string raw;
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Done {
  std::string output;
  double cost = 0;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Aborted {
  friend bool operator==(const Aborted&, const Aborted&) = default;
};
using State = std::variant<Pending, Done, Aborted>;

// A tagged record whose variant holds a record holding a tagged record.
struct ToolPart {
  std::string call;
  State state;
  friend bool operator==(const ToolPart&, const ToolPart&) = default;
};
struct TextPart {
  std::string text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};
using Part = std::variant<TextPart, ToolPart>;

// The same alternatives in the other tagged forms.
using ExternalState = std::variant<Done, Aborted>;
using AdjacentState = std::variant<Aborted, Done>;
using Loose = std::variant<std::uint64_t, std::string, std::vector<std::string>>;

struct Attempt {
  std::string id;
  std::filesystem::path folder;
};

struct Strict {
  std::string a;
  std::optional<std::string> b;
};

// A nullable type of our own: a field of it is optional like std::optional.
struct Note {
  std::optional<std::string> text;
  friend bool operator==(const Note&, const Note&) = default;
};

// A class holding its variant.
struct Envelope {
  State kind;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

enum class Speaker { kUser, kAssistant };

struct Noted {
  Note note;
  Speaker speaker = Speaker::kUser;
  std::optional<Phase> phase;
  friend bool operator==(const Noted&, const Noted&) = default;
};
using NotedState = std::variant<Noted, Aborted, Done>;

struct Counter {
  std::string id;
  std::uint16_t small = 0;
  std::int32_t delta = 0;
  float ratio = 0;
  std::vector<Usage> history;
};

const json::Record<Usage>& describe(json::Tag<Usage>);
const json::Enum<Phase>& describe(json::Tag<Phase>);
const json::Record<Plain>& describe(json::Tag<Plain>);
const json::Record<Turn>& describe(json::Tag<Turn>);
const json::Record<Pending>& describe(json::Tag<Pending>);
const json::Record<Done>& describe(json::Tag<Done>);
const json::Record<Aborted>& describe(json::Tag<Aborted>);
const json::Union<State>& describe(json::Tag<State>);
const json::Record<ToolPart>& describe(json::Tag<ToolPart>);
const json::Record<TextPart>& describe(json::Tag<TextPart>);
const json::Union<Part>& describe(json::Tag<Part>);
const json::Union<ExternalState>& describe(json::Tag<ExternalState>);
const json::Union<AdjacentState>& describe(json::Tag<AdjacentState>);
const json::Record<Attempt, json::kWritesCanFail>& describe(json::Tag<Attempt>);
const json::Record<Strict>& describe(json::Tag<Strict>);
const json::Record<Counter>& describe(json::Tag<Counter>);
const json::Enum<Speaker>& describe(json::Tag<Speaker>);
const json::Record<Noted>& describe(json::Tag<Noted>);
const json::Union<NotedState>& describe(json::Tag<NotedState>);

}  // namespace sample

template <>
struct platform::json::Codec<sample::Note> {
  static constexpr bool kNullable = true;
  static bool read(sample::Note& out, Node in, ReadContext& cx) {
    if (in.is_null()) {
      out.text.reset();
      return true;
    }
    out.text.emplace();
    return Codec<std::string>::read(*out.text, in, cx);
  }
  static bool write(const sample::Note& in, Sink& out) {
    if (in.text) out.string(*in.text);
    else out.null();
    return true;
  }
  static bool is_absent(const void* in) { return !static_cast<const sample::Note*>(in)->text; }
};

template <>
struct platform::json::Codec<sample::Envelope> : platform::json::MemberCodec<&sample::Envelope::kind> {};

// A union of standard types only: its table is found through Tag's namespace.
namespace platform::json {
const Union<sample::Loose>& describe(Tag<sample::Loose>);
}
