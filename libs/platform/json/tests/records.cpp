/*
 * Holds the JSON tables for the sample types: field names and rules for structs, names for
 * enumerators, tags for variants. A describe overload is picked by the type of its empty tag
 * argument alone, keeps its table in a function-local static and returns a reference to it, so
 * later calls give the same object. Tables refer to each other only through member types: a Turn
 * field of type Usage or Phase relies on that type's own overload. In the tagged unions the names
 * follow the order of the variant's alternatives.
 */
#include "records.hpp"

namespace sample {

const json::Record<Usage>& describe(json::Tag<Usage>) {
  static const json::Record<Usage> r{"Usage", {
      json::field("input", &Usage::input, json::defaulted),
      json::field("output", &Usage::output, json::defaulted),
  }};
  return r;
}

const json::Enum<Phase>& describe(json::Tag<Phase>) {
  static const json::Enum<Phase> e{"Phase", {
      {Phase::kDetected, "detected"},
      {Phase::kCompleted, "completed"},
  }};
  return e;
}

// The first three fields carry no flag, yet note may be missing, because its type is
// std::optional. A false flag is left out when written, so it also has to be defaulted, or the
// record could not read its own output.
const json::Record<Plain>& describe(json::Tag<Plain>) {
  static const json::Record<Plain> r{"Plain", {
      json::field("name", &Plain::name),
      json::field("count", &Plain::count),
      json::field("note", &Plain::note),
      json::field("tags", &Plain::tags, json::defaulted),
      json::field("flag", &Plain::flag, json::defaulted, json::omit_when_empty),
  }};
  return r;
}

// The two absent cases differ: finished is still written, as null, while empty labels vanish from
// the text and depend on the default when read back. Only order may be missing from the end of the
// array form, so it has to stay last in this list.
const json::Record<Turn>& describe(json::Tag<Turn>) {
  static const json::Record<Turn> r{"Turn", {
      json::field("id", &Turn::id),
      json::field("parent", &Turn::parent),
      json::field("usage", &Turn::usage),
      json::field("phase", &Turn::phase),
      json::field("finished", &Turn::finished, json::null_when_absent),
      json::field("labels", &Turn::labels, json::defaulted, json::omit_when_empty),
      json::field("metadata", &Turn::metadata),
      json::field("order", &Turn::order, json::may_end_array),
  }};
  return r;
}

const json::Record<Pending>& describe(json::Tag<Pending>) {
  static const json::Record<Pending> r{json::struct_variant("State::Pending"), {
      json::field("input", &Pending::input),
      json::field("raw", &Pending::raw),
  }};
  return r;
}

// The table belongs to the type, not to one union: State, ExternalState, AdjacentState and
// NotedState all hold Done and share it, including its State:: name.
const json::Record<Done>& describe(json::Tag<Done>) {
  static const json::Record<Done> r{json::struct_variant("State::Done"), {
      json::field("output", &Done::output),
      json::field("cost", &Done::cost, json::defaulted),
  }};
  return r;
}

// The type has no members, but the unions that hold it still need a table for it, so the field
// list is empty.
const json::Record<Aborted>& describe(json::Tag<Aborted>) {
  static const json::Record<Aborted> r{json::struct_variant("State::Aborted"), {}};
  return r;
}

// Names pair with alternatives by position: Done is the second type of State and "done" the second
// name here. Reordering one list without the other would swap the tags.
const json::Union<State>& describe(json::Tag<State>) {
  static const json::Union<State> u{"State", json::internally_tagged("status"),
                                    {"pending", "done", "aborted"}};
  return u;
}

const json::Record<ToolPart>& describe(json::Tag<ToolPart>) {
  static const json::Record<ToolPart> r{"ToolPart", {
      json::field("call", &ToolPart::call),
      json::field("state", &ToolPart::state),
  }};
  return r;
}

const json::Record<TextPart>& describe(json::Tag<TextPart>) {
  static const json::Record<TextPart> r{"TextPart", {json::field("text", &TextPart::text)}};
  return r;
}

const json::Union<Part>& describe(json::Tag<Part>) {
  static const json::Union<Part> u{"Part", json::internally_tagged("type"), {"text", "tool"}};
  return u;
}

// Done comes first in this variant, unlike in AdjacentState, so the names are listed in a
// different order there.
const json::Union<ExternalState>& describe(json::Tag<ExternalState>) {
  static const json::Union<ExternalState> u{"ExternalState", json::externally_tagged(),
                                            {"done", "aborted"}};
  return u;
}

const json::Union<AdjacentState>& describe(json::Tag<AdjacentState>) {
  static const json::Union<AdjacentState> u{"AdjacentState", json::adjacently_tagged("t", "c"),
                                            {"aborted", "done"}};
  return u;
}


// The second template argument is part of the table's type, so the declaration, the return type
// and the static must all carry it.
const json::Record<Attempt, json::kWritesCanFail>& describe(json::Tag<Attempt>) {
  static const json::Record<Attempt, json::kWritesCanFail> r{"Attempt", {
      json::field("id", &Attempt::id),
      json::field("folder", &Attempt::folder),
  }};
  return r;
}

const json::Record<Strict>& describe(json::Tag<Strict>) {
  static const json::Record<Strict> r{"Strict", {
      json::field("a", &Strict::a),
      json::field("b", &Strict::b),
  }, json::refuse_unknown_fields};
  return r;
}

// A missing id becomes "fresh" through a function instead of the type's default. A delta of 0 is
// left out and -3 is written; the default restores the 0 on reading.
const json::Record<Counter>& describe(json::Tag<Counter>) {
  static const json::Record<Counter> r{"Counter", {
      json::field("id", &Counter::id, json::defaulted_by([] { return std::string("fresh"); })),
      json::field("small", &Counter::small, json::defaulted),
      json::field("delta", &Counter::delta, json::defaulted,
                  json::write_when([](const std::int32_t& d) { return d != 0; })),
      json::field("ratio", &Counter::ratio, json::defaulted),
      json::field("history", &Counter::history, json::defaulted),
  }};
  return r;
}

// kUser is 0 and kAssistant is 1 in the enumeration and in this list alike, so an index means the
// same counted either way. Keep the two in step.
const json::Enum<Speaker>& describe(json::Tag<Speaker>) {
  static const json::Enum<Speaker> e{"Speaker", {
      {Speaker::kUser, "user"},
      {Speaker::kAssistant, "assistant"},
  }, json::accept_index_when_buffered};
  return e;
}

// The note field has no flag but may be missing, since the codec of Note declares itself nullable.
const json::Record<Noted>& describe(json::Tag<Noted>) {
  static const json::Record<Noted> r{json::struct_variant("NotedState::Noted"), {
      json::field("note", &Noted::note),
      json::field("speaker", &Noted::speaker, json::defaulted),
      json::field("phase", &Noted::phase),
  }};
  return r;
}

const json::Union<NotedState>& describe(json::Tag<NotedState>) {
  static const json::Union<NotedState> u{"NotedState", json::internally_tagged("type"),
                                         {"noted", "aborted", "done"}};
  return u;
}

}  // namespace sample

namespace platform::json {
// No names are given because nothing in the text tells the alternatives apart except their JSON
// kind: number, string or array. A value therefore fits at most one of them.
const Union<sample::Loose>& describe(Tag<sample::Loose>) {
  static const Union<sample::Loose> u{"Loose", untagged()};
  return u;
}
}  // namespace platform::json
