#pragma once
// The tool selections the session helper's "tools" mode writes in turn, for
// the test that kills it and checks what was left.

#include <brenvik_message/attempt_record.hpp>

namespace ostrel_vovi::session_helper {

inline brenvik_message::attempt_record::ToolPreferences tool_round(unsigned n) {
  brenvik_message::attempt_record::ToolPreferences tools;
  tools.reads = (n % 2) == 0;
  tools.web_search = (n % 3) == 0;
  tools.code_search = (n % 5) == 0;
  tools.subagents = (n % 7) == 0;
  return tools;
}

}  // namespace ostrel_vovi::session_helper
