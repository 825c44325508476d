// File tools with approval: a working folder typed into the folder dialog,
// file edits switched on, the model's write reviewed line by line and
// approved (the file then holds it), and a second write denied (no file).
#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace file_tools_journey {

std::string write_call(const fs::path& file, std::string_view content) {
  return "{\"path\":" + js(file.string()) + ",\"content\":" + js(content) + "}";
}

// The review's rows as "<op> <text>" joined by "|".
const std::string kReviewRows =
    "return [...document.querySelectorAll('#memory-prepared-review .prepared-review-row')]"
    ".map(r=>r.textContent.replace(/^\\d*\\d*/, '')).join('|')";

TEST_F(Journey, AFileWriteIsReviewedApprovedAndASecondDenied) {
  const fs::path folder = temp.make_dir("work");
  const fs::path notes = folder / "notes.txt";
  const fs::path denied = folder / "denied.txt";

  // The model writes once it has the tool, then answers with what it did.
  model.answer_with([&](const ModelRequest& request) {
    const auto tools = request.tool_names();
    if (std::find(tools.begin(), tools.end(), "write_file") == tools.end()) {
      return Answer().text("I have no write tool.");
    }
    return Answer().tool_call("write_file", write_call(notes, "first line\nsecond line\n"));
  });
  model.answer(Answer().text("Wrote the notes."));
  model.answer(Answer().tool_call("write_file", write_call(denied, "never\n")));
  model.answer(Answer().text("Understood, nothing written."));

  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));

  // The working folder, typed into the folder dialog as a user may.
  ASSERT_TRUE(app.click("#tools-trigger"));
  ASSERT_TRUE(app.click("#quick-folder"));
  ASSERT_TRUE(app.fill("#working-folder-path", folder.string()));
  ASSERT_TRUE(app.click_text("Use folder", "#app-dialog"));
  EXPECT_PAGE(app, "return !document.getElementById('app-dialog').open");
  // File edits on, in the quick tools, which show the folder now.
  if (!app.wait_for("return !!document.getElementById('quick-tool-edits')", std::chrono::seconds(2))) {
    ASSERT_TRUE(app.click("#tools-trigger"));
  }
  EXPECT_TRUE(app.has_text("#quick-folder .quick-sourcebook-name", folder.string()));
  const std::string edits_on =
      "return document.getElementById('quick-tool-edits')?.getAttribute('aria-checked')==='true'";
  if (!app.wait_for(edits_on, std::chrono::seconds(2))) ASSERT_TRUE(app.click("#quick-tool-edits"));
  EXPECT_PAGE(app, edits_on);
  ASSERT_TRUE(app.type("#quick-tool-edits", std::string(kEscape)));
  EXPECT_PAGE(app, "return !document.getElementById('quick-tools')");

  ASSERT_NO_FATAL_FAILURE(send(app, "Write my notes file"));
  // The card names the file; the review shows the two added lines.
  ASSERT_TRUE(app.has_text(".tool-approval h3", "Write file"));
  EXPECT_TRUE(app.has_text(".tool-approval code", notes.string()));
  ASSERT_TRUE(app.click("#memory-review-open"));
  EXPECT_PAGE(app, kReviewRows + "==='Addition first line|Addition second line'");
  EXPECT_FALSE(fs::exists(notes)) << "the file was written before the approval";

  ASSERT_TRUE(app.click("#memory-approve-once"));
  EXPECT_TRUE(testing_support::wait_until([&] { return fs::exists(notes); }, patience()));
  EXPECT_EQ(testing_support::read_file(notes).value_or(""), "first line\nsecond line\n");
  EXPECT_PAGE(app, "return [...document.querySelectorAll('.markdown-content')].pop()?.textContent.trim()==="
                   "'Wrote the notes.'");
  // The write's result went back to the model with the next request.
  ASSERT_TRUE(model.wait_for_answering(2));
  EXPECT_NE(model.answering()[1].last_text("tool").find("wrote 23 bytes"), std::string::npos)
      << model.answering()[1].http.body;

  // A second write, denied: the card goes and no file appears.
  ASSERT_NO_FATAL_FAILURE(send(app, "Now write another file"));
  EXPECT_TRUE(app.has_text(".tool-approval code", denied.string()));
  ASSERT_TRUE(app.click("#memory-deny"));
  EXPECT_PAGE(app, "return !document.querySelector('.tool-approval')");
  stop(app);
  EXPECT_FALSE(fs::exists(denied));
}

}  // namespace file_tools_journey
}  // namespace ostrel_vovi::journeys
