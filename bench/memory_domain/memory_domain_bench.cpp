// Memory-domain speed beside plain baselines doing the same work, best of
// several rounds each, ours and the baseline alternating:
//   time parsing against strptime + timegm + from_chars,
//   time formatting against gmtime_r + strftime + snprintf,
//   tokenising against lower-casing plus a split at non-word bytes,
//   BLAKE3 against SHA-256 (OpenSSL) of the same bytes,
//   reading and writing messages and events against the JSON layer's own
//   parse and write of the same text as a Value.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <bench_support/compare.hpp>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <platform/crypto/blake3.hpp>
#include <platform/crypto/sha256.hpp>
#include <platform/text/utf8.hpp>

#include "memory_domain/events.hpp"
#include "memory_domain/ids.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/text.hpp"

namespace {

namespace ids = memory_domain::ids;

constexpr int kRounds = 7;

using bench_support::compare;
using bench_support::Pair;

volatile std::uint64_t sink;

// ---- times -------------------------------------------------------------------

std::vector<ids::Time> sample_times(std::size_t n) {
  // A fixed seed, so repeated runs measure the same values.
  std::mt19937_64 rng(3);
  // From 1970 up to the start of 2100 the seconds are not negative and the year has four digits,
  // which gives all the texts the same length.
  const std::int64_t lo = ids::Time::from_civil(1970, 1, 1)->seconds();
  const std::int64_t hi = ids::Time::from_civil(2100, 1, 1)->seconds();
  std::uniform_int_distribution<std::int64_t> seconds(lo, hi);
  std::uniform_int_distribution<std::uint32_t> micros(0, 999'999);
  std::vector<ids::Time> out;
  out.reserve(n);
  // The fraction is a whole number of microseconds given in nanoseconds, so the six digits written
  // later lose nothing and a time survives the trip through text.
  for (std::size_t i = 0; i < n; ++i) out.push_back(*ids::Time::from_unix(seconds(rng), micros(rng) * 1000));
  return out;
}

// strptime for the date and clock, timegm for the instant, from_chars for the
// six fraction digits.
std::int64_t baseline_parse(const char* text, std::uint32_t& nanos) {
  // Zeroed first, because strptime sets only the fields its format names and timegm reads others
  // too.
  std::tm tm{};
  const char* rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
  // Without a date followed by a point the result is 0 and `nanos` keeps its old value.
  if (rest == nullptr || *rest != '.') return 0;
  std::uint32_t micros = 0;
  // Reads at most the six characters after the point: ".250000Z" gives 250,000 microseconds,
  // stored as 250,000,000 nanoseconds.
  std::from_chars(rest + 1, rest + 7, micros);
  nanos = micros * 1000;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Replaces the contents of `out`. The fraction is cut to microseconds and padded to six digits, so
// 5,000 nanoseconds become ".000005Z"; a four-digit year gives 27 characters.
void baseline_format(std::string& out, std::int64_t seconds, std::uint32_t nanos) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32];
  const std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char full[48];
  const int m = std::snprintf(full, sizeof full, "%.*s.%06uZ", static_cast<int>(n), date, nanos / 1000);
  out.assign(full, static_cast<std::size_t>(m));
}

// ---- tokenising ------------------------------------------------------------------

std::string mixed_text(std::size_t bytes) {
  const char* words[] = {"The",    "cats'",  "Parties", "in",    "Århus,", "2024!",  "memory",  "wiki",
                         "naïve",  "café",   "über",    "STATUS", "glasses", "x-ray", "İstanbul", "🙂",
                         "notes:", "(pages)", "reflections", "and", "observations", "Ünïcödé", "ok."};
  std::mt19937_64 rng(5);
  std::string out;
  // The loop checks the size before it adds a word and a separator, so the text can end up to 12
  // bytes past `bytes`; the extra room avoids growing the buffer for that.
  out.reserve(bytes + 32);
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += rng() % 9 == 0 ? "\n" : " ";
  }
  return out;
}

// Bytes from 0x80 up count as part of a word, so a UTF-8 character of several bytes is not cut
// apart. Capitals are missing because the caller lower-cases the text first.
bool is_word_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80; }

// Cuts the lower-cased text at each byte that is not part of a word and drops empty pieces: "x-ray
// ok." gives "x", "ray" and "ok".
std::vector<std::string> baseline_split(std::string_view text) {
  const std::string lower = platform::text::to_lower(text);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the last byte, so a word that reaches the end of the text is closed as
  // well; the size test comes first and keeps lower[i] within bounds.
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || !is_word_byte(static_cast<unsigned char>(lower[i]))) {
      if (i > start) out.emplace_back(lower, start, i - start);
      start = i + 1;
    }
  }
  return out;
}

// 100,000 messages: a third with usage, a tenth with a canonical record.
std::vector<memory_domain::models::Message> sample_messages() {
  namespace json = platform::json;
  using memory_domain::models::Message;
  // Parsed once and copied into the messages that carry it, so they all hold the same record.
  const auto canonical = *json::read_text<brenvik_message::session_record::MessageWithParts>(
      R"({"message":{"role":"user","id":"m","session_id":"s","time":{"created":1},"agent":"a",)"
      R"("model":{"provider_id":"p","model_id":"x"}},"parts":[{"type":"text","id":"p1","session_id":"s",)"
      R"("message_id":"m","text":"hello there, how are you today?"}]})");
  std::mt19937_64 rng(9);
  std::vector<Message> out;
  out.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    // Texts are at least 40 bytes long, up to about 450. The last argument, i / 2, gives a user
    // message and the assistant message after it the same number: 0 and 1 get 0, 2 and 3 get 1.
    Message m = Message::create("conv_0123456789", i % 2 == 0 ? memory_domain::models::Speaker::kUser
                                                               : memory_domain::models::Speaker::kAssistant,
                                mixed_text(40 + rng() % 400), static_cast<std::uint64_t>(i / 2));
    if (i % 3 == 0) {
      m.charge("observer", rng() % 5000, rng() % 500, 1);
      m.charge("responder", rng() % 5000, rng() % 500, 1);
      m.context_tokens = rng() % 10000;
      m.lookups = std::vector<std::string>{"wiki:people/user", "search:trip"};
    }
    if (i % 10 == 0) m.canonical = canonical;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

int main() {
  // Times.
  constexpr std::size_t kTimes = 1'000'000;
  const auto times = sample_times(kTimes);
  // The texts lie one after another, each ended by a NUL for strptime.
  std::string stored;
  // A time takes 27 characters, as in "2025-03-09T14:05:07.250000Z", and the NUL makes 28.
  stored.reserve(kTimes * 28);
  for (const auto& t : times) {
    ids::append_time(stored, t);
    stored.push_back('\0');
  }
  std::vector<std::string_view> texts;
  texts.reserve(kTimes);
  // Finds text i by its offset alone, which holds only while each entry is 28 bytes long. The
  // views point into `stored`, so it must not change after this.
  for (std::size_t i = 0; i < kTimes; ++i) texts.emplace_back(stored.data() + 28 * i, 27);
  const Pair parse = compare(
      kRounds,
      [&] {
        std::uint64_t sum = 0;
        for (const auto& s : texts) sum += static_cast<std::uint64_t>(ids::parse_time(s)->seconds());
        sink = sum;
      },
      [&] {
        std::uint64_t sum = 0;
        std::uint32_t nanos = 0;
        // Adding the fraction as well makes the work of reading it count towards the result.
        for (const auto& s : texts) sum += static_cast<std::uint64_t>(baseline_parse(s.data(), nanos)) + nanos;
        sink = sum;
      });
  std::string out;
  const Pair format = compare(
      kRounds,
      [&] {
        std::uint64_t sum = 0;
        for (const auto& t : times) {
          // clear() leaves the capacity alone, so after the first time the appends need no new
          // memory.
          out.clear();
          ids::append_time(out, t);
          // Index 18 is the last digit of the seconds; reading one byte of each text keeps the
          // formatting from being dropped as unused.
          sum += static_cast<unsigned char>(out[18]);
        }
        sink = sum;
      },
      [&] {
        std::uint64_t sum = 0;
        for (const auto& t : times) {
          baseline_format(out, t.seconds(), t.nanos());
          sum += static_cast<unsigned char>(out[18]);
        }
        sink = sum;
      });
  // A check that both sides agree on the work they do.
  {
    // Takes one sample through the baseline and back to text, and compares our parser's answer
    // with the original time. A mismatch prints a line but does not stop the run.
    std::uint32_t nanos = 0;
    const std::int64_t s = baseline_parse(texts[17].data(), nanos);
    std::string theirs;
    baseline_format(theirs, s, nanos);
    if (theirs != texts[17] || ids::parse_time(texts[17]) != times[17]) std::printf("baselines disagree\n");
  }

  // Tokenising 10 MB.
  const std::string text = mixed_text(10'000'000);
  const Pair tokenize = compare(5, [&] { sink = memory_domain::text::tokenize(text).size(); },
                                [&] { sink = baseline_split(text).size(); });

  // BLAKE3 against SHA-256.
  std::vector<std::uint8_t> mib(1 << 20);
  // The cast keeps the low eight bits, so the bytes begin 7, 138, 13 and the pattern repeats after
  // 256.
  for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<std::uint8_t>(i * 131 + 7);
  constexpr int kMibReps = 50;
  const Pair big = compare(
      kRounds,
      [&] {
        for (int i = 0; i < kMibReps; ++i) sink = platform::crypto::blake3(mib)[0];
      },
      [&] {
        for (int i = 0; i < kMibReps; ++i) sink = (*platform::crypto::sha256(mib))[0];
      });
  // A view of the first 1,024 bytes of the same buffer. That is a single BLAKE3 chunk, so no tree
  // of chunks is built, unlike with the full mebibyte.
  const std::span<const std::uint8_t> kib(mib.data(), 1024);
  constexpr int kKibReps = 100'000;
  const Pair small = compare(
      kRounds,
      [&] {
        for (int i = 0; i < kKibReps; ++i) sink = platform::crypto::blake3(kib)[0];
      },
      [&] {
        for (int i = 0; i < kKibReps; ++i) sink = (*platform::crypto::sha256(kib))[0];
      });

  // Messages and events.
  namespace json = platform::json;
  const auto messages = sample_messages();
  const std::string messages_text = json::write_text(messages);
  // Parsed from the text just written, so both writers start from the same content, one from typed
  // messages and the other from a Value.
  const json::Value messages_value = *json::parse(messages_text);
  const Pair messages_read = compare(
      5,
      [&] { sink = json::read_text<std::vector<memory_domain::models::Message>>(messages_text)->size(); },
      [&] { sink = json::parse(messages_text)->array().size(); });
  const Pair messages_write = compare(5, [&] { sink = json::write_text(messages).size(); },
                                      [&] { sink = json::to_text(messages_value).size(); });
  std::string event_lines;
  for (int i = 0; i < 100'000; ++i) {
    auto payload = memory_domain::events::payload(*json::parse(
        R"({"stage":"observer","conversation_id":"conv_0123456789","count":)" + std::to_string(i) +
        R"(,"ids":["obs_0123456789","obs_abcdef0123"],"ok":true})"));
    json::write_json_line(event_lines, memory_domain::events::Event::create(static_cast<std::uint64_t>(i),
                                                                            "stage.finished", 3, std::move(payload)));
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < event_lines.size();) {
    // Relies on each event line ending in a line feed. The views point into `event_lines`, which
    // must stay unchanged while they are in use.
    const std::size_t end = event_lines.find('\n', start);
    lines.emplace_back(event_lines.data() + start, end - start);
    start = end + 1;
  }
  const Pair events_read = compare(
      5,
      [&] {
        std::uint64_t n = 0;
        // Summing `seq` uses a field of each event read, so no read can be skipped.
        for (auto line : lines) n += json::read_text<memory_domain::events::Event>(line)->seq;
        sink = n;
      },
      [&] {
        std::uint64_t n = 0;
        for (auto line : lines) n += json::parse(line)->object().size();
        sink = n;
      });

  std::printf("blake3 backend: %d (0 portable, 1 SSE4.1, 2 AVX2)\n",
              static_cast<int>(platform::crypto::Blake3().backend()));
  using bench_support::target;
  // The factor turns the seconds of a whole round into nanoseconds for one time: 1e9 / 1e6 is
  // 1,000, so a round of 0.05 s shows as 50 ns.
  target("memory_time_parse", parse, 0.3, "ns", 1e9 / kTimes);
  target("memory_time_format", format, 0.3, "ns", 1e9 / kTimes);
  target("memory_tokenize", tokenize, 1.3, "ms", 1e3);
  // Divided by the repetitions within a round, which gives the time of a single hash: 0.01 s for
  // 50 of them is 200 us.
  target("blake3_1mib", big, 1.0, "us", 1e6 / kMibReps);
  target("blake3_1kib", small, 1.5, "us", 1e6 / kKibReps);
  target("memory_messages_read", messages_read, 1.3, "ms", 1e3);
  target("memory_messages_write", messages_write, 1.2, "ms", 1e3);
  target("memory_events_read", events_read, 1.2, "ms", 1e3);
  return 0;
}
