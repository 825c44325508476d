/*
 * Runs the neural embedder end to end on a tiny model whose right vectors can be worked out by
 * hand, then swaps parts of it to reach the failure paths. Most tests write or download model.onnx
 * and tokenizer.json into a temporary models folder, call embed and compare with the mean of the
 * tokens' table rows. Others inject a loader that counts calls, fails or throws, which shows
 * batching, single loading and retry without a real model. The last ones cover downloads checked
 * against pinned digests, and the fallback to hashing when the runtime cannot be loaded. Log
 * captures are opened before the call under test, because the detailed causes go to the log and
 * not into the returned message.
 */
#include "sb_embed/fast.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/log/log.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/model_hub_pins.hpp>
#include <testing_support/temp_dir.hpp>

#include "resolve.hpp"
#include "sb_embed/hash.hpp"
#include "sb_embed/tokenizer.hpp"
#include "small_model.hpp"

// The runtime keeps one small block until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace sb_embed::fast {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The "onnx:" prefix selects the neural embedder and the rest names the model. For this model the
// name is also its folder below the models directory, so kSetting is "onnx:" followed by kFolder.
constexpr std::string_view kSetting = "onnx:paraphrase-multilingual-MiniLM-L12-v2-q";
constexpr std::string_view kFolder = "paraphrase-multilingual-MiniLM-L12-v2-q";

std::string tokenizer_json() { return testing_support::unigram::tokenizer_json(testing::small_tokenizer()); }

// Creates the parent folders first, since an ofstream does not. The temporary stream truncates an
// existing file and is closed at the end of its statement, so the bytes are on disk when the
// embedder looks for them.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string and no error, so comparisons with non-empty
// bytes also prove that the file exists.
std::string read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// temporary directory and sees no files from another test. Nothing is installed until a test calls
// install_model or the embedder downloads the files itself.
class FastEmbedderTest : public ::testing::Test {
 protected:
  // The last argument 0 keeps a value that is already in the environment, so a different runtime
  // library can be chosen from outside. It runs once before the suite's first test, ahead of any
  // load of the runtime.
  static void SetUpTestSuite() { setenv("OSTREL_VOVI_ONNXRUNTIME", OV_ONNXRUNTIME_LIBRARY, 0); }

  void install_model() {
    write(models() / kFolder / "model.onnx", testing::small_model_bytes());
    write(models() / kFolder / "tokenizer.json", tokenizer_json());
  }
  std::filesystem::path models() const { return dir_.path() / "models"; }

  // Making the embedder succeeds even with an empty folder, because files are first needed when a
  // text is embedded. With the default source there is nowhere to download from, so a missing file
  // stays missing. A failed creation is recorded and gives nullptr.
  std::shared_ptr<Embedder> neural(hub::Source source = {}) {
    auto made = make_embedder(kSetting, models(), std::move(source));
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }

  // The ids include the start and end tokens, which the expected mean must count as well: "the
  // cat" gives 0, 5, 6, 2, so four rows are averaged and not two.
  static std::vector<std::int64_t> ids(std::string_view text) {
    auto t = tokenizer::Tokenizer::from_json(tokenizer_json(), "small");
    return t->encode(text);
  }

  // The size check is an ASSERT, so a mismatch leaves this helper before an element is read out of
  // range. It ends the helper alone: the calling test carries on.
  static void expect_near(const Vector& got, const Vector& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << "element " << k;
  }

  testing_support::TempDir dir_;
};

TEST_F(FastEmbedderTest, VectorsAreTheMaskedMeanOfTheRowsAtUnitLength) {
  install_model();
  auto embedder = neural();
  // Texts of different lengths in one batch: padding must not count.
  const std::vector<std::string> texts = {"the cats sat on a dog", "dog", "xyz the", ""};
  auto vectors = embedder->embed(texts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().message();
  ASSERT_EQ(vectors->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // The longest text has nine ids and "dog" has three, so a mean that took in padding rows would
    // miss the expected vector. The empty text still has its start and end ids, so its mean is
    // defined too.
    expect_near((*vectors)[i], testing::expected_vector(ids(texts[i])));
  }
  // The default setting's name reads the same folder.
  auto by_default = make_embedder(kDefaultSetting, models());
  ASSERT_TRUE(by_default.has_value());
  // The embedder reports the name from the setting, without "onnx:", even though this name and the
  // quantised one lead to the same folder.
  EXPECT_EQ((*by_default)->name(), "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2");
  auto again = (*by_default)->embed(texts);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  for (std::size_t i = 0; i < texts.size(); ++i) expect_near((*again)[i], (*vectors)[i]);
}

// Compares one large call with one call per text, then pins down where long input is cut by
// approaching the limit from both sides.
TEST_F(FastEmbedderTest, ManyTextsEqualSingleCallsAndLongTextsAreCut) {
  install_model();
  auto embedder = neural();
  const char* words[] = {"the", "cat", "dog", "sat", "on", "a", "cats", "dot", "xyz"};
  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i) {
    std::string text;
    // Text i has i % 9 + 1 words. The step of 4 shares no factor with 9, so no word occurs twice
    // in a text: i = 2 gives "dog cats cat ". Neighbouring texts thus differ in length, which
    // makes the batches uneven.
    for (int k = 0; k <= i % 9; ++k) text += std::string(words[(i + k * 4) % 9]) + " ";
    texts.push_back(text);
  }
  auto all = embedder->embed(texts);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 70U);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // The span views the existing string, so each text goes through a batch of its own with no
    // neighbour to be padded against.
    auto single = embedder->embed(std::span(&texts[i], 1));
    ASSERT_TRUE(single.has_value());
    expect_near((*all)[i], (*single)[0]);
  }

  // Each "dog"/"cat" is one token: 600 of them are cut to the first 510.
  std::string long_text;
  std::string first_510;
  for (int i = 0; i < 600; ++i) {
    std::string word = i % 3 == 0 ? "dog " : "cat ";
    long_text += word;
    if (i < 510) first_510 += word;
  }
  // 510 words plus the start and end ids make 512 ids, the tokenizer's limit. The first text must
  // lose its last 90 words to match the second, which just fits.
  const std::vector<std::string> pair = {long_text, first_510};
  auto cut = embedder->embed(pair);
  ASSERT_TRUE(cut.has_value());
  expect_near((*cut)[0], (*cut)[1]);
  // Every word takes four bytes with its space, so removing four bytes removes exactly the last
  // "cat ".
  std::string first_509 = first_510.substr(0, first_510.size() - 4);
  auto shorter = embedder->embed(std::span(&first_509, 1));
  // If the cut came one token too early, these two vectors would be equal. The test is for exact
  // inequality because dropping one row out of 512 moves the mean only slightly.
  EXPECT_NE((*shorter)[0], (*cut)[1]);
}

TEST_F(FastEmbedderTest, EmptyFolderFailsUntilTheFilesAreThere) {
  auto embedder = neural();
  // No texts: no model is touched.
  auto none = embedder->embed({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const std::vector<std::string> texts = {"the cat"};
  // The same embedder is used before and after the files appear. A failed load must therefore not
  // be remembered, or the call after install_model would fail as well.
  auto failed = embedder->embed(texts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "the embedding model failed: " + std::string(reason::kMissing));
  install_model();
  auto worked = embedder->embed(texts);
  ASSERT_TRUE(worked.has_value()) << worked.error().message();
  expect_near((*worked)[0], testing::expected_vector(ids("the cat")));
}

TEST_F(FastEmbedderTest, DamagedFilesGiveTheirTextsAndAreLeftAlone) {
  install_model();
  // The tokenizer stays intact here, so the first failure comes from the model file alone.
  write(models() / kFolder / "model.onnx", "garbage, not a model");
  auto embedder = neural();
  const std::vector<std::string> texts = {"the cat"};
  // Both kinds of damage give this one message. Which file was wrong, and how, can be told from
  // the log, so the test checks the two separately.
  const std::string unusable = "the embedding model failed: " + std::string(reason::kUnusable);
  platform::log::Capture capture;
  auto failed = embedder->embed(texts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, EmbedError::Kind::kModelFailed);
  EXPECT_EQ(failed.error().message(), unusable);
  EXPECT_TRUE(capture.contains("protobuf parsing failed"));
  EXPECT_EQ(read(models() / kFolder / "model.onnx"), "garbage, not a model");

  // The text stops after ten bytes, where a value should follow, hence column 10 in the log.
  // model.onnx is still garbage at this point, and the tokenizer's error must be logged all the
  // same.
  write(models() / kFolder / "tokenizer.json", "{\"model\": ");
  failed = embedder->embed(texts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), unusable);
  EXPECT_TRUE(capture.contains("EOF while parsing a value at line 1 column 10"));
  EXPECT_EQ(read(models() / kFolder / "tokenizer.json"), "{\"model\": ");
}

TEST_F(FastEmbedderTest, ModelIsLoadedOnceInsideItsSpan) {
  install_model();
  // Atomic because the loader runs on whichever thread gets to load, and a faulty embedder could
  // run it on several at once.
  std::atomic<int> loads{0};
  // The real loader is wrapped, not replaced, so the count belongs to a true load and the vectors
  // can still be checked. The lambda holds references to it and to the counter, so both are
  // declared before the embedder that uses them.
  Loader real = onnx_loader({});
  auto made = FastEmbedder::create("paraphrase-multilingual-MiniLM-L12-v2-q", models(),
                                   [&](const ModelChoice& choice, const std::filesystem::path& folder) {
                                     ++loads;
                                     return real(choice, folder);
                                   });
  ASSERT_TRUE(made.has_value());
  auto embedder = *made;
  platform::log::Capture capture;
  const std::vector<std::string> texts = {"the cat sat"};
  // Each thread waits until all eight have arrived, so their first embed calls compete for the
  // load. Without the latch an early thread could finish loading before the others start.
  std::latch start(8);
  // Each thread writes its own element, so no lock is needed. A failed call leaves its element
  // empty, which the size check in expect_near reports after the join.
  std::vector<Vector> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto vectors = embedder->embed(texts);
      if (vectors) results[i] = (*vectors)[0];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(embedder->loaded());
  for (const Vector& vector : results) expect_near(vector, testing::expected_vector(ids("the cat sat")));
  // The load is logged as a span with the model's name in a field. The capture was opened before
  // the threads started, so it cannot miss it.
  auto span = capture.span("embed.load_model");
  ASSERT_TRUE(span.has_value());
  ASSERT_NE(span->field("model"), nullptr);
  EXPECT_EQ(*span->field("model"), "paraphrase-multilingual-MiniLM-L12-v2-q");
}

// A model that answers each text with its position in the whole call.
class CountingModel final : public LoadedModel {
 public:
  // The vector is borrowed and must outlive the model. The tests declare it before the embedder
  // that comes to own the model.
  explicit CountingModel(std::vector<std::size_t>* batches) : batches_(batches) {}
  // The answer is parsed from the text, so "17" gives {17.0F} and a result in the wrong place
  // shows up as a wrong number. Texts must be numbers, as std::stoi throws on others.
  tl::expected<std::vector<Vector>, std::string> embed_batch(std::span<const std::string> texts) override {
    batches_->push_back(texts.size());
    std::vector<Vector> out;
    for (const std::string& text : texts) out.push_back({static_cast<float>(std::stoi(text))});
    return out;
  }

 private:
  std::vector<std::size_t>* batches_;
};

TEST(FastEmbedder, BatchesOfThirtyTwoInOrder) {
  std::vector<std::size_t> batches;
  // The folder handed to the loader is the models directory joined with the choice's folder, which
  // here is the name without its "intfloat/" part. The injected loader reads no files, so
  // "/models" need not exist.
  auto made = FastEmbedder::create("intfloat/multilingual-e5-small", "/models",
                                   [&](const ModelChoice& choice, const std::filesystem::path& folder) {
                                     EXPECT_EQ(choice.folder, "multilingual-e5-small");
                                     EXPECT_EQ(folder, std::filesystem::path("/models/multilingual-e5-small"));
                                     return std::unique_ptr<LoadedModel>(std::make_unique<CountingModel>(&batches));
                                   });
  ASSERT_TRUE(made.has_value());
  std::vector<std::string> texts;
  // 70 texts fill two batches of 32 and leave 6, which covers full batches, a partial last one and
  // the joining of their results.
  for (int i = 0; i < 70; ++i) texts.push_back(std::to_string(i));
  auto vectors = (*made)->embed(texts);
  ASSERT_TRUE(vectors.has_value());
  EXPECT_THAT(batches, ElementsAre(32, 32, 6));
  for (std::size_t i = 0; i < 70; ++i) EXPECT_EQ((*vectors)[i], Vector{static_cast<float>(i)});
}

// Sets the two ways a loader can fail side by side: a returned error leaves the embedder usable,
// while an exception makes later calls with texts fail.
TEST(FastEmbedder, FailedLoadKeepsNothingAndAThrowPoisonsTheLock) {
  int calls = 0;
  std::vector<std::size_t> batches;
  auto made = FastEmbedder::create("paraphrase-multilingual-MiniLM-L12-v2", "/models",
                                   [&](const ModelChoice&, const std::filesystem::path&)
                                       -> tl::expected<std::unique_ptr<LoadedModel>, std::string> {
                                     // The first load fails and the second succeeds. As two embed
                                     // calls are made, the throw below is reached only if one call
                                     // loads more than once.
                                     if (++calls == 1) return tl::unexpected(std::string("offline"));
                                     if (calls == 2) return std::make_unique<CountingModel>(&batches);
                                     throw std::runtime_error("not reached");
                                   });
  ASSERT_TRUE(made.has_value());
  const std::vector<std::string> texts = {"1"};
  EXPECT_EQ((*made)->embed(texts).error().message(), "the embedding model failed: offline");
  EXPECT_FALSE((*made)->loaded());
  EXPECT_TRUE((*made)->embed(texts).has_value());
  EXPECT_EQ(calls, 2);

  auto throwing = FastEmbedder::create("paraphrase-multilingual-MiniLM-L12-v2", "/models",
                                       [](const ModelChoice&, const std::filesystem::path&)
                                           -> tl::expected<std::unique_ptr<LoadedModel>, std::string> {
                                         throw std::runtime_error("the loader broke");
                                       });
  ASSERT_TRUE(throwing.has_value());
  platform::log::Capture capture;
  // The exception does not escape embed. The caller gets a fixed reason and the exception's own
  // text goes to the log.
  EXPECT_EQ((*throwing)->embed(texts).error().message(), "the embedding model failed: " + std::string(reason::kBroke));
  EXPECT_TRUE(capture.contains("the loader broke"));
  // The second call reports the poisoned lock instead of the loader's failure, so it does not get
  // the retry that a returned error allows.
  EXPECT_EQ((*throwing)->embed(texts).error().message(), "the embedding model failed: model lock poisoned");
  // An empty list still answers at once.
  EXPECT_TRUE((*throwing)->embed({}).has_value());
}

TEST(ModelHub, FilesAreAddressedInTheHubsUrlForm) {
  // The address is built from the repository, the revision and the file's path on the hub. The
  // path may contain folders of its own, as "onnx/model_quantized.onnx" does.
  const hub::Model model{"owner/repo", "0123abc", {"onnx/model_quantized.onnx", ""}, {"tokenizer.json", ""}};
  EXPECT_EQ(hub::file_url("https://huggingface.co", model, model.model),
            "https://huggingface.co/owner/repo/resolve/0123abc/onnx/model_quantized.onnx");
  // Slashes at the end of the base address are dropped, so "hub//" does not leave an empty segment
  // before the repository.
  EXPECT_EQ(hub::file_url("http://127.0.0.1:9/hub//", model, model.tokenizer),
            "http://127.0.0.1:9/hub/owner/repo/resolve/0123abc/tokenizer.json");
  // Every model of the table is pinned: a revision and two files with digests.
  for (std::string_view name : {"sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
                                "paraphrase-multilingual-MiniLM-L12-v2-q", "paraphrase-multilingual-MiniLM-L12-v2",
                                "intfloat/multilingual-e5-small"}) {
    SCOPED_TRACE(name);
    const ModelChoice* choice = find_model(name);
    ASSERT_NE(choice, nullptr);
    // Pins are keyed by folder and not by model name, so two names that share a folder share one
    // pin.
    auto pinned = hub::product_pins().find(choice->folder);
    ASSERT_NE(pinned, hub::product_pins().end());
    // 40 is the length of a full Git commit id in hex, and 64 that of a SHA-256. A branch name or
    // a shortened id would fail these checks.
    EXPECT_EQ(pinned->second.revision.size(), 40U);
    for (const hub::File* file : {&pinned->second.model, &pinned->second.tokenizer}) {
      EXPECT_EQ(file->sha256.size(), 64U) << file->path;
      EXPECT_EQ(file->sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << file->path;
    }
  }
  // The default name is the quantised export, whose graph is not model.onnx.
  EXPECT_EQ(find_model(kDefaultSetting.substr(5))->folder, kFolder);
  // The path on the hub and the installed name are separate things: whatever the path here, the
  // file is stored as model.onnx in the model's folder.
  EXPECT_NE(hub::product_pins().at(std::string(kFolder)).model.path, "model.onnx");
}

TEST_F(FastEmbedderTest, MissingFilesAreFetchedOnceFromTheHub) {
  testing_support::model_hub::ModelHub hub;
  using Hub = testing_support::model_hub::ModelHub;
  auto embedder = neural(testing_support::model_hub::source_of(hub));
  const std::vector<std::string> texts = {"the dog"};
  auto vectors = embedder->embed(texts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().message();
  expect_near((*vectors)[0], testing::expected_vector(ids("the dog")));
  // The downloaded files must be byte for byte what the hub served, under the same names that
  // install_model uses.
  EXPECT_EQ(read(models() / kFolder / "model.onnx"), testing::small_model_bytes());
  EXPECT_EQ(read(models() / kFolder / "tokenizer.json"), tokenizer_json());
  EXPECT_EQ(hub.fetches(Hub::kModelPath), 1U);
  EXPECT_EQ(hub.fetches(Hub::kTokenizerPath), 1U);

  // Installed files are read from the folder from then on.
  ASSERT_TRUE(embedder->embed(texts).has_value());
  // The first embedder already holds its model, so its second call proves little about the files.
  // A new embedder has to load again, and the unchanged counts show that it read them from the
  // folder.
  auto other = neural(testing_support::model_hub::source_of(hub));
  ASSERT_TRUE(other->embed(texts).has_value());
  EXPECT_EQ(hub.fetches(Hub::kModelPath), 1U);
  EXPECT_EQ(hub.fetches(Hub::kTokenizerPath), 1U);
}

// Runs each broken download through the same steps: the call fails with the right message, nothing
// is installed, a second call asks the hub again, and a repaired hub makes the same embedder work.
TEST(FastEmbedderHub, ABadDownloadInstallsNothingAndTheNextCallTriesAgain) {
  // This test does not use the fixture, so the fixture's suite setup may not have run and the
  // runtime library must be named here too.
  setenv("OSTREL_VOVI_ONNXRUNTIME", OV_ONNXRUNTIME_LIBRARY, 0);
  using Hub = testing_support::model_hub::ModelHub;
  using testing_support::Reply;
  const std::string model = testing::small_model_bytes();
  std::string altered = model;
  // Flips one bit in the middle and keeps the length, so a size check would pass and just the
  // digest can tell the difference.
  altered[altered.size() / 2] ^= 0x20;
  auto truncated = Reply::text(model.substr(0, model.size() / 2));
  // Announces the full size but sends half, so the transfer itself fails. That counts as
  // unreachable, whereas a complete body with wrong bytes counts as damaged.
  truncated.declared_length = model.size();
  auto beyond = Reply::text("x");
  // One byte more than 1 GiB is announced while the body is a single byte, so the refusal has to
  // come from the announced length.
  beyond.declared_length = (std::uint64_t{1} << 30) + 1;
  const std::string damaged = "the embedding model failed: " + std::string(reason::kDamaged);
  const std::string unreachable = "the embedding model failed: " + std::string(reason::kUnreachable);
  const struct {
    std::string name;
    std::optional<Reply> reply;  // none: the file itself
    bool wrong_pin = false;
    std::string text;
    std::string logged;
  } cases[] = {
      {"cut off before its announced length", truncated, false, unreachable, "model file not installed"},
      {"shorter but complete", Reply::text(model.substr(0, model.size() - 7)), false, damaged, "SHA-256"},
      {"altered", Reply::text(altered), false, damaged, "SHA-256"},
      {"announced beyond 1 GiB", beyond, false, damaged, "beyond 1 GiB"},
      {"not on the hub", Reply::text("Entry not found", 404), false, unreachable, "HTTP 404"},
      {"the file itself under another pin", std::nullopt, true, damaged, "SHA-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub and a new folder for each case keep the fetch counts and installed files of one
    // case out of the next.
    Hub hub;
    if (c.reply) hub.serve(Hub::kModelPath, *c.reply);
    auto pinned = testing_support::model_hub::model_of(hub);
    // The hub serves the right bytes, but the pin now holds the digest of other content. The pin
    // decides, not the file.
    if (c.wrong_pin) pinned.model.sha256 = testing_support::model_hub::sha256_hex("another model");
    testing_support::TempDir dir;
    auto made = make_embedder(kSetting, dir.path(), {hub.url(), testing_support::model_hub::pins_of(pinned)});
    ASSERT_TRUE(made.has_value());
    const std::vector<std::string> texts = {"the cat"};
    platform::log::Capture capture;
    auto failed = (*made)->embed(texts);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.text);
    EXPECT_TRUE(capture.contains(c.logged));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kFolder / "model.onnx"));
    // Not cached: each call asks the hub again, and succeeds once the hub serves the file.
    EXPECT_FALSE((*made)->embed(texts).has_value());
    // One fetch for each of the two calls: a failure is neither cached nor retried within a call.
    EXPECT_EQ(hub.fetches(Hub::kModelPath), 2U);
    // Restoring the hub's reply cannot help here, because the embedder still holds the wrong
    // digest.
    if (c.wrong_pin) continue;
    hub.restore(Hub::kModelPath);
    auto worked = (*made)->embed(texts);
    ASSERT_TRUE(worked.has_value()) << worked.error().message();
    EXPECT_EQ(read(dir.path() / kFolder / "model.onnx"), model);
  }
}

TEST_F(FastEmbedderTest, OnlyAMissingRuntimeFallsBackToHashing) {
  // The last argument of resolve_with reports whether the runtime can be loaded. Passing the
  // outcome in lets the test cover both cases on a machine where the real library is present.
  auto loads = [] { return tl::expected<void, std::string>(); };
  auto missing_runtime = [] {
    return tl::expected<void, std::string>(tl::unexpect, "ONNX Runtime could not be loaded: /opt/x/libonnxruntime.so.1: "
                                                         "cannot open shared object file: No such file or directory");
  };
  platform::log::Capture capture;

  // No files and nowhere to fetch them from: still the model, whose calls fail.
  auto no_files = detail::resolve_with(kSetting, models(), {}, loads);
  ASSERT_TRUE(no_files.has_value());
  EXPECT_EQ(no_files->embedder->name(), "paraphrase-multilingual-MiniLM-L12-v2-q");
  EXPECT_EQ(no_files->notice, "");

  auto no_runtime = detail::resolve_with(kSetting, models(), {}, missing_runtime);
  ASSERT_TRUE(no_runtime.has_value());
  EXPECT_EQ(no_runtime->embedder->name(), "hash");
  // The notice is a fixed text for the user, while the loader's message with its path goes to the
  // log.
  EXPECT_EQ(no_runtime->notice, kHashingNotice);
  EXPECT_EQ(no_runtime->notice.find('/'), std::string::npos) << "no path for the user";
  EXPECT_TRUE(capture.contains("/opt/x/libonnxruntime.so.1")) << "the detail is logged";

  auto hash = detail::resolve_with("hash", models(), {}, missing_runtime);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->embedder->name(), "hash");
  // Hashing chosen by the setting carries no notice, even with the runtime missing. The notice
  // marks a fallback, not the use of hashing.
  EXPECT_EQ(hash->notice, "");
  EXPECT_EQ(detail::resolve_with("onnx:", models(), {}, loads).error().kind, EmbedError::Kind::kUnknownEmbedder);

  // The process-wide form decides once for a setting and folder.
  testing_support::TempDir later;
  auto first = resolve_embedder(kSetting, later.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->embedder->name(), "paraphrase-multilingual-MiniLM-L12-v2-q");
  auto second = resolve_embedder(kSetting, later.path());
  ASSERT_TRUE(second.has_value());
  // Compares the pointers, so the second call must return the very same embedder and not an equal
  // one.
  EXPECT_EQ(second->embedder, first->embedder);
}

}  // namespace
}  // namespace sb_embed::fast
