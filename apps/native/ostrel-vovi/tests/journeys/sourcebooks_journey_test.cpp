// A SourceBook read from three kinds of source and cited in a chat: on the
// SourceBooks page a PDF from the file picker, a web page and a video whose
// captions come from loopback servers are each read into passages; the book
// is switched on for the chat, the model looks the question up, and the
// answer's citations open the passage: the PDF at its page, the video at its
// second, the web page at the quoted words.
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include <testing_support/model_hub.hpp>
#include <testing_support/pdf_fixture.hpp>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace sourcebooks_journey {

constexpr std::string_view kVideoId = "dQw4w9WgXcQ";

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kDigits[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The video site, as far as reading captions goes: the watch page with its
// player key, the player answer naming one caption track, the track, oEmbed.
struct VideoSite {
  VideoSite() {
    site.route("GET", "/watch",
               testing_support::Reply::text(R"(<script>ytcfg.set({"INNERTUBE_API_KEY": "key_journey"})</script>)"));
    site.route("POST", "/youtubei/v1/player", [this](const testing_support::Request&) -> testing_support::Response {
      return testing_support::Reply::json(
          R"({"captions":{"playerCaptionsTracklistRenderer":{"captionTracks":[{"baseUrl":")" + site.url("/cc") +
          R"(?lang=en","languageCode":"en"}]}}})");
    });
    site.route("GET", "/cc",
               testing_support::Reply::text(
                   R"(<transcript><text start="62.4" dur="4">Basalt flows cool into columns</text>)"
                   R"(<text start="66.5" dur="3">as the lava shrinks.</text></transcript>)"));
    site.route("GET", "/oembed",
               testing_support::Reply::json(R"({"title":"Columns of basalt","author_name":"Rock Channel"})"));
  }
  testing_support::HttpServer site;
};

TEST_F(Journey, ASourceBookReadFromThreeKindsOfSourceIsCitedInAChat) {
  VideoSite video;
  overrides["video_origin"] = video.site.url("");
  testing_support::HttpServer pages;
  pages.route("GET", "/basalt",
              testing_support::Reply{200,
                                     {{"Content-Type", "text/html"}},
                                     "<html><head><title>Basalt</title></head><body><article><h1>Basalt</h1><p>Basalt "
                                     "is a dark volcanic rock that forms when lava cools quickly.</p></article></body>"
                                     "</html>"});
  // The embedding model copied into the profile by hand (the product's own is
  // pinned to the hub's files): nothing is fetched.
  const fs::path models = profile_folder() / "sourcebooks" / "models" / "paraphrase-multilingual-MiniLM-L12-v2-q";
  write(models / "model.onnx", testing_support::model_hub::small_model_bytes());
  write(models / "tokenizer.json", testing_support::model_hub::small_tokenizer_json());
  fs::permissions(profile_folder(), fs::perms::owner_all, fs::perm_options::replace);

  // The scripted model looks the question up, then cites every passage it was given.
  const std::string question = "What is basalt?";
  model.answer(Answer().tool_call("sourcebook_lookup", R"({"question":"What is basalt?"})"));
  model.answer_with([](const ModelRequest& request) {
    const std::string looked_up = request.last_text("tool");
    std::set<int> numbers;
    const std::regex marker(R"(\[(\d+)\])");
    for (auto it = std::sregex_iterator(looked_up.begin(), looked_up.end(), marker); it != std::sregex_iterator(); ++it) {
      numbers.insert(std::stoi((*it)[1]));
    }
    std::string text = "Basalt is a volcanic rock";
    for (int n : numbers) text += " [" + std::to_string(n) + "]";
    return Answer().text(text + ".");
  });

  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_TRUE(app.click("#user-menu-button"));
  ASSERT_TRUE(app.click("#sourcebooks-place"));
  ASSERT_PAGE(app, "return !!document.getElementById('sourcebook-file-picker')");

  // A PDF from the picker: a long first page of other notes, then a second
  // page about basalt, a passage of its own.
  std::vector<std::string> notes;
  for (int i = 0; i < 44; ++i) notes.push_back("Quarry notes on sandstone and clay, line " + std::to_string(i) + ".");
  const std::string pdf = testing_support::pdf_fixture::make(
      {testing_support::pdf_fixture::lines(notes),
       testing_support::pdf_fixture::lines({"Basalt columns form as thick lava cools and shrinks."})});
  ASSERT_TRUE(app.run("const b=atob(" + js(base64(pdf)) +
                      ");const a=new Uint8Array(b.length);for(let i=0;i<b.length;i++)a[i]=b.charCodeAt(i);"
                      "const dt=new DataTransfer();dt.items.add(new File([a],'field-notes.pdf',{type:'application/pdf'}));"
                      "const input=document.getElementById('sourcebook-file-picker');input.files=dt.files;"
                      "input.dispatchEvent(new Event('change',{bubbles:true}));return true;"));
  ASSERT_PAGE(app, "return document.querySelectorAll('.sourcebook-source').length === 1");
  // The web page and the video, pasted as links.
  const std::string watch = "https://www.youtube.com/watch?v=" + std::string(kVideoId);
  ASSERT_TRUE(app.fill("#sourcebook-link", pages.url("/basalt") + " " + watch));
  ASSERT_TRUE(app.type("#sourcebook-link", std::string(kEnter)));
  // Each is read into passages: no row is reading, none failed to read.
  ASSERT_PAGE(app,
              "const rows=[...document.querySelectorAll('.sourcebook-source-status')].map(e=>e.title);"
              "return rows.length === 3 && rows.every(t => t !== 'Reading\u2026' && !t.startsWith('Couldn\u2019t'));");
  EXPECT_EQ(pages.request_count(), 1U);
  const auto elsewhere_asked = elsewhere.requests();
  EXPECT_FALSE(std::any_of(elsewhere_asked.begin(), elsewhere_asked.end(),
                           [](const testing_support::Request& r) { return r.path.find("/resolve/") != std::string::npos; }))
      << "the model in the profile is used, not fetched";

  // Back in a new chat, the book switched on from the composer's tools, then asked.
  ASSERT_TRUE(app.click("#new-chat"));
  ASSERT_TRUE(app.click("#tools-trigger"));
  ASSERT_TRUE(app.click("#quick-sourcebook-my-sourcebook"));
  ASSERT_PAGE(app, "return document.getElementById('quick-sourcebook-my-sourcebook')?.getAttribute('aria-checked') "
                   "=== 'true'");
  ASSERT_TRUE(app.type("#quick-sourcebook-my-sourcebook", "\xEE\x80\x8C"));  // Escape closes the menu
  ASSERT_NO_FATAL_FAILURE(send(app, question));
  ASSERT_TRUE(model.wait_for_answering(2));
  const auto offered = model.answering().at(0).tool_names();
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "sourcebook_lookup"), 1);

  // One citation button per source kind in the answer.
  ASSERT_PAGE(app, "return !!document.querySelector('.markdown-content button.cite.pdf[title$=\"p. 2\"]') && "
                   "['youtube','web'].every(k => !!document.querySelector('.markdown-content button.cite.' + k))");

  // The links the panel opens are noted where the page hands them out.
  ASSERT_TRUE(app.run("window.__opened = []; window.open = (url) => { window.__opened.push(url); return null; }; "
                      "return true;"));
  // The PDF's passage at its page.
  ASSERT_TRUE(app.click(".markdown-content button.cite.pdf[title$=\"p. 2\"]"));
  EXPECT_PAGE(app, "const card=document.querySelector('#cite-panel li.on');"
                   "return !!card && card.querySelector('.cite-where')?.textContent.includes('p. 2') && "
                   "card.querySelector('blockquote')?.textContent.includes('Basalt columns form');");
  // The video's passage at its second, in the player and in the link out.
  ASSERT_TRUE(app.click(".markdown-content button.cite.youtube"));
  EXPECT_PAGE(app, "const card=document.querySelector('#cite-panel li.on');"
                   "return !!card && (card.querySelector('iframe')?.src ?? '').includes('" + std::string(kVideoId) +
                       "?start=62') && card.querySelector('blockquote')?.textContent.includes('Basalt flows cool');");
  ASSERT_TRUE(app.click("#cite-panel li.on .cite-links button"));
  EXPECT_PAGE(app, "return window.__opened.length === 1 && window.__opened[0] === " + js(watch + "&t=62s"));
  // The web page's passage at its quoted words.
  ASSERT_TRUE(app.click(".markdown-content button.cite.web"));
  EXPECT_PAGE(app, "const card=document.querySelector('#cite-panel li.on');"
                   "return !!card && card.querySelector('blockquote')?.textContent.includes('dark volcanic rock');");
  ASSERT_TRUE(app.click("#cite-panel li.on .cite-links button"));
  EXPECT_PAGE(app, "return window.__opened.length === 2 && window.__opened[1] === " +
                       js(pages.url("/basalt") + "#:~:text=Basalt%20is%20a%20dark%20volcanic%20rock"));
  stop(app);
}

}  // namespace sourcebooks_journey
}  // namespace ostrel_vovi::journeys
