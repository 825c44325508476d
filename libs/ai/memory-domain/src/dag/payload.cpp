#include "memory_domain/dag/payload.hpp"

namespace memory_domain::dag::payload {

const json::Record<ObservationDraft>& describe(json::Tag<ObservationDraft>) {
  using R = ObservationDraft;
  static const json::Record<R> r{"ObservationDraft",
                                 {
                                     json::field("text", &R::text),
                                     json::field("kind", &R::kind),
                                     json::field("speaker", &R::speaker),
                                     json::field("certainty", &R::certainty),
                                     json::field("source_message_ids", &R::source_message_ids),
                                 }};
  return r;
}

const json::Record<ReflectionDraft>& describe(json::Tag<ReflectionDraft>) {
  using R = ReflectionDraft;
  static const json::Record<R> r{"ReflectionDraft",
                                 {
                                     json::field("text", &R::text),
                                     json::field("kind", &R::kind),
                                     json::field("observation_ids", &R::observation_ids),
                                     json::field("confidence", &R::confidence),
                                     json::field("promote", &R::promote),
                                     json::field("reason", &R::reason),
                                 }};
  return r;
}

const json::Record<PolicyDecision>& describe(json::Tag<PolicyDecision>) {
  using R = PolicyDecision;
  static const json::Record<R> r{"PolicyDecision",
                                 {
                                     json::field("id", &R::id),
                                     json::field("promote", &R::promote),
                                     json::field("reason", &R::reason),
                                 }};
  return r;
}

const json::Record<NoteCharge>& describe(json::Tag<NoteCharge>) {
  using R = NoteCharge;
  static const json::Record<R> r{"NoteCharge",
                                 {
                                     json::field("stage", &R::stage),
                                     json::field("input_tokens", &R::input_tokens),
                                     json::field("output_tokens", &R::output_tokens),
                                     json::field("calls", &R::calls),
                                 }};
  return r;
}

const json::Record<MessageNote>& describe(json::Tag<MessageNote>) {
  using R = MessageNote;
  static const json::Record<R> r{"MessageNote",
                                 {
                                     json::field("message_id", &R::message_id),
                                     json::field("charge", &R::charge, json::may_end_array),
                                     json::field("context_tokens", &R::context_tokens, json::may_end_array),
                                     json::field("lookups", &R::lookups, json::may_end_array),
                                 }};
  return r;
}

const json::Record<TurnSummary>& describe(json::Tag<TurnSummary>) {
  using R = TurnSummary;
  static const json::Record<R> r{"TurnSummary",
                                 {
                                     json::field("key", &R::key),
                                     json::field("summary", &R::summary),
                                 }};
  return r;
}

namespace {

struct ObserverAnswer {
  std::vector<ObservationDraft> observations;
};

const json::Record<ObserverAnswer>& describe(json::Tag<ObserverAnswer>) {
  static const json::Record<ObserverAnswer> r{"ObserverOutput",
                                              {json::field("observations", &ObserverAnswer::observations)}};
  return r;
}

}  // namespace

const json::Record<ReflectorAnswer>& describe(json::Tag<ReflectorAnswer>) {
  using R = ReflectorAnswer;
  static const json::Record<R> r{"ReflectorOutput",
                                 {
                                     json::field("reflections", &R::reflections),
                                     json::field("discard_observation_ids", &R::discard_observation_ids),
                                 }};
  return r;
}

tl::expected<std::vector<ObservationDraft>, json::Error> read_observer_answer(std::string_view text) {
  auto answer = json::read_text<ObserverAnswer>(text);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return std::move(answer->observations);
}

tl::expected<ReflectorAnswer, json::Error> read_reflector_answer(std::string_view text) {
  return json::read_text<ReflectorAnswer>(text);
}

}  // namespace memory_domain::dag::payload
