// Memory wiki speed beside plain baselines doing the same work, best of
// several rounds each, ours and the baseline alternating:
//   reading a 20 MB wiki (5,000 pages, 50,000 claims) against the JSON
//   layer's parse of the same bytes into a Value;
//   the wiki's size in characters against joining the same texts with their
//   line prefixes and counting scalar values;
//   one accepted add_claim with its folder-summary refresh on that wiki
//   against one pass over its slugs tested against the operation's folders.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include "memory_domain/text.hpp"
#include "memory_domain/wiki/ops.hpp"
#include "memory_domain/wiki/records.hpp"

namespace {

namespace json = platform::json;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiPage;
using memory_domain::wiki::Wiki;

using bench_support::compare;
using bench_support::Pair;

void target(const char* name, double ours, double baseline, const char* op, double goal, bool ok) {
  std::printf("target %s: ours=%.3f baseline=%.3f ratio=%.2f goal %s%.1f %s\n", name, ours, baseline,
              ours / baseline, op, goal, ok ? "ok" : "MISS");
}

volatile std::uint64_t sink;

// 5,000 pages in 100 folders, ten claims of about 380 bytes each, some
// non-ASCII text so characters and bytes differ.
Wiki sample_wiki() {
  Wiki w;
  const std::string filler =
      "The user mentioned that this matters to them, with details about the place, the people involved "
      "and the time it happened; Århus, café and naïve plans included. ";
  for (int p = 0; p < 5000; ++p) {
    const std::string slug = "folder-" + std::to_string(p % 100) + "/page-" + std::to_string(p);
    WikiPage page = WikiPage::make(slug, "Page " + std::to_string(p), "Summary of page " + std::to_string(p), 1);
    for (int c = 0; c < 10; ++c) {
      WikiClaim claim;
      claim.id = "clm_" + std::to_string(1000000000 + p * 10 + c);
      claim.text = "Claim " + std::to_string(c) + ": " + filler + filler.substr(0, 60);
      claim.source_reflection_ids = {"ref_0123456789"};
      claim.created_turn = 1;
      claim.updated_turn = 2;
      if (c % 3 == 0) claim.section = "Section " + std::to_string(c % 2);
      page.claims.push_back(std::move(claim));
    }
    page.links = {"folder-0/page-0"};
    w.pages.insert_or_assign(slug, std::move(page));
  }
  return w;
}

// The same texts the model rendering holds, joined with their line prefixes.
std::uint64_t baseline_chars(const Wiki& w) {
  std::uint64_t total = 0;
  std::string out;
  for (const auto& [slug, page] : w.pages) {
    out.clear();
    out += "# " + page.title + " [" + page.slug + "]\n" + page.summary + "\n\n";
    for (const WikiClaim& c : page.claims) out += "- (" + c.id + ") " + c.text + "\n";
    for (const std::string& l : page.links) out += "See also: [[" + l + "]]\n";
    total += memory_domain::text::char_len(out);
  }
  return total;
}

// How many slugs lie in the folders above `slug` (the root counts every one).
std::uint64_t baseline_folder_pass(const Wiki& w, const std::string& slug) {
  const std::vector<std::string> folders = memory_domain::wiki::ancestors(slug);
  std::uint64_t hits = 0;
  for (const auto& [key, page] : w.pages)
    for (const std::string& folder : folders)
      if (folder.empty() || (key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
                             key[folder.size()] == '/'))
        ++hits;
  return hits;
}

}  // namespace

int main() {
  const Wiki wiki = sample_wiki();
  const std::string text = json::write_text(wiki);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("wiki text: %.1f MB\n", mb);

  const Pair read = compare(5, [&] { sink = json::read_text<Wiki>(text)->pages.size(); },
                            [&] { sink = json::parse(text)->object().size(); });
  const double ours_mb_s = mb / read.ours;
  const double baseline_mb_s = mb / read.baseline;
  target("wiki_read_mb_s", ours_mb_s, baseline_mb_s, ">=", 0.8, ours_mb_s / baseline_mb_s >= 0.8);

  const Pair chars = compare(7, [&] { sink = wiki.total_chars(); }, [&] { sink = baseline_chars(wiki); });
  target("wiki_total_chars", chars.ours * 1e3, chars.baseline * 1e3, "<=", 1.5, chars.ours / chars.baseline <= 1.5);

  // Claims go to pages in turn, each text new, so every operation is accepted.
  Wiki changing = wiki;
  changing.refresh_folder_summaries();
  memory_domain::models::WikiOp op;
  op.op = memory_domain::models::WikiOpType::kAddClaim;
  int next = 0;
  const int per_round = 200;
  const Pair add = compare(
      5,
      [&] {
        for (int i = 0; i < per_round; ++i, ++next) {
          op.page_slug = changing.pages.at(static_cast<std::size_t>(next * 37 % 5000)).first;
          op.text = "A new fact number " + std::to_string(next);
          if (!changing.apply(op, 3)) std::abort();
        }
      },
      [&] {
        for (int i = 0; i < per_round; ++i)
          sink = baseline_folder_pass(changing, changing.pages.at(static_cast<std::size_t>(i * 37 % 5000)).first);
      });
  target("wiki_apply_add_claim", add.ours / per_round * 1e6, add.baseline / per_round * 1e6, "<=", 3.0,
         add.ours / add.baseline <= 3.0);
  return 0;
}
