// The image and video tools against the account service's loopback mock;
// video waits run on a manual clock.

#include "ostrel_vovi_native_resources/media_generation.hpp"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <media_generation/provider/ostrel_client.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/wait.hpp>

namespace ostrel_vovi_native_resources::resources::media_generation {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace mock = testing_support::account_service;
using brenvik_tools_core::Tool;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::tool::ToolResult;
using mock::Endpoint;
using testing_support::Reply;
using namespace std::chrono_literals;

// Dereferences the parse result without a check, so each test must pass well-formed JSON; the
// bad-argument cases are wrong in their values, not in their syntax.
json::Value args_of(std::string_view text) { return *json::parse(text); }

// Tests that never stop the run pass {} for the token; the others keep their own token, so that
// they can cancel it while the run is under way.
ToolContext context_with(const async::CancellationToken& token) {
  return ToolContext::minimal("ses", "msg", "standard", "/", token);
}

// Flattens a result so that one string comparison covers everything: a failure becomes its message
// alone, a success becomes "title | output | metadata as JSON text".
std::string text_of(const ToolResult& result) {
  if (!result) return result.error().message();
  return result->title + " | " + result->output + " | " + json::to_text(result->metadata);
}

// The order of the members matters, because they are initialised as declared: the client needs the
// running service's address, and the tools need the client and the clock. Destruction runs the
// other way, so the tools go before the clock and the service.
struct MediaService {
  mock::AccountService service;
  MediaClient client = *::media_generation::provider::ostrel_client::OstrelMediaClient::create(service.api_base(), "k");
  async::ManualClock clock;
  GenerateImage image{client};
  GenerateVideo video{client, clock};

  // Counts the status requests the mock has received so far, not the replies the tool has read.
  std::size_t polls() const { return service.requests_to(Endpoint::kVideoJob).size(); }
};

// Entries without a string URL are skipped, and the images that remain are numbered without gaps:
// three entries with two URLs give Image 1 and Image 2. When no URL is left, whatever the shape of
// the reply, the tool fails with one common text.
TEST(GenerateImage, ReadsTheUrlsOfTheReply) {
  struct Case {
    std::string name;
    // When absent, nothing is queued and the mock answers with its own image.
    std::optional<testing_support::Response> reply;
    // Empty for the case that uses the mock's own image, since that link contains an origin known
    // only once the service runs; the loop below builds the expected text.
    std::string result;
  } cases[] = {
      {"one image", std::nullopt, ""},
      {"two URLs out of three",
       Reply::json(R"({"data":[{"url":"https://x/1.png"},{"revised":"no url"},{"url":"https://x/2.png"}]})"),
       "2 image(s) | ![Image 1](https://x/1.png)\n![Image 2](https://x/2.png) | "
       R"({"images":["https://x/1.png","https://x/2.png"]})"},
      {"URL a number", Reply::json(R"({"data":[{"url":7}]})"), "Execution failed: No image came back"},
      {"data empty", Reply::json(R"({"data":[]})"), "Execution failed: No image came back"},
      {"data not an array", Reply::json(R"({"data":{"url":"https://x/1.png"}})"),
       "Execution failed: No image came back"},
      {"not JSON", mock::not_json(200), "Execution failed: No image came back"},
      {"no credits", mock::error_reply(402, "Out of credits"), "Execution failed: Out of credits (HTTP 402)"},
  };
  // Taken by non-const reference because the queued reply is moved out of the table.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case keeps a queued reply from reaching the next one.
    MediaService media;
    if (c.reply) media.service.enqueue(Endpoint::kImageGenerations, std::move(*c.reply));
    const std::string expected =
        c.result.empty() ? "1 image(s) | ![Image 1](" + media.service.origin() + "/media/image-1.png) | " +
                               R"({"images":[")" + media.service.origin() + R"(/media/image-1.png"]})"
                         : c.result;
    EXPECT_EQ(text_of(media.image.execute(args_of(R"({"prompt":"a cat"})"), context_with({}))), expected);
  }
}

TEST(GenerateImage, AStopDuringTheRequestWins) {
  MediaService media;
  testing_support::Event release;
  Reply held = Reply::json(R"({"data":[{"url":"https://x/1.png"}]})");
  // The mock holds this reply back until the event is set, so the request stays in flight for as
  // long as the test needs.
  held.hold = release;
  media.service.enqueue(Endpoint::kImageGenerations, std::move(held));
  async::CancellationToken token;
  auto run = std::async(std::launch::async, [&] {
    return media.image.execute(args_of(R"({"prompt":"a cat"})"), context_with(token));
  });
  // Cancelling only after the mock has one request waiting makes the stop land during the request
  // and not before it is sent.
  ASSERT_TRUE(release.wait_for_waiting(1));
  token.cancel();
  EXPECT_EQ(text_of(run.get()), "Execution failed: Stopped");
  // Set after the result has been read, so the held reply cannot be what ended the run.
  release.set();
}

// The cases share one service, so the request count at the end covers them all: a single case that
// reached the network would fail it. The last case has both a wrong model and no prompt, which
// fixes the order of the checks, model first.
TEST(MediaTools, ArgumentsAreCheckedBeforeAnythingIsSent) {
  const std::string prompt_text = "Validation error: prompt is required (at most 4000 bytes)";
  struct Case {
    std::string name;
    bool video;
    std::string args;
    std::string error;
  } cases[] = {
      {"no prompt", false, R"({})", prompt_text},
      {"empty prompt", false, R"({"prompt":""})", prompt_text},
      {"blank prompt", true, R"({"prompt":" \n\t "})", prompt_text},
      {"prompt a number", true, R"({"prompt":7})", prompt_text},
      {"4001 bytes", false, R"({"prompt":")" + std::string(4001, 'p') + R"("})", prompt_text},
      {"video model for an image", false, R"({"prompt":"a cat","model":"veo-3.1-fast"})",
       "Validation error: Unknown model 'veo-3.1-fast'; use one of flux-2-pro, nano-banana-2"},
      {"image model for a video", true, R"({"prompt":"waves","model":"flux-2-pro"})",
       "Validation error: Unknown model 'flux-2-pro'; use one of veo-3.1-fast, kling-2.5-turbo-pro"},
      {"unknown model beats a bad prompt", true, R"({"model":"x"})",
       "Validation error: Unknown model 'x'; use one of veo-3.1-fast, kling-2.5-turbo-pro"},
  };
  MediaService media;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives both arms of the conditional a common type; the two tool classes would not
    // convert to each other.
    const Tool& tool = c.video ? static_cast<const Tool&>(media.video) : media.image;
    EXPECT_EQ(text_of(tool.execute(args_of(c.args), context_with({}))), c.error);
  }
  EXPECT_EQ(media.service.requests().size(), 0u);
}

// The tool passes "size" and "n" on as given, even n = 9, which is above the schema's maximum of
// 4, or n = "two". It drops keys it does not know, replaces a model that is not a string with the
// default, and writes the keys in a fixed order whatever the order of the arguments.
TEST(MediaTools, RequestBodiesCarryTheOptionalKeysUnchecked) {
  MediaService media;
  // Only the two leading spaces are taken from this string. The newline is spelled as an escape in
  // the case itself, because a raw line break is not valid inside a JSON string. The prompt then
  // has 4003 bytes before trimming and 4000 after, so the limit applies to the trimmed text.
  const std::string padded = "  " + std::string(4000, 'p') + "\n";
  struct Case {
    std::string args;
    std::string body;
  } images[] = {
      {R"({"prompt":" a cat ","n":9,"size":"9x9","extra":true})",
       R"({"model":"flux-2-pro","prompt":"a cat","size":"9x9","n":9})"},
      {R"({"prompt":"a cat","model":7,"n":"two"})", R"({"model":"flux-2-pro","prompt":"a cat","n":"two"})"},
      {R"({"prompt":"a cat","model":"nano-banana-2"})", R"({"model":"nano-banana-2","prompt":"a cat"})"},
      {R"({"prompt":")" + padded.substr(0, 2) + std::string(4000, 'p') + R"(\n"})",
       R"({"model":"flux-2-pro","prompt":")" + std::string(4000, 'p') + R"("})"},
  };
  for (const auto& c : images) {
    ASSERT_TRUE(media.image.execute(args_of(c.args), context_with({})).has_value()) << c.args;
  }
  const auto sent = media.service.requests_to(Endpoint::kImageGenerations);
  // Stops here on a wrong count, since the loop pairs requests with cases by index.
  ASSERT_EQ(sent.size(), std::size(images));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].body, images[i].body);
    EXPECT_EQ(sent[i].header("authorization"), "Bearer k");
  }

  // The video tool goes on to wait for its job, so its request body is checked by stopping the run
  // during that first wait.
  async::CancellationToken stop;
  auto run = std::async(std::launch::async, [&] {
    return media.video.execute(args_of(R"({"size":[1],"prompt":"waves","seconds":"7","model":"kling-2.5-turbo-pro"})"),
                               context_with(stop));
  });
  // The run sleeps before its first status request, so at this point the job has been sent and
  // nothing has been polled.
  ASSERT_TRUE(media.clock.wait_for_sleepers(1));
  stop.cancel();
  EXPECT_EQ(text_of(run.get()), "Execution failed: Stopped waiting for the video; it may still finish on ostrel.ai");
  const auto jobs = media.service.requests_to(Endpoint::kVideoGenerations);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].body, R"({"model":"kling-2.5-turbo-pro","prompt":"waves","seconds":"7","size":[1]})");
  EXPECT_EQ(media.polls(), 0u) << "a stop during a wait sends nothing more";
}

// A video run driven step by step: each step waits for the run to sleep,
// moves the clock, and waits for the status requests it should cause.
struct Step {
  async::Duration advance;
  // A running total and not the number caused by this step: {19s, 3} after a third poll means that
  // nothing new may be sent.
  std::size_t polls_after;
};

// Runs the tool on another thread while this one moves the clock. The steps must carry the run to
// its end, because the last line waits for the result and nobody moves the clock after them. An
// empty list suits runs that end before their first sleep.
std::string run_video(MediaService& media, const std::vector<Step>& steps,
                      std::string_view args = R"({"prompt":"waves"})") {
  auto run = std::async(std::launch::async,
                        [&] { return media.video.execute(args_of(args), context_with({})); });
  for (const Step& step : steps) {
    // A run that has already ended never sleeps again; leaving the loop lets its result still be
    // returned and compared.
    if (!media.clock.wait_for_sleepers(1)) {
      ADD_FAILURE() << "the run did not wait after " << media.polls() << " polls";
      break;
    }
    media.clock.advance(step.advance);
    // Waits for at least the expected number, then checks for exactly that number, so that an
    // extra request fails the step too.
    EXPECT_TRUE(testing_support::wait_until([&] { return media.polls() >= step.polls_after; }));
    EXPECT_EQ(media.polls(), step.polls_after);
  }
  return text_of(run.get());
}

// For a count of 2 this gives {5s, 1} and {5s, 2}: one new status request for each five seconds.
std::vector<Step> polls_every_five_seconds(std::size_t count) {
  std::vector<Step> steps;
  for (std::size_t i = 1; i <= count; ++i) steps.push_back({5s, i});
  return steps;
}

// Only "complete" and "failed" end a job; another status, even a number, means asking again. A
// completed job without a usable URL still succeeds, with an empty link, and "seconds" is handed
// on in whatever JSON type it came, or as null.
TEST(GenerateVideo, PollsUntilTheJobEnds) {
  const Reply pending = Reply::json(R"({"status":"pending"})");
  struct Case {
    std::string name;
    std::vector<testing_support::Response> replies;
    // Also the number of five-second steps the case is driven through.
    std::size_t polls;
    std::string result;  // "{url}" stands for the mock's own video link
  } cases[] = {
      {"pending then complete", {}, 2, "Video ready | [Video]({url}) | {\"video\":\"{url}\",\"seconds\":4,\"job\":\"video-1\"}"},
      {"failed with a message",
       {pending, Reply::json(R"({"status":"failed","error":{"message":"Content refused"}})")}, 2,
       "Execution failed: Content refused. No credits were charged."},
      {"failed without a message", {Reply::json(R"({"status":"failed","error":{"message":5}})")}, 1,
       "Execution failed: The video could not be generated. No credits were charged."},
      {"complete without a URL", {Reply::json(R"({"status":"complete","url":3})")}, 1,
       R"(Video ready | [Video]() | {"video":"","seconds":null,"job":"video-1"})"},
      {"status a number is still pending",
       {Reply::json(R"({"status":1})"), Reply::json(R"({"status":"complete","url":"u","seconds":"8s"})")}, 2,
       R"(Video ready | [Video](u) | {"video":"u","seconds":"8s","job":"video-1"})"},
      {"unauthorised ends the run", {pending, mock::error_reply(401, "Invalid API key")}, 2,
       "Execution failed: Invalid API key (HTTP 401)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaService media;
    for (auto& reply : c.replies) media.service.enqueue(Endpoint::kVideoJob, std::move(reply));
    std::string expected = c.result;
    const std::string url = media.service.origin() + "/media/video-1.mp4";
    // Replaces each "{url}", 5 characters long, with the real link. The search restarts from the
    // front and ends because the link does not itself contain the placeholder.
    for (auto at = expected.find("{url}"); at != std::string::npos; at = expected.find("{url}")) {
      expected.replace(at, 5, url);
    }
    EXPECT_EQ(run_video(media, polls_every_five_seconds(c.polls)), expected);
    EXPECT_EQ(media.service.requests_to(Endpoint::kVideoGenerations).size(), 1u);
  }
}

// A missing id, an id that is a number and a reply that is not an object are treated alike:
// without a string id there is nothing to poll, so the run ends before it sleeps.
TEST(GenerateVideo, AJobReplyWithoutAnIdEndsTheRun) {
  for (const std::string body : {R"({})", R"({"id":12})", R"([])"}) {
    SCOPED_TRACE(body);
    MediaService media;
    media.service.enqueue(Endpoint::kVideoGenerations, Reply::json(body));
    EXPECT_EQ(run_video(media, {}), "Execution failed: No video job came back");
    EXPECT_EQ(media.polls(), 0u);
  }
  // A 503 to the job request is final, whereas the same status on a poll is asked again, as
  // PassingStatusFailuresAreAskedAgain shows.
  MediaService media;
  media.service.enqueue(Endpoint::kVideoGenerations, mock::error_reply(503, "Busy"));
  EXPECT_EQ(run_video(media, {}), "Execution failed: Busy (HTTP 503)");
  EXPECT_EQ(media.service.requests_to(Endpoint::kVideoGenerations).size(), 1u) << "a job is never sent twice";
}

TEST(GenerateVideo, GivesUpAtTheFirstCheckPastFifteenMinutes) {
  MediaService media;
  // More replies than the 181 polls need, so the queue cannot run dry and let the mock answer for
  // itself.
  for (int i = 0; i < 200; ++i) media.service.enqueue(Endpoint::kVideoJob, Reply::json(R"({"status":"pending"})"));
  // Checks at 5, 10, ... 900 seconds keep waiting; the one at 905 gives up.
  EXPECT_EQ(run_video(media, polls_every_five_seconds(181)),
            "Execution failed: The video is taking longer than 15 minutes; it may still finish on ostrel.ai");
}

// Replies are used in the order they are queued. The steps put the clock at 5, 10, 15, 34, 35, 39
// and 40 seconds; those at 34 and 39 stop one second short of the next request and prove that it
// does not come early.
TEST(GenerateVideo, PassingStatusFailuresAreAskedAgain) {
  MediaService media;
  Reply limited = mock::error_reply(429, "Slow down");
  limited.headers.emplace("Retry-After", "20");
  Reply short_limit = mock::error_reply(429, "Slow down");
  short_limit.headers.emplace("Retry-After", "2");
  media.service.enqueue(Endpoint::kVideoJob, mock::declared_length(200, 100, R"({"status")"));
  media.service.enqueue(Endpoint::kVideoJob, mock::error_reply(503, "Busy"));
  media.service.enqueue(Endpoint::kVideoJob, std::move(limited));
  media.service.enqueue(Endpoint::kVideoJob, std::move(short_limit));
  media.service.enqueue(Endpoint::kVideoJob, Reply::json(R"({"status":"complete","url":"u"})"));
  // A cut reply at 5 s and a 503 at 10 s: five seconds on; the 429 at 15 s
  // asks for 20 (nothing at 34 s), the next 429 for 2, which is taken as 5.
  EXPECT_EQ(run_video(media, {{5s, 1}, {5s, 2}, {5s, 3}, {19s, 3}, {1s, 4}, {4s, 4}, {1s, 5}}),
            R"(Video ready | [Video](u) | {"video":"u","seconds":null,"job":"video-1"})");
}

TEST(GenerateVideo, APassingFailurePastTheBudgetGivesUp) {
  MediaService media;
  // These cover the checks from 5 to 900 seconds, so the 502 answers the one at 905. Earlier it
  // would have been asked again; here the run ends with the time limit's text and not with "Bad
  // gateway".
  for (int i = 0; i < 180; ++i) media.service.enqueue(Endpoint::kVideoJob, Reply::json(R"({"status":"pending"})"));
  media.service.enqueue(Endpoint::kVideoJob, mock::error_reply(502, "Bad gateway"));
  EXPECT_EQ(run_video(media, polls_every_five_seconds(181)),
            "Execution failed: The video is taking longer than 15 minutes; it may still finish on ostrel.ai");

  // A Retry-After that ends past the budget gives up at once.
  for (const std::string delay : {"901", "3600", "99999999999999999"}) {
    SCOPED_TRACE(delay);
    MediaService later;
    Reply limited = mock::error_reply(429, "Slow down");
    limited.headers.emplace("Retry-After", delay);
    later.service.enqueue(Endpoint::kVideoJob, std::move(limited));
    EXPECT_EQ(run_video(later, {{5s, 1}}),
              "Execution failed: The video is taking longer than 15 minutes; it may still finish on ostrel.ai");
  }
}

// The schemas are compared as exact text, so the order of their keys counts too. Their model names
// must agree with the lists in the error texts of ArgumentsAreCheckedBeforeAnythingIsSent.
TEST(MediaTools, DescribeThemselvesToTheModel) {
  MediaService media;
  EXPECT_EQ(json::to_text(media.image.parameters_schema()),
            R"({"type":"object","properties":{"prompt":{"type":"string","description":"What the image shows","maxLength":4000},)"
            R"("model":{"type":"string","enum":["flux-2-pro","nano-banana-2"]},)"
            R"("size":{"type":"string","description":"WIDTHxHEIGHT, for example 1024x1024 or 1536x1024"},)"
            R"("n":{"type":"integer","minimum":1,"maximum":4}},"required":["prompt"],"additionalProperties":false})");
  EXPECT_EQ(json::to_text(media.video.parameters_schema()),
            R"({"type":"object","properties":{"prompt":{"type":"string","description":"What happens in the video","maxLength":4000},)"
            R"("model":{"type":"string","enum":["veo-3.1-fast","kling-2.5-turbo-pro"]},)"
            R"("seconds":{"type":"integer","minimum":1,"maximum":10},)"
            R"("size":{"type":"string","enum":["1280x720","720x1280","1024x1024"]}},"required":["prompt"],"additionalProperties":false})");
  EXPECT_THAT(media.image.description(), ::testing::StartsWith("Generate images from a text prompt on the user's ostrel.ai account"));
  EXPECT_THAT(media.video.description(), ::testing::StartsWith("Generate a short video from a text prompt on the user's ostrel.ai account"));
  EXPECT_TRUE(media.image.requires_permission());
  EXPECT_TRUE(media.video.requires_permission());
}

}  // namespace
}  // namespace ostrel_vovi_native_resources::resources::media_generation
