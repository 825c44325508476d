// A chat as a user has it: an answer streamed with a table and a code block,
// the chat titled by the model, renamed, pinned and found in the sidebar, and
// all of it again after the program is stopped and started.
#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace chat_journey {

constexpr std::string_view kTable =
    "Here is the plan:\n\n| Room | Task |\n|---|---|\n| Kitchen | Tiles |\n| Hall | Paint |\n";
constexpr std::string_view kCode = "\nThen run:\n\n```python\nprint('tiles')\n```\n";

std::string row_button(std::string_view label) { return "[aria-label=" + js(label) + "]"; }

// The last answer in view: a table of the two rooms and the code block.
const std::string kAnswerShown =
    "const a=[...document.querySelectorAll('.markdown-content')].pop();if(!a)return false;"
    "const cells=[...a.querySelectorAll('table td')].map(c=>c.textContent.trim()).join(',');"
    "const code=a.querySelector('.code-block code, .code-block pre, pre code');"
    "return cells==='Kitchen,Tiles,Hall,Paint' && !!code && code.textContent.includes(\"print('tiles')\")";

// The sidebar's chat titles in order, joined by "|".
const std::string kTitles = "[...document.querySelectorAll('.chat-link-title')].map(t=>t.textContent).join('|')";
const std::string kRowTitles = "return " + kTitles;

TEST_F(Journey, AChatIsStreamedTitledRenamedPinnedFoundAndKept) {
  Event rest;
  model.answer(Answer().text(kTable).hold(rest).text(kCode));
  model.title("Kitchen tiles plan");
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_NO_FATAL_FAILURE(send(app, "Plan the kitchen"));

  // Streamed: the table is in the page while the rest of the answer is held.
  EXPECT_PAGE(app, "const a=[...document.querySelectorAll('.markdown-content')].pop();"
                   "return !!a && a.querySelectorAll('table td').length===4 && !a.querySelector('pre')");
  rest.set();
  EXPECT_PAGE(app, kAnswerShown);
  // The transcript fills the space above the composer, its size the layout's
  // and not its messages': it ends where the composer's area begins.
  EXPECT_PAGE(app, "const s=document.getElementById('message-scroll')?.getBoundingClientRect(),"
                   "c=document.querySelector('.composer-area')?.getBoundingClientRect();"
                   "return !!s && !!c && s.height>200 && Math.abs(s.bottom-c.top)<1 && "
                   "document.querySelector('.markdown-content table')?.getBoundingClientRect().height>0");
  EXPECT_PAGE(app, "return [...document.querySelectorAll('.user-bubble')].pop()?.textContent === 'Plan the kitchen'");
  EXPECT_PAGE(app, kRowTitles + "==='Kitchen tiles plan'");
  EXPECT_PAGE(app, "return document.querySelector('.chat-title')?.textContent === 'Kitchen tiles plan'");

  // A second chat, titled by its own answer.
  model.answer(Answer().text("Bring an umbrella."));
  model.title("Weather in Porto");
  ASSERT_TRUE(app.click("#new-chat"));
  ASSERT_NO_FATAL_FAILURE(send(app, "Will it rain in Porto tomorrow?"));
  EXPECT_PAGE(app, kRowTitles + ".split('|').sort().join('|')==='Kitchen tiles plan|Weather in Porto'");

  // Rename the first chat through its row menu.
  ASSERT_TRUE(app.click(row_button("Actions for Kitchen tiles plan")));
  ASSERT_TRUE(app.click_text("Rename", ".conversation-menu"));
  ASSERT_TRUE(app.fill("#conversation-name", "Kitchen renovation"));
  ASSERT_TRUE(app.click_text("Save", "#app-dialog"));
  EXPECT_PAGE(app, kRowTitles + ".split('|').sort().join('|')==='Kitchen renovation|Weather in Porto'");

  // Pin it: it leads the list under "Pinned".
  ASSERT_TRUE(app.click(row_button("Actions for Kitchen renovation")));
  ASSERT_TRUE(app.click_text("Pin", ".conversation-menu"));
  const std::string pinned_first =
      "const l=document.querySelector('.chat-navigation .nav-section-label');"
      "return l?.textContent==='Pinned' && document.querySelector('.chat-link-title')?.textContent==="
      "'Kitchen renovation' && " + kTitles + "==='Kitchen renovation|Weather in Porto'";
  EXPECT_PAGE(app, pinned_first);

  // Search: a word of one title finds that chat only; a word of none, nothing.
  ASSERT_TRUE(app.type("#chat-search", "porto"));
  EXPECT_PAGE(app, kRowTitles + "==='Weather in Porto' && "
                   "document.querySelector('.nav-section-label')?.textContent==='Search results'");
  ASSERT_TRUE(app.fill("#chat-search", "gardening"));
  EXPECT_PAGE(app, "return document.querySelector('.no-results')?.textContent==='No conversations found.' && "
                   "!document.querySelector('.chat-link-title')");
  ASSERT_TRUE(app.fill("#chat-search", ""));
  EXPECT_PAGE(app, pinned_first);

  const std::size_t asked = model.answering().size();
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(model.unscripted(), 0u);
  stop(app);
  EXPECT_TRUE(testing_support::read_file(app.profile() / "logs" / "vovi.log")
                  .value_or("")
                  .find("Ostrel Vovi stopped") != std::string::npos);

  // Started again: the same chats, titles, pin and messages, and nothing asked anew.
  Program& again = start();
  ASSERT_NO_FATAL_FAILURE();
  EXPECT_PAGE(again, pinned_first);
  ASSERT_TRUE(again.click(row_button("Open Kitchen renovation")));
  EXPECT_PAGE(again, "return [...document.querySelectorAll('.user-bubble')].map(b=>b.textContent).join('|') === "
                     "'Plan the kitchen'");
  EXPECT_PAGE(again, kAnswerShown);
  ASSERT_TRUE(again.click(row_button("Open Weather in Porto")));
  EXPECT_PAGE(again, "return [...document.querySelectorAll('.markdown-content')].pop()?.textContent.trim() === "
                     "'Bring an umbrella.'");
  EXPECT_EQ(model.answering().size(), asked);
  stop(again);
}

}  // namespace chat_journey
}  // namespace ostrel_vovi::journeys
