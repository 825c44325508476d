/*
 * Offers image and video generation as two tools over one media service. tools builds both from
 * the config's credentials, and each execute turns its arguments into a request body through the
 * same helpers, which check the model and the prompt. Images come back in a single reply. A video
 * is a job: it is submitted once, then polled until it completes, fails, is stopped by the token
 * or runs out of time. Failures become ToolError values whose text is meant to be shown.
 */
#include "ostrel_vovi_native_resources/media_generation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include <media_generation/provider/ostrel_client.hpp>
#include <ostrel_http/request.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/text/utf8.hpp>

namespace ostrel_vovi_native_resources::resources::media_generation {

namespace json = platform::json;
namespace oc = ::media_generation::provider::ostrel_client;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::tool::ToolResult;
using std::chrono::seconds;

namespace {

// Counted in bytes after trimming, whereas maxLength in the schemas counts characters: 2001
// two-byte characters satisfy the schema but make 4002 bytes and are refused.
constexpr std::size_t kPromptLimit = 4000;
constexpr seconds kPollEvery{5};
// 900 seconds are the 15 minutes named in the give_up text, so the two must change together.
constexpr seconds kVideoBudget{900};

using Models = std::array<std::string_view, 2>;
// Order matters, because choose_model takes the first entry as the default. The names also appear
// in the schemas and descriptions, which have to be kept in step.
constexpr Models kImageModels{"flux-2-pro", "nano-banana-2"};
constexpr Models kVideoModels{"veo-3.1-fast", "kling-2.5-turbo-pro"};

tl::unexpected<ToolError> media_failed(std::string_view text) {
  return tl::unexpected(ToolError::execution_failed(text));
}

// The chosen model: missing or not a string gives the first of `models`.
tl::expected<std::string, ToolError> choose_model(const json::Value& args, const Models& models) {
  const json::Value* given = args.find("model");
  if (given == nullptr || !given->is_string()) return std::string(models[0]);
  for (std::string_view model : models) {
    // The match is exact, including case. A string that matches nothing is an error and doesn't
    // fall back to the default, so the user isn't charged for a model they didn't name.
    if (given->string() == model) return std::string(model);
  }
  return tl::unexpected(ToolError::validation("Unknown model '" + given->string() + "'; use one of " +
                                              std::string(models[0]) + ", " + std::string(models[1])));
}

tl::expected<std::string, ToolError> read_prompt(const json::Value& args) {
  const json::Value* given = args.find("prompt");
  if (given != nullptr && given->is_string()) {
    std::string_view prompt = platform::text::trim(given->string());
    // An empty, oversized or missing prompt falls through to the one shared error below.
    if (!prompt.empty() && prompt.size() <= kPromptLimit) return std::string(prompt);
  }
  return tl::unexpected(
      ToolError::validation("prompt is required (at most " + std::to_string(kPromptLimit) + " bytes)"));
}

// {"model", "prompt", then the optional keys as given, in this order}.
tl::expected<json::Value, ToolError> request_body(const json::Value& args, const Models& models,
                                                  std::array<std::string_view, 2> optional) {
  auto model = choose_model(args, models);
  if (!model) return tl::unexpected(std::move(model.error()));
  auto prompt = read_prompt(args);
  if (!prompt) return tl::unexpected(std::move(prompt.error()));
  json::Value body = json::Object{};
  body.object().insert_or_assign("model", std::move(*model));
  body.object().insert_or_assign("prompt", std::move(*prompt));
  for (std::string_view key : optional) {
    // An absent key is left out of the body rather than sent as null.
    if (const json::Value* value = args.find(key)) body.object().insert_or_assign(std::string(key), *value);
  }
  return body;
}

// Dereferences the parse result unchecked, so it is only fit for literals known to be valid JSON.
json::Value parsed_schema(std::string_view text) { return *json::parse(text); }

// A status failure worth asking again: the service may answer the same
// request later (no connection, no answer in time, a cut reply, 5xx, 429).
bool passing_failure(const oc::MediaError& error) {
  // When there is a status, it alone decides: 429 and 503 are asked again, 404 is not. The error
  // code matters only when no status came back.
  if (const auto status = error.status()) return *status == 429 || (*status >= 500 && *status <= 599);
  return error.code() == oc::MediaCode::kRequestFailed;
}

std::string still_running_text(std::string_view start) {
  return std::string(start) + "; it may still finish on " + oc::maker_domain();
}

}  // namespace

GenerateImage::GenerateImage(MediaClient client) : client_(std::move(client)) {}

std::string GenerateImage::description() const {
  return "Generate images from a text prompt on the user's " + oc::maker_domain() +
         " account, which is charged credits per image. flux-2-pro is the default; nano-banana-2 follows detailed "
         "instructions and renders text well. Show the returned image links to the user.";
}

json::Value GenerateImage::parameters_schema() const {
  static const json::Value schema = parsed_schema(
      R"({"type":"object","properties":{)"
      R"("prompt":{"type":"string","description":"What the image shows","maxLength":4000},)"
      R"("model":{"type":"string","enum":["flux-2-pro","nano-banana-2"]},)"
      R"("size":{"type":"string","description":"WIDTHxHEIGHT, for example 1024x1024 or 1536x1024"},)"
      R"("n":{"type":"integer","minimum":1,"maximum":4}},"required":["prompt"],"additionalProperties":false})");
  return schema;
}

ToolResult GenerateImage::execute(json::Value args, const brenvik_tools_core::ToolContext& ctx) const {
  // Arguments are checked before the client is used, so a bad model or prompt sends no request.
  auto body = request_body(args, kImageModels, {"size", "n"});
  if (!body) return tl::unexpected(std::move(body.error()));
  auto reply = client_->images(*body, ctx.abort);
  // A fired token wins whatever came back.
  if (ctx.abort.is_cancelled()) return media_failed("Stopped");
  if (!reply) return media_failed(reply.error().message());

  std::vector<std::string> urls;
  if (const json::Value* data = reply->find("data"); data != nullptr && data->is_array()) {
    for (const json::Value& item : data->array()) {
      const json::Value* url = item.find("url");
      // Entries without a string url are skipped; the call fails only if none is left.
      if (url != nullptr && url->is_string()) urls.push_back(url->string());
    }
  }
  if (urls.empty()) return media_failed("No image came back");

  brenvik_tools_core::output::ToolOutput out;
  out.title = std::to_string(urls.size()) + " image(s)";
  json::Value listed = json::Array{};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out.output += '\n';
    // Gives one Markdown image per line, numbered from 1. The same links go into the metadata as a
    // plain array, so a reader of it needn't parse the text.
    out.output += "![Image " + std::to_string(i + 1) + "](" + urls[i] + ")";
    listed.array().push_back(urls[i]);
  }
  out.metadata = json::Object{};
  out.metadata.object().insert_or_assign("images", std::move(listed));
  return out;
}

GenerateVideo::GenerateVideo(MediaClient client, const platform::async::Clock& clock)
    : client_(std::move(client)), clock_(clock) {}

std::string GenerateVideo::description() const {
  return "Generate a short video from a text prompt on the user's " + oc::maker_domain() +
         " account, which is charged credits per second of video. veo-3.1-fast (default, up to 8 seconds) or "
         "kling-2.5-turbo-pro (5 or 10 seconds). Takes one to several minutes. Give the user the returned link.";
}

json::Value GenerateVideo::parameters_schema() const {
  static const json::Value schema = parsed_schema(
      R"({"type":"object","properties":{)"
      R"("prompt":{"type":"string","description":"What happens in the video","maxLength":4000},)"
      R"("model":{"type":"string","enum":["veo-3.1-fast","kling-2.5-turbo-pro"]},)"
      R"("seconds":{"type":"integer","minimum":1,"maximum":10},)"
      R"("size":{"type":"string","enum":["1280x720","720x1280","1024x1024"]}},)"
      R"("required":["prompt"],"additionalProperties":false})");
  return schema;
}

ToolResult GenerateVideo::execute(json::Value args, const brenvik_tools_core::ToolContext& ctx) const {
  auto body = request_body(args, kVideoModels, {"seconds", "size"});
  if (!body) return tl::unexpected(std::move(body.error()));
  // Applies to each single request, the submission and every poll alike; the time allowed for the
  // whole job is kVideoBudget.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(oc::kVideoTimeLimit);

  // Sent once and not raced with the token: the job is charged when accepted.
  auto jobs = client_->url({"video", "generations"});
  if (!jobs) return media_failed(jobs.error().message());
  auto job = client_->send(ostrel_http::Request::post(jobs->str()).json(json::to_text(*body)).timeout(limit));
  if (!job) return media_failed(job.error().message());
  const json::Value* job_id = job->find("id");
  if (job_id == nullptr || !job_id->is_string()) return media_failed("No video job came back");
  const std::string id = job_id->string();
  // Measured from when the job was accepted, so time spent submitting doesn't count against the
  // budget.
  const auto started = clock_.now();
  const auto past_budget = [&] { return clock_.now() - started > kVideoBudget; };
  const auto give_up = [] { return media_failed(still_running_text("The video is taking longer than 15 minutes")); };

  platform::async::Duration wait = kPollEvery;
  for (;;) {
    // Serves as the pause between polls and as the place where the token is noticed; it ends early
    // when the token fires. Since it comes first, the first poll happens about 5 seconds after the
    // job is accepted. Stopping only ends the waiting, as nothing here cancels the job, hence the
    // text that it may still finish.
    if (ctx.abort.cancelled(platform::async::Deadline::after(clock_, wait))) {
      return media_failed(still_running_text("Stopped waiting for the video"));
    }
    // Resets a longer wait that an earlier failed poll may have set, so that it applies only once.
    wait = kPollEvery;
    auto target = client_->url({"video", "generations", id});
    if (!target) return media_failed(target.error().message());
    auto status = client_->send(ostrel_http::Request::get(target->str()).timeout(limit));
    if (!status) {
      // A failure that asking again wouldn't cure ends the call at once with the service's own
      // message.
      if (!passing_failure(status.error())) return media_failed(status.error().message());
      if (past_budget()) return give_up();
      // A wait that would end past the budget could only end in giving up.
      const auto after = status.error().retry_after();
      // Tested before the sum below, so an enormous delay is never added to the elapsed time.
      if (after && *after > kVideoBudget) return give_up();
      // A requested delay can lengthen the pause but not shorten it: 2 seconds still waits 5, and
      // 20 waits 20.
      if (after) wait = std::max<platform::async::Duration>(*after, kPollEvery);
      // One poll interval of slack lets a normal wait run just past the budget. At 880 seconds, a
      // wait of 20 makes 900 and goes on, while a wait of 30 makes 910, above 905, and gives up.
      if ((clock_.now() - started) + wait > kVideoBudget + kPollEvery) {
        return give_up();
      }
      continue;
    }
    const json::Value* state = status->find("status");
    // A missing or non-string status reads as empty and, like any unknown state, counts as still
    // running.
    const std::string_view said = state != nullptr && state->is_string() ? std::string_view(state->string()) : "";
    if (said == "failed") {
      const json::Value* error = status->find("error");
      const json::Value* message = error != nullptr ? error->find("message") : nullptr;
      const std::string text =
          message != nullptr && message->is_string() ? message->string() : "The video could not be generated";
      return media_failed(text + ". No credits were charged.");
    }
    if (said == "complete") {
      const json::Value* url = status->find("url");
      const std::string link = url != nullptr && url->is_string() ? url->string() : std::string();
      const json::Value* length = status->find("seconds");
      brenvik_tools_core::output::ToolOutput out;
      out.title = "Video ready";
      out.output = "[Video](" + link + ")";
      out.metadata = json::Object{};
      out.metadata.object().insert_or_assign("video", link);
      // The length is the one the service reports, not the one requested, and is null when the
      // reply has none.
      out.metadata.object().insert_or_assign("seconds", length != nullptr ? *length : json::Value());
      out.metadata.object().insert_or_assign("job", id);
      return out;
    }
    // Checked only after the answer has been read, so a video reported complete just past the
    // budget is still returned.
    if (past_budget()) return give_up();
  }
}

tl::expected<std::vector<std::shared_ptr<brenvik_tools_core::Tool>>, std::string> tools(
    const native_tool_config::NativeToolConfig& config, const platform::async::CancellationToken& token) {
  // Must come before config.media() is used, since that pointer is dereferenced on the next line.
  if (!config.has_media()) return tl::unexpected(native_tool_config::media_unavailable_text());
  auto credentials = config.media()->credentials(token);
  if (!credentials) return tl::unexpected(std::move(credentials.error()));
  auto client = oc::OstrelMediaClient::create(credentials->endpoint, std::move(credentials->key));
  if (!client) return tl::unexpected(client.error().message());
  std::vector<std::shared_ptr<brenvik_tools_core::Tool>> out;
  out.push_back(std::make_shared<GenerateImage>(*client));
  out.push_back(std::make_shared<GenerateVideo>(*client));
  return out;
}

}  // namespace ostrel_vovi_native_resources::resources::media_generation
