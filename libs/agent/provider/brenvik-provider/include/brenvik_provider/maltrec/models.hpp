#pragma once
// The two hosted models of the maker's service. Each function builds a new,
// independent descriptor; any thread.

#include <string_view>

#include "brenvik_message/model.hpp"

namespace brenvik_provider::maltrec::models {

// Provider "maltrec", family "ostrel", a tokenizer without id at 4.0
// characters per token, no prices, 128000 tokens of context and 16384 of
// output, text only with tool calls and a temperature, active.
brenvik_message::model::ModelInfo ostrel_model(std::string_view id, std::string_view name);

brenvik_message::model::ModelInfo ostrel_tarvane();  // "ostrel/tarvane"
brenvik_message::model::ModelInfo ostrel_pennox();   // "ostrel/pennox"

}  // namespace brenvik_provider::maltrec::models
