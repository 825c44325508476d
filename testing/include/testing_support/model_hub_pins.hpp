#pragma once
// The neural embedder's pins for a loopback ModelHub: every model folder the
// product knows points at the hub's small model. Header-only, for tests that
// link sb_embed.

#include <memory>
#include <string>

#include <sb_embed/hub.hpp>

#include "testing_support/model_hub.hpp"

namespace testing_support::model_hub {

inline sb_embed::hub::Model model_of(const ModelHub& hub) {
  return {std::string(ModelHub::kRepository), std::string(ModelHub::kRevision),
          {std::string(ModelHub::kModelPath), hub.model_sha256()},
          {std::string(ModelHub::kTokenizerPath), hub.tokenizer_sha256()}};
}

inline std::shared_ptr<const sb_embed::hub::Pins> pins_of(const sb_embed::hub::Model& model) {
  auto pins = std::make_shared<sb_embed::hub::Pins>();
  for (const auto& [folder, unused] : sb_embed::hub::product_pins()) pins->emplace(folder, model);
  return pins;
}

inline std::shared_ptr<const sb_embed::hub::Pins> pins_of(const ModelHub& hub) { return pins_of(model_of(hub)); }

// Where `hub` serves from, with its pins.
inline sb_embed::hub::Source source_of(const ModelHub& hub) { return {hub.url(), pins_of(hub)}; }

}  // namespace testing_support::model_hub
