#pragma once
// How one memory turn is executed (`MemoryExecution`), and the capture of a
// user's text as a session record with the answer attempt that will answer
// it. Plain values; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_protocol/execution.hpp>
#include <platform/async/cancellation.hpp>
#include <tl/expected.hpp>

#include "vovi_memory_runtime/commands.hpp"

namespace vovi_memory_runtime::capture {

inline constexpr std::string_view kChooseOpenConversation = "Choose an open conversation and enter a message";

// The binding of a memory's next answer, given the one the memory holds (none
// before its first answer), or a sentence for the user that refuses the turn.
using BindingChoice = std::function<tl::expected<brenvik_message::attempt_record::Binding, std::string>(
    const std::optional<brenvik_message::attempt_record::Binding>& held, const platform::async::CancellationToken&)>;

struct MemoryExecution {
  brenvik_message::attempt_record::Binding binding;
  // Replaces `binding` at each turn, before a chat is created; absent:
  // `binding` as it is. A memory's ledger takes one binding for good, so
  // whoever answers it next must carry that one.
  BindingChoice choose_binding;
  brenvik_protocol::execution::Authority authority;
  brenvik_message::attempt_record::ToolPreferences tools;
  std::optional<std::string> folder;

  // The user's record and its captured attempt, with fresh ids drawn in this
  // order: the user message, the turn (and input), the attempt, the request,
  // the assistant message. The text is kept as it is.
  tl::expected<std::pair<brenvik_message::attempt_record::CapturedAttempt,
                         brenvik_message::session_record::MessageWithParts>,
               std::string>
  capture_text(const commands::ChatView& chat, std::string_view text) const;
};

}  // namespace vovi_memory_runtime::capture
