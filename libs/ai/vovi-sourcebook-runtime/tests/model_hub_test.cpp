// The profile's SourceBooks with the neural embedder, its model served by a
// loopback hub in the real hub's URL form: the fetch on first use, what a bad
// download leaves, and books made with word hashing before the model came.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <sb_embed/fast.hpp>
#include <sb_embed/hash.hpp>
#include <sb_service/library.hpp>
#include <sb_store/store.hpp>

#include "testing_support/http_server.hpp"
#include "testing_support/model_hub_pins.hpp"
#include "testing_support/temp_dir.hpp"
#include "testing_support/wait.hpp"
#include "zizo_diruzuzoro_vadivad/runtime.hpp"
#include "zizo_diruzuzoro_vadivad/view.hpp"

// The runtime keeps one small block until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace sb_runtime_test {
namespace {

using testing_support::model_hub::ModelHub;
using zizo_diruzuzoro_vadivad::SourcebookRuntime;

// The tests never create this book: it is there once a profile is opened, so they can add links to
// it at once.
constexpr std::string_view kBook = "my-sourcebook";
// The tests compare this with chunk_vectors()->dim() to tell vectors made by the model from those
// made by word hashing, which have sb_embed::hash::kDimension numbers.
constexpr std::size_t kModelWidth = 4;  // the tests' small model

std::string page(std::string_view words) {
  return "<html><head><title>Notes</title></head><body><article><h1>Notes</h1><p>" + std::string(words) +
         "</p></article></body></html>";
}

// Pages of words the small model knows, one per path.
struct Pages {
  // Both paths answer with the same text. Only the addresses differ, so the second book gets a
  // link of its own while the model has nothing new to learn from the words.
  Pages() {
    for (const char* path : {"/cats", "/dogs"}) {
      server.route("GET", path, testing_support::Reply{200, {{"Content-Type", "text/html"}},
                                                         page("the cat sat on the dog and the dogs sat on a cat")});
    }
  }
  std::string url(std::string_view path) const { return server.url(path); }
  testing_support::HttpServer server;
};

// The profile folder belongs to the fixture and not to open(), so a test can open the profile, let
// it go and open it again over the same books and model files. The hub counts fetches over the
// whole test, across all those openings.
class ModelHubRuntime : public ::testing::Test {
 protected:
  // Runs once, before the first test opens a runtime. The last argument 0 keeps a value that the
  // environment already has, so a run can point to another library.
  static void SetUpTestSuite() { setenv("OSTREL_VOVI_ONNXRUNTIME", OV_ONNXRUNTIME_LIBRARY, 0); }

  // The profile's SourceBooks with `embedder`, its model from the hub.
  std::shared_ptr<SourcebookRuntime> open(std::string_view embedder = sb_embed::kDefaultSetting) {
    sb_service::config::Settings settings;
    settings.embedder = std::string(embedder);
    settings.extract_program = OV_EXTRACT_PROGRAM;
    // Model files are asked of the loopback hub, where the tests can count fetches and swap a
    // reply.
    settings.model_source = hub.url();
    settings.model_pins = testing_support::model_hub::pins_of(hub);
    auto opened = SourcebookRuntime::open(dir.path(), settings, nullptr, runtime.handle(), runtime.handle().clock());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    // A failed opening is recorded above without ending the test, so the caller gets null and has
    // to stop with ASSERT_TRUE before using it.
    return opened ? *opened : nullptr;
  }

  // The source once its reading has ended.
  static sb_domain::model::Source settled(const SourcebookRuntime& sb, std::string_view book, const std::string& id) {
    // Kept outside the lambda so that the last state read is still there after the wait. If the
    // time runs out, the caller gets that state, or an empty Source when none was found.
    std::optional<sb_domain::model::Source> source;
    // Looks at the reading only; the wiki may still be pending when this returns.
    EXPECT_TRUE(testing_support::wait_until([&] {
      source = sb.service().library().get(book).value()->store->source(id).value();
      return source && (source->status == "ready" || source->status == "failed");
    }));
    return source.value_or(sb_domain::model::Source{});
  }

  // The place of the fetched model in the profile. The tests look here to see that a good download
  // is kept and a damaged one is not.
  std::filesystem::path model_file() const {
    return dir.path() / "sourcebooks" / "models" / "paraphrase-multilingual-MiniLM-L12-v2-q" / "model.onnx";
  }

  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  ModelHub hub;
  Pages pages;
};

// The counts go 0 after opening, 1 after the first source is ready, and still 1 after a source in
// another book, so the model is shared by the books of a runtime and not loaded for each.
TEST_F(ModelHubRuntime, TheFirstPassageFetchesEachFileOnceAndASecondBookNone) {
  auto sb = open();
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->embedder_notice(), "");
  EXPECT_EQ(hub.fetches(ModelHub::kModelPath), 0U) << "nothing is fetched before a passage needs it";

  auto added = sb->add_links(std::string(kBook), {pages.url("/cats")});
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->added.size(), 1U);
  // A source is ready only after its passages are embedded, so the fetch counts below can be read
  // without another wait.
  auto first = settled(*sb, kBook, added->added[0].id);
  ASSERT_EQ(first.status, "ready") << first.error.value_or("");
  EXPECT_EQ(hub.fetches(ModelHub::kModelPath), 1U);
  EXPECT_EQ(hub.fetches(ModelHub::kTokenizerPath), 1U);
  EXPECT_TRUE(std::filesystem::exists(model_file()));

  auto second_book = sb->create("Second");
  ASSERT_TRUE(second_book) << second_book.error();
  auto more = sb->add_links(second_book->id, {pages.url("/dogs")});
  ASSERT_TRUE(more) << more.error();
  ASSERT_EQ(more->added.size(), 1U);
  ASSERT_EQ(settled(*sb, second_book->id, more->added[0].id).status, "ready");
  EXPECT_EQ(hub.fetches(ModelHub::kModelPath), 1U);
  EXPECT_EQ(hub.fetches(ModelHub::kTokenizerPath), 1U);
  // Both books must hold vectors of the model's width; a silent fall back to word hashing would
  // also leave the sources ready and the counts unchanged.
  for (std::string_view book : {kBook, std::string_view(second_book->id)}) {
    auto set = sb->service().library().get(book).value()->store->chunk_vectors();
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)->dim(), kModelWidth) << book;
  }
}

TEST_F(ModelHubRuntime, ADamagedDownloadFailsTheSourceAndARetryReadsIt) {
  std::string altered = testing_support::model_hub::small_model_bytes();
  // Flips one bit and keeps the length, so a check of the size alone would let this file through.
  altered[10] ^= 0x01;
  // Has to come before the first passage is added, since that is what starts the fetch.
  hub.serve(ModelHub::kModelPath, testing_support::Reply::text(altered));
  auto sb = open();
  ASSERT_TRUE(sb);
  auto added = sb->add_links(std::string(kBook), {pages.url("/cats")});
  ASSERT_TRUE(added) << added.error();
  auto failed = settled(*sb, kBook, added->added[0].id);
  ASSERT_EQ(failed.status, "failed");
  const std::string reason = "the embedding model failed: " + std::string(sb_embed::fast::reason::kDamaged);
  EXPECT_EQ(failed.error, reason);
  // The second part of the pair marks the text as a failure. The view puts its own words before
  // the stored error and leaves the error as it is.
  EXPECT_EQ(zizo_diruzuzoro_vadivad::view::status(failed),
            std::make_pair("Couldn\u2019t read it: " + reason, true));
  // A damaged file left here could be taken for the model by a later attempt.
  EXPECT_FALSE(std::filesystem::exists(model_file()));

  // The same runtime goes on, so this also shows that one failed load does not stop it from
  // loading the model later.
  hub.restore(ModelHub::kModelPath);
  ASSERT_TRUE(sb->retry(std::string(kBook), failed.id));
  auto read = settled(*sb, kBook, failed.id);
  EXPECT_EQ(read.status, "ready") << read.error.value_or("");
  // One fetch brought the damaged file and one the good file.
  EXPECT_EQ(hub.fetches(ModelHub::kModelPath), 2U);
}

// Three steps over one profile: write a book by hand with word hashing, open it with the model and
// wait for the new vectors, then open it once more and see that nothing is done again.
TEST_F(ModelHubRuntime, ABookMadeWithWordHashingIsEmbeddedAgainOnce) {
  const std::vector<std::string> passages = {"the cat sat", "a dog", "the dogs sat on a cat"};
  const std::vector<std::string> claims = {"the cat sat on a dog", "dogs sat"};
  std::vector<std::string> claim_ids;
  {
    // This runtime lives only in the inner block, so it is let go before the same profile is
    // opened with the other embedder.
    auto hashed = open("hash");
    ASSERT_TRUE(hashed);
    auto store = hashed->service().library().get(kBook).value()->store;
    sb_embed::hash::HashEmbedder words;
    auto source = store->add_source(sb_domain::model::Kind::kWeb, "Notes", "https://example.test/notes", {}).value();
    std::vector<sb_domain::model::Chunk> chunks;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      sb_domain::model::Chunk c;
      // Gives ids such as "<source id>:0" to "<source id>:2", matching seq.
      c.id = source.id + ":" + std::to_string(i);
      c.source_id = source.id;
      c.seq = static_cast<std::int64_t>(i);
      c.text = passages[i];
      chunks.push_back(c);
    }
    // Vectors are matched to chunks by position, so both lists must keep the order of passages.
    ASSERT_TRUE(store->replace_chunks(source.id, chunks, *words.embed(passages)));
    ASSERT_TRUE(store->update_source(source.id, {.status = "ready", .wiki_status = "ready"}));
    auto topic = store->ensure_page("topic", "Animals", std::nullopt).value();
    auto added = store->add_claims(topic, {{"fact", claims[0], {}, ""}, {"fact", claims[1], {}, ""}}, source.id,
                                   *words.embed(claims));
    ASSERT_TRUE(added);
    for (const auto& claim : *added) claim_ids.push_back(claim.id);
    // Checks the starting point: without vectors of the hashing width there would be nothing to
    // embed again, and the rest would prove little.
    ASSERT_EQ((*store->chunk_vectors())->dim(), sb_embed::hash::kDimension);
  }

  // Starts before the opening so that no message logged during it is missed, and stays through
  // both openings so that the counts cover the two together.
  platform::log::Capture capture;
  // Compares the whole message, so only exact repeats are counted.
  auto count = [&](std::string_view message) {
    std::size_t n = 0;
    for (const auto& record : capture.records()) n += record.message == message ? 1 : 0;
    return n;
  };
  {
    auto sb = open();
    ASSERT_TRUE(sb);
    auto store = sb->service().library().get(kBook).value()->store;
    // The vectors may still be old when open() returns; they are read only after this message.
    ASSERT_TRUE(testing_support::wait_until([&] { return count("re-embedded a sourcebook") == 1; }));
    EXPECT_FALSE(*store->has_vectors_of_width(sb_embed::hash::kDimension));
    // Each vector is now the model's own for its text.
    auto model = sb_embed::make_embedder(sb_embed::kDefaultSetting, dir.path() / "sourcebooks" / "models");
    const auto passage_set = *store->chunk_vectors();
    ASSERT_EQ(passage_set->size(), passages.size());
    EXPECT_EQ(passage_set->dim(), kModelWidth);
    const auto want = (*model)->embed(passages).value();
    for (std::size_t i = 0; i < passages.size(); ++i) {
      // The nearest stored vector must score within 0.00001 of 1 against a fresh embedding of the
      // same text, so a vector of the right width but made from other text would not do.
      const auto top = passage_set->top(want[i], 1);
      ASSERT_EQ(top.size(), 1U);
      EXPECT_NEAR(top[0].second, 1.0F, 1e-5) << passages[i];
    }
    const auto claim_set = *store->claim_vectors();
    ASSERT_EQ(claim_set->size(), claims.size());
    EXPECT_EQ(claim_set->dim(), kModelWidth);
    // The second embedder above reads the same models folder, so even with it each file was
    // fetched once.
    EXPECT_EQ(hub.fetches(ModelHub::kModelPath), 1U);
    EXPECT_EQ(hub.fetches(ModelHub::kTokenizerPath), 1U);
  }

  // The next opening finds the vectors the model's: nothing is embedded again.
  auto again = open();
  ASSERT_TRUE(again);
  // Without this wait the counts below could be taken before the opening had looked at the book,
  // and would pass whatever it did later.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return capture.contains("sourcebook vectors come from the embedder in use"); }));
  EXPECT_EQ(count("re-embedding a sourcebook made with word hashing"), 1U);
  // The one message is from the opening before; a second would mean the work is repeated at each
  // start.
  EXPECT_EQ(count("re-embedded a sourcebook"), 1U);
}

}  // namespace
}  // namespace sb_runtime_test
