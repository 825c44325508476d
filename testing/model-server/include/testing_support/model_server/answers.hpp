#pragma once
// Builders of chat-completions answers for the scripted model server: single
// event-stream pieces (text, reasoning, tool calls, finish, usage, an error
// object) and whole replies made of them.
//
//   server->enqueue_chat(answers::stream({answers::text("Hel"), answers::text("lo"),
//                                         answers::finish("stop"), answers::usage(3, 2)}));
//   server->enqueue_chat([](const RecordedRequest& request) {
//     return answers::text_reply("you sent " + std::to_string(request.body.size()) + " bytes");
//   });

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing_support/model_server/model_server.hpp"

namespace testing_support::model_server::answers {

// One "data: {...}\n\n" piece each.
std::string text(std::string_view delta);
std::string reasoning(std::string_view delta);
// A whole tool call in one fragment; `arguments` is the raw argument text.
std::string tool_call(std::size_t index, std::string_view id, std::string_view name, std::string_view arguments);
std::string finish(std::string_view reason);
std::string usage(std::uint32_t prompt, std::uint32_t completion, std::optional<std::uint32_t> reasoning = {});
std::string done();

// An event stream of the pieces followed by "[DONE]".
Reply stream(std::vector<std::string> pieces);
// Text in one delta, finish "stop", usage, "[DONE]".
Reply text_reply(std::string_view text, std::uint32_t prompt = 1, std::uint32_t completion = 1);

// The JSON string literal of `text` (quoted and escaped).
std::string quoted(std::string_view text);

}  // namespace testing_support::model_server::answers
