#pragma once

#include "platform/log/log.hpp"

namespace brenvik_provider::chat_completion_wire::detail {

// The one log target of the chat-completions wire code, whichever source logs.
inline const platform::log::Logger kLog{"brenvik_provider::chat_completion_wire"};

}  // namespace brenvik_provider::chat_completion_wire::detail
