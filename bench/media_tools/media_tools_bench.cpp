// The memory-run approval match against a 2,000-message context, beside a
// plain reverse scan for the last user message with a JSON comparison of the
// arguments; and one `generate_image` call on the loopback account service,
// beside the media client's own images request with the same body. Rounds
// alternate between the two sides in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <media_generation/provider/ostrel_client.hpp>
#include <platform/json/parse.hpp>
#include <testing_support/account_service/account_service.hpp>

#include "ostrel_vovi_native_memory_tools/memory_approvals.hpp"
#include "ostrel_vovi_native_resources/media_generation.hpp"

namespace {

namespace conversation = brenvik_message::conversation;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;

// Sorts its own copy and takes index size / 2, so the caller's order is kept. The input must not
// be empty, and an odd count gives the exact middle: 31 rounds give index 15, 801 calls give index
// 400.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both figures are times, so lower is better. The verdict uses the unrounded ratio, and a MISS is
// only printed: it does not change the exit code.
void report(const char* name, double ours, double baseline, double goal, const char* unit) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.3f%s baseline=%.3f%s ratio=%.2f goal <=%.1f %s\n", name, ours, unit, baseline, unit,
              ratio, goal, ratio <= goal ? "ok" : "MISS");
}

// The ids here must agree with the rest of the benchmark: conv-1 is the conversation passed to
// matches, and input-1 with turn-1 is the provenance of the human turn in context_of.
brenvik_message::attempt_record::CapturedAttempt attempt() {
  brenvik_message::attempt_record::CapturedAttempt c;
  c.attempt.id = "attempt-1";
  c.attempt.model = "m";
  c.attempt.phase = brenvik_message::attempt_record::Phase::Running;
  c.attempt.binding = {"ostrel", "acct-1"};
  c.scope.memory_id = "mem-1";
  c.scope.conversation_id = "conv-1";
  c.scope.request_id = "req-1";
  c.scope.user_message_id = "user-1";
  c.scope.assistant_message_id = "assistant-1";
  c.scope.input = {"input-1", "turn-1", std::nullopt, {}};
  // A filler of 64 characters after the prefix, not a digest computed from the message.
  c.scope.input_fingerprint = "blake3:" + std::string(64, 'a');
  c.scope.heads = {"head-1"};
  c.scope.authority.provider = "ostrel";
  c.scope.authority.model = "m";
  c.scope.authority.route = "route";
  c.scope.authority.credential_source = "configured";
  c.scope.authority.credential_identity = "id";
  return c;
}

conversation::Message tool_call(std::string id, const json::Value& args) {
  conversation::Message message;
  message.role = conversation::Role::Assistant;
  // The text part comes first, so plain_match has to step over it before it reaches the call.
  message.content.push_back({conversation::ContentPart::Text{"Reading the next file."}});
  message.content.push_back({conversation::ContentPart::ToolUse{std::move(id), "bash", args}});
  return message;
}

// 2,000 messages: 1,000 of earlier turns, the human turn, then a long tool
// loop of calls and results ending in the pending call.
std::vector<conversation::Message> context_of(const json::Value& args) {
  std::vector<conversation::Message> messages;
  for (int i = 0; i < 500; ++i) {
    auto user = conversation::Message::user("earlier question " + std::to_string(i));
    user.provenance = conversation::UserInputProvenance{"old-" + std::to_string(i), "old-" + std::to_string(i), {}, {}};
    messages.push_back(std::move(user));
    messages.push_back(conversation::Message::assistant("earlier answer " + std::to_string(i)));
  }
  auto human = conversation::Message::user("please run it");
  human.provenance = conversation::UserInputProvenance{"input-1", "turn-1", std::nullopt, {}};
  messages.push_back(std::move(human));
  // Starts at 1,001 messages and adds two per pass, so it reaches 1,999 after 499 passes and
  // leaves the pending call to be number 2,000. An even bound would be overshot by one.
  for (int i = 0; messages.size() < 1999; ++i) {
    messages.push_back(tool_call("call_" + std::to_string(i), args));
    messages.push_back(conversation::Message::tool_result("call_" + std::to_string(i), "output"));
  }
  // Left without a result, and its id is the one that the approval request names.
  messages.push_back(tool_call("call_last", args));
  return messages;
}

// The baseline: the last user message by a reverse scan, and the arguments of
// the call in the last message compared as JSON.
bool plain_match(const std::vector<conversation::Message>& messages, const json::Value& args) {
  // The size stands for "not found". Testing i-- > 0 takes the unsigned index down to 0 without a
  // wrapped value reaching the body, and skips the loop when the list is empty.
  std::size_t user = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == conversation::Role::User) {
      user = i;
      break;
    }
  }
  // Covers the empty list too, so back() below is reached only with at least one message.
  if (user == messages.size()) return false;
  for (const auto& part : messages.back().content) {
    // The first call in the message decides, whether its arguments match or not.
    if (const auto* use = std::get_if<conversation::ContentPart::ToolUse>(&part.kind)) return use->input == args;
  }
  return false;
}

int approval_match() {
  const json::Value args = *json::parse(R"({"command":"ls -la src","description":"List the sources","timeout":120})");
  const auto messages = context_of(args);
  auto control = std::make_shared<ostrel_vovi_approval_control::ApprovalControl>();
  auto checker = ostrel_vovi_native_memory_tools::memory_approvals::MemoryApprovals::create(
      attempt(), platform::async::CancellationToken(), control);
  if (!checker) return 1;
  auto request = brenvik_protocol::approval::PermissionCheckRequest::for_tool_call("call_last", "bash", "bash", args);
  brenvik_agent_loop::context::PermissionContext context;
  context.messages = messages;
  context.model_arguments = args;
  context.definition.name = "bash";

  constexpr int kRounds = 31;
  constexpr int kPerRound = 2000;
  std::vector<double> ours;
  std::vector<double> baseline;
  // Counts the matches of both sides, which uses every result and lets the check after the rounds
  // demand all of them: 2 * 31 * 2,000 = 124,000.
  int matched = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto a = Clock::now();
    for (int i = 0; i < kPerRound; ++i) matched += (*checker)->matches("conv-1", request, context) ? 1 : 0;
    // One reading ends our span and starts the baseline's. Each span is divided by kPerRound, so a
    // batch of 4,000 us counts as 2 us per match.
    auto b = Clock::now();
    for (int i = 0; i < kPerRound; ++i) matched += plain_match(messages, args) ? 1 : 0;
    auto c = Clock::now();
    ours.push_back(std::chrono::duration<double, std::micro>(b - a).count() / kPerRound);
    baseline.push_back(std::chrono::duration<double, std::micro>(c - b).count() / kPerRound);
  }
  if (matched != 2 * kRounds * kPerRound) {
    std::fprintf(stderr, "approval_match: a check did not match\n");
    return 1;
  }
  report("approval_match", median(ours), median(baseline), 1.5, "us");
  return 0;
}

int image_call() {
  testing_support::account_service::AccountService service;
  auto client = media_generation::provider::ostrel_client::OstrelMediaClient::create(service.api_base(), "k");
  if (!client) return 1;
  ostrel_vovi_native_resources::resources::media_generation::GenerateImage tool(*client);
  const json::Value args = *json::parse(R"({"prompt":"a lighthouse at dusk","size":"1024x1024","n":1})");
  // Same prompt, size and n as args, plus the model, which the tool's arguments leave out; keep
  // the two in step, or the two sides stop being comparable.
  const json::Value body =
      *json::parse(R"({"model":"flux-2-pro","prompt":"a lighthouse at dusk","size":"1024x1024","n":1})");
  const auto ctx = brenvik_tools_core::ToolContext::minimal("ses", "msg", "standard", "/",
                                                            platform::async::CancellationToken());
  // Calls alternate one by one, so both sides see the same load; the median
  // of many single calls keeps a stray slow exchange out of the figure.
  constexpr int kCalls = 801;
  std::vector<double> ours;
  std::vector<double> baseline;
  for (int i = 0; i < kCalls; ++i) {
    auto a = Clock::now();
    if (!tool.execute(args, ctx)) return 1;
    auto b = Clock::now();
    auto reply = (*client)->images(body);
    // Checked before the clock is read again, so the lookup of "data" counts towards the
    // baseline's time.
    if (!reply || reply->find("data") == nullptr) return 1;
    auto c = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    baseline.push_back(std::chrono::duration<double, std::milli>(c - b).count());
  }
  report("image_call", median(ours), median(baseline), 1.1, "ms");
  return 0;
}

}  // namespace

int main() {
  // Zero means that the checks held; any other value skips the image benchmark and becomes the
  // exit code.
  if (int failed = approval_match()) return failed;
  return image_call();
}
