// Errors, usage and the model calls of the wiki builder.

#include <chrono>
#include <limits>

#include <platform/async/sleep.hpp>
#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_store/error.hpp>

#include "build_internal.hpp"
#include "sb_wiki/build.hpp"
#include "sb_wiki/prompts.hpp"

namespace sb_wiki::build {

namespace json = platform::json;
using detail::build_log;

// The message has to be read before `error` is moved into the result, so these two steps cannot be
// swapped.
BuildError BuildError::llm(sb_llm::LlmError error) {
  BuildError out(Kind::kLlm, error.message());
  out.llm_ = std::move(error);
  return out;
}

BuildError BuildError::store(const sb_store::StoreError& error) { return BuildError(Kind::kStore, error.message()); }

std::string BuildError::message() const {
  if (kind_ == Kind::kUnreadable) return "the model's answer could not be read (" + text_ + ")";
  return text_;
}

// Adds with saturation: a total of kMax - 10 plus 25 becomes kMax instead of overflowing, which
// would be undefined for signed integers. The test for a positive amount comes first, so that
// `kMax - in` cannot itself overflow.
void Usage::add(std::int64_t in, std::int64_t out) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  input = in > 0 && input > kMax - in ? kMax : input + in;
  output = out > 0 && output > kMax - out ? kMax : output + out;
}

// Tries the whole trimmed reply first, then the span from the first "{" to the last "}". A reply
// such as `Here it is: {"a":1} Done.` thus still yields the object. A whole reply that is valid
// JSON but no object is returned as it is; array_member then finds nothing in it.
std::optional<json::Value> parse_json(std::string_view text) {
  const auto trimmed = platform::text::trim(text);
  if (auto whole = json::parse(trimmed)) return std::move(*whole);
  const auto open = trimmed.find('{');
  const auto close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  if (auto span = json::parse(trimmed.substr(open, close - open + 1))) return std::move(*span);
  return std::nullopt;
}

// Parses the same brace span as parse_json once more, just to get the parser's reason. The
// character count is that of the whole trimmed reply, not of the span, so it also shows how much
// text came back around the JSON.
std::string unreadable(std::string_view text, std::string_view purpose, std::string_view path) {
  const auto trimmed = platform::text::trim(text);
  const std::string where = std::string(purpose) + " (" + std::string(path) + ")";
  if (trimmed.empty()) return "empty reply to " + where;
  std::string_view span = trimmed;
  const auto open = trimmed.find('{');
  const auto close = trimmed.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    span = trimmed.substr(open, close - open + 1);
  }
  auto parsed = json::parse(span);
  const std::string why = parsed ? std::string("no error") : parsed.error().message();
  return "not JSON: " + why + "; " + std::to_string(detail::char_count(trimmed)) + " characters, " + where;
}

// A missing member, a member that is no string and a value that is no object all give an empty
// string. Callers can therefore treat blank and absent fields alike with one empty() test.
std::string s(const json::Value& value, std::string_view key) {
  const auto* member = value.is_object() ? value.find(key) : nullptr;
  if (!member || !member->is_string()) return {};
  return std::string(platform::text::trim(member->string()));
}

sb_llm::ReplyResult Builder::complete(const sb_llm::Request& request, std::string_view purpose,
                                      const platform::async::CancellationToken& token) const {
  auto reply = llm_->complete(request, nullptr, token, {});
  // Just the "unavailable" kind is worth a second try; other errors and a cancelled token go
  // straight back to the caller.
  if (reply || reply.error().kind() != sb_llm::LlmError::Kind::kUnavailable || token.is_cancelled()) return reply;
  build_log().warn("model call unavailable; retrying once", {{"purpose", purpose}, {"error", reply.error().message()}});
  // If the two-second wait does not run to its end, the first error is returned and no second call
  // is made.
  if (!platform::async::sleep_for(clock_, std::chrono::seconds(2), token)) return reply;
  return llm_->complete(request, nullptr, token, {});
}

// Asks with a schema first and falls back to a plain JSON request at most once, either after an
// empty reply or after a refusal with status 400. Each of these requests goes through complete,
// which may repeat it once, so one call can send up to four requests.
BuildResult<json::Value> Builder::call(std::string_view purpose, std::string_view prompt, std::string_view user,
                                       std::string_view schema_text, Usage& usage,
                                       const platform::async::CancellationToken& token) const {
  sb_llm::Request structured;
  structured.system = std::string(prompt);
  structured.messages.push_back(sb_llm::Message::user(std::string(user)));
  structured.purpose = std::string(purpose);
  // Copied before the schema is set below, so the fallback carries no schema and asks for JSON in
  // words instead.
  sb_llm::Request plain = structured;
  plain.system += "\n\nReply with the JSON object only.";
  structured.schema = prompts::schema(schema_text);

  auto reply = complete(structured, purpose, token);
  std::string path = "schema";
  // A blank text that comes with tool calls does not count as empty and is not asked for again.
  if (reply && platform::text::is_blank(reply->text) && reply->tool_calls.empty()) {
    // The empty reply used tokens too. They are added now because `reply` is overwritten next; the
    // second reply is counted further down.
    usage.add(reply->input_tokens, reply->output_tokens);
    build_log().warn("structured reply was empty; retrying as plain JSON",
                     {{"purpose", purpose}, {"output_tokens", static_cast<long long>(reply->output_tokens)}});
    reply = complete(plain, purpose, token);
    if (!reply) return tl::unexpected(BuildError::llm(std::move(reply.error())));
    path = "plain after empty";
  } else if (!reply && reply.error().kind() == sb_llm::LlmError::Kind::kRefused && reply.error().status() == 400) {
    build_log().warn("structured output refused; retrying as plain JSON",
                     {{"purpose", purpose}, {"detail", reply.error().text()}});
    reply = complete(plain, purpose, token);
    if (!reply) return tl::unexpected(BuildError::llm(std::move(reply.error())));
    path = "plain";
  } else if (!reply) {
    build_log().warn("model call failed", {{"purpose", purpose}, {"error", reply.error().message()}});
    return tl::unexpected(BuildError::llm(std::move(reply.error())));
  }
  usage.add(reply->input_tokens, reply->output_tokens);
  build_log().debug("model replied", {{"purpose", purpose},
                                      {"path", path},
                                      {"chars", static_cast<unsigned long long>(detail::char_count(reply->text))},
                                      {"input", static_cast<long long>(reply->input_tokens)},
                                      {"output", static_cast<long long>(reply->output_tokens)}});
  // An unreadable reply gets no retry here; the build reacts to that error by splitting the
  // window.
  if (auto value = parse_json(reply->text)) return std::move(*value);
  const auto why = unreadable(reply->text, purpose, path);
  build_log().warn("model reply is not JSON", {{"purpose", purpose}, {"path", path}, {"why", why}});
  return tl::unexpected(BuildError::unreadable(why));
}

// Embeddings are optional: no embedder, a failed call or a wrong number of vectors all give
// nothing. The count must match because vectors belong to texts by position.
std::optional<std::vector<std::vector<float>>> Builder::embed(const std::vector<std::string>& texts) const {
  if (!embedder_) return std::nullopt;
  auto vectors = embedder_->embed(texts);
  if (!vectors || vectors->size() != texts.size()) return std::nullopt;
  return std::move(*vectors);
}

}  // namespace sb_wiki::build
