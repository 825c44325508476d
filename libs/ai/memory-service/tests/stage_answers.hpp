#pragma once
// Answers every stage request of the observer, reflector and turn summariser
// from its own input, so a repeated run gets the same answers; can hold or
// spoil the next request of one schema. Shared by the turn tests and the
// crash tests that run a turn's memory work in the helper child.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <memory_fixture.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/wait.hpp>

namespace memory_service::fixture {

namespace stage_answers_detail {
namespace json = platform::json;
namespace answers = testing_support::model_server::answers;
using testing_support::model_server::ModelServer;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

inline json::Value turn_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

inline std::string schema_of(const json::Value& body) {
  const json::Value* format = body.find("response_format");
  if (format == nullptr) return {};
  return std::string(format->find("json_schema")->find("name")->string());
}

// Answers every stage request from its own input; can hold or spoil the next
// of one schema when asked.
class StageAnswers {
 public:
  explicit StageAnswers(ModelServer& server) : server_(server) {}

  void queue(int count) {
    for (int i = 0; i < count; ++i) server_.enqueue_chat([this](const RecordedRequest& r) { return answer(r); });
  }
  // The next request of `schema` waits for `release` before its answer.
  void hold_next(std::string schema) {
    const std::lock_guard lock(mutex_);
    hold_ = std::move(schema);
  }
  void release() { released_.set(); }
  // The next request of `schema` gets an answer that is not JSON.
  void spoil_next(std::string schema) {
    const std::lock_guard lock(mutex_);
    spoil_ = std::move(schema);
  }
  // The stage inputs seen, by schema name, in arrival order.
  std::vector<json::Value> inputs(std::string_view schema) const {
    const std::lock_guard lock(mutex_);
    std::vector<json::Value> found;
    for (const auto& [name, input] : seen_)
      if (name == schema) found.push_back(input);
    return found;
  }

 private:
  Reply answer(const RecordedRequest& r) {
    const json::Value body = turn_json(r.body);
    const std::string schema = schema_of(body);
    const json::Value input = memory_pipeline::testing::stage_input(body);
    bool hold = false;
    {
      const std::lock_guard lock(mutex_);
      seen_.emplace_back(schema, input);
      if (spoil_ && *spoil_ == schema) {
        spoil_.reset();
        return answers::text_reply("not json");
      }
      if (hold_ && *hold_ == schema) {
        hold_.reset();
        hold = true;
      }
    }
    if (hold) (void)released_.wait();
    json::Object out;
    if (schema == "observations") {
      json::Array list;
      for (const json::Value& m : input.find("messages")->array()) {
        json::Object o;
        o.insert_or_assign("text", "about " + m.find("content")->string());
        o.insert_or_assign("kind", "fact");
        o.insert_or_assign("speaker", "user");
        o.insert_or_assign("certainty", 0.5);
        o.insert_or_assign("source_message_ids", json::Array{*m.find("id")});
        list.push_back(std::move(o));
      }
      out.insert_or_assign("observations", std::move(list));
    } else if (schema == "reflections") {
      json::Array ids;
      for (const json::Value& o : input.find("observations")->array()) ids.push_back(*o.find("id"));
      json::Object reflection;
      reflection.insert_or_assign("text", "reflected");
      reflection.insert_or_assign("kind", "fact");
      reflection.insert_or_assign("observation_ids", std::move(ids));
      reflection.insert_or_assign("confidence", 0.75);
      reflection.insert_or_assign("promote", false);
      reflection.insert_or_assign("reason", "r");
      out.insert_or_assign("reflections", json::Array{json::Value(std::move(reflection))});
      out.insert_or_assign("discard_observation_ids", json::Array{});
    } else if (schema == "turn_summaries") {
      json::Array list;
      for (const json::Value& t : input.find("turns")->array()) {
        json::Object s;
        s.insert_or_assign("turn", *t.find("turn"));
        s.insert_or_assign("summary", "asked " + t.find("user")->string());
        list.push_back(std::move(s));
      }
      out.insert_or_assign("summaries", std::move(list));
    } else {
      return answers::text_reply("Paris, as far as I know.", 7, 5);
    }
    return answers::text_reply(json::to_text(out), 11, 4);
  }

  ModelServer& server_;
  mutable std::mutex mutex_;
  std::optional<std::string> hold_;
  std::optional<std::string> spoil_;
  testing_support::Event released_;
  std::vector<std::pair<std::string, json::Value>> seen_;
};

}  // namespace stage_answers_detail

using stage_answers_detail::schema_of;
using stage_answers_detail::StageAnswers;
using stage_answers_detail::turn_json;

}  // namespace memory_service::fixture
