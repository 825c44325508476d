/*
 * Describes the two Ostrel models Maltrec offers, which differ only in id and name.
 */
#include "brenvik_provider/maltrec/models.hpp"

#include "brenvik_provider_catalog/capability_sets.hpp"

namespace brenvik_provider::maltrec::models {

using brenvik_message::model::ModelInfo;

ModelInfo ostrel_model(std::string_view id, std::string_view name) {
  ModelInfo m;
  m.id = std::string(id);
  m.provider_id = "maltrec";
  m.name = std::string(name);
  m.family = "ostrel";
  // With no tokenizer id, only the ratio is given: at 4.0, 400 characters stand for about 100
  // tokens.
  m.tokenizer = {.id = std::nullopt, .chars_per_token = 4.0f};
  m.cost = {};
  m.limit = {.context = 128000, .output = 16384};
  m.capabilities = brenvik_provider_catalog::capability_sets::kH;
  m.status = brenvik_message::model::ModelStatus::Active;
  return m;
}

// `MaltrecProvider::with_model` matches these same ids, so change both places together.
ModelInfo ostrel_tarvane() { return ostrel_model("ostrel/tarvane", "Ostrel Tarvane"); }
ModelInfo ostrel_pennox() { return ostrel_model("ostrel/pennox", "Ostrel Pennox"); }

}  // namespace brenvik_provider::maltrec::models
