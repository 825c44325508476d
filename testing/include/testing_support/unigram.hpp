#pragma once
// tokenizer.json files of the Unigram kind, as the published tokenizers
// library writes them for XLM-R style models: a normalizer sequence
// (a precompiled character map when given, then runs of spaces replaced by
// one), a Metaspace pre-tokenizer, and the "<s> $A </s>" template.

#include <string>
#include <utility>
#include <vector>

namespace testing_support::unigram {

struct Tokenizer {
  std::vector<std::pair<std::string, double>> pieces;  // id = index
  int unk_id = 3;
  std::string precompiled_charsmap;  // raw bytes; empty: no Precompiled normalizer
  bool collapse_spaces = true;       // Replace Regex " {2,}" with " "
  std::string prepend_scheme = "always";
  bool whitespace_split = true;  // Sequence [WhitespaceSplit, Metaspace], else Metaspace alone
};

std::string tokenizer_json(const Tokenizer& tokenizer);

// The JSON string literal of `text` (quotes included).
std::string json_string(const std::string& text);

}  // namespace testing_support::unigram
