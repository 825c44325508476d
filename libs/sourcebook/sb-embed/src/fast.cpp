#include "sb_embed/fast.hpp"

#include <cmath>
#include <exception>

#include <brenvik_storage/verified_write_adapter.hpp>
#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/log/span.hpp>
#include <platform/onnx/onnx.hpp>

#include "sb_embed/tokenizer.hpp"

namespace sb_embed::fast {
namespace {

// The two names of the quantised export share its folder.
constexpr ModelChoice kModels[] = {
    {"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2", "paraphrase-multilingual-MiniLM-L12-v2-q"},
    {"paraphrase-multilingual-MiniLM-L12-v2-q", "paraphrase-multilingual-MiniLM-L12-v2-q"},
    {"paraphrase-multilingual-MiniLM-L12-v2", "paraphrase-multilingual-MiniLM-L12-v2"},
    {"intfloat/multilingual-e5-small", "multilingual-e5-small"},
};

constexpr std::string_view kModelFile = "model.onnx";
constexpr std::string_view kTokenizerFile = "tokenizer.json";
// A fetched model file is refused beyond this size.
constexpr std::size_t kMaxFetchBytes = std::size_t{1} << 30;

// Fetches `<source>/<folder name>/<file>` and installs it atomically in `folder`.
tl::expected<void, std::string> fetch(const std::string& source, const std::filesystem::path& folder,
                                      std::string_view file) {
  std::string base = source;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/" + folder.filename().string() + "/" + std::string(file);
  ostrel_http::ClientOptions options;
  options.redirects = ostrel_http::RedirectPolicy::limited(10);
  auto client = ostrel_http::Client::create(std::move(options));
  if (!client) return tl::unexpected(client.error().message());
  platform::async::CancellationToken token;
  auto response = client->execute(ostrel_http::Request::get(url), token);
  if (!response) return tl::unexpected("cannot fetch " + url + ": " + response.error().message());
  if (response->status() != 200) {
    return tl::unexpected("cannot fetch " + url + ": HTTP " + std::to_string(response->status()));
  }
  if (auto length = response->content_length(); length && *length > kMaxFetchBytes) {
    return tl::unexpected("cannot fetch " + url + ": larger than 1 GiB");
  }
  auto body = response->body().read_all(token, kMaxFetchBytes);
  if (!body) return tl::unexpected("cannot fetch " + url + ": " + body.error().message());
  auto installed = brenvik_storage::verified_write_adapter::install(folder.parent_path(), folder / file, *body);
  if (!installed) return tl::unexpected("cannot save " + (folder / file).string() + ": " + installed.error().message());
  return {};
}

class OnnxModel final : public LoadedModel {
 public:
  OnnxModel(tokenizer::Tokenizer tokenizer, platform::onnx::Session session, std::string output, bool token_types)
      : tokenizer_(std::move(tokenizer)),
        session_(std::move(session)),
        output_(std::move(output)),
        token_types_(token_types) {}

  tl::expected<std::vector<Vector>, std::string> embed_batch(std::span<const std::string> texts) override {
    std::vector<std::vector<std::int64_t>> encoded;
    std::size_t longest = 0;
    for (const std::string& text : texts) {
      encoded.push_back(tokenizer_.encode(text));
      longest = std::max(longest, encoded.back().size());
    }
    const std::size_t batch = texts.size();
    std::vector<std::int64_t> ids(batch * longest, tokenizer_.pad_id());
    std::vector<std::int64_t> mask(batch * longest, 0);
    for (std::size_t row = 0; row < batch; ++row) {
      std::copy(encoded[row].begin(), encoded[row].end(), ids.begin() + static_cast<std::ptrdiff_t>(row * longest));
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(row * longest), encoded[row].size(), 1);
    }
    std::vector<std::int64_t> types(token_types_ ? ids.size() : 0, 0);
    const std::int64_t shape[] = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(longest)};
    std::vector<platform::onnx::Int64Input> inputs = {{"input_ids", shape, ids}, {"attention_mask", shape, mask}};
    if (token_types_) inputs.push_back({"token_type_ids", shape, types});
    const std::string outputs[] = {output_};
    auto ran = session_.run(inputs, outputs);
    if (!ran) return tl::unexpected(ran.error());
    const platform::onnx::FloatOutput& hidden = ran->front();
    if (hidden.shape.size() != 3 || hidden.shape[0] != shape[0] || hidden.shape[1] != shape[1] || hidden.shape[2] <= 0) {
      return tl::unexpected("output " + output_ + " is not shaped [batch, sequence, width]");
    }
    const auto width = static_cast<std::size_t>(hidden.shape[2]);
    std::vector<Vector> out;
    out.reserve(batch);
    for (std::size_t row = 0; row < batch; ++row) {
      // The mean over the tokens the mask keeps, then unit length.
      std::vector<double> sum(width, 0.0);
      std::size_t kept = encoded[row].size();
      for (std::size_t t = 0; t < kept; ++t) {
        const float* token = hidden.data.data() + (row * longest + t) * width;
        for (std::size_t k = 0; k < width; ++k) sum[k] += token[k];
      }
      double norm = 0;
      for (double& v : sum) {
        v /= static_cast<double>(std::max<std::size_t>(kept, 1));
        norm += v * v;
      }
      norm = std::sqrt(norm);
      Vector vector(width);
      for (std::size_t k = 0; k < width; ++k) vector[k] = static_cast<float>(norm > 0 ? sum[k] / norm : 0.0);
      out.push_back(std::move(vector));
    }
    return out;
  }

 private:
  tokenizer::Tokenizer tokenizer_;
  platform::onnx::Session session_;
  std::string output_;
  bool token_types_;
};

}  // namespace

const ModelChoice* find_model(std::string_view name) {
  for (const ModelChoice& choice : kModels) {
    if (choice.name == name) return &choice;
  }
  return nullptr;
}

Loader onnx_loader(std::string model_source) {
  return [source = std::move(model_source)](const ModelChoice&, const std::filesystem::path& folder)
             -> tl::expected<std::unique_ptr<LoadedModel>, std::string> {
    for (std::string_view file : {kModelFile, kTokenizerFile}) {
      std::error_code error;
      if (std::filesystem::is_regular_file(folder / file, error)) continue;
      if (source.empty()) return tl::unexpected("no " + std::string(file) + " in " + folder.string());
      if (auto fetched = fetch(source, folder, file); !fetched) return tl::unexpected(fetched.error());
    }
    auto tokenizer = tokenizer::Tokenizer::from_file(folder / kTokenizerFile);
    if (!tokenizer) return tl::unexpected(tokenizer.error().text);
    auto runtime = platform::onnx::runtime();
    if (!runtime) return tl::unexpected(runtime.error());
    auto session = platform::onnx::Session::open(*runtime, folder / kModelFile, {});
    if (!session) return tl::unexpected(session.error());
    const auto& inputs = session->input_names();
    auto has = [&](std::string_view name) { return std::find(inputs.begin(), inputs.end(), name) != inputs.end(); };
    if (!has("input_ids") || !has("attention_mask")) {
      return tl::unexpected(std::string("the model has no input_ids and attention_mask inputs"));
    }
    const auto& outputs = session->output_names();
    if (outputs.empty()) return tl::unexpected(std::string("the model has no outputs"));
    bool named = std::find(outputs.begin(), outputs.end(), "last_hidden_state") != outputs.end();
    std::string output = named ? "last_hidden_state" : outputs.front();
    bool token_types = has("token_type_ids");
    return std::make_unique<OnnxModel>(std::move(*tokenizer), std::move(*session), std::move(output), token_types);
  };
}

FastEmbedder::FastEmbedder(std::string name, std::filesystem::path models_folder, const ModelChoice* choice,
                           Loader loader)
    : name_(std::move(name)), models_folder_(std::move(models_folder)), choice_(choice), loader_(std::move(loader)) {}

tl::expected<std::shared_ptr<FastEmbedder>, EmbedError> FastEmbedder::create(std::string_view model_name,
                                                                             std::filesystem::path models_folder,
                                                                             Loader loader) {
  const ModelChoice* choice = find_model(model_name);
  if (choice == nullptr) {
    return tl::unexpected(EmbedError::unknown_embedder(std::string(kEnginePrefix) + ":" + std::string(model_name)));
  }
  return std::make_shared<FastEmbedder>(std::string(model_name), std::move(models_folder), choice, std::move(loader));
}

tl::expected<std::shared_ptr<FastEmbedder>, EmbedError> FastEmbedder::create(std::string_view model_name,
                                                                             std::filesystem::path models_folder,
                                                                             std::string model_source) {
  return create(model_name, std::move(models_folder), onnx_loader(std::move(model_source)));
}

bool FastEmbedder::loaded() const {
  std::lock_guard lock(mutex_);
  return model_ != nullptr;
}

tl::expected<std::vector<Vector>, EmbedError> FastEmbedder::embed(std::span<const std::string> texts) {
  if (texts.empty()) return std::vector<Vector>{};
  std::lock_guard lock(mutex_);
  if (poisoned_) return tl::unexpected(EmbedError::model_failed("model lock poisoned"));
  // An exception under the lock leaves the model in an unknown state: every
  // later call is refused, as a poisoned lock would be.
  try {
    return embed_locked(texts);
  } catch (const std::exception& e) {
    poisoned_ = true;
    return tl::unexpected(EmbedError::model_failed(e.what()));
  } catch (...) {
    poisoned_ = true;
    return tl::unexpected(EmbedError::model_failed("unknown exception"));
  }
}

tl::expected<std::vector<Vector>, EmbedError> FastEmbedder::embed_locked(std::span<const std::string> texts) {
  if (model_ == nullptr) {
    auto span = platform::log::Span::open(platform::log::Level::kInfo, "sb_embed::fast", "embed.load_model",
                                          {"model"}, {{"model", name_}});
    auto entered = span.enter();
    auto made = loader_(*choice_, model_folder());
    if (!made) return tl::unexpected(EmbedError::model_failed(made.error()));
    model_ = std::move(*made);
  }
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (std::size_t at = 0; at < texts.size(); at += kBatchSize) {
    auto batch = model_->embed_batch(texts.subspan(at, std::min(kBatchSize, texts.size() - at)));
    if (!batch) return tl::unexpected(EmbedError::model_failed(batch.error()));
    for (Vector& vector : *batch) out.push_back(std::move(vector));
  }
  return out;
}

}  // namespace sb_embed::fast
