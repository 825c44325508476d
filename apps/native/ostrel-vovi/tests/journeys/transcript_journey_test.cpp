// A memory chat's transcript keeps what happened, and the pages look like the
// frame's: signed in (the code field taking the focus as it appears), a write
// the user denies stays in the chat as its failed card with a line saying the
// answer ended, its review rows laid out in columns; a read whose arguments
// the tool refuses is told to the model, which answers; so is a read outside
// the working folder, its card giving the reason, not a denial; a failed
// card names a path in the folder relative to it; a turn the model's
// endpoint fails with HTTP 500 shows the notice's sentence under the message;
// the composer empties once the chat holds the message; a chat longer than the
// window follows the user's message and the streaming answer; the memory page
// is styled. One program start for all of it.
#include <filesystem>
#include <optional>
#include <string>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace transcript_journey {

// The distance from the bottom of the conversation's scroll box, in pixels.
constexpr std::string_view kGap =
    "(()=>{const s=document.getElementById('message-scroll');"
    "return s?Math.round(s.scrollHeight-s.scrollTop-s.clientHeight):-1;})()";

// A reply taller than the window: paragraphs of plain text.
std::string tall_reply(std::string_view word) {
  std::string out;
  for (int i = 0; i < 24; ++i) out += std::string(word) + " paragraph " + std::to_string(i) + ".\n\n";
  return out;
}

// A script: the last answer shows the failed card of `tool`, with `detail`
// when given, then the text `answer`, and did not end early.
std::string failed_card_then(std::string_view tool, std::optional<std::string> detail, std::string_view answer) {
  return "const t=[...document.querySelectorAll('.assistant-turn')].pop();"
         "const c=t&&[...t.querySelectorAll('.tool-result')].find(d=>d.textContent.includes(" + js(tool) + "));"
         "return !!c && c.querySelector('.tool-status').textContent==='Failed or denied' && " +
         (detail ? "c.querySelector('pre').textContent===" + js(*detail) + " && " : std::string()) +
         "(t.querySelector('.markdown-content')?.textContent ?? '').trim()===" + js(answer) +
         " && !t.querySelector('.turn-ending')";
}

TEST_F(Journey, TheTranscriptKeepsWhatHappenedAndThePagesAreStyled) {
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE();

  // Sign-in: after "Email me a code" the code field has the focus.
  ASSERT_PAGE(app, "return !!document.querySelector('.login-screen #login-email')");
  ASSERT_TRUE(app.type("#login-email", "user@example.com"));
  ASSERT_TRUE(app.click("#login-email-send"));
  EXPECT_PAGE(app, "return document.activeElement?.id === 'login-code'");
  ASSERT_TRUE(app.type("#login-code", testing_support::account_service::SigninScript().code));
  ASSERT_TRUE(app.click("#login-code-verify"));
  ASSERT_PAGE(app, "return !document.querySelector('.login-screen') && !!document.getElementById('message-input')");

  // A working folder and file edits for the new chat.
  ASSERT_TRUE(app.click("#tools-trigger"));
  ASSERT_TRUE(app.click("#quick-folder"));
  ASSERT_TRUE(app.fill("#working-folder-path", work.string()));
  ASSERT_TRUE(app.click("#app-dialog button[type=submit]"));
  ASSERT_PAGE(app, "return !document.querySelector('#app-dialog[open]')");
  ASSERT_TRUE(app.click("#tools-trigger"));
  ASSERT_TRUE(app.click("#quick-tool-edits"));
  ASSERT_PAGE(app, "return document.getElementById('quick-tool-edits')?.getAttribute('aria-checked') === 'true'");
  ASSERT_TRUE(app.type("#quick-tool-edits", "\xEE\x80\x8C"));  // Escape
  ASSERT_PAGE(app, "return !document.getElementById('quick-tools')");

  // The model asks to write a file; the user looks at the rows and denies.
  model.answer(Answer().tool_call("write_file", R"({"path":"notes.txt","content":"Hello there\n"})"));
  ASSERT_NO_FATAL_FAILURE(send(app, "Write a note"));
  ASSERT_PAGE(app, "return !!document.getElementById('memory-review-open')");
  // The composer emptied once the chat held the message.
  EXPECT_PAGE(app, "return document.getElementById('message-input').value === '' && "
                   "[...document.querySelectorAll('.user-bubble')].some(b=>b.textContent==='Write a note')");
  ASSERT_TRUE(app.click("#memory-review-open"));
  ASSERT_PAGE(app, "return document.querySelectorAll('.prepared-review-row').length > 0");
  EXPECT_PAGE(app, "const r=document.querySelector('.prepared-review-row');const s=r.children;"
                   "return getComputedStyle(r).display==='grid' && "
                   "getComputedStyle(s[0]).textAlign==='right' && "
                   "s[2].getBoundingClientRect().right < s[3].getBoundingClientRect().left");
  ASSERT_TRUE(app.click("#memory-deny"));
  // The denied call stays as its card, and the turn as ended.
  EXPECT_PAGE(app, "const c=[...document.querySelectorAll('.tool-result')].find(d=>d.textContent.includes('write_file'));"
                   "return !!c && c.querySelector('.tool-status').textContent==='Failed or denied' && "
                   "c.querySelector('pre').textContent.length > 0");
  EXPECT_PAGE(app, "return document.querySelector('.turn-ending')?.dataset.ending === 'denied'");
  EXPECT_PAGE(app, "return !document.querySelector('.tool-approval') && document.getElementById('message-input').value === ''");
  EXPECT_FALSE(fs::exists(work / "notes.txt"));

  // A read whose arguments the tool refuses: the model is told, reads again
  // and answers; the chat shows the refused call's card, then the answer.
  model.answer(Answer().tool_call("read_file", R"({"offset":"first"})"));
  model.answer_with([](const ModelRequest& request) {
    return Answer().text("The read was refused: " + request.last_text("tool"));
  });
  ASSERT_NO_FATAL_FAILURE(send(app, "Read my notes"));
  EXPECT_PAGE(app, failed_card_then("read_file", std::nullopt,
                                    "The read was refused: The tool did not run: Validation error: path is required"));
  EXPECT_PAGE(app, "return document.getElementById('message-input').value === '' && "
                   "[...document.querySelectorAll('.user-bubble')].some(b=>b.textContent==='Read my notes')");

  // A read outside the working folder: no one denied it, so the model is
  // told why and answers; the card gives the reason and the turn did not end.
  temp.write_file("outside.txt", "not for the model\n");
  const std::string outside = "Permission denied: Path is outside the conversation's working folder";
  model.answer(Answer().tool_call("read_file", R"({"path":"../outside.txt"})"));
  model.answer_with([](const ModelRequest& request) {
    return Answer().text("Not readable: " + request.last_text("tool"));
  });
  ASSERT_NO_FATAL_FAILURE(send(app, "Read the file beside the folder"));
  EXPECT_PAGE(app, failed_card_then("read_file", outside, "Not readable: The tool did not run: " + outside));
  EXPECT_PAGE(app, "return !document.body.textContent.includes('not for the model')");

  // A failed card names a path inside the folder relative to it, while the
  // model was told the whole path.
  fs::create_directories(work / "notes");
  model.answer(Answer().tool_call("find_files", R"({"pattern":"*.txt","path":"notes/drafts"})"));
  model.answer(Answer().text("There is no drafts folder."));
  ASSERT_NO_FATAL_FAILURE(send(app, "Find my drafts"));
  EXPECT_PAGE(app, failed_card_then("find_files", "Validation error: Path does not exist: notes/drafts",
                                    "There is no drafts folder."));
  EXPECT_PAGE(app, "return ![...document.querySelectorAll('.tool-result pre')].some(p=>p.textContent.includes(" +
                       js(work.string()) + "))");
  EXPECT_NE(model.answering().back().last_text("tool").find((work / "notes" / "drafts").string()), std::string::npos)
      << model.answering().back().last_text("tool");

  // A new chat whose answer fails with HTTP 500: the line under the message
  // carries the sentence the notice shows.
  ASSERT_TRUE(app.click("#new-chat"));
  model.answer(Answer::error(500, "the model is down"));
  ASSERT_NO_FATAL_FAILURE(send(app, "Are you there?"));
  EXPECT_PAGE(app, "const l=document.querySelector('.turn-ending[data-ending=failed]');"
                   "return !!l && l.textContent.startsWith('Answer failed: ') && l.textContent.includes('HTTP 500')");
  EXPECT_PAGE(app, "const l=document.querySelector('.turn-ending')?.textContent ?? '';"
                   "const t=document.querySelector('.toast')?.textContent ?? '';"
                   "return t.length > 0 && l.includes(t.trim())");
  EXPECT_PAGE(app, "return document.getElementById('message-input').value === ''");

  // A chat longer than the window: the user's message and the streaming
  // answer are followed even when the reader had scrolled up before sending.
  model.answer(Answer().text(tall_reply("First")));
  ASSERT_NO_FATAL_FAILURE(send(app, "Tell me a long story"));
  ASSERT_PAGE(app, "return (document.querySelector('.assistant-turn:last-of-type .markdown-content')?.textContent ?? '')"
                   ".includes('First paragraph 23')");
  ASSERT_PAGE(app, "return document.getElementById('message-scroll').scrollHeight > "
                   "document.getElementById('message-scroll').clientHeight + 400");
  ASSERT_TRUE(app.run("const s=document.getElementById('message-scroll');"
                      "s.dispatchEvent(new WheelEvent('wheel',{bubbles:true,deltaY:-2000}));s.scrollTop=0;return true;"));
  Event release;
  model.answer(Answer().text(tall_reply("Second")).hold(release).text(tall_reply("Third")));
  ASSERT_NO_FATAL_FAILURE(send(app, "And another one"));
  EXPECT_PAGE(app, "return (document.querySelector('.assistant-turn:last-of-type .markdown-content')?.textContent ?? '')"
                   ".includes('Second paragraph 23') && " + std::string(kGap) + " < 24");
  release.set();
  EXPECT_PAGE(app, "return (document.querySelector('.assistant-turn:last-of-type .markdown-content')?.textContent ?? '')"
                   ".includes('Third paragraph 23') && " + std::string(kGap) + " < 24");

  // The memory page in the frame's look.
  ASSERT_TRUE(app.click("#user-menu-button"));
  ASSERT_TRUE(app.click("#memory-place"));
  ASSERT_PAGE(app, "return !!document.querySelector('.mem-nav h2')");
  EXPECT_PAGE(app, "const h=getComputedStyle(document.querySelector('.mem-nav h2'));"
                   "const i=getComputedStyle(document.querySelector('.mem-item'));"
                   "const sub=document.querySelector('.mem-item-sub');"
                   "return h.textTransform==='uppercase' && i.borderTopStyle==='none' && i.textAlign==='left' && "
                   "getComputedStyle(sub).display==='block'");
  stop(app);
}

}  // namespace transcript_journey
}  // namespace ostrel_vovi::journeys
