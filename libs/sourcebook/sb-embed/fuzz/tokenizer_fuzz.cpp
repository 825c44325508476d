// Any text encodes to ids inside the vocabulary, never more than 512 of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <sb_embed/tokenizer.hpp>

namespace {

// A small XLM-R style tokenizer.json: a character map with a few NFKC entries
// is not needed to reach every path of the lattice, so the fuzzer uses the
// Replace and Metaspace steps and a vocabulary with pieces of several lengths.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& t = tokenizer();
  auto ids = t.encode(text);
  if (ids.size() > sb_embed::tokenizer::kMaxTokens || ids.size() < 2) std::abort();
  for (std::int64_t id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= t.vocabulary_size()) std::abort();
  }
  (void)t.pieces(text.substr(0, 4096));
  return 0;
}
