/*
 * Builds matching parts for calls through the adapter: the request, the model info and the running
 * attempt can share one model id, so a test starts from a call that passes and changes a single
 * thing to see it refused. The observer takes its attempt and gate from public fields set before
 * the call, and its log of calls shows afterwards how far the provider got. The gate keeps a count
 * of its own.
 */
#pragma once
// Shared pieces of the adapter tests: requests, a recording observer, a gate,
// captured attempts that pass the scope check, and real providers on the
// scripted model server.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <platform/log/log.hpp>
#include <testing_support/model_server/model_server.hpp>

namespace memory_llm {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LlmError; failed comparisons then show the kind and message.
inline void PrintTo(const LlmError& error, std::ostream* os) { *os << error.kind_word() << ": " << error.message(); }
}  // namespace memory_llm

namespace memory_provider_ostrel::testing_adapter {

using memory_llm::ChatMessage;
using memory_llm::LlmError;
using memory_llm::LlmRequest;
using memory_llm::Role;

// The default model equals model_info's default id, so the provider serves its held model without
// a switch and an attempt on that id matches.
inline LlmRequest hello_request(std::string model = "test-model", std::string effort = "") {
  return LlmRequest::make("responder", "be brief", {ChatMessage{Role::User, "hello", {}, std::nullopt, std::nullopt}},
                          std::move(model), std::move(effort));
}

inline brenvik_message::model::ModelInfo model_info(std::string id = "test-model") {
  brenvik_message::model::ModelInfo info;
  info.id = id;
  info.provider_id = "openai-compatible";
  info.name = std::move(id);
  return info;
}

// Records every observer call in order; can fail the n-th checkpoint and hand
// out a captured attempt and a gate.
class RecordingObserver final : public memory_llm::stream_observer::StreamObserver {
 public:
  std::optional<brenvik_message::attempt_record::CapturedAttempt> attempt;
  std::shared_ptr<ostrel_request_phases::admission::Admission> gate;
  int fail_checkpoint = 0;  // 1-based; 0 for never

  std::optional<brenvik_message::attempt_record::CapturedAttempt> captured_attempt() const override {
    add("attempt");
    return attempt;
  }
  std::shared_ptr<ostrel_request_phases::admission::Admission> request_admission() const override {
    add("gate");
    return gate;
  }
  // The count goes up before it is compared, so 1 stops the first checkpoint and 0 matches none.
  // The call is logged first, so the failing checkpoint is in the list too.
  memory_llm::stream_observer::Checked checkpoint() override {
    add("checkpoint");
    if (++checkpoints_ == fail_checkpoint) return tl::unexpected(LlmError::other("stopped by the observer"));
    return {};
  }
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view> delta) override {
    add(delta ? "observe:" + std::string(*delta) : "restart");
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) const {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  int checkpoints_ = 0;
};

class TestGate final : public ostrel_request_phases::admission::Admission {
 public:
  explicit TestGate(bool allow) : allow_(allow) {}
  ostrel_request_phases::admission::Outcome admit(ostrel_request_phases::admission::CredentialAuthority,
                                                  const platform::async::CancellationToken&) override {
    // Counted before the verdict, so a refusal counts as asked as well.
    asked_.fetch_add(1);
    if (allow_) return {};
    return tl::unexpected(std::string("Admission refused for this attempt"));
  }
  int asked() const { return asked_.load(); }

 private:
  bool allow_;
  std::atomic<int> asked_{0};
};

// A running attempt for memory "mem-1" bound to {ostrel, acct-1} on `model`
// through `provider` and `route`, which passes the scope check.
inline brenvik_message::attempt_record::CapturedAttempt running_attempt(std::string model, std::string provider,
                                                                        std::string route) {
  brenvik_message::attempt_record::CapturedAttempt c;
  c.attempt.id = "attempt-1";
  // `model` is copied here and moved into the authority further down; the two have to be equal for
  // direct_path to accept the attempt.
  c.attempt.model = model;
  c.attempt.phase = brenvik_message::attempt_record::Phase::Running;
  c.attempt.binding = {"ostrel", "acct-1"};
  c.scope.memory_id = "mem-1";
  c.scope.conversation_id = "conv-1";
  c.scope.request_id = "req-1";
  c.scope.user_message_id = "user-1";
  c.scope.assistant_message_id = "assistant-1";
  c.scope.input.input_id = "input-1";
  c.scope.input.turn_id = "turn-1";
  c.scope.input_fingerprint = "blake3:" + std::string(64, 'a');
  c.scope.heads = {"head-1"};
  c.scope.authority.provider = std::move(provider);
  c.scope.authority.model = std::move(model);
  c.scope.authority.route = std::move(route);
  c.scope.authority.credential_source = "configured";
  c.scope.authority.credential_identity = "id";
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A broken fixture is reported here and not as a puzzling refusal later.
  EXPECT_TRUE(c.validate_scope()) << "the fixture attempt must pass the scope check";
  return c;
}

// `native` decides both the key and the build flag. The tests use the form without it as a
// connection that cannot take an attempt. A failed build gives null, so callers check the handle
// before use.
inline std::shared_ptr<const brenvik_provider::openai_compatible::OpenAICompatibleProvider> real_provider(
    const std::string& base_url, bool native = false) {
  auto built = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
      {base_url, model_info(), native ? std::optional<std::string>("test-key") : std::nullopt, {}}, native);
  EXPECT_TRUE(built) << (built ? "" : built.error().message());
  return built ? *built : nullptr;
}

// Gives the first match, or null. The pointer goes into `records`, so the caller must keep that
// vector alive while using it.
inline const platform::log::Record* find_record(const std::vector<platform::log::Record>& records,
                                                std::string_view message) {
  for (const auto& record : records) {
    if (record.message == message) return &record;
  }
  return nullptr;
}

}  // namespace memory_provider_ostrel::testing_adapter
