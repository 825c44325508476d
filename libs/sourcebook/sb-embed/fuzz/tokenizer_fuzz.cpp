// Any text encodes to ids inside the vocabulary, never more than 512 of them,
// also through a character map made of the input's first bytes (a damaged map
// must never be read out of bounds).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/crypto/base64.hpp>
#include <sb_embed/tokenizer.hpp>

namespace {

// A small XLM-R style tokenizer.json: the Replace and Metaspace steps and a
// vocabulary with pieces of several lengths.
constexpr std::string_view kTokenizer = R"({"normalizer":{"type":"Sequence","normalizers":[
{"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "},{"type":"Replace","pattern":{"String":"\t"},"content":" "}]},
"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},
{"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true}]},
"post_processor":{"type":"RobertaProcessing","sep":["</s>",2],"cls":["<s>",0]},
"model":{"type":"Unigram","unk_id":3,"vocab":[["<s>",0.0],["<pad>",0.0],["</s>",0.0],["<unk>",0.0],
["▁",-2.0],["a",-3.0],["b",-3.5],["ab",-2.5],["▁ab",-2.0],["é",-4.0],["字",-5.0],["▁字字",-3.0],["\u0000",-6.0]]}})";

const sb_embed::tokenizer::Tokenizer& tokenizer() {
  static const auto made = sb_embed::tokenizer::Tokenizer::from_json(kTokenizer, "fuzz");
  if (!made) std::abort();
  return *made;
}

void check(const sb_embed::tokenizer::Tokenizer& t, std::string_view text) {
  auto ids = t.encode(text);
  if (ids.size() > sb_embed::tokenizer::kMaxTokens || ids.size() < 2) std::abort();
  for (std::int64_t id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= t.vocabulary_size()) std::abort();
  }
  (void)t.pieces(text.substr(0, 4096));
}

// The fuzz tokenizer with a Precompiled normalizer over `map` in front.
std::string with_map(std::string_view map) {
  std::string json(kTokenizer);
  const std::string_view anchor = R"([
{"type":"Replace")";
  std::string normalizer = R"([{"type":"Precompiled","precompiled_charsmap":")" +
                           platform::crypto::base64_encode(map) + R"("},
{"type":"Replace")";
  json.replace(json.find(anchor), anchor.size(), normalizer);
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(tokenizer(), input);
  // First byte k: a map of k units and up to 32 bytes of replacements, then the text.
  if (size > 0) {
    std::size_t units = data[0] % 32;
    std::size_t rest = std::min<std::size_t>(size - 1, units * 4 + 32);
    std::string map(4, '\0');
    std::uint32_t trie = static_cast<std::uint32_t>(std::min(units * 4, rest / 4 * 4));
    for (int i = 0; i < 4; ++i) map[static_cast<std::size_t>(i)] = static_cast<char>(trie >> (8 * i));
    map.append(input.substr(1, rest));
    auto made = sb_embed::tokenizer::Tokenizer::from_json(with_map(map), "fuzz");
    if (made) check(*made, input.substr(1 + rest));
  }
  return 0;
}
