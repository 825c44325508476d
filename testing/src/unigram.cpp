/*
 * Builds the JSON text that describes a Unigram tokenizer, so that a test can define one in code.
 * tokenizer_json joins fixed JSON fragments with the caller's settings, and the helpers turn
 * bytes, scores and pieces into valid JSON values. A piece's position in the vocabulary is its id,
 * which ties the special tokens and unk_id to the order of the list.
 */
#include "testing_support/unigram.hpp"

#include <cstdint>
#include <cstdio>

namespace testing_support::unigram {
namespace {

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first. The bound
// is i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap for fewer than
// two bytes.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // One or two bytes may be left over, and '=' fills the group to four characters: "M" (0x4D)
  // gives indexes 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Seventeen significant digits are enough to read the same double back. A whole number gets ".0"
// so that it stays a float in the JSON: -2 becomes "-2.0", while 1e+20 already has its 'e'.
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  std::string text = buffer;
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string tokenizer_json(const Tokenizer& tokenizer) {
  // Linear search for the first piece with this text; a piece that is not in the list gives id 0.
  auto id_of = [&](const std::string& piece) {
    for (std::size_t i = 0; i < tokenizer.pieces.size(); ++i) {
      if (tokenizer.pieces[i].first == piece) return static_cast<int>(i);
    }
    return 0;
  };
  std::string normalizers;
  if (!tokenizer.precompiled_charsmap.empty()) {
    normalizers += R"({"type":"Precompiled","precompiled_charsmap":")" + base64(tokenizer.precompiled_charsmap) + "\"}";
  }
  if (tokenizer.collapse_spaces) {
    // The comma depends on whether the charsmap entry was written, so one, both or neither
    // normalizer gives a valid list.
    if (!normalizers.empty()) normalizers += ",";
    normalizers += R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "})";
  }
  std::string metaspace = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":")" + tokenizer.prepend_scheme +
                          R"(","split":true})";
  std::string pre = tokenizer.whitespace_split
                        ? R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},)" + metaspace + "]}"
                        : metaspace;
  int bos = id_of("<s>");
  int eos = id_of("</s>");
  std::string out = R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[],)";
  out += R"("normalizer":{"type":"Sequence","normalizers":[)" + normalizers + "]},";
  out += "\"pre_tokenizer\":" + pre + ",";
  out += R"("post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},)"
         R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}],"pair":[],)"
         R"("special_tokens":{"<s>":{"id":"<s>","ids":[)" +
         std::to_string(bos) + R"(],"tokens":["<s>"]},"</s>":{"id":"</s>","ids":[)" + std::to_string(eos) +
         R"(],"tokens":["</s>"]}}},)";
  out += R"("decoder":null,"model":{"type":"Unigram","unk_id":)" + std::to_string(tokenizer.unk_id) + R"(,"vocab":[)";
  for (std::size_t i = 0; i < tokenizer.pieces.size(); ++i) {
    if (i > 0) out += ",";
    out += "[" + json_string(tokenizer.pieces[i].first) + "," + number(tokenizer.pieces[i].second) + "]";
  }
  out += R"(],"byte_fallback":false}})";
  return out;
}

}  // namespace testing_support::unigram
