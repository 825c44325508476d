/*
 * Runs a sentence-embedding model and turns its output per token into one unit-length vector per
 * text. FastEmbedder::create checks the name and stores a loader; the first non-empty embed calls
 * that loader under the mutex, and later calls reuse the model. The ONNX loader fetches what is
 * missing, then opens the tokenizer, the runtime and the session, in that order. Texts then pass
 * through OnnxModel in batches. Failures travel as short reasons meant for the user, while the
 * technical detail goes to the log.
 */
#include "sb_embed/fast.hpp"

#include <cmath>
#include <exception>

#include <brenvik_storage/verified_write_adapter.hpp>
#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/crypto/hex.hpp>
#include <platform/crypto/sha256.hpp>
#include <platform/log/log.hpp>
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

const platform::log::Logger& fast_log() {
  static const platform::log::Logger logger("sb_embed::fast");
  return logger;
}

// The bare tl::unexpected converts to whichever expected type the caller returns, so functions
// with different value types can share this helper.
tl::unexpected<std::string> refuse(std::string_view reason) { return tl::unexpected(std::string(reason)); }

// Fetches `file` of `model` from the hub at `url` and installs it in `folder`
// as `name`, atomically and only when its digest is the pinned one.
tl::expected<void, std::string> fetch(const std::string& url, const hub::Model& model, const hub::File& file,
                                      const std::filesystem::path& folder, std::string_view name) {
  const std::string address = hub::file_url(url, model, file);
  // Splits a failure in two: `detail` goes to the log with the address, and only `reason` travels
  // back to the user.
  auto failed = [&](std::string_view reason, std::string_view detail) {
    fast_log().warn("model file not installed", {{"url", address}, {"error", std::string(detail)}});
    return refuse(reason);
  };
  ostrel_http::ClientOptions options;
  options.redirects = ostrel_http::RedirectPolicy::limited(10);
  auto client = ostrel_http::Client::create(std::move(options));
  if (!client) return failed(reason::kUnreachable, client.error().message());
  platform::async::CancellationToken token;
  auto response = client->execute(ostrel_http::Request::get(address), token);
  if (!response) return failed(reason::kUnreachable, response.error().message());
  // Any status other than 200 ends here, so an error page is neither hashed nor reported as a
  // damaged file.
  if (response->status() != 200) return failed(reason::kUnreachable, "HTTP " + std::to_string(response->status()));
  // An announced length over the limit is refused before the body is read. The header may be
  // absent, so the same limit is also passed to read_all.
  if (auto length = response->content_length(); length && *length > kMaxFetchBytes) {
    return failed(reason::kDamaged, "announced " + std::to_string(*length) + " bytes, beyond 1 GiB");
  }
  auto body = response->body().read_all(token, kMaxFetchBytes);
  if (!body) return failed(reason::kUnreachable, body.error().message());
  auto digest = platform::crypto::sha256(*body);
  if (!digest) return failed(reason::kBroke, digest.error().message());
  // The digest is checked on the bytes in memory, before anything is installed. The comparison is
  // of text, so the letter case of the pin matters.
  if (const std::string got = platform::crypto::to_hex(*digest); got != file.sha256) {
    return failed(reason::kDamaged, "SHA-256 " + got + " of " + std::to_string(body->size()) + " bytes, pinned " +
                                        file.sha256);
  }
  auto installed = brenvik_storage::verified_write_adapter::install(folder.parent_path(), folder / name, *body);
  if (!installed) return failed(reason::kNotSaved, (folder / name).string() + ": " + installed.error().message());
  fast_log().info("model file installed", {{"url", address}, {"bytes", static_cast<std::uint64_t>(body->size())}});
  return {};
}

// Holds an opened session with its tokenizer, plus the two facts the loader found out about the
// graph: which output to read and whether it takes token types.
class OnnxModel final : public LoadedModel {
 public:
  OnnxModel(tokenizer::Tokenizer tokenizer, platform::onnx::Session session, std::string output, bool token_types)
      : tokenizer_(std::move(tokenizer)),
        session_(std::move(session)),
        output_(std::move(output)),
        token_types_(token_types) {}

  // Encodes the texts, pads them into one rectangle, runs the graph once and averages each row's
  // token vectors. The result has one vector per text, in the order given.
  tl::expected<std::vector<Vector>, std::string> embed_batch(std::span<const std::string> texts) override {
    std::vector<std::vector<std::int64_t>> encoded;
    std::size_t longest = 0;
    for (const std::string& text : texts) {
      // encode cuts at its default of kMaxTokens ids, so the part of a long text beyond that has
      // no influence on its vector.
      encoded.push_back(tokenizer_.encode(text));
      longest = std::max(longest, encoded.back().size());
    }
    const std::size_t batch = texts.size();
    // Rows lie one after another, each `longest` wide. With texts of 3 and 5 ids there are 10
    // cells: the second row starts at index 5, and the first row's mask reads 1 1 1 0 0.
    std::vector<std::int64_t> ids(batch * longest, tokenizer_.pad_id());
    std::vector<std::int64_t> mask(batch * longest, 0);
    for (std::size_t row = 0; row < batch; ++row) {
      std::copy(encoded[row].begin(), encoded[row].end(), ids.begin() + static_cast<std::ptrdiff_t>(row * longest));
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(row * longest), encoded[row].size(), 1);
    }
    // All zeros, marking each text as a single segment; left empty when the graph has no such
    // input.
    std::vector<std::int64_t> types(token_types_ ? ids.size() : 0, 0);
    const std::int64_t shape[] = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(longest)};
    std::vector<platform::onnx::Int64Input> inputs = {{"input_ids", shape, ids}, {"attention_mask", shape, mask}};
    if (token_types_) inputs.push_back({"token_type_ids", shape, types});
    const std::string outputs[] = {output_};
    auto ran = session_.run(inputs, outputs);
    if (!ran) {
      fast_log().warn("the model could not embed a batch", {{"error", ran.error()}});
      return refuse(reason::kRunFailed);
    }
    const platform::onnx::FloatOutput& hidden = ran->front();
    // The pointer arithmetic below relies on this shape. The count of dimensions is tested first
    // because the other tests index into it.
    if (hidden.shape.size() != 3 || hidden.shape[0] != shape[0] || hidden.shape[1] != shape[1] || hidden.shape[2] <= 0) {
      fast_log().warn("the model's output is not shaped [batch, sequence, width]", {{"output", output_}});
      return refuse(reason::kUnusable);
    }
    const auto width = static_cast<std::size_t>(hidden.shape[2]);
    std::vector<Vector> out;
    out.reserve(batch);
    for (std::size_t row = 0; row < batch; ++row) {
      // The mean over the tokens the mask keeps, then unit length.
      std::vector<double> sum(width, 0.0);
      // Padding cells lie after the first `kept` tokens and are left out, so a text's mean does
      // not take in the filler added for a longer neighbour.
      std::size_t kept = encoded[row].size();
      for (std::size_t t = 0; t < kept; ++t) {
        // With longest 5 and width 4, token 2 of row 1 starts at (1 * 5 + 2) * 4 = 28.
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
      // A mean of (3, 4) has norm 5 and becomes (0.6, 0.8). A zero mean stays a zero vector
      // instead of dividing by zero.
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

// The result points into a constant table, so it stays valid for the whole run and an embedder can
// keep it.
const ModelChoice* find_model(std::string_view name) {
  for (const ModelChoice& choice : kModels) {
    if (choice.name == name) return &choice;
  }
  return nullptr;
}

Loader onnx_loader(hub::Source source) {
  return [source = std::move(source)](const ModelChoice& choice, const std::filesystem::path& folder)
             -> tl::expected<std::unique_ptr<LoadedModel>, std::string> {
    // The pins are looked up by folder, not by model name, so two names that share a folder share
    // one pin.
    const hub::Pins& pins = source.pins ? *source.pins : hub::product_pins();
    const auto pinned = pins.find(choice.folder);
    for (std::string_view name : {kModelFile, kTokenizerFile}) {
      // With the error_code overload a file system error does not throw; the file simply counts as
      // missing. A file already in place skips the fetch, so after a failure on the second file a
      // retry need not download the first again.
      std::error_code error;
      if (std::filesystem::is_regular_file(folder / name, error)) continue;
      // Testing `pinned` here is also what makes the dereference below valid.
      if (source.url.empty() || pinned == pins.end()) {
        fast_log().warn("model file missing and not fetched", {{"path", (folder / name).string()}});
        return refuse(reason::kMissing);
      }
      const hub::File& file = name == kModelFile ? pinned->second.model : pinned->second.tokenizer;
      if (auto fetched = fetch(source.url, pinned->second, file, folder, name); !fetched) {
        return tl::unexpected(fetched.error());
      }
    }
    auto unusable = [&](std::string_view detail) {
      fast_log().warn("model files could not be opened", {{"folder", folder.string()}, {"error", std::string(detail)}});
      return refuse(reason::kUnusable);
    };
    auto tokenizer = tokenizer::Tokenizer::from_file(folder / kTokenizerFile);
    if (!tokenizer) return unusable(tokenizer.error().text);
    auto runtime = platform::onnx::runtime();
    if (!runtime) {
      fast_log().warn("ONNX Runtime could not be loaded", {{"error", runtime.error()}});
      return refuse(reason::kNoRuntime);
    }
    auto session = platform::onnx::Session::open(*runtime, folder / kModelFile, {});
    if (!session) return unusable(session.error());
    const auto& inputs = session->input_names();
    auto has = [&](std::string_view name) { return std::find(inputs.begin(), inputs.end(), name) != inputs.end(); };
    if (!has("input_ids") || !has("attention_mask")) return unusable("no input_ids and attention_mask inputs");
    const auto& outputs = session->output_names();
    if (outputs.empty()) return unusable("no outputs");
    // Without an output of the preferred name the first one is taken; embed_batch checks its shape
    // on each run.
    bool named = std::find(outputs.begin(), outputs.end(), "last_hidden_state") != outputs.end();
    std::string output = named ? "last_hidden_state" : outputs.front();
    // Settled before the session is moved on the next line, since `inputs` may refer to data
    // inside it.
    bool token_types = has("token_type_ids");
    return std::make_unique<OnnxModel>(std::move(*tokenizer), std::move(*session), std::move(output), token_types);
  };
}

FastEmbedder::FastEmbedder(std::string name, std::filesystem::path models_folder, const ModelChoice* choice,
                           Loader loader)
    : name_(std::move(name)), models_folder_(std::move(models_folder)), choice_(choice), loader_(std::move(loader)) {}

// The name is checked before anything is built, so an embedder made here has a non-null choice,
// which model_folder and embed_locked dereference.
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
                                                                             hub::Source source) {
  return create(model_name, std::move(models_folder), onnx_loader(std::move(source)));
}

// Waits for the mutex, so a call made during a load or an embedding blocks until that work is
// done.
bool FastEmbedder::loaded() const {
  std::lock_guard lock(mutex_);
  return model_ != nullptr;
}

tl::expected<std::vector<Vector>, EmbedError> FastEmbedder::embed(std::span<const std::string> texts) {
  // Returns before the lock, so an empty request neither loads the model nor fails after an
  // earlier exception.
  if (texts.empty()) return std::vector<Vector>{};
  std::lock_guard lock(mutex_);
  if (poisoned_) return tl::unexpected(EmbedError::model_failed("model lock poisoned"));
  // An exception under the lock leaves the model in an unknown state: every
  // later call is refused, as a poisoned lock would be.
  try {
    // Errors returned from here do not set poisoned_; only an exception does, so an ordinary
    // failure can be retried on the same embedder.
    return embed_locked(texts);
  } catch (const std::exception& e) {
    poisoned_ = true;
    fast_log().error("the embedding model threw", {{"model", name_}, {"error", std::string(e.what())}});
  } catch (...) {
    poisoned_ = true;
    fast_log().error("the embedding model threw", {{"model", name_}});
  }
  return tl::unexpected(EmbedError::model_failed(std::string(reason::kBroke)));
}

// The caller must hold mutex_, since this reads and sets model_ without locking.
tl::expected<std::vector<Vector>, EmbedError> FastEmbedder::embed_locked(std::span<const std::string> texts) {
  if (model_ == nullptr) {
    auto span = platform::log::Span::open(platform::log::Level::kInfo, "sb_embed::fast", "embed.load_model",
                                          {"model"}, {{"model", name_}});
    auto entered = span.enter();
    auto made = loader_(*choice_, model_folder());
    // model_ stays null on failure, so the next non-empty call runs the loader again.
    if (!made) return tl::unexpected(EmbedError::model_failed(made.error()));
    model_ = std::move(*made);
  }
  std::vector<Vector> out;
  out.reserve(texts.size());
  // 70 texts go out as batches of 32, 32 and 6.
  for (std::size_t at = 0; at < texts.size(); at += kBatchSize) {
    auto batch = model_->embed_batch(texts.subspan(at, std::min(kBatchSize, texts.size() - at)));
    // One failed batch fails the whole call and drops the vectors already made, so a caller never
    // gets a partial list. The model itself stays loaded.
    if (!batch) return tl::unexpected(EmbedError::model_failed(batch.error()));
    for (Vector& vector : *batch) out.push_back(std::move(vector));
  }
  return out;
}

}  // namespace sb_embed::fast
