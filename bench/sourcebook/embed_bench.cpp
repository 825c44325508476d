// The embedders against their baselines, in the same run:
// - embed_throughput: the neural embedder on 64 passages of about 1,600
//   characters (batches of 32) with a model of MiniLM's work per token, against
//   the runtime's Run on the same tensors, tokenised beforehand;
// - hash_embed_10mb: the hashing embedder on 10 MB of text, against SHA-256 of
//   the same words, split the same way.
// Each figure is the best of several rounds, ours and the baseline taking
// turns.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <platform/crypto/sha256.hpp>
#include <platform/onnx/onnx.hpp>
#include <platform/text/words.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_embed/hash.hpp>
#include <sb_embed/tokenizer.hpp>

#include "testing_support/onnx_model.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/unigram.hpp"

namespace {

using bench_support::compare;
using bench_support::target;

volatile double g_sink = 0;

std::string random_word(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(2, 9);
  std::uniform_int_distribution<int> letter(0, 25);
  std::string word;
  for (int n = length(rng); n > 0; --n) word.push_back(static_cast<char>('a' + letter(rng)));
  return word;
}

// Passages of about `size` characters: mostly words of the vocabulary, some
// that split into letters.
std::vector<std::string> passages(const std::vector<std::string>& words, std::size_t count, std::size_t size,
                                  std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> odd(0, 9);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    while (text.size() < size) {
      text += odd(rng) == 0 ? random_word(rng) : words[pick(rng)];
      text += odd(rng) == 0 ? ". " : " ";
    }
    out.push_back(std::move(text));
  }
  return out;
}

void bench_embed_throughput() {
  testing_support::TempDir dir("ov-embed-bench-");
  std::mt19937 rng(11);
  testing_support::onnx_model::Mlp mlp;
  testing_support::unigram::Tokenizer spec;
  spec.pieces = {{"<s>", 0}, {"<pad>", 0}, {"</s>", 0}, {"<unk>", 0}, {"▁", -3}};
  for (char c = 'a'; c <= 'z'; ++c) spec.pieces.emplace_back(std::string(1, c), -6);
  spec.pieces.emplace_back(".", -4);
  std::vector<std::string> words;
  std::uniform_real_distribution<double> score(-12, -5);
  while (spec.pieces.size() < static_cast<std::size_t>(mlp.vocabulary)) {
    std::string word = random_word(rng);
    words.push_back(word);
    spec.pieces.emplace_back("▁" + word, score(rng));
  }
  auto folder = dir.path() / "paraphrase-multilingual-MiniLM-L12-v2-q";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model.onnx", std::ios::binary) << testing_support::onnx_model::mlp(mlp);
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << testing_support::unigram::tokenizer_json(spec);
  const auto texts = passages(words, 64, 1600, rng);

  auto embedder = sb_embed::make_embedder("onnx:paraphrase-multilingual-MiniLM-L12-v2-q", dir.path());
  if (!embedder) {
    std::printf("embed_throughput: %s\n", embedder.error().message().c_str());
    return;
  }
  // Load the model before timing.
  if (auto warm = (*embedder)->embed(std::span(texts).first(1)); !warm) {
    std::printf("embed_throughput: %s\n", warm.error().message().c_str());
    return;
  }

  // The baseline's tensors: the same batches, tokenised and padded beforehand.
  auto tokenizer = sb_embed::tokenizer::Tokenizer::from_file(folder / "tokenizer.json");
  struct Batch {
    std::vector<std::int64_t> shape, ids, mask;
  };
  std::vector<Batch> batches;
  std::size_t tokens = 0;
  for (std::size_t at = 0; at < texts.size(); at += 32) {
    std::vector<std::vector<std::int64_t>> encoded;
    std::size_t longest = 0;
    for (std::size_t i = at; i < at + 32; ++i) {
      encoded.push_back(tokenizer->encode(texts[i]));
      longest = std::max(longest, encoded.back().size());
      tokens += encoded.back().size();
    }
    Batch batch;
    batch.shape = {32, static_cast<std::int64_t>(longest)};
    batch.ids.assign(32 * longest, tokenizer->pad_id());
    batch.mask.assign(32 * longest, 0);
    for (std::size_t row = 0; row < 32; ++row) {
      std::copy(encoded[row].begin(), encoded[row].end(), batch.ids.begin() + static_cast<std::ptrdiff_t>(row * longest));
      std::fill_n(batch.mask.begin() + static_cast<std::ptrdiff_t>(row * longest), encoded[row].size(), 1);
    }
    batches.push_back(std::move(batch));
  }
  auto session = platform::onnx::Session::open(*platform::onnx::runtime(), folder / "model.onnx", {});
  if (!session) {
    std::printf("embed_throughput: %s\n", session.error().c_str());
    return;
  }
  const std::string outputs[] = {"last_hidden_state"};
  std::printf("embed_throughput: 64 passages, %zu tokens\n", tokens);

  // The two take turns, seven rounds each: both run on every processor, and
  // a stretch of load on a shared machine then falls on both sides alike.
  const auto p = compare(
      7,
      [&] {
        auto vectors = (*embedder)->embed(texts);
        g_sink = g_sink + (vectors ? (*vectors)[0][0] : 0);
      },
      [&] {
        for (const Batch& batch : batches) {
          const platform::onnx::Int64Input inputs[] = {{"input_ids", batch.shape, batch.ids},
                                                       {"attention_mask", batch.shape, batch.mask}};
          auto ran = session->run(inputs, outputs);
          g_sink = g_sink + (ran ? (*ran)[0].data[0] : 0);
        }
      });
  target("embed_throughput", p, 1.2, "ms", 1e3);
}

void bench_hash_embed_10mb() {
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) words.push_back(random_word(rng));
  words.emplace_back("Straße");
  words.emplace_back("ÉCOLE");
  auto texts = passages(words, 10'000'000 / 1600, 1600, rng);
  sb_embed::hash::HashEmbedder embedder;
  const auto p = compare(
      3,
      [&] {
        auto vectors = embedder.embed(texts);
        g_sink = g_sink + (*vectors)[0][0];
      },
      [&] {
        for (const std::string& text : texts) {
          for (std::string_view word : platform::text::words(text))
            g_sink = g_sink + (*platform::crypto::sha256(word))[7];
        }
      });
  target("hash_embed_10mb", p, 1.3, "ms", 1e3);
}

}  // namespace

// Arguments name the figures to make (embed, hash); none makes both.
int main(int argc, char** argv) {
  setenv("OSTREL_VOVI_ONNXRUNTIME", OV_ONNXRUNTIME_LIBRARY, 0);
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  if (wanted("embed")) bench_embed_throughput();
  if (wanted("hash")) bench_hash_embed_10mb();
  std::printf("(checksum %.3f)\n", static_cast<double>(g_sink));
  return 0;
}
