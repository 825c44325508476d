// Figures of SourceBook reading, each beside a baseline doing the same work in
// the same run:
// - chunking 10 MB of web blocks in 40 sections vs one pass that counts each
//   block's characters and copies its text once (target: within 2x);
// - reading 10 MB of timed-text captions vs memmem for "<text" and "</text>"
//   copying what lies between (target: within 2.5x);
// - fetching a 50 MB loopback body vs the HTTP client's send and read_all
//   (target: within 1.1x).
// Each figure is the best of several rounds, ours and the baseline taking
// turns, so other work on a busy machine weighs less and falls on both.

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <time.h>
#include <vector>

#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <sb_domain/chunking.hpp>
#include <sb_ingest/http_client.hpp>
#include <sb_ingest/youtube.hpp>

#include "testing_support/http_server.hpp"

#include <bench_support/compare.hpp>

namespace {

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The processor time of one call of fn, in milliseconds.
template <class Fn>
auto cpu_ms(Fn& fn) {
  return [&fn] {
    const double start = thread_seconds();
    fn();
    return (thread_seconds() - start) * 1000;
  };
}

// The best processor time of each side over `rounds`, the two taking turns.
template <class Ours, class Baseline>
bench_support::Pair best_cpu_ms(int rounds, Ours ours, Baseline baseline) {
  return bench_support::compare_timed(rounds, cpu_ms(ours), cpu_ms(baseline));
}

using bench_support::target;

std::size_t g_sink = 0;

// ---------------------------------------------------------------------------

std::vector<sb_domain::model::Block> web_blocks(std::size_t total_bytes) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"the", "passage", "reader", "caf\xc3\xa9", "section", "of", "a",
                                          "document", "na\xc3\xafve", "text", "with", "words"};
  std::vector<sb_domain::model::Block> out;
  std::size_t bytes = 0;
  int para = 0;
  while (bytes < total_bytes) {
    std::string text;
    // Paragraphs of 80 to 1500 bytes, and now and then a long one to split.
    const std::size_t size = rng() % 20 == 0 ? 3000 + rng() % 3000 : 80 + rng() % 1400;
    while (text.size() < size) {
      text += words[rng() % words.size()];
      text += rng() % 12 == 0 ? ". " : " ";
    }
    sb_domain::model::Block block;
    block.locator.insert_or_assign("section", "Part " + std::to_string(out.size() * 40 / (total_bytes / 900 + 1)));
    block.locator.insert_or_assign("para", para++);
    block.heading = "Heading";
    bytes += text.size();
    block.text = std::move(text);
    out.push_back(std::move(block));
  }
  return out;
}

void bench_chunking() {
  const auto blocks = web_blocks(10u * 1000 * 1000);
  const auto run_ours = [&] {
    const auto passages = sb_domain::chunking::chunk_blocks("src_bench", sb_domain::model::Kind::kWeb, blocks);
    g_sink += passages.size();
  };
  const auto run_baseline = [&] {
    std::vector<std::string> copies;
    copies.reserve(blocks.size());
    std::size_t chars = 0;
    for (const auto& b : blocks) {
      for (unsigned char c : b.text) chars += (c & 0xc0) != 0x80;
      copies.push_back(b.text);
    }
    g_sink += chars + copies.size();
  };
  target("chunk_blocks_10mb", best_cpu_ms(9, run_ours, run_baseline), 2, "ms", 1);
}

// ---------------------------------------------------------------------------

std::string caption_document(std::size_t total_bytes) {
  std::mt19937 rng(11);
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><transcript>";
  double t = 0;
  while (doc.size() < total_bytes) {
    char head[96];
    const double dur = 1 + (rng() % 400) / 100.0;
    std::snprintf(head, sizeof head, "<text start=\"%.2f\" dur=\"%.2f\">", t, dur);
    doc += head;
    doc += rng() % 4 == 0 ? "it&amp;#39;s what we&amp;#39;re showing here" : "and this is the next line of words";
    doc += "</text>";
    t += dur;
  }
  doc += "</transcript>";
  return doc;
}

void bench_captions() {
  const std::string doc = caption_document(10u * 1000 * 1000);
  const auto run_ours = [&] { g_sink += sb_ingest::youtube::parse_transcript(doc).size(); };
  const auto run_baseline = [&] {
    std::vector<std::string> texts;
    const char* p = doc.data();
    const char* end = doc.data() + doc.size();
    while (true) {
      const void* open = memmem(p, static_cast<std::size_t>(end - p), "<text", 5);
      if (open == nullptr) break;
      const char* from = static_cast<const char*>(open) + 5;
      const void* close = memmem(from, static_cast<std::size_t>(end - from), "</text>", 7);
      if (close == nullptr) break;
      texts.emplace_back(from, static_cast<const char*>(close));
      p = static_cast<const char*>(close) + 7;
    }
    g_sink += texts.size();
  };
  target("parse_transcript_10mb", best_cpu_ms(9, run_ours, run_baseline), 2.5, "ms", 1);
}

// ---------------------------------------------------------------------------

void bench_fetch() {
  testing_support::HttpServer server;
  server.route("GET", "/body", testing_support::Reply::text(std::string(50u * 1000 * 1000, 'b')));
  const std::string url = server.url("/body");
  const auto token = platform::async::CancellationToken::none();
  sb_ingest::http_client::HttpFetcher fetcher;
  auto client = ostrel_http::Client::create();
  if (!client) {
    std::printf("no client: %s\n", client.error().message().c_str());
    return;
  }
  const auto p = bench_support::compare(
      6,
      [&] {
        auto fetched = fetcher.get(url, token);
        if (fetched) g_sink += fetched->body.size();
      },
      [&] {
        auto response = client->send(ostrel_http::Request::get(url)).wait(token);
        if (response) {
          auto body = response->body().read_all(token);
          if (body) g_sink += body->size();
        }
      });
  target("fetch_50mb", p, 1.1, "ms", 1e3);
}

}  // namespace

// Arguments name the figures to make (chunk, captions, fetch); none makes all.
int main(int argc, char** argv) {
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  if (wanted("chunk")) bench_chunking();
  if (wanted("captions")) bench_captions();
  if (wanted("fetch")) bench_fetch();
  std::printf("(checksum %zu)\n", g_sink);
  return 0;
}
