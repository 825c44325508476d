/*
 * Pins how MemoryConfig and its parts are written to JSON, read back, compared and validated.
 * Writing is checked character for character against goldens, reading through a table of short
 * texts, and 500 generated configurations then go out and back to catch what the tables miss. Most
 * of these checks run twice, once on text and once on a parsed value tree, because both routes
 * have to agree. The two big tables work alike: take a starting configuration, apply the row's
 * edit function, compare the outcome. The tests share no mutable state, so their order does not
 * matter.
 */
#include "memory_domain/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "fixtures.hpp"

namespace memory_domain::config {
namespace {

namespace json = platform::json;

// The plain json::WriteOptions{} used elsewhere here gives the compact layout; this is the one
// indented variant, shared by the golden test and the generated round trips.
const json::WriteOptions kIndented{.layout = json::Layout::kIndented};

// Moves fields of several types away from their defaults, so that the indented golden shows more
// than default output. The emptied page list and the whole-number confidence 1.0 are formatting
// edge cases, and the largest 64-bit integer would lose its last digits if it passed through a
// double. Changing a value here means changing configured_indented.json as well.
MemoryConfig configured_sample() {
  MemoryConfig c;
  c.model_access = ModelAccess::kConfigured;
  c.responder.effort = "high";
  c.thresholds.max_context_tokens = 12000;
  c.thresholds.min_promote_confidence = 1.0;
  c.thresholds.consolidate_on_conversation_end = false;
  c.retrieval.strategy = RetrievalStrategy::kProgressive;
  c.retrieval.pinned_pages.clear();
  c.retrieval.navigate_reflector = true;
  c.short_term.recall_answer_chars = std::numeric_limits<std::uint64_t>::max();
  return c;
}

// The comparison is on the exact text, so renaming a key, reordering fields or changing a default
// fails here. The first golden has no max_context_tokens key at all: an unset limit is left out,
// not written as null.
TEST(MemoryConfigJson, SettingsDefaultsWriteTheirGoldens) {
  EXPECT_EQ(json::write_text(Thresholds{}),
            R"({"observe_after_messages":4,"keep_recent_messages":4,"keep_recent_tokens":0,)"
            R"("reflect_after_observations":6,"min_promote_confidence":0.6,"consolidate_on_conversation_end":true})");
  EXPECT_EQ(json::write_text(RetrievalConfig{}),
            R"({"strategy":"upfront","top_k_pages":4,"include_index":true,"upfront_search":true,)"
            R"("pinned_pages":["people/user"],"max_steps":8,"max_loaded_tokens":6000,"navigate_reflector":false})");
  EXPECT_EQ(json::write_text(ShortTermConfig{}),
            R"({"enabled":true,"summary_lines_in_context":0,"max_full_turns":8,"max_summary_turns":100,)"
            R"("max_message_chars":3000,"search_hits":6,"recall_turns":2,"recall_answer_chars":800})");
  EXPECT_EQ(json::write_text(WikiConfig{}), R"({"entities":false})");

  // Once set, the limit shows up in its fixed place, between keep_recent_tokens and
  // reflect_after_observations.
  Thresholds t;
  t.max_context_tokens = 500;
  EXPECT_EQ(json::write_text(t),
            R"({"observe_after_messages":4,"keep_recent_messages":4,"keep_recent_tokens":0,"max_context_tokens":500,)"
            R"("reflect_after_observations":6,"min_promote_confidence":0.6,"consolidate_on_conversation_end":true})");
}

// Each golden serves in both directions: the configuration must produce it, and reading it must
// give an equal configuration. A change to the format therefore cannot pass by altering only the
// writer or only the reader.
TEST(MemoryConfigJson, ConfigurationsWriteTheirGoldensFromTextAndValueAlike) {
  const struct {
    std::string_view name;
    MemoryConfig config;
    std::string_view file;
    bool indented;
  } cases[] = {
      {"default", MemoryConfig{}, "default.json", false},
      {"entity wiki", MemoryConfig::entity_wiki(), "entity_wiki.json", false},
      {"unconfigured", MemoryConfig::unconfigured(), "unconfigured.json", false},
      {"configured, indented", configured_sample(), "configured_indented.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::WriteOptions options = c.indented ? kIndented : json::WriteOptions{};
    const std::string golden = testing::fixture_text("config", c.file);
    EXPECT_EQ(json::write_text(c.config, options), golden);
    // Goes through the value tree instead of straight to text. Matching the same golden means the
    // tree must keep the field order and the full integer precision.
    EXPECT_EQ(json::to_text(json::write_value(c.config), options), golden);
    auto back = json::read_text<MemoryConfig>(golden);
    // ASSERT, not EXPECT, because the next line dereferences the result. A failure ends the whole
    // test, so the later cases do not run.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.config);
  }
}

// Each row reads one text. Keys missing from the text keep their defaults and unknown keys are
// skipped, so an edit only touches what the text sets. The "empty wiki" row is the exception to
// watch: an empty wiki object reads as entities = true, although WikiConfig{} itself is written
// with false.
TEST(MemoryConfigJson, ReadingTable) {
  using Edit = void (*)(MemoryConfig&);
  const struct {
    std::string_view name;
    std::string_view text;
    // A null pointer here marks a row whose read must fail. A row that should simply give the
    // default needs an edit that does nothing, not nullptr.
    Edit edit;               // applied to the default to give the expected value
    std::string_view error;  // a part of the error when the read fails
  } cases[] = {
      {"empty object", "{}", [](MemoryConfig&) {}, ""},
      {"access null", R"({"model_access":null})", [](MemoryConfig&) {}, ""},
      {"access configured", R"({"model_access":"configured"})",
       [](MemoryConfig& c) { c.model_access = ModelAccess::kConfigured; }, ""},
      {"access as a one-key object", R"({"model_access":{"unconfigured":null}})",
       [](MemoryConfig& c) { c.model_access = ModelAccess::kUnconfigured; }, ""},
      {"access capitalised", R"({"model_access":"Configured"})", nullptr,
       "unknown variant `Configured`, expected `unconfigured` or `configured` at line 1 column 28"},
      {"access as an integer", R"({"model_access":1})", nullptr, "expected string or map"},
      {"llm null", R"({"llm":null})", nullptr, "invalid type: null, expected a string"},
      {"llm twice", R"({"llm":"a","llm":"b"})", nullptr, "duplicate field `llm`"},
      {"empty promoter", R"({"promoter":{}})",
       [](MemoryConfig& c) { c.promoter = StageModel{"gpt-6.1-sol", "low"}; }, ""},
      {"summariser effort only", R"({"summariser":{"effort":"high"}})",
       [](MemoryConfig& c) { c.summariser = StageModel{"gpt-6.1-sol", "high"}; }, ""},
      {"empty wiki", R"({"wiki":{}})", [](MemoryConfig& c) { c.wiki.entities = true; }, ""},
      {"empty pinned pages", R"({"retrieval":{"pinned_pages":[]}})",
       [](MemoryConfig& c) { c.retrieval.pinned_pages.clear(); }, ""},
      {"pinned pages in order", R"({"retrieval":{"pinned_pages":["b","a"]}})",
       [](MemoryConfig& c) { c.retrieval.pinned_pages = {"b", "a"}; }, ""},
      {"pinned page not a string", R"({"retrieval":{"pinned_pages":["a",1]}})", nullptr, "expected a string"},
      {"strategy", R"({"retrieval":{"strategy":"progressive"}})",
       [](MemoryConfig& c) { c.retrieval.strategy = RetrievalStrategy::kProgressive; }, ""},
      {"strategy as a one-key object", R"({"retrieval":{"strategy":{"progressive":null}}})",
       [](MemoryConfig& c) { c.retrieval.strategy = RetrievalStrategy::kProgressive; }, ""},
      {"strategy capitalised", R"({"retrieval":{"strategy":"Progressive"}})", nullptr,
       "unknown variant `Progressive`, expected `upfront` or `progressive`"},
      {"strategy empty", R"({"retrieval":{"strategy":""}})", nullptr, "unknown variant ``"},
      {"strategy null", R"({"retrieval":{"strategy":null}})", nullptr, "invalid type: null"},
      {"strategy object with a value", R"({"retrieval":{"strategy":{"progressive":1}}})", nullptr,
       "invalid type"},
      {"strategy object of two keys", R"({"retrieval":{"strategy":{"upfront":null,"progressive":null}}})", nullptr,
       "map with a single key"},
      {"confidence integer", R"({"thresholds":{"min_promote_confidence":1}})",
       [](MemoryConfig& c) { c.thresholds.min_promote_confidence = 1.0; }, ""},
      {"confidence null", R"({"thresholds":{"min_promote_confidence":null}})", nullptr, "invalid type: null"},
      {"integer with fraction", R"({"thresholds":{"observe_after_messages":4.0}})", nullptr,
       "invalid type: floating point `4.0`, expected u64"},
      {"negative integer", R"({"thresholds":{"observe_after_messages":-1}})", nullptr,
       "invalid value: integer `-1`, expected u64"},
      {"integer with exponent", R"({"thresholds":{"observe_after_messages":1e2}})", nullptr, "expected u64"},
      {"integer beyond 64 bits", R"({"retrieval":{"top_k_pages":18446744073709551616}})", nullptr, "u64"},
      {"largest integer", R"({"retrieval":{"top_k_pages":18446744073709551615}})",
       [](MemoryConfig& c) { c.retrieval.top_k_pages = std::numeric_limits<std::uint64_t>::max(); }, ""},
      {"zero reads", R"({"thresholds":{"observe_after_messages":0}})",
       [](MemoryConfig& c) { c.thresholds.observe_after_messages = 0; }, ""},
      {"max context tokens", R"({"thresholds":{"max_context_tokens":12000}})",
       [](MemoryConfig& c) { c.thresholds.max_context_tokens = 12000; }, ""},
      {"flag twice", R"({"short_term":{"enabled":true,"enabled":false}})", nullptr, "duplicate field `enabled`"},
      {"flag as a number", R"({"short_term":{"enabled":1}})", nullptr, "expected a boolean"},
      {"unknown keys of every type at every level",
       R"({"x":null,"y":[1,{"z":2}],"s":"t","n":-1.5e3,"b":false,)"
       R"("observer":{"q":{"a":[]},"model":"m"},"retrieval":{"top_k":9},"wiki":{"w":1,"entities":false}})",
       [](MemoryConfig& c) { c.observer.model = "m"; }, ""},
      {"thresholds as an array", R"({"thresholds":[10,3]})",
       [](MemoryConfig& c) {
         // An array fills the fields by position, in the order in which they are written: 10 goes
         // to the first, 3 to the second, and the remaining five keep their defaults. Reordering
         // the fields would thus change what such an array means.
         c.thresholds.observe_after_messages = 10;
         c.thresholds.keep_recent_messages = 3;
       },
       ""},
      {"thresholds array too long", R"({"thresholds":[1,2,3,4,5,0.5,true,9]})", nullptr, "trailing characters"},
      {"configuration as an array", R"([null,"other",["m"]])",
       [](MemoryConfig& c) {
         // The leading null takes the model_access position and leaves it absent, so "other" lands
         // in llm. The nested ["m"] fills only the observer's model, and its effort falls back to
         // "low".
         c.llm = "other";
         c.observer = StageModel{"m", "low"};
       },
       ""},
      {"empty array is the default", "[]", [](MemoryConfig&) {}, ""},
      {"array of access alone", R"(["configured"])",
       [](MemoryConfig& c) { c.model_access = ModelAccess::kConfigured; }, ""},
      {"stage array too long", R"({"observer":["m","e","x"]})", nullptr, "trailing characters"},
      {"configuration not an object", "5", nullptr, "invalid type: integer `5`, expected struct MemoryConfig"},
      {"stage not an object", R"({"observer":"x"})", nullptr, "expected struct StageModel"},
      {"thresholds not an object", R"({"thresholds":true})", nullptr, "expected struct Thresholds"},
      {"retrieval not an object", R"({"retrieval":1})", nullptr, "expected struct RetrievalConfig"},
      {"short term not an object", R"({"short_term":"s"})", nullptr, "expected struct ShortTermConfig"},
      {"wiki null", R"({"wiki":null})", nullptr, "expected struct WikiConfig"},
      {"text ends early", R"({"llm":)", nullptr, "at line 1 column 7"},
      {"error on a later line", "{\n  \"llm\": 1\n}", nullptr, "invalid type: integer `1`, expected a string at line 2 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::read_text<MemoryConfig>(c.text);
    if (c.edit == nullptr) {
      ASSERT_FALSE(got);
      // Only a fragment is searched for, so a row can fix the part of the message it cares about
      // and leave the rest free. The full message is printed when the fragment is missing.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      // A failed read holds no configuration, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Starts from a fresh default for each row, so one row's edit cannot leak into the next.
    MemoryConfig expected;
    c.edit(expected);
    EXPECT_EQ(*got, expected);
    // Repeats the row through a parsed value. Only rows that succeed get here; the error messages
    // are checked for text input alone, where line and column exist.
    auto value = json::parse(c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(json::read_value<MemoryConfig>(*value), expected) << "a parsed value reads the same";
  }
}

// Buffered content accepts a variant's zero-based index: 0 gives the first ModelAccess and 1 the
// second RetrievalStrategy. Plain text refuses the same integer, as the last check shows and as
// the "access as an integer" row does for a whole configuration.
TEST(MemoryConfigJson, EnumerationsTakeTheirIndexOnlyInBufferedContent) {
  auto zero = json::Buffered::parse("0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(json::read_buffered<ModelAccess>(zero->root()), ModelAccess::kUnconfigured);
  auto one = json::Buffered::parse("1");
  EXPECT_EQ(json::read_buffered<RetrievalStrategy>(one->root()), RetrievalStrategy::kProgressive);
  auto two = json::Buffered::parse("2");
  // RetrievalStrategy has two variants, so 2 is the first index past the end. It must give an
  // error that names the valid range, not an enumeration value without a name.
  auto out_of_range = json::read_buffered<RetrievalStrategy>(two->root());
  ASSERT_FALSE(out_of_range);
  EXPECT_NE(out_of_range.error().message().find("variant index 0 <= i < 2"), std::string::npos);
  EXPECT_FALSE(json::read_text<RetrievalStrategy>("1"));
}

// JSON has no notation for NaN or infinity, so the writer puts null, and the reader refuses null
// for this field. Such a configuration can be written but not loaded again, which is why validate
// has to report it.
TEST(MemoryConfigJson, NonFiniteConfidenceIsWrittenNullAndDoesNotReadBack) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    MemoryConfig c;
    c.thresholds.min_promote_confidence = bad;
    const std::string text = json::write_text(c);
    EXPECT_NE(text.find(R"("min_promote_confidence":null)"), std::string::npos);
    EXPECT_FALSE(json::read_text<MemoryConfig>(text));
    // NaN is the delicate case: both NaN < 0 and NaN > 1 are false, so a range check built from
    // those two comparisons would let it through.
    EXPECT_EQ(c.validate(), "thresholds.min_promote_confidence must be between 0 and 1");
  }
}

// Equality goes field by field using the ordinary comparison of each type, which the round-trip
// tests rely on. Comparing raw bytes would get both floating-point cases here wrong.
TEST(MemoryConfigEquality, FloatsByValueAndListsInOrder) {
  Thresholds a, b;
  a.min_promote_confidence = b.min_promote_confidence = std::nan("");
  EXPECT_NE(a, b);
  // Even the same object is unequal to itself while it holds a NaN, so a shortcut that compares
  // addresses first would break this.
  EXPECT_NE(a, a);
  // The two zeros differ in their sign bit but compare equal as numbers.
  a.min_promote_confidence = 0.0;
  b.min_promote_confidence = -0.0;
  EXPECT_EQ(a, b);

  MemoryConfig x, y;
  x.retrieval.pinned_pages = {"me", "people/user"};
  y.retrieval.pinned_pages = {"people/user", "me"};
  // The same two pages in another order make a different configuration, because the list is not
  // treated as a set.
  EXPECT_NE(x, y);
  MemoryConfig absent, configured;
  configured.model_access = ModelAccess::kConfigured;
  EXPECT_NE(absent, configured) << "absent access differs from either value";
  MemoryConfig copy = x;
  copy.retrieval.pinned_pages[0] = "changed";
  EXPECT_EQ(x.retrieval.pinned_pages[0], "me") << "copies are deep";
}

// validate returns the first broken rule only, so several rows break two rules at once to fix the
// order: model access and stages first, then thresholds. The unconfigured rows show the opposite
// demand on stages: there, a model or effort must be wholly empty, and a single space is already
// refused.
TEST(MemoryConfigChecks, ValidateTable) {
  using Edit = void (*)(MemoryConfig&);
  // An empty optional means the configuration passed; otherwise the optional holds the message.
  const std::optional<std::string> ok;
  const struct {
    std::string_view name;
    // A function pointer, so that each row builds its own configuration. The static factories fit
    // directly, and the default needs a small lambda without captures.
    MemoryConfig (*start)();
    Edit edit;
    std::optional<std::string> expected;
  } cases[] = {
      {"default", [] { return MemoryConfig{}; }, [](MemoryConfig&) {}, ok},
      {"entity wiki", MemoryConfig::entity_wiki, [](MemoryConfig&) {}, ok},
      {"unconfigured", MemoryConfig::unconfigured, [](MemoryConfig&) {}, ok},
      {"unconfigured with an effort", MemoryConfig::unconfigured, [](MemoryConfig& c) { c.observer.effort = "low"; },
       "Unconfigured model access cannot contain model or effort selections"},
      {"unconfigured with a space", MemoryConfig::unconfigured, [](MemoryConfig& c) { c.summariser.model = " "; },
       "Unconfigured model access cannot contain model or effort selections"},
      {"unconfigured, later steps still run", MemoryConfig::unconfigured,
       [](MemoryConfig& c) { c.thresholds.observe_after_messages = 0; },
       "thresholds.observe_after_messages must be at least 1"},
      {"blank responder", [] { return MemoryConfig{}; }, [](MemoryConfig& c) { c.responder.model = "   "; },
       "Choose a model for the responder stage before processing this memory"},
      {"unicode blank, configured", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) {
         // Stages are checked for explicitly configured access just as they are when access is
         // absent, as in the row above.
         c.model_access = ModelAccess::kConfigured;
         // An ideographic space, a no-break space and a newline. The first two lie outside ASCII,
         // so a blank test that knows only ASCII whitespace would take this for a model name.
         c.reflector.model = "\u3000\u00a0\n";
       },
       "Choose a model for the reflector stage before processing this memory"},
      {"first blank stage decides", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) {
         // Both stages are blank, and the observer is the one reported because it is checked
         // before the promoter.
         c.observer.model = "";
         c.promoter.model = "";
       },
       "Choose a model for the observer stage before processing this memory"},
      {"efforts are not checked", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) {
         // Empty efforts pass in all five stages as long as the models are set.
         for (StageModel* s : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) s->effort = "";
       },
       ok},
      {"stages before thresholds", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) {
         c.summariser.model = "";
         c.thresholds.observe_after_messages = 0;
       },
       "Choose a model for the summariser stage before processing this memory"},
      {"observe before reflect", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) {
         // Both counts are below their minimum of 1, so the message shows which is tested first.
         c.thresholds.observe_after_messages = 0;
         c.thresholds.reflect_after_observations = 0;
       },
       "thresholds.observe_after_messages must be at least 1"},
      {"reflect zero", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) { c.thresholds.reflect_after_observations = 0; },
       "thresholds.reflect_after_observations must be at least 1"},
      {"confidence 0", [] { return MemoryConfig{}; }, [](MemoryConfig& c) { c.thresholds.min_promote_confidence = 0; },
       ok},
      {"confidence 1", [] { return MemoryConfig{}; }, [](MemoryConfig& c) { c.thresholds.min_promote_confidence = 1; },
       ok},
      {"confidence above 1", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) { c.thresholds.min_promote_confidence = 1.0000001; },
       "thresholds.min_promote_confidence must be between 0 and 1"},
      {"confidence negative", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) { c.thresholds.min_promote_confidence = -0.1; },
       "thresholds.min_promote_confidence must be between 0 and 1"},
      {"limits before message chars", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) {
         // Breaks the shared "at least 1" rule and the separate minimum of 200 characters
         // together; the shared rule is reported.
         c.short_term.max_full_turns = 0;
         c.short_term.max_message_chars = 10;
       },
       "short_term limits must be at least 1"},
      {"summary turns zero", [] { return MemoryConfig{}; }, [](MemoryConfig& c) { c.short_term.max_summary_turns = 0; },
       "short_term limits must be at least 1"},
      {"search hits zero", [] { return MemoryConfig{}; }, [](MemoryConfig& c) { c.short_term.search_hits = 0; },
       "short_term limits must be at least 1"},
      {"message chars 199", [] { return MemoryConfig{}; }, [](MemoryConfig& c) { c.short_term.max_message_chars = 199; },
       "short_term.max_message_chars must be at least 200"},
      {"message chars 200", [] { return MemoryConfig{}; }, [](MemoryConfig& c) { c.short_term.max_message_chars = 200; },
       ok},
      {"unchecked fields", [] { return MemoryConfig{}; },
       [](MemoryConfig& c) {
         // These fields have no lower bound: an empty llm and zero for the three counts must stay
         // valid. Adding a check for one of them would refuse configurations that are accepted
         // today.
         c.llm = "";
         c.thresholds.keep_recent_messages = 0;
         c.retrieval.max_steps = 0;
         c.short_term.recall_turns = 0;
       },
       ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConfig config = c.start();
    c.edit(config);
    EXPECT_EQ(config.validate(), c.expected);
  }
}

// require_inference is stricter than validate on one point: an unconfigured memory is valid but
// cannot run inference, so it gets a message of its own. A blank stage gives the same wording as
// validate.
TEST(MemoryConfigChecks, RequireInferenceAndStageLookup) {
  EXPECT_EQ(MemoryConfig{}.require_inference(), std::nullopt);
  EXPECT_EQ(MemoryConfig::entity_wiki().require_inference(), std::nullopt);
  EXPECT_EQ(MemoryConfig::unconfigured().require_inference(), "Connect model access before processing this memory");
  MemoryConfig blank;
  blank.responder.model = "   ";
  EXPECT_EQ(blank.require_inference(), "Choose a model for the responder stage before processing this memory");

  const MemoryConfig c;
  // stage returns a pointer to the member inside the configuration, not to a copy, so the
  // addresses must match and the pointer is good only while that configuration lives.
  EXPECT_EQ(c.stage("summariser"), &c.summariser);
  EXPECT_EQ(c.stage("promoter"), &c.promoter);
  // Names must match exactly: a capital, a trailing space, an empty name or another spelling gives
  // nullptr, which callers have to handle before using the result.
  for (std::string_view name : {"Observer", "observer ", "", "summarizer"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c.stage(name), nullptr);
  }
}

// Draws random configurations from a fixed seed, so that a failing one can be produced again.
// Nothing is validated here: blank models and confidences far below 0 must survive the trip as
// well.
TEST(MemoryConfigJson, GeneratedConfigurationsRoundTrip) {
  std::mt19937_64 rng(11);
  auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
  // Gives each of four ranges an equal share: zero, one digit, the top of the 64-bit range, and
  // anything. A plain rng() would hardly ever hit the edges.
  auto number = [&]() -> std::uint64_t {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return pick(10);
      // Yields the maximum or one of the two values below it. A route through double would round
      // them all to 2^64, which no longer fits.
      case 2: return std::numeric_limits<std::uint64_t>::max() - pick(3);
      default: return rng();
    }
  };
  auto text = [&]() -> std::string {
    const char* pieces[] = {"", " ", "gpt", "é", "\"", "\\", "\n", "🙂", "low"};
    std::string s;
    // Joins zero to three pieces, among them a quote, a backslash and a newline that need
    // escaping, and characters of several UTF-8 bytes. The 9 is the length of pieces and must
    // change with it.
    for (std::uint64_t i = pick(4); i > 0; --i) s += pieces[pick(9)];
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    MemoryConfig c;
    // Leaves access absent in about a third of the runs, so the optional is tried in all three
    // states.
    if (pick(3) != 0) c.model_access = pick(2) == 0 ? ModelAccess::kUnconfigured : ModelAccess::kConfigured;
    c.llm = text();
    for (StageModel* s : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) *s = {text(), text()};
    // Filled by position, so the fourth number sets the optional max_context_tokens in every run;
    // the unset case rests on the goldens. For the confidence, the shift keeps 53 random bits and
    // ldexp scales them into [0, 1) without rounding. Half the draws are then multiplied by -1e300
    // to try long exponents. The result stays finite, as it must, since NaN would fail the
    // equality check.
    c.thresholds = {number(), number(), number(), number(), number(),
                    std::ldexp(static_cast<double>(rng() >> 11), -53) * (pick(2) == 0 ? 1 : -1e300),
                    pick(2) == 0};
    c.retrieval.strategy = pick(2) == 0 ? RetrievalStrategy::kUpfront : RetrievalStrategy::kProgressive;
    c.retrieval.top_k_pages = number();
    c.retrieval.include_index = pick(2) == 0;
    // Removes the default page first, so that an empty list can occur too; the loop then adds zero
    // to three entries, duplicates included.
    c.retrieval.pinned_pages.clear();
    for (std::uint64_t n = pick(4); n > 0; --n) c.retrieval.pinned_pages.push_back(text());
    c.retrieval.max_loaded_tokens = number();
    // One flag and seven numbers, matching the eight fields by position. A field inserted in the
    // middle would shift every value after it.
    c.short_term = {pick(2) == 0, number(), number(), number(), number(), number(), number(), number()};
    c.wiki.entities = pick(2) == 0;
    const bool indented = pick(2) == 0;
    const std::string written = json::write_text(c, indented ? kIndented : json::WriteOptions{});
    auto back = json::read_text<MemoryConfig>(written);
    ASSERT_TRUE(back) << back.error().message() << "\n" << written;
    ASSERT_EQ(*back, c) << written;
    // Skips text altogether, so a failure here but not above points to the value tree rather than
    // to escaping or number formatting.
    ASSERT_EQ(json::read_value<MemoryConfig>(json::write_value(c)), c);
  }
}

}  // namespace
}  // namespace memory_domain::config
