/*
 * Splits an imported conversation into turns, counts them or keeps only the first few, and gives
 * its types their JSON tables. The first message and each one not from the assistant open a turn;
 * other assistant messages join the turn before them. That rule is written out in three functions,
 * so a change to it must be made in all of them.
 */
#include "memory_domain/transcript.hpp"

namespace memory_domain::transcript {

std::vector<Turn> Transcript::turns() const {
  std::vector<Turn> out;
  for (const ImportedMessage& m : messages) {
    // The test for an empty list comes first because a leading assistant message has no turn to
    // join and opens its own.
    if (!out.empty() && m.role == ImportedRole::kAssistant) out.back().push_back(m);
    else out.push_back(Turn{m});
  }
  return out;
}

// Equals turns().size() without copying the messages.
std::uint64_t Transcript::turn_count() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (i == 0 || messages[i].role != ImportedRole::kAssistant) ++n;
  return n;
}

Transcript Transcript::truncated(std::optional<std::uint64_t> limit) const {
  // A limit of 0 means no limit, not an empty transcript.
  if (!limit || *limit == 0) return *this;
  Transcript out{title, source, path, {}};
  std::uint64_t opened = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i == 0 || messages[i].role != ImportedRole::kAssistant) ++opened;
    // Stops at the message that opens one turn too many, so the last kept turn keeps its replies.
    // With limit 1, user, assistant, assistant, user keeps the first three.
    if (opened > *limit) break;
    out.messages.push_back(messages[i]);
  }
  return out;
}

const json::Enum<ImportedRole>& describe(json::Tag<ImportedRole>) {
  static const json::Enum<ImportedRole> e{
      "ImportedRole", {{ImportedRole::kUser, "user"}, {ImportedRole::kAssistant, "assistant"}}};
  return e;
}

const json::Record<ImportedMessage>& describe(json::Tag<ImportedMessage>) {
  using R = ImportedMessage;
  static const json::Record<R> r{"ImportedMessage",
                                 {
                                     json::field("role", &R::role),
                                     json::field("content", &R::content),
                                     json::field("timestamp", &R::timestamp, json::null_when_absent,
                                                 json::may_end_array),
                                 }};
  return r;
}

const json::Record<Transcript>& describe(json::Tag<Transcript>) {
  using R = Transcript;
  static const json::Record<R> r{"Transcript",
                                 {
                                     json::field("title", &R::title),
                                     json::field("source", &R::source),
                                     json::field("path", &R::path, json::null_when_absent, json::may_end_array),
                                     json::field("messages", &R::messages),
                                 }};
  return r;
}

}  // namespace memory_domain::transcript
