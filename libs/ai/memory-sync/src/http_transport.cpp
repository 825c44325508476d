#include "memory_sync/http_transport.hpp"

#include <ostrel_http/body_reader.hpp>
#include <ostrel_http/url.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/crypto/argon2id.hpp>
#include <platform/crypto/base64.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace memory_sync::http_transport {

namespace json = platform::json;

namespace wire {

struct MemorySummaryBody {
  std::string memory_id;
  std::string mode;
};
struct MemoriesBody {
  std::vector<MemorySummaryBody> memories;
  std::optional<std::string> personal;
  std::vector<std::string> forgotten;
};
struct ClaimBody {
  std::string memory_id;
};
struct PersonalBody {
  std::string memory_id;
};
struct ProfileBody {
  std::string mode;
  std::optional<std::string> key_b64;
};
struct IdsBody {
  std::vector<std::string> node_ids;
};
struct NodeBlob {
  std::string id;
  std::string blob_b64;
};
struct PushBody {
  std::vector<NodeBlob> nodes;
};
struct FetchResponse {
  std::vector<NodeBlob> nodes;
};

const json::Record<MemorySummaryBody>& describe(json::Tag<MemorySummaryBody>) {
  static const json::Record<MemorySummaryBody> r{"MemorySummaryBody", {
      json::field("memory_id", &MemorySummaryBody::memory_id),
      json::field("mode", &MemorySummaryBody::mode),
  }};
  return r;
}
const json::Record<MemoriesBody>& describe(json::Tag<MemoriesBody>) {
  static const json::Record<MemoriesBody> r{"MemoriesBody", {
      json::field("memories", &MemoriesBody::memories),
      json::field("personal", &MemoriesBody::personal),
      json::field("forgotten", &MemoriesBody::forgotten, json::defaulted),
  }};
  return r;
}
const json::Record<ClaimBody>& describe(json::Tag<ClaimBody>) {
  static const json::Record<ClaimBody> r{"ClaimBody", {json::field("memory_id", &ClaimBody::memory_id)}};
  return r;
}
const json::Record<PersonalBody>& describe(json::Tag<PersonalBody>) {
  static const json::Record<PersonalBody> r{"PersonalBody", {json::field("memory_id", &PersonalBody::memory_id)}};
  return r;
}
const json::Record<ProfileBody>& describe(json::Tag<ProfileBody>) {
  static const json::Record<ProfileBody> r{"ProfileBody", {
      json::field("mode", &ProfileBody::mode),
      json::field("key_b64", &ProfileBody::key_b64),
  }};
  return r;
}
const json::Record<IdsBody>& describe(json::Tag<IdsBody>) {
  static const json::Record<IdsBody> r{"IdsBody", {json::field("node_ids", &IdsBody::node_ids)}};
  return r;
}
const json::Record<NodeBlob>& describe(json::Tag<NodeBlob>) {
  static const json::Record<NodeBlob> r{"NodeBlob", {
      json::field("id", &NodeBlob::id),
      json::field("blob_b64", &NodeBlob::blob_b64),
  }};
  return r;
}
const json::Record<PushBody>& describe(json::Tag<PushBody>) {
  static const json::Record<PushBody> r{"PushBody", {json::field("nodes", &PushBody::nodes)}};
  return r;
}
const json::Record<FetchResponse>& describe(json::Tag<FetchResponse>) {
  static const json::Record<FetchResponse> r{"FetchResponse", {json::field("nodes", &FetchResponse::nodes)}};
  return r;
}

}  // namespace wire

namespace {

constexpr std::size_t kDetailChars = 200;
constexpr std::uint16_t kNotFound = 404;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

SyncMode mode_of(std::string_view mode) { return mode == "e2e" ? SyncMode::kEndToEnd : SyncMode::kAccountKeyed; }

// Whether `byte` may stand in a plain run: printable ASCII other than a quote
// or a backslash.
bool plain_byte(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

#if defined(__x86_64__)
// The first byte of [at, end) that is not plain, or the last 31 bytes or
// fewer left to the caller: thirty-two bytes at a time.
[[gnu::target("avx2")]] const char* plain_run_avx2(const char* at, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7F);
  while (end - at >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    // Signed compare: bytes >= 0x80 are negative, so one test finds them and
    // the control characters.
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(space, x), _mm256_cmpeq_epi8(x, del)),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(stop));
    if (mask != 0) return at + __builtin_ctz(mask);
    at += 32;
  }
  return at;
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2") != 0;
  return supported;
}
#endif

// The plain characters of a JSON string up to its closing quote, which
// `rest` is then left at; none at an escape, a control or a non-ASCII byte.
std::optional<std::string_view> plain_until_quote(std::string_view& rest) {
  const char* const begin = rest.data();
  const char* const end = begin + rest.size();
  const char* at = begin;
  // The run ends at the first byte that is not plain: ids and blobs are
  // megabytes of text, looked at thirty-two or sixteen bytes at a time.
#if defined(__x86_64__)
  if (has_avx2()) at = plain_run_avx2(at, end);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - at >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed compare: bytes >= 0x80 are negative, so one test finds them and
    // the control characters.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)),
                                      _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) {
      at += __builtin_ctz(static_cast<unsigned>(mask));
      break;
    }
    at += 16;
  }
#endif
  while (at < end && plain_byte(static_cast<unsigned char>(*at))) ++at;
  if (at == end || *at != '"') return std::nullopt;
  const std::string_view plain(begin, static_cast<std::size_t>(at - begin));
  rest.remove_prefix(plain.size());
  return plain;
}

// (id, blob_b64) of each node of {"nodes":[{"id":"…","blob_b64":"…"},…]} as
// the service writes it (compact, members in this order, texts of printable
// ASCII without escapes), as views of `text`; any other text is left to the
// JSON reader, whose verdict then holds. The whole text is read before any
// blob is decoded, so both readings fail alike.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> read_plain_blobs(std::string_view text) {
  constexpr std::string_view kHead = "{\"nodes\":[";
  constexpr std::string_view kTail = "]}";
  constexpr std::string_view kOpen = "{\"id\":\"";
  constexpr std::string_view kBetween = "\",\"blob_b64\":\"";
  constexpr std::string_view kClose = "\"}";
  if (!text.starts_with(kHead) || !text.ends_with(kTail) || text.size() < kHead.size() + kTail.size())
    return std::nullopt;
  std::string_view rest = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  std::vector<std::pair<std::string_view, std::string_view>> nodes;
  while (!rest.empty()) {
    if (!rest.starts_with(kOpen)) return std::nullopt;
    rest.remove_prefix(kOpen.size());
    const auto id = plain_until_quote(rest);
    if (!id || !rest.starts_with(kBetween)) return std::nullopt;
    rest.remove_prefix(kBetween.size());
    const auto blob = plain_until_quote(rest);
    if (!blob || !rest.starts_with(kClose)) return std::nullopt;
    rest.remove_prefix(kClose.size());
    nodes.emplace_back(*id, *blob);
    if (rest.empty()) break;
    if (rest.front() != ',' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
  }
  return nodes;
}

#if defined(__x86_64__)
// Whether [at, end) holds only printable ASCII other than a backslash
// (quotes allowed), the last 31 bytes or fewer left to the caller, whose
// place `at` is then moved to; `quotes` gains the number of quotes seen.
[[gnu::target("avx2,popcnt")]] bool printable_run_avx2(const char*& at, const char* end, std::size_t& quotes) {
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7F);
  __m256i bad = _mm256_setzero_si256();
  std::size_t seen = 0;
  while (end - at >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    // Signed compare: bytes >= 0x80 are negative, so one test finds them and
    // the control characters.
    bad = _mm256_or_si256(bad,
                          _mm256_or_si256(_mm256_cmpgt_epi8(space, x),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(x, del), _mm256_cmpeq_epi8(x, backslash))));
    seen += static_cast<std::size_t>(
        _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, quote)))));
    at += 32;
  }
  quotes += seen;
  return _mm256_movemask_epi8(bad) == 0;
}

bool has_popcnt() {
  static const bool supported = __builtin_cpu_supports("popcnt") != 0;
  return supported;
}
#endif

// The number of quotes in `text` when it holds only printable ASCII other
// than a backslash (the bytes a plain run may hold, and quotes); none
// otherwise.
std::optional<std::size_t> printable_quotes(std::string_view text) {
  const char* at = text.data();
  const char* const end = at + text.size();
  std::size_t quotes = 0;
#if defined(__x86_64__)
  if (has_avx2() && has_popcnt() && !printable_run_avx2(at, end, quotes)) return std::nullopt;
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  __m128i bad = _mm_setzero_si128();
  const char* const sixteens_from = at;
  while (end - at >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmplt_epi8(x, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, backslash))));
    at += 16;
  }
  if (_mm_movemask_epi8(bad) != 0) return std::nullopt;
  quotes += static_cast<std::size_t>(std::count(sixteens_from, at, '"'));
#endif
  for (; at < end; ++at) {
    if (*at == '"') {
      ++quotes;
    } else if (!plain_byte(static_cast<unsigned char>(*at))) {
      return std::nullopt;
    }
  }
  return quotes;
}

constexpr std::string_view kIdsHead = "{\"node_ids\":[";
constexpr std::string_view kIdsTail = "]}";

// The list inside {"node_ids":[…]}, or none for a text of another shape.
std::optional<std::string_view> ids_list_of(std::string_view whole) {
  if (!whole.starts_with(kIdsHead) || !whole.ends_with(kIdsTail) || whole.size() < kIdsHead.size() + kIdsTail.size())
    return std::nullopt;
  return whole.substr(kIdsHead.size(), whole.size() - kIdsHead.size() - kIdsTail.size());
}

// Whether `text` is {"node_ids":[…]} holding `local`'s ids in order as the
// service writes them (compact, ids of printable ASCII without quotes or
// backslashes): exactly the texts `read_plain_ids` reads as `local`, told
// without making the list. A memory in sync gets this reply at every pass.
bool lists_exactly(std::string_view text, const NodeIds& local) {
  const auto list = ids_list_of(text);
  if (!list) return false;
  // Each id between two quotes, none inside one.
  const auto quotes = printable_quotes(*list);
  if (!quotes || *quotes != 2 * local.size()) return false;
  const char* at = list->data();
  const char* const end = at + list->size();
  for (std::size_t i = 0; i < local.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != ',') return false;
      ++at;
    }
    const std::string_view id = local[i];
    if (static_cast<std::size_t>(end - at) < id.size() + 2 || at[0] != '"' || at[id.size() + 1] != '"' ||
        std::memcmp(at + 1, id.data(), id.size()) != 0) {
      return false;
    }
    at += id.size() + 2;
  }
  return at == end;
}

// {"node_ids":[…]} as the service writes it (compact, ids of printable ASCII
// without escapes) is read directly, the ids left in place in the text; any
// other text is left to the JSON reader (none here), whose verdict then
// holds. Both give the same list.
std::optional<NodeIds> read_plain_ids(std::string& text) {
  const std::string_view whole = text;
  const auto found = ids_list_of(whole);
  if (!found) return std::nullopt;
  const std::string_view list = *found;
  // Every byte is checked once up front; the ids are then the runs between
  // quotes, each found with one search.
  if (!printable_quotes(list)) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> places;
  places.reserve(list.size() / 48);
  const char* at = list.data();
  const char* const end = at + list.size();
  while (at < end) {
    if (*at != '"') return std::nullopt;
    const char* const start = at + 1;
    const auto* close = static_cast<const char*>(std::memchr(start, '"', static_cast<std::size_t>(end - start)));
    if (close == nullptr) return std::nullopt;
    places.emplace_back(static_cast<std::uint32_t>(start - whole.data()), static_cast<std::uint32_t>(close - start));
    at = close + 1;
    if (at == end) break;
    if (*at != ',' || end - at == 1) return std::nullopt;
    ++at;
  }
  return NodeIds::within(std::move(text), std::move(places));
}

// The fetch request {"ids":[…]}, compact, each id through the JSON layer's
// string escaper, written from the caller's ids without copying them first.
std::string fetch_request_text(std::span<const std::string> ids) {
  std::string out = "{\"ids\":[";
  std::size_t bytes = 0;
  for (const std::string& id : ids) bytes += id.size() + 3;
  out.reserve(out.size() + bytes + 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_string(out, ids[i]);
  }
  out += "]}";
  return out;
}

template <class T>
Result<T> parse_body(std::string_view text) {
  auto read = json::read_text<T>(text);
  if (!read) return tl::unexpected(std::string(kUnexpected));
  return std::move(*read);
}

// The ids of a {"node_ids":[…]} reply.
Result<NodeIds> ids_of_text(std::string text) {
  // The direct reading takes the text only when it succeeds.
  if (auto plain = read_plain_ids(text)) return std::move(*plain);
  auto body = parse_body<wire::IdsBody>(text);
  if (!body) return tl::unexpected(std::move(body.error()));
  return NodeIds(body->node_ids);
}

}  // namespace

HttpSyncTransport::HttpSyncTransport(ostrel_http::Client client, std::string base, std::string credential,
                                     HttpLimits limits)
    : client_(std::move(client)), base_(std::move(base)), credential_(std::move(credential)), limits_(limits) {
  if (auto url = ostrel_http::Url::parse(base_)) {
    url->pop_empty_segment();
    if (url->push_segment("memories")) memories_url_ = std::move(*url);
  }
}

HttpSyncTransport::~HttpSyncTransport() { platform::crypto::wipe(std::span<char>(credential_.data(), credential_.size())); }

Result<std::unique_ptr<HttpSyncTransport>> HttpSyncTransport::create(std::string_view api_root, std::string credential,
                                                                     HttpLimits limits) {
  ostrel_http::ClientOptions options;
  options.connect_timeout = limits.connect;
  options.redirects = ostrel_http::RedirectPolicy::none();
  auto client = ostrel_http::Client::create(std::move(options));
  if (!client) {
    platform::crypto::wipe(std::span<char>(credential.data(), credential.size()));
    return tl::unexpected(std::string(kCannotStart));
  }
  while (!api_root.empty() && api_root.back() == '/') api_root.remove_suffix(1);
  return std::unique_ptr<HttpSyncTransport>(
      new HttpSyncTransport(std::move(*client), std::string(api_root), std::move(credential), limits));
}

std::string HttpSyncTransport::refusal(ostrel_http::Response& response, std::string_view fallback,
                                       const CancellationToken& token) {
  const std::uint16_t status = response.status();
  if (status == 401) key_refused_.store(true, std::memory_order_release);
  std::optional<std::string> detail;
  // The body only adds detail to a refusal already decided: an unreadable one
  // adds none.
  if (auto text = ostrel_http::read_body_text(response, token, ostrel_http::BodyLimit::keep_prefix(kMaxRefusalBytes))) {
    if (auto value = json::parse(*text)) {
      const json::Value* found = value->find("message");
      if (found == nullptr) {
        if (const json::Value* error = value->find("error")) found = error->find("message");
      }
      if (found != nullptr && found->is_string()) {
        detail = std::string(platform::text::first_chars(found->string(), kDetailChars));
      }
    }
  }
  std::string out(fallback);
  out += " (HTTP " + std::to_string(status);
  if (detail) out += ": " + *detail;
  out += ")";
  return out;
}

Result<ostrel_http::Response> HttpSyncTransport::exchange(ostrel_http::Method method,
                                                          std::optional<std::string_view> memory_id,
                                                          std::initializer_list<std::string_view> tail,
                                                          std::optional<std::string> body, std::string_view fallback,
                                                          const CancellationToken& token,
                                                          std::uint16_t tolerated_status) {
  if (!memories_url_) return tl::unexpected(std::string(kUnreachable));
  std::optional<ostrel_http::Url> url = memories_url_;
  if (memory_id) {
    // An id that cannot be one segment is never sent.
    if (memory_id->empty() || *memory_id == "." || *memory_id == ".." || !url->push_segment(*memory_id)) {
      return tl::unexpected(std::string(fallback));
    }
  }
  for (std::string_view segment : tail) {
    if (!url->push_segment(segment)) return tl::unexpected(std::string(kUnreachable));
  }

  ostrel_http::Request request(method, url->str());
  request.header("Authorization", "Bearer " + credential_);
  request.timeout(limits_.total);
  if (body) request.json(std::move(*body));
  auto response = client_.execute(std::move(request), token);
  if (!response) return tl::unexpected(std::string(kUnreachable));
  if (!is_success(response->status()) && response->status() != tolerated_status) {
    return tl::unexpected(refusal(*response, fallback, token));
  }
  return std::move(*response);
}

Result<std::string> HttpSyncTransport::read_success(ostrel_http::Response& response, const CancellationToken& token) {
  auto bytes = ostrel_http::read_body(response, token, ostrel_http::BodyLimit::fail_above(kMaxBodyBytes));
  if (!bytes) return tl::unexpected(std::string(kUnexpected));
  return std::move(bytes->bytes);
}

Result<AccountMemories> HttpSyncTransport::list_memories(const CancellationToken& token) {
  auto response = exchange(ostrel_http::Method::kGet, std::nullopt, {}, std::nullopt, kRefused, token);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto text = read_success(*response, token);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto body = parse_body<wire::MemoriesBody>(*text);
  if (!body) return tl::unexpected(std::move(body.error()));
  AccountMemories out;
  out.memories.reserve(body->memories.size());
  for (auto& summary : body->memories) {
    out.memories.push_back(AccountMemory{std::move(summary.memory_id), mode_of(summary.mode)});
  }
  out.forgotten = std::move(body->forgotten);
  out.personal = std::move(body->personal);
  return out;
}

Result<void> HttpSyncTransport::forget(std::string_view memory_id, const CancellationToken& token) {
  // A memory the service never had (made offline, never synced) is as
  // forgotten as one it deleted: a 404 counts as done, or every later pass
  // would fail on it.
  auto response =
      exchange(ostrel_http::Method::kDelete, memory_id, {}, std::nullopt, kForgetRefused, token, kNotFound);
  if (!response) return tl::unexpected(std::move(response.error()));
  return {};
}

Result<std::string> HttpSyncTransport::claim_personal(std::string_view memory_id, const CancellationToken& token) {
  std::string body = json::write_text(wire::ClaimBody{std::string(memory_id)});
  auto response = exchange(ostrel_http::Method::kPut, std::nullopt, {"personal"}, std::move(body), kRefused, token);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto text = read_success(*response, token);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto personal = parse_body<wire::PersonalBody>(*text);
  if (!personal) return tl::unexpected(std::move(personal.error()));
  return std::move(personal->memory_id);
}

Result<SyncProfile> HttpSyncTransport::profile(std::string_view memory_id, const CancellationToken& token) {
  auto response = exchange(ostrel_http::Method::kGet, memory_id, {"sync"}, std::nullopt, kRefused, token);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto text = read_success(*response, token);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto body = parse_body<wire::ProfileBody>(*text);
  platform::crypto::wipe(std::span<char>(text->data(), text->size()));
  if (!body) return tl::unexpected(std::move(body.error()));
  SyncProfile out;
  out.end_to_end = body->mode == "e2e";
  if (!out.end_to_end && body->key_b64) {
    auto key = platform::crypto::base64_decode(*body->key_b64);
    platform::crypto::wipe(std::span<char>(body->key_b64->data(), body->key_b64->size()));
    if (!key || key->size() != 32) {
      if (key) platform::crypto::wipe(*key);
      return tl::unexpected(std::string(kKeyMalformed));
    }
    out.key = memory_sync_codec::SyncKey::from_bytes(std::span<const std::uint8_t, 32>(key->data(), 32));
    platform::crypto::wipe(*key);
  } else if (body->key_b64) {
    platform::crypto::wipe(std::span<char>(body->key_b64->data(), body->key_b64->size()));
  }
  return out;
}

Result<NodeIds> HttpSyncTransport::remote_ids(std::string_view memory_id, const CancellationToken& token) {
  auto response = exchange(ostrel_http::Method::kGet, memory_id, {"nodes"}, std::nullopt, kRefused, token);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto text = read_success(*response, token);
  if (!text) return tl::unexpected(std::move(text.error()));
  return ids_of_text(std::move(*text));
}

Result<std::optional<NodeIds>> HttpSyncTransport::remote_ids_unless(std::string_view memory_id, const NodeIds& local,
                                                                    const CancellationToken& token) {
  auto response = exchange(ostrel_http::Method::kGet, memory_id, {"nodes"}, std::nullopt, kRefused, token);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto text = read_success(*response, token);
  if (!text) return tl::unexpected(std::move(text.error()));
  if (lists_exactly(*text, local)) return std::optional<NodeIds>();
  auto ids = ids_of_text(std::move(*text));
  if (!ids) return tl::unexpected(std::move(ids.error()));
  if (*ids == local) return std::optional<NodeIds>();
  return std::optional<NodeIds>(std::move(*ids));
}

Result<void> HttpSyncTransport::push(std::string_view memory_id, std::span<const SealedNode> nodes,
                                     const CancellationToken& token) {
  wire::PushBody body;
  body.nodes.reserve(nodes.size());
  // Sealed nodes are ciphertext: no secret in their bytes.
  for (const SealedNode& node : nodes) {
    body.nodes.push_back(wire::NodeBlob{node.id, platform::crypto::base64_encode_public(node.bytes)});
  }
  auto response = exchange(ostrel_http::Method::kPost, memory_id, {"nodes"}, json::write_text(body), kPushRefused,
                           token);
  if (!response) return tl::unexpected(std::move(response.error()));
  return {};
}

Result<std::vector<SealedNode>> HttpSyncTransport::fetch(std::string_view memory_id,
                                                         std::span<const std::string> node_ids,
                                                         const CancellationToken& token) {
  auto response = exchange(ostrel_http::Method::kPost, memory_id, {"nodes", "fetch"}, fetch_request_text(node_ids),
                           kFetchRefused, token);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto text = read_success(*response, token);
  if (!text) return tl::unexpected(std::move(text.error()));
  std::optional<wire::FetchResponse> body;
  auto blobs = read_plain_blobs(*text);
  if (!blobs) {
    auto parsed = parse_body<wire::FetchResponse>(*text);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    body = std::move(*parsed);
    blobs.emplace();
    blobs->reserve(body->nodes.size());
    for (const wire::NodeBlob& node : body->nodes) blobs->emplace_back(node.id, node.blob_b64);
  }
  std::vector<SealedNode> out;
  out.reserve(blobs->size());
  for (const auto& [id, blob] : *blobs) {
    // Sealed nodes are ciphertext: no secret in their text.
    auto bytes = platform::crypto::base64_decode_public(blob);
    if (!bytes) return tl::unexpected(std::string(kBlobNotBase64));
    out.push_back(SealedNode{std::string(id), std::move(*bytes)});
  }
  return out;
}

}  // namespace memory_sync::http_transport
