// Speed of page retrieval, turn search, close matches and the Python-style
// JSON writer, each beside a plain baseline doing the same work in the same
// run, the two timed in turns.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <memory_domain/state.hpp>
#include <memory_domain/wiki/records.hpp>
#include <memory_retrieval/bm25.hpp>
#include <memory_retrieval/difflib.hpp>
#include <memory_retrieval/pyfmt.hpp>
#include <memory_retrieval/short_term.hpp>
#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

#include <bench_support/compare.hpp>

namespace {

namespace json = platform::json;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiPage;
using memory_domain::state::MemoryState;

// A volatile write cannot be left out, which keeps the timed work from being optimised away.
volatile std::size_t g_sink = 0;

void report_le(const char* name, double ours, double baseline, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.3f baseline=%.3f ratio=%.2f goal <=%.1f %s\n", name, ours, baseline, ratio, goal,
              ratio <= goal ? "ok" : "MISS");
}

// For figures where higher is better, such as megabytes per second: 150 against 200 gives 0.75,
// which meets a goal of 0.7.
void report_ge(const char* name, double ours, double baseline, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.1f baseline=%.1f ratio=%.2f goal >=%.1f %s\n", name, ours, baseline, ratio, goal,
              ratio >= goal ? "ok" : "MISS");
}

const std::vector<std::string> kWords{
    "alice", "project", "meeting",  "kayak",   "stories", "café",    "über",   "mountain", "river",  "coffee",
    "berlin", "oslo",   "running",  "guitar",  "parties", "garden",  "søster", "bicycle",  "lake",   "deadline",
    "report", "family", "birthday", "holiday", "doctor",  "friends", "the",    "and",      "market", "train"};

// About one word in seven gets a number from 0 to 99 stuck to it, as in "lake42", which gives the
// text far more distinct words than the list has.
std::string words(std::mt19937_64& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWords.size()];
    if (rng() % 7 == 0) out += std::to_string(rng() % 100);
  }
  return out;
}

// The lower-casing the tokenizer applies, so both sides lower-case the same way.
std::string lower_same_way(const std::string& s) { return platform::text::to_lower(s); }

// Counts hits inside longer words too: "lake" is found twice in "lake lake42". No query word may
// be empty, as the search would then never move on. The callers split text from words(), which
// puts one space between words and none at the ends.
std::size_t plain_count(const std::string& doc, const std::vector<std::string>& query) {
  std::size_t hits = 0;
  const std::string_view v = doc;
  for (const std::string& q : query)
    for (std::size_t at = v.find(q); at != std::string_view::npos; at = v.find(q, at + q.size())) ++hits;
  return hits;
}

void bench_retrieve() {
  std::mt19937_64 rng(1);
  MemoryState state;
  for (std::size_t p = 0; p < 5000; ++p) {
    WikiPage page = WikiPage::make("topics/page-" + std::to_string(p), "Page " + words(rng, 2), words(rng, 12), 1);
    for (int c = 0; c < 20; ++c) {
      WikiClaim claim;
      claim.id = "clm_" + std::to_string(p) + "_" + std::to_string(c);
      claim.text = words(rng, 14);
      page.claims.push_back(std::move(claim));
    }
    std::string slug = page.slug;
    state.wiki.pages.insert_or_assign(std::move(slug), std::move(page));
  }
  std::vector<std::string> queries;
  for (int q = 0; q < 10; ++q) queries.push_back(words(rng, 8));
  const memory_retrieval::bm25::Bm25Retriever retriever;
  const auto run_ours = [&] {
    for (const std::string& q : queries) g_sink = g_sink + retriever.retrieve(q, state, 8).pages.size();
  };
  const auto run_baseline = [&] {
    for (const std::string& q : queries) {
      // The query is split inside the timed pass, so the baseline also pays for preparing its
      // words. A word that occurs twice in the query is searched for twice.
      std::vector<std::string> terms;
      for (std::size_t i = 0, j; i < q.size(); i = j + 1) {
        j = q.find(' ', i);
        if (j == std::string::npos) j = q.size();
        terms.push_back(lower_same_way(q.substr(i, j - i)));
      }
      for (const auto& e : state.wiki.pages)
        g_sink = g_sink + plain_count(lower_same_way(memory_retrieval::bm25::page_document(e.second, 2)), terms);
    }
  };
  const auto [ours, baseline] = bench_support::compare(7, run_ours, run_baseline);
  // Turns the seconds for a whole pass into milliseconds per query: with ten queries the factor is
  // 100, so 0.5 s becomes 50 ms. Both sides get the same factor, so the ratio is unchanged.
  const double per = 1000.0 / static_cast<double>(queries.size());
  report_le("bm25_retrieve", ours * per, baseline * per, 2.0);
}

void bench_search_turns() {
  std::mt19937_64 rng(2);
  MemoryState state;
  for (std::size_t t = 0; t < 2000; ++t) {
    for (const auto role : {memory_domain::models::Speaker::kUser, memory_domain::models::Speaker::kAssistant}) {
      memory_domain::models::Message m;
      m.id = (role == memory_domain::models::Speaker::kUser ? "u" : "a") + std::to_string(t);
      m.conversation_id = "c";
      m.role = role;
      m.content = words(rng, 60);
      state.messages.push_back(std::move(m));
    }
    // The summary is stored under the id of the turn's user message, so u0 stands for the turn
    // made of u0 and a0.
    state.turn_summaries.insert_or_assign("u" + std::to_string(t), words(rng, 15));
  }
  // Built once before the timing and used by both sides, so its construction is in neither figure.
  const memory_retrieval::short_term::ShortTermMemory stm(state, "c", {});
  std::vector<std::string> queries;
  for (int q = 0; q < 10; ++q) queries.push_back(words(rng, 4));
  const auto run_ours = [&] {
    for (const std::string& q : queries) g_sink = g_sink + stm.search_turns(q).size();
  };
  const auto run_baseline = [&] {
    for (const std::string& q : queries) {
      std::vector<std::string> terms;
      for (std::size_t i = 0, j; i < q.size(); i = j + 1) {
        j = q.find(' ', i);
        if (j == std::string::npos) j = q.size();
        terms.push_back(lower_same_way(q.substr(i, j - i)));
      }
      for (const auto& turn : stm.turns()) {
        // The text searched for a turn is its summary followed by its messages. The spaces between
        // them keep words from joining up into false hits.
        std::string doc = stm.summary(turn);
        for (const auto& m : turn.messages) {
          doc += ' ';
          doc += m.content;
        }
        g_sink = g_sink + plain_count(lower_same_way(doc), terms);
      }
    }
  };
  const auto [ours, baseline] = bench_support::compare(7, run_ours, run_baseline);
  // The 10 is the number of queries made above and must change with it.
  report_le("search_turns", ours * 1000 / 10, baseline * 1000 / 10, 2.0);
}

void bench_close_matches() {
  std::mt19937_64 rng(3);
  std::vector<std::string> slugs;
  for (std::size_t i = 0; i < 10000; ++i) {
    std::string s = "topics/" + kWords[rng() % kWords.size()] + "-" + kWords[rng() % kWords.size()];
    // About a third of the slugs get their index, which makes them unique. The rest have at most
    // 30 * 30 = 900 forms, so the list holds many repeats.
    if (rng() % 3 == 0) s += "-" + std::to_string(i);
    slugs.push_back(std::move(s));
  }
  // A misspelling of "topics/mountain-river" with two letters left out. By difflib's usual
  // measure, twice the matched characters over both lengths, that slug would score 2 * 19 / (19 +
  // 21) = 0.95, well above the cutoff of 0.5.
  const std::string word = "topics/mountan-rivr";
  const auto run_ours = [&] {
    g_sink = g_sink + memory_retrieval::difflib::get_close_matches(word, slugs, 3, 0.5).size();
  };
  const auto run_baseline = [&] {
    // The baseline works out the ratio for each slug with no cutoff and no ranking. Adding the
    // ratios up makes every one of them count towards the result.
    double sum = 0;
    for (const std::string& s : slugs) sum += memory_retrieval::difflib::ratio(s, word);
    g_sink = g_sink + static_cast<std::size_t>(sum);
  };
  const auto [ours, baseline] = bench_support::compare(9, run_ours, run_baseline);
  report_le("close_matches", ours * 1000, baseline * 1000, 1.0);
}

void bench_json_dumps() {
  std::mt19937_64 rng(4);
  json::Array items;
  std::size_t bytes = 0;
  // Stops at 8 MiB of estimated output: the text of each item plus a flat 60 bytes for its other
  // fields. The real size is taken from the written string later.
  while (bytes < 8u << 20) {
    json::Object o;
    o.insert_or_assign("id", "obs_" + std::to_string(items.size()));
    const std::string text = words(rng, 20);
    bytes += text.size() + 60;
    o.insert_or_assign("text", text);
    o.insert_or_assign("certainty", 0.75);
    o.insert_or_assign("turn", static_cast<std::uint64_t>(items.size()));
    json::Array sources;
    sources.emplace_back("msg_" + std::to_string(rng() % 1000));
    o.insert_or_assign("source_message_ids", std::move(sources));
    items.emplace_back(std::move(o));
  }
  json::Object root;
  root.insert_or_assign("observations", std::move(items));
  const json::Value value(std::move(root));
  std::size_t out_bytes = 0;
  const auto run_ours = [&] {
    const std::string s = memory_retrieval::pyfmt::json_dumps(value, 2);
    out_bytes = s.size();
    g_sink = g_sink + s.size();
  };
  const auto run_baseline = [&] {
    g_sink = g_sink + json::to_text(value, {json::Layout::kIndented, json::KeyOrder::kAsHeld}).size();
  };
  const auto [ours, baseline] = bench_support::compare(7, run_ours, run_baseline);
  // Set by the last run of our writer, so it can be read only after compare. Both speeds use this
  // one size, so their ratio is simply the baseline's time over ours: 10 MB in 0.05 s is 200 MB/s.
  const double mb = static_cast<double>(out_bytes) / 1e6;
  report_ge("json_dumps_indent2", mb / ours, mb / baseline, 0.7);
}

}  // namespace

// Each benchmark has its own seed and data, so one can be left out or moved without changing the
// input of the others.
int main() {
  bench_retrieve();
  bench_search_turns();
  bench_close_matches();
  bench_json_dumps();
  return 0;
}
