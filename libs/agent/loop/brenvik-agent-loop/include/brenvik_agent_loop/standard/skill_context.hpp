#pragma once
// The skills a user invoked by name ("$name") in the current turn, loaded
// once each and put under a fixed header into every system prompt of the
// turn. A cache lives for one turn and is used by the turn's thread only.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>

#include "brenvik_agent_loop/context.hpp"
#include "brenvik_agent_loop/error.hpp"

namespace brenvik_agent_loop::standard {
class StandardLoop;
}

namespace brenvik_agent_loop::standard::skill_context {

// The first line block of every skill context text (329 bytes).
extern const std::string_view kHeader;
// The skill context never reaches this many bytes.
inline constexpr std::size_t kEmergencyCeiling = 67'108'864;

class Cache {
 public:
  struct Skill {
    std::string name;
    std::string path;
    friend bool operator==(const Skill&, const Skill&) = default;
  };

  // Adds the skills invoked by the current turn's user messages (typed or
  // approval inputs whose binding covers exactly "$" + name), unique by path.
  void observe(std::span<const brenvik_message::conversation::Message> history);
  // The text of one iteration: empty without invoked skills, else the
  // header and one line per skill. Each skill is loaded at its first use
  // (the loop's skill loader, else the registry's "skill" tool); a failed
  // load becomes the skill's line. Ends the turn only on cancellation, a
  // lost entry or the byte ceiling.
  tl::expected<std::string, LoopError> prepare(const StandardLoop& loop, const context::LoopContext& context);

  const std::vector<Skill>& selected() const { return selected_; }

 private:
  std::string load(const StandardLoop& loop, const context::LoopContext& context, const Skill& skill);

  std::vector<Skill> selected_;
  std::map<std::pair<std::string, std::string>, std::string> loaded_;
};

}  // namespace brenvik_agent_loop::standard::skill_context
