#pragma once
// The earlier turns of the current conversation for the answering model: a
// header saying which turns are in view, earlier turns like the new question,
// and the get_turns and search_turns tools.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <memory_domain/config.hpp>
#include <memory_domain/turns.hpp>
#include <memory_llm/memory_llm.hpp>
#include <platform/json/value.hpp>

namespace memory_retrieval::short_term {

namespace json = platform::json;

struct Recalled {
  std::string text;
  std::uint64_t turn = 0;
  bool repeated = false;  // the user asked much the same before
  friend bool operator==(const Recalled&, const Recalled&) = default;
};

class ShortTermMemory {
 public:
  ShortTermMemory(const memory_domain::state::MemoryState& state, std::string_view conversation_id,
                  memory_domain::config::ShortTermConfig config);

  // Summary lines written since creation.
  void refresh(const memory_domain::state::MemoryState& state);

  // The result text of one tool call, or the error message.
  tl::expected<std::string, std::string> execute(std::string_view name, const json::Object& arguments) const;
  tl::expected<std::string, std::string> get_turns(std::int64_t from, std::int64_t to, std::string_view detail) const;
  std::string search_turns(std::string_view query) const;

  std::string context_text(std::uint64_t first_in_view, std::uint64_t summary_lines) const;
  std::vector<Recalled> recall(std::string_view question, std::uint64_t first_in_view, std::size_t limit,
                               std::size_t answer_chars) const;
  std::optional<std::uint64_t> turn_of(std::string_view message_id) const;

  std::string summary(const memory_domain::turns::Turn& turn) const;
  std::string summary_line(const memory_domain::turns::Turn& turn) const;
  std::string full(const memory_domain::turns::Turn& turn) const;
  Recalled recalled(const memory_domain::turns::Turn& turn, const std::set<std::string>& question_terms,
                    std::size_t answer_chars) const;

  const std::vector<memory_domain::turns::Turn>& turns() const { return turns_; }
  const memory_domain::config::ShortTermConfig& config() const { return config_; }

 private:
  bool forgotten(const memory_domain::turns::Turn& turn) const;
  std::string search_document(const memory_domain::turns::Turn& turn) const;

  std::vector<memory_domain::turns::Turn> turns_;
  memory_domain::config::ShortTermConfig config_;
  std::set<std::string> forgotten_;
  std::vector<std::optional<std::string>> summaries_;  // per turn, in order
};

// get_turns and search_turns.
std::vector<memory_llm::ToolSpec> tool_specs();
// {"type": "integer", "description": description}
json::Value int_param(std::string_view description);
// Python's int() of a JSON value: bools, integers, truncated floats, digit
// strings with "_"; nothing for anything else. Saturates at the 64-bit limits.
std::optional<std::int64_t> py_int(const json::Value* value);

}  // namespace memory_retrieval::short_term
