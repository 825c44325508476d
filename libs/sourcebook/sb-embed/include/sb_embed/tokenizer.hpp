#pragma once
// The tokenizer of the neural embedder's models: a tokenizer.json of the
// Unigram kind (XLM-R's SentencePiece vocabulary), read and applied in-tree.
//
// Supported parts: the normalizers Sequence, Precompiled (SentencePiece's
// character map) and Replace (a string or a regular expression); the
// pre-tokenizers Metaspace, WhitespaceSplit and Sequence; the Unigram model;
// and the "<s> $A </s>" post-processor, as Template or Roberta. Anything else
// is refused when the file is read.
//
// Immutable once made; copies share the vocabulary; any thread may encode.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "sb_embed/embedder.hpp"

namespace sb_embed::tokenizer {

// The models' longest input, start and end tokens included.
inline constexpr std::size_t kMaxTokens = 512;

class Tokenizer {
 public:
  // `ModelFailed` naming the file (and, for damaged JSON, line and column).
  static tl::expected<Tokenizer, EmbedError> from_file(const std::filesystem::path& path);
  // `origin` names the text in error messages.
  static tl::expected<Tokenizer, EmbedError> from_json(std::string_view json, std::string_view origin);

  // The ids of `text` between the start and end tokens, cut so that the
  // whole holds at most `max_tokens` ids.
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens = kMaxTokens) const;
  // The pieces of `text` without start and end tokens; an unknown stretch is
  // shown as its own text.
  std::vector<std::string> pieces(std::string_view text) const;
  // The text after the normalizers.
  std::string normalize(std::string_view text) const;

  std::int64_t pad_id() const;
  std::size_t vocabulary_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace sb_embed::tokenizer
