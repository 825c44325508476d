// Speed of building a responder context and of fitting it to a budget, each
// beside a plain pass over the same data in the same run. Each figure is the
// best of three rounds, ours and the baseline taking turns.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <memory_domain/state.hpp>
#include <memory_domain/text.hpp>
#include <memory_domain/wiki/records.hpp>
#include <memory_pipeline/budget.hpp>
#include <memory_pipeline/context.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/text/utf8.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using memory_domain::models::Message;
using memory_domain::models::Speaker;
using memory_domain::state::MemoryState;

// Volatile makes each write count as visible behaviour, so the compiler cannot drop the work whose
// size is added here.
volatile std::size_t g_sink = 0;

// A side for compare_timed: `setup`, not timed, then `work`, whose seconds
// the call returns.
template <class Setup, class Work>
auto after_setup(Setup setup, Work work) {
  // Both callables are copied into the returned lambda, but whatever they captured by reference
  // must still be alive when it runs. The clock is read after setup has returned.
  return [setup, work]() mutable {
    setup();
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
}

const std::vector<std::string> kWords{"alice", "project", "meeting", "kayak",  "stories", "café",   "über",
                                      "river", "coffee",  "oslo",    "guitar", "parties", "søster", "bicycle",
                                      "lake",  "report",  "family",  "the",    "and",     "market", "train"};

// Takes one number from rng for each word, so the order of calls decides the text. With n at zero
// it returns an empty string and leaves rng untouched.
std::string words(std::mt19937_64& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

// The fixed seed gives the same text and sizes in each run of one build, so that figures from
// separate runs can be compared.
MemoryState big_memory() {
  std::mt19937_64 rng(7);
  MemoryState state;
  for (std::size_t p = 0; p < 3000; ++p) {
    auto page = memory_domain::models::WikiPage::make("topics/page-" + std::to_string(p), "Page " + words(rng, 2),
                                                      words(rng, 10), 1);
    for (int c = 0; c < 10; ++c) {
      memory_domain::models::WikiClaim claim;
      claim.id = "clm_" + std::to_string(p) + "_" + std::to_string(c);
      claim.text = words(rng, 14);
      page.claims.push_back(std::move(claim));
    }
    // The key is copied out first because the page itself is moved into the map in the same call.
    std::string slug = page.slug;
    state.wiki.pages.insert_or_assign(std::move(slug), std::move(page));
  }
  for (std::size_t r = 0; r < 1000; ++r) {
    memory_domain::models::Reflection ref;
    ref.id = "ref_" + std::to_string(r);
    ref.text = words(rng, 16);
    state.reflections.push_back(std::move(ref));
  }
  for (std::size_t o = 0; o < 3000; ++o) {
    memory_domain::models::Observation obs;
    obs.id = "obs_" + std::to_string(o);
    obs.text = words(rng, 14);
    state.observations.push_back(std::move(obs));
  }
  for (std::size_t c = 0; c < 20; ++c) {
    memory_domain::models::Conversation conv;
    conv.id = "c" + std::to_string(c);
    conv.title = "Chat " + std::to_string(c);
    conv.source = "live";
    state.conversations.push_back(std::move(conv));
  }
  for (std::size_t m = 0; m < 20000; ++m) {
    Message msg;
    msg.id = "m" + std::to_string(m);
    // Messages are dealt out in turn, 1,000 to each of the 20 conversations: m0, m20 and m40 go to
    // c0.
    msg.conversation_id = "c" + std::to_string(m % 20);
    msg.role = m % 2 ? Speaker::kAssistant : Speaker::kUser;
    // 40 to 119 words. At about six characters a word with its space, some messages pass the 500
    // characters at which the baseline in main cuts them, and others stay whole.
    msg.content = words(rng, 40 + rng() % 80);
    msg.observed = false;
    state.messages.push_back(std::move(msg));
  }
  return state;
}

}  // namespace

int main() {
  const MemoryState state = big_memory();
  memory_domain::config::MemoryConfig config;
  config.retrieval.top_k_pages = 8;
  config.retrieval.include_index = true;
  config.thresholds.max_context_tokens = 0;
  const std::string query = "kayak trip with alice to the lake market";
  const memory_pipeline::context::ContextBuilder builder(std::make_shared<memory_retrieval::bm25::Bm25Retriever>());

  const auto build = bench_support::compare(
      3, [&] { g_sink = g_sink + builder.build(state, query, config, "c0").system.size(); },
      [&] {
        std::string out;
        for (const auto& entry : state.wiki.index())
          out += "- [" + entry.slug + "] " + entry.title + ": " + entry.summary + "\n";
        for (const auto& r : state.reflections) out += "- [fact] " + r.text + "\n";
        for (const auto& o : state.observations) out += "- [fact, from user] " + o.text + "\n";
        // Leaves out c0, the conversation that build is called for. The id is read without a
        // check, which holds because big_memory sets one on every message.
        for (const auto& m : state.messages)
          if (*m.conversation_id != "c0") {
            out += memory_domain::text::take_chars(m.content, 500);
            out += '\n';
          }
        // The page scan of retrieval: the same documents, lower-cased, each
        // query word found.
        std::vector<std::string> terms;
        // Splits at spaces: for "kayak trip", i=0 and j=5 give "kayak", then i=6 and j=10, the
        // end, give "trip", and i=11 stops the loop. The query must not have a leading or doubled
        // space: the empty term it gives would keep the search below at one position for ever.
        for (std::size_t i = 0, j; i < query.size(); i = j + 1) {
          j = query.find(' ', i);
          if (j == std::string::npos) j = query.size();
          terms.push_back(query.substr(i, j - i));
        }
        std::size_t hits = 0;
        for (const auto& e : state.wiki.pages) {
          const std::string doc = platform::text::to_lower(memory_retrieval::bm25::page_document(e.second, 2));
          const std::string_view v = doc;
          // Counts substrings, not whole words, so "to" is also found inside "stories". Each
          // search resumes after the last hit, so hits of one term do not overlap.
          for (const auto& t : terms)
            for (std::size_t at = v.find(t); at != std::string_view::npos; at = v.find(t, at + t.size())) ++hits;
        }
        g_sink = g_sink + out.size() + hits;
      });
  bench_support::target("context_build", build, 2.5, "ms", 1e3);

  config.thresholds.max_context_tokens = 4000;
  memory_domain::config::MemoryConfig unbudgeted = config;
  unbudgeted.thresholds.max_context_tokens = 0;
  const memory_pipeline::context::ResponderContext built = builder.build(state, query, unbudgeted, "c0");
  // Measures the part of the system text before its first "## " heading, as the sections are
  // handed to fit on their own. If there is no such heading, find returns npos and substr keeps
  // the whole text.
  const std::uint64_t system_tokens = memory_pipeline::budget::tokens_of_chars(memory_domain::text::char_len(
      built.system.substr(0, built.system.find("\n\n## "))));
  // Declared outside the lambdas because the untimed setup fills them and the timed work changes
  // them. The const context above stays the master copy for all rounds.
  std::vector<memory_pipeline::context::ContextSection> sections;
  std::vector<Message> recent;
  // fit trims the sections and messages it is given in place: each round
  // hands it fresh copies, made outside the timing.
  const auto fit = bench_support::compare_timed(
      3,
      after_setup(
          [&] {
            sections = built.sections;
            recent = built.recent;
          },
          [&] { g_sink = g_sink + memory_pipeline::budget::fit(sections, recent, system_tokens, 4000, 4).tokens; }),
      after_setup([] {},
                  [&] {
                    // The baseline counts the characters of the untrimmed sections and messages
                    // once. It changes nothing, so it reads the master copy directly and its setup
                    // is empty.
                    std::uint64_t chars = 0;
                    for (const auto& s : built.sections) chars += memory_domain::text::char_len(s.text);
                    for (const auto& m : built.recent) chars += memory_domain::text::char_len(m.content);
                    g_sink = g_sink + chars;
                  }));
  bench_support::target("budget_fit", fit, 3.0, "ms", 1e3);
  return 0;
}
