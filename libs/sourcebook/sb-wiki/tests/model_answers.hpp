/*
 * Turns a base URL into a three-layer provider and answers the requests it sends with replies
 * worked out from the request text. WikiModel::answer splits a request into system and user text
 * with texts_of, picks the stage from how the system text starts, and builds the JSON for that
 * stage. Replies, readable or not, leave through counted, which adds their token usage to the
 * public totals, so a test can compare reported usage with what was sent. Apart from those totals
 * nothing is carried from one request to the next.
 */
#pragma once
// The provider chain of whole builds (SourceBooks provider, memory provider,
// OpenAI-compatible model on the scripted server), and a scripted wiki model
// that computes every stage's answer from the request.

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <utility>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <sb_provider_ostrel/provider.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

namespace sb_wiki_test {

namespace model_json = platform::json;
namespace answers = testing_support::model_server::answers;
using testing_support::model_server::RecordedRequest;
using testing_support::model_server::Reply;

// Null means that the model settings did not build, so check the result before use. Each layer
// wraps the one before: the model goes into the memory provider, and that into the sourcebook
// provider.
inline std::shared_ptr<const sb_llm::LlmProvider> provider_on(const std::string& base_url) {
  brenvik_message::model::ModelInfo info;
  info.id = "test-model";
  info.provider_id = "openai-compatible";
  info.name = "test-model";
  auto model = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build({base_url, info, std::nullopt, {}},
                                                                                   false);
  if (!model) return nullptr;
  auto memory = std::make_shared<memory_provider_ostrel::OstrelProvider>(
      brenvik_message::attempt_record::Binding{"ostrel", "acct-1"}, *model);
  return std::make_shared<sb_provider_ostrel::OstrelSourcebookProvider>(
      sb_provider_ostrel::StageModel{"test-model", ""}, memory);
}

// The system and user texts of a chat-completions request.
inline std::pair<std::string, std::string> texts_of(const RecordedRequest& request) {
  // A body that is not JSON gives two empty texts, which answer then treats as a request for page
  // summaries. If a role occurs more than once, its last string content wins; content of another
  // type is passed over.
  auto body = model_json::parse(request.body);
  std::string system, user;
  if (!body) return {};
  for (const auto& message : body->find("messages")->array()) {
    const auto& role = message.find("role")->string();
    const auto* content = message.find("content");
    if (!content || !content->is_string()) continue;
    if (role == "system") system = content->string();
    if (role == "user") user = content->string();
  }
  return {system, user};
}

// Answers every stage from what the request shows: a fact per passage
// ("Fact of <its first word>"), a summary per section, a placement for every
// topic; every page placed and summarised. Counts the usage it sends.
class WikiModel {
 public:
  std::atomic<std::int64_t> input{0}, output{0};
  std::atomic<bool> unreadable_extract{false};
  // Unlike the atomics above, delay and fact_every are plain values, so set them before requests
  // can arrive from another thread.
  std::chrono::milliseconds delay{0};
  int fact_every = 1;  // a fact for passages 1, 1 + fact_every, ... of each window

  Reply answer(const RecordedRequest& request) {
    const auto [system, user] = texts_of(request);
    model_json::Object out;
    if (system.starts_with("You turn one part")) {
      // The prose reply still counts as usage: its 19 characters are charged as 29 input and 7
      // output tokens.
      if (unreadable_extract) return counted("I would rather not.");
      model_json::Array sections, facts, placements;
      static const std::regex passage(R"(^\[(\d+)\] \([^)]*\) Passage (\w+))");
      static const std::regex heading(R"(^## (S\d+) )");
      std::size_t at = 0;
      while (at < user.size()) {
        // The last line may lack a line break; end then becomes the text size, and at moves one
        // past it, which ends the loop.
        auto end = user.find('\n', at);
        if (end == std::string::npos) end = user.size();
        const std::string line = user.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, heading)) {
          model_json::Object section;
          section.insert_or_assign("key", m[1].str());
          section.insert_or_assign("summary", "About " + m[1].str() + ".");
          sections.push_back(std::move(section));
        } else if (std::regex_search(line, m, passage) && (std::stoll(m[1].str()) - 1) % fact_every == 0) {
          // The fact's topic and the placement's page are the same string, so the page made for
          // the fact is the one that gets placed. With fact_every 2, passages 1, 3 and 5 get here
          // and 2 and 4 do not; it is a divisor, so it must not be 0.
          model_json::Object fact;
          fact.insert_or_assign("topic", "Topic " + m[2].str());
          fact.insert_or_assign("text", "Fact of " + m[2].str());
          fact.insert_or_assign("cites", model_json::Array{model_json::Value(std::stoll(m[1].str()))});
          facts.push_back(std::move(fact));
          model_json::Object placement;
          placement.insert_or_assign("page", "Topic " + m[2].str());
          placement.insert_or_assign("area", "Letters > Greek");
          placements.push_back(std::move(placement));
        }
        at = end + 1;
      }
      out.insert_or_assign("sections", std::move(sections));
      out.insert_or_assign("facts", std::move(facts));
      out.insert_or_assign("methods", model_json::Array{});
      out.insert_or_assign("placements", std::move(placements));
    } else if (system.starts_with("You place")) {
      out.insert_or_assign("placements", model_json::Array{});
    } else if (system.starts_with("You write the summary")) {
      out.insert_or_assign("summary", "A source about letters.");
    } else {
      model_json::Array pages;
      // The line break alternative finds the pages after the first one; the id runs up to the next
      // colon.
      static const std::regex page(R"((?:^|\n)PAGE ([^:]+):)");
      for (auto it = std::sregex_iterator(user.begin(), user.end(), page); it != std::sregex_iterator(); ++it) {
        model_json::Object entry;
        entry.insert_or_assign("id", (*it)[1].str());
        entry.insert_or_assign("summary", "Summary of " + (*it)[1].str());
        pages.push_back(std::move(entry));
      }
      out.insert_or_assign("pages", std::move(pages));
    }
    return counted(model_json::to_text(model_json::Value(std::move(out))));
  }

 private:
  Reply counted(const std::string& text) {
    // Depends on the text length alone and stays between 10 and 106, so equal answers cost the
    // same and none is free.
    const auto in = static_cast<std::uint32_t>(text.size() % 97 + 10);
    const std::uint32_t out_tokens = 7;
    input += in;
    output += out_tokens;
    auto reply = answers::text_reply(text, in, out_tokens);
    reply.header_delay = delay;
    return reply;
  }
};


}  // namespace sb_wiki_test
