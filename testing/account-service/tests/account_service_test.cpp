/*
 * Exercises AccountService over real HTTP. Each test builds its own service, sets up queued
 * replies, a key or a chat handler before the requests that depend on them, then sends blocking
 * requests through `call`. The checks compare the returned `Result`, and in some tests the
 * requests the service recorded, with what was set up. Requests run one after another, so their
 * order decides which reply each one gets.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing_support/account_service/account_service.hpp"

namespace testing_support::account_service {
namespace {

// `code` is the transfer's outcome and `status` the HTTP one. They can disagree: a body cut short
// gives status 200 with a failing code.
struct Result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
};

// libcurl may deliver one body in several pieces, so this appends. Returning anything but the byte
// count makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl passes one whole header line per call, so each element is one line with its line ending,
// the status line included.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * count);
  return size * count;
}

// One request with libcurl, no proxy, no decoding.
Result call(const std::string& method, const std::string& url, const std::string& body = {},
            const std::vector<std::string>& headers = {}) {
  Result result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The wildcard matches every host, so proxy settings in the environment can't divert the
  // request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps this pointer without copying, so `body` must outlive the transfer. The length is
  // taken up to the first NUL byte.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  result.code = curl_easy_perform(curl);
  // Read even after a failed transfer, and before cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

TEST(AccountService, QueuedRepliesGoFirstThenTheDefaultAnswer) {
  AccountService service;
  service.enqueue(Endpoint::kImageGenerations, error_reply(402, "Out of credits"));
  auto refused = call("POST", service.api_base() + "/images/generations", R"({"prompt":"a"})");
  EXPECT_EQ(refused.status, 402);
  EXPECT_EQ(refused.body, R"({"error":{"message":"Out of credits"}})");
  auto accepted = call("POST", service.api_base() + "/images/generations", R"({"prompt":"b"})");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_NE(accepted.body.find(service.origin() + "/media/image-1.png"), std::string::npos) << accepted.body;

  auto images = service.requests_to(Endpoint::kImageGenerations);
  // Fatal on mismatch because `images[0]` is read next. The refused request counts as well as the
  // accepted one.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].body, R"({"prompt":"a"})");
  EXPECT_TRUE(service.requests_to(Endpoint::kModels).empty());
}

TEST(AccountService, VideoJobsArePendingThenComplete) {
  AccountService service;
  auto started = call("POST", service.api_base() + "/video/generations", "{}");
  EXPECT_EQ(started.body, R"({"id":"video-1"})");
  // Polling advances the job: the first GET sees it pending, the second complete.
  EXPECT_EQ(call("GET", service.api_base() + "/video/generations/video-1").body, R"({"status":"pending"})");
  EXPECT_NE(call("GET", service.api_base() + "/video/generations/video-1").body.find(R"("status":"complete")"),
            std::string::npos);
  EXPECT_EQ(call("GET", service.api_base() + "/video/generations/unknown").status, 404);
  // Two polls of video-1 plus the unknown id make three; the POST that started the job is not
  // among them.
  EXPECT_EQ(service.requests_to(Endpoint::kVideoJob).size(), 3u);
}

TEST(AccountService, AKeyIsRequiredOnceSet) {
  AccountService service;
  service.require_key("k-1");
  EXPECT_EQ(call("GET", service.api_base() + "/models").status, 401);
  auto listed = call("GET", service.api_base() + "/models", {}, {"Authorization: Bearer k-1"});
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("ostrel/tarvane"), std::string::npos);
}

// A scripted chat handler answers after the key check and the queue.
TEST(AccountService, AScriptedChatHandlerAnswersWhatTheQueueLeaves) {
  AccountService service;
  service.require_key("k-1");
  service.script_chat([](const Request& request) -> Response { return Reply::text("seen " + request.body); });
  service.enqueue(Endpoint::kChatCompletions, Reply::text("queued"));
  const std::vector<std::string> key = {"Authorization: Bearer k-1"};
  // The refused request must not use up the queued reply: "a" gets 401, "b" still gets "queued",
  // and "c" reaches the handler.
  EXPECT_EQ(call("POST", service.api_base() + "/chat/completions", "a").status, 401);
  EXPECT_EQ(call("POST", service.api_base() + "/chat/completions", "b", key).body, "queued");
  EXPECT_EQ(call("POST", service.api_base() + "/chat/completions", "c", key).body, "seen c");
}

TEST(AccountService, ADeclaredLengthIsAnnouncedThenTheConnectionCloses) {
  AccountService service;
  service.enqueue(Endpoint::kImageGenerations, declared_length(200, 67108865));
  auto result = call("POST", service.api_base() + "/images/generations", "{}");
  EXPECT_EQ(result.status, 200);
  // The headers arrived, so the status is set, but the connection ends before the declared bytes
  // do, which libcurl reports as an error.
  EXPECT_NE(result.code, CURLE_OK) << "the body never comes";
  bool announced = false;
  // A prefix match, since the stored line still carries its line ending.
  for (const auto& header : result.headers) announced |= header.rfind("Content-Length: 67108865", 0) == 0;
  EXPECT_TRUE(announced);
}

TEST(AccountService, ChatStreamsAndUndeclaredBodies) {
  AccountService service;
  service.enqueue(Endpoint::kChatCompletions, chat_text("hi"));
  // Replies leave the queue in the order they were added, so the stream answers the first call and
  // the 3000 bytes the second.
  service.enqueue(Endpoint::kChatCompletions, undeclared_body(3000, 1024));
  auto chat = call("POST", service.api_base() + "/chat/completions", "{}");
  EXPECT_NE(chat.body.find(R"("content":"hi")"), std::string::npos);
  EXPECT_TRUE(chat.body.ends_with("data: [DONE]\n\n"));
  auto big = call("POST", service.api_base() + "/chat/completions", "{}");
  EXPECT_EQ(big.body.size(), 3000u);
  for (const auto& header : big.headers) EXPECT_NE(header.rfind("Content-Length", 0), 0u) << header;
}

}  // namespace
}  // namespace testing_support::account_service
