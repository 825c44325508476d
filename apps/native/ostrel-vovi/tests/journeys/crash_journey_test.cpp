// A crash while an answer streams: the program killed with SIGKILL once the
// first part of the answer is on disk; the next start tells of the crash,
// the chat holds what had streamed, and the model is not asked again.
#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace crash_journey {

constexpr std::string_view kStreamed = "The first half of the story, ";
// What the page and the files show of it (a trailing space may go).
constexpr std::string_view kShown = "The first half of the story,";

// Whether a file under `folder` holds `text`.
bool some_file_holds(const fs::path& folder, std::string_view text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (testing_support::read_file(it->path()).value_or("").find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether the last answer in view holds what had streamed.
const std::string kShowsStreamed =
    "return ([...document.querySelectorAll('.markdown-content')].pop()?.textContent ?? '')"
    ".includes(" + js(kShown) + ")";

TEST_F(Journey, AnAnswerCutByACrashIsKeptAndNotAskedAgain) {
  // The rest of the answer waits until the journey ends.
  Event never;
  model.answer(Answer().text(kStreamed).hold(never).text("and the end."));
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_NO_FATAL_FAILURE(send(app, "Tell me a long story"));
  ASSERT_PAGE(app, kShowsStreamed);
  // What streamed is stored before the kill: the kill waits for that.
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return some_file_holds(app.profile() / "memory_engine", kShown); }, patience()))
      << "the streamed part never reached the profile";
  ASSERT_EQ(model.answering().size(), 1u);
  stop(app, /*kill_it=*/true);

  Program& again = start();
  ASSERT_NO_FATAL_FAILURE();
  EXPECT_PAGE(again, "return (document.querySelector('.toast p')?.textContent ?? '')"
                     ".startsWith('Ostrel Vovi closed unexpectedly last time.')");
  // The chat shows the streamed part, and nothing is answering any more.
  ASSERT_TRUE(again.click(".chat-link"));
  EXPECT_PAGE(again, kShowsStreamed);
  EXPECT_PAGE(again, "return !document.querySelector('.send-button.stop') && "
                     "!document.getElementById('message-input').readOnly");
  EXPECT_EQ(model.answering().size(), 1u) << "the interrupted question was asked again";
  EXPECT_EQ(model.unscripted(), 0u);
  stop(again);
}

}  // namespace crash_journey
}  // namespace ostrel_vovi::journeys
