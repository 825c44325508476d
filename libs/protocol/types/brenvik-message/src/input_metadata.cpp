/*
 * Converts the origin and skill bindings of a provenance to a JSON value and back. The identifiers
 * are not part of that value, so the reading side takes them from its caller and gathers the rest
 * from the metadata of the text parts.
 */
#include "brenvik_message/conversation/input_metadata.hpp"

#include <vector>

namespace brenvik_message::conversation::input_metadata {

namespace json = platform::json;

namespace {

// The metadata form as a record: both keys are left out when empty.
struct MetadataForm {
  std::optional<InputOrigin> origin;
  std::vector<SkillBinding> skills;
};

const json::Record<MetadataForm>& describe(json::Tag<MetadataForm>) {
  // Uses the key constants that from_metadata looks up, so writing and reading agree on the names.
  static const json::Record<MetadataForm> record{
      "InputMetadata",
      {
          json::field(kOriginKey, &MetadataForm::origin),
          json::field(kSkillBindingsKey, &MetadataForm::skills, json::defaulted, json::omit_when_empty),
      }};
  return record;
}

}  // namespace

std::optional<json::Value> metadata(const UserInputProvenance& provenance) {
  // Identifiers alone produce no metadata: the caller gets no value instead of an empty object.
  if (!provenance.origin && provenance.skills.empty()) return std::nullopt;
  return json::write_value(MetadataForm{provenance.origin, provenance.skills});
}

UserInputProvenance from_metadata(std::string input_id, std::string turn_id,
                                  std::span<const json::Value* const> text_part_metadata) {
  UserInputProvenance provenance{std::move(input_id), std::move(turn_id), std::nullopt, {}};
  for (const json::Value* metadata : text_part_metadata) {
    if (metadata == nullptr) continue;
    // Each key on its own: a value that does not read is passed over and a
    // later part may still give one.
    if (!provenance.origin) {
      // The first readable origin wins. If part 1 holds a malformed origin and parts 2 and 3 hold
      // valid ones, part 2's is kept.
      if (const json::Value* origin = metadata->find(kOriginKey)) {
        if (auto read = json::read_value<InputOrigin>(*origin)) provenance.origin = std::move(*read);
      }
    }
    // Emptiness doubles as "not found yet", so an empty list in one part lets a later part supply
    // the bindings. Origin and skills may come from different parts.
    if (provenance.skills.empty()) {
      if (const json::Value* skills = metadata->find(kSkillBindingsKey)) {
        if (auto read = json::read_value<std::vector<SkillBinding>>(*skills)) provenance.skills = std::move(*read);
      }
    }
  }
  return provenance;
}

}  // namespace brenvik_message::conversation::input_metadata

namespace brenvik_message::conversation {

std::optional<platform::json::Value> UserInputProvenance::metadata() const { return input_metadata::metadata(*this); }

UserInputProvenance UserInputProvenance::from_metadata(std::string input_id, std::string turn_id,
                                                       std::span<const platform::json::Value* const> text_part_metadata) {
  return input_metadata::from_metadata(std::move(input_id), std::move(turn_id), text_part_metadata);
}

}  // namespace brenvik_message::conversation
