// The extraction program's answer: encoded and read back; documents read
// through the program giving what extraction in process gives; workers and
// servers that end early.

#include "sb_ingest/extraction.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <platform/async/cancellation.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "sb_ingest/pdf.hpp"
#include "sb_ingest/web.hpp"
#include "testing_support/pdf_fixture.hpp"

namespace {

namespace json = platform::json;
using sb_ingest::extraction::Document;
using sb_ingest::extraction::Result;

// A document as one comparable text.
std::string shown(const Result& result) {
  // A document's text begins with "title=", so an error never compares equal to a document.
  if (!result) return "error: " + result.error().message();
  std::string out = "title=" + result->title + " meta=" + json::to_text(json::Value(result->meta)) +
                    " skipped=" + std::to_string(result->skipped);
  // One line for each block, in order, so a lost, added or swapped block changes the text.
  for (const auto& block : result->blocks) {
    out += "\n[" + block.heading + "] " + json::to_text(json::Value(block.locator)) + " " + block.text;
  }
  return out;
}

// decode() answers on two levels: the outer result says whether the text was an answer at all, the
// inner one holds the document or the error that was encoded.
TEST(ExtractionAnswer, ReadsBackWhatWasWritten) {
  Document full;
  // Holds what JSON has to escape (quotes, a backslash, a tab, a line break, a control character)
  // next to a two-byte UTF-8 letter that must come through unchanged.
  full.title = "Title \"quoted\" \\ with a tab\t, a line\nbreak, \x01 and caf\xC3\xA9";
  full.meta.insert_or_assign("pages", 3);
  full.meta.insert_or_assign("author", "A. Writer");
  full.skipped = 2;
  for (int i = 0; i < 3; ++i) {
    sb_domain::model::Block block;
    block.text = "Paragraph " + std::to_string(i) + " \xE2\x80\x93 [1](#note) \"q\"";
    block.heading = i == 0 ? "" : "Part > Section";
    block.locator.insert_or_assign("page", i + 1);
    // The blocks cover the edge values: the first has an empty heading, and the third, on page 3,
    // a section that is null, which must not come back as missing or as a string.
    block.locator.insert_or_assign("section", i == 2 ? json::Value(nullptr) : json::Value("S"));
    full.blocks.push_back(std::move(block));
  }
  const std::vector<Result> cases = {
      Result(full),
      Result(Document{}),
      Result(tl::unexpected(sb_ingest::IngestError::failed("this PDF could not be read (\"bad\" xref)"))),
  };
  for (const Result& c : cases) {
    const std::string text = sb_ingest::extraction::encode(c);
    // Parsed as plain JSON first, so a fault in writing is told apart from one in reading back.
    ASSERT_TRUE(json::parse(text)) << text;
    const auto back = sb_ingest::extraction::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(shown(*back), shown(c));
  }

  // Invalid UTF-8 is written as U+FFFD, as a JSON string value holds it.
  Document odd;
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  odd.title = "a\xFF" "b";
  const auto back = sb_ingest::extraction::decode(sb_ingest::extraction::encode(Result(odd)));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->title, "a\xEF\xBF\xBD" "b");

  // Refused in turn: no text, an array in place of an object, an error that is a number, a title
  // alone, and a block that is not an object.
  for (const char* bad : {"", "[]", "{\"error\":1}", "{\"title\":\"t\"}", "{\"blocks\":[1]}"}) {
    EXPECT_FALSE(sb_ingest::extraction::decode(bad)) << bad;
  }
}

sb_ingest::extraction::ChildOptions program_options() {
  sb_ingest::extraction::ChildOptions options;
  options.program = OV_EXTRACT_PROGRAM;
  // Read only by a program built with a sanitizer, which then ends itself above 2048 MB of
  // resident memory.
  options.env = {{"ASAN_OPTIONS", "hard_rss_limit_mb=2048"}};
  return options;
}

// Three pages of text and one without any, so a correct reading gives text blocks and a skipped
// count of exactly 1.
std::string small_pdf() {
  namespace fixture = testing_support::pdf_fixture;
  std::vector<fixture::Page> pages;
  for (int p = 0; p < 3; ++p) {
    pages.push_back(fixture::lines({"Heading of page " + std::to_string(p), "", "A line of text that goes on,",
                                    "and one more line ends it."},
                                   11, 72, 72, 17));
  }
  pages.push_back(fixture::Page{{}, true});  // an image-only page is skipped
  return fixture::make(pages);
}

// Signal 0 sends nothing and only checks the pid. An error other than ESRCH, such as EPERM, still
// means that the process exists. A dead child not yet waited for counts as existing too, so a
// false result also shows that it was reaped.
bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ExtractionChild, GivesWhatExtractionInProcessGives) {
  sb_ingest::extraction::Extractor extractor(program_options());
  const auto token = platform::async::CancellationToken::none();
  using sb_ingest::extraction::Format;

  // A page of several MiB, so the program reads its input in more than one block.
  std::string html = "<html><head><title>Long</title></head><body><article>";
  for (int i = 0; html.size() < (std::size_t{3} << 20); ++i) {
    html += "<h2>Part " + std::to_string(i) + "</h2><p>Paragraph " + std::to_string(i) +
            " of the page, with commas, words and caf\xC3\xA9 enough to read as text.</p>";
  }
  html += "</article></body></html>";
  auto web_child = extractor.run(Format::kWeb, html, "https://e.org/", token);
  ASSERT_TRUE(web_child) << web_child.error().message();
  // Compared with extraction in this process and not with a fixed text, so the test holds when the
  // extraction rules change and fails only when the two ways differ.
  EXPECT_EQ(shown(web_child), shown(sb_ingest::web::extract(html, "https://e.org/")));

  const std::string pdf = small_pdf();
  auto pdf_child = extractor.run(Format::kPdf, pdf, "fallback", token);
  ASSERT_TRUE(pdf_child) << pdf_child.error().message();
  EXPECT_EQ(shown(pdf_child), shown(sb_ingest::pdf::extract(pdf, "fallback")));
  EXPECT_EQ(pdf_child->skipped, 1u);

  // Arguments of any length and bytes, an empty document: each worker gets
  // exactly its own argument and document.
  const std::string long_title = std::string(300'000, 't') + "\n12\nnot a header";
  for (const auto& [document, title] : std::vector<std::pair<std::string, std::string>>{
           {"not a pdf", "x"}, {"", ""}, {"", "10\n"}, {"%PDF-1.4 truncated", long_title}}) {
    // Cut to 20 characters, so that a failure does not print the title of 300,000.
    SCOPED_TRACE(title.substr(0, 20));
    // Documents that cannot be read are compared as well: shown() turns errors into text, so both
    // sides must fail with the same message.
    EXPECT_EQ(shown(extractor.run(Format::kPdf, document, title, token)),
              shown(sb_ingest::pdf::extract(document, title)));
  }
  EXPECT_EQ(shown(extractor.run(Format::kWeb, "<p>short</p>", long_title, token)),
            shown(sb_ingest::web::extract("<p>short</p>", long_title)));
}

TEST(ExtractionChild, WorkerInputSplitsIntoArgumentAndDocument) {
  using sb_ingest::extraction::split_worker_input;
  using sb_ingest::extraction::worker_header;
  for (const std::string& argument : {std::string(), std::string("t"), std::string("a\nb"), std::string(1000, 'x')}) {
    // The header already carries the argument, so the document follows it directly.
    const std::string input = worker_header(argument) + "doc\n";
    const auto parts = split_worker_input(input);
    ASSERT_TRUE(parts) << argument;
    EXPECT_EQ(parts->first, argument);
    // The document's own line break at its end is kept.
    EXPECT_EQ(parts->second, "doc\n");
  }
  // Refused: no length line, an empty length, a length of 5 with only 3 bytes after it, a sign, a
  // letter or a space beside the digits, and a number too large for 64 bits.
  for (const std::string_view bad : {"", "doc", "\nx", "5\nabc", "-1\nx", "x1\nabc", "1 \nab",
                                     "99999999999999999999999\nx"}) {
    EXPECT_FALSE(split_worker_input(bad)) << bad;
  }
}

// What a worker that ends early, a server that ends and a cancel give; the
// extractor goes on reading documents after each.
TEST(ExtractionChild, WorkersAndServersThatEndAreReported) {
  using sb_ingest::extraction::Format;
  const std::string pdf = small_pdf();
  const std::string expected = shown(sb_ingest::pdf::extract(pdf, "t"));
  const auto none = platform::async::CancellationToken::none();
  std::function<void(int)> act;
  auto options = program_options();
  // Looks act up at each call, so the steps below can change what happens to a worker while they
  // keep the same extractor and server. An empty act does nothing. It is captured by reference and
  // declared before the extractor, so it outlives it.
  options.on_worker = [&act](int pid) {
    if (act) act(pid);
  };
  sb_ingest::extraction::Extractor extractor(options);
  EXPECT_EQ(extractor.server_pid(), -1) << "started at the first document";

  ASSERT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), expected);
  const int first_server = extractor.server_pid();
  // A real pid is needed before the signals below: kill() with -1 would reach every process this
  // user may signal.
  ASSERT_GT(first_server, 0);

  // Each worker in its own process group, a child of the server.
  std::vector<int> workers;
  act = [&](int pid) {
    workers.push_back(pid);
    EXPECT_EQ(::getpgid(pid), pid);
  };
  ASSERT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), expected);
  ASSERT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), expected);
  // Three documents have been read by now, but act was set after the first, so two workers are
  // recorded.
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_NE(workers[0], workers[1]);
  EXPECT_EQ(extractor.server_pid(), first_server) << "one server for every document";

  // A worker killed mid-extraction: the user reads what to do, the log what happened.
  const std::string stopped = "error: " + std::string(sb_ingest::extraction::failure::kStopped);
  {
    platform::log::Capture capture;
    act = [](int pid) { ::kill(pid, SIGKILL); };
    // The caller gets the same text whatever signal ended the worker; the number is found only in
    // the log.
    EXPECT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), stopped);
    EXPECT_TRUE(capture.contains("worker ended by signal 9"));
  }
  // (Not SIGSEGV: a sanitizer's handler turns that into an exit code.)
  act = [](int pid) { ::kill(pid, SIGTERM); };
  EXPECT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), stopped);

  // Stopped while it runs.
  platform::async::CancellationToken token;
  // Cancelled from the hook, when the worker has already been started, so this tests stopping a
  // running extraction and not refusing a new one.
  act = [&](int) { token.cancel(); };
  EXPECT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", token)),
            "error: " + std::string(sb_ingest::extraction::failure::kCancelled));
  // A cancel ends the worker alone; the server stays for the next document.
  EXPECT_EQ(extractor.server_pid(), first_server);

  // The server killed while its worker runs: the worker dies with it.
  act = [&](int) { ::kill(extractor.server_pid(), SIGKILL); };
  // Losing the server under a running document reads the same to the caller as losing the worker.
  EXPECT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), stopped);

  // The next document starts a new server.
  act = nullptr;
  ASSERT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), expected);
  const int second_server = extractor.server_pid();
  EXPECT_NE(second_server, first_server);
  EXPECT_FALSE(process_exists(first_server)) << "reaped";

  // A server that died between documents.
  ASSERT_EQ(::kill(second_server, SIGKILL), 0);
  // No document was under way when this server died, so the loss must not show: the run starts
  // another server and still gives the whole document.
  ASSERT_EQ(shown(extractor.run(Format::kPdf, pdf, "t", none)), expected);
  EXPECT_NE(extractor.server_pid(), second_server);
  EXPECT_FALSE(process_exists(second_server));
}

// The answer is read back as soon as the worker's output ends, before its
// end is reported: it counts only when that end is a clean exit.
TEST(ExtractionChild, AnAnswerCountsOnlyAfterACleanExit) {
  using sb_ingest::extraction::Format;
  namespace failure = sb_ingest::extraction::failure;
  // Builds the expected text in the form shown() gives an error.
  const auto error = [](std::string_view text) { return "error: " + std::string(text); };
  const struct {
    std::string_view name;
    std::string end;
    Format format;
    std::string shown;
  } cases[] = {
      {"clean exit", "exit 0", Format::kPdf, "title=t meta={} skipped=0\n[] {} x"},
      {"out of memory on a PDF", "exit 3", Format::kPdf, error(failure::kNoMemoryPdf)},
      {"out of memory on a page", "exit 3", Format::kWeb, error(failure::kNoMemoryWeb)},
      {"its CPU time spent", "signal 24", Format::kPdf, error(failure::kTooLongPdf)},
      {"its CPU time spent on a page", "signal 24", Format::kWeb, error(failure::kTooLongWeb)},
      {"failed", "exit 7", Format::kPdf, error(failure::kStopped)},
      {"signal", "signal 15", Format::kPdf, error(failure::kStopped)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb_ingest::extraction::ChildOptions options;
    options.program = SB_INGEST_ENDING_SERVER;
    options.env = {{"FAKE_END", c.end}};
    // A new extractor for each case, since the environment that chooses the end is part of its
    // options.
    sb_ingest::extraction::Extractor extractor(options);
    EXPECT_EQ(shown(extractor.run(c.format, "document", "t", platform::async::CancellationToken::none())), c.shown);
  }
}

TEST(ExtractionChild, TheServerEndsWithTheExtractor) {
  // Kept outside the block, so the pid can still be checked once the extractor is gone.
  int server = -1;
  {
    sb_ingest::extraction::Extractor extractor(program_options());
    (void)extractor.run(sb_ingest::extraction::Format::kWeb, "<p>x</p>", "u",
                        platform::async::CancellationToken::none());
    server = extractor.server_pid();
    ASSERT_GT(server, 0);
  }
  // Checked without waiting, so the destructor must have ended and reaped the server before it
  // returned.
  EXPECT_FALSE(process_exists(server));
}

TEST(ExtractionChild, AProgramThatCannotStartIsNamed) {
  auto options = program_options();
  options.program = "/nonexistent/ostrel-vovi-extract";
  sb_ingest::extraction::Extractor extractor(options);
  {
    platform::log::Capture capture;
    auto result = extractor.run(sb_ingest::extraction::Format::kPdf, "x", "t", platform::async::CancellationToken::none());
    // The caller reads a general message; the path and the system's reason go to the log.
    EXPECT_EQ(shown(result), "error: " + std::string(sb_ingest::extraction::failure::kCannotStart));
    EXPECT_TRUE(capture.contains("Could not start /nonexistent/ostrel-vovi-extract: No such file or directory"));
  }
  // No program at all (a set-up that never named it).
  sb_ingest::extraction::Extractor unnamed(sb_ingest::extraction::ChildOptions{});
  EXPECT_EQ(shown(unnamed.run(sb_ingest::extraction::Format::kWeb, "x", "u", platform::async::CancellationToken::none())),
            "error: " + std::string(sb_ingest::extraction::failure::kCannotStart));
  // A program that does not serve: every document fails alike, nothing waits.
  options.program = "/bin/true";
  // This program does start, but exits at once without an answer, so the error is kStopped and not
  // kCannotStart. The second pass shows that the extractor fails again after a lost server and
  // does not hang.
  sb_ingest::extraction::Extractor not_serving(options);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shown(not_serving.run(sb_ingest::extraction::Format::kPdf, "x", "t",
                                    platform::async::CancellationToken::none())),
              "error: " + std::string(sb_ingest::extraction::failure::kStopped));
  }
}

// Six threads share one extractor, PDFs at even indexes and pages at odd ones, so an answer handed
// to the wrong caller would show as the wrong kind of document.
TEST(ExtractionChild, DocumentsReadConcurrently) {
  sb_ingest::extraction::Extractor extractor(program_options());
  const std::string pdf = small_pdf();
  const std::string expected = shown(sb_ingest::pdf::extract(pdf, "t"));
  // Sized before the threads start: each writes only its own element and the vector never moves,
  // so no lock is needed.
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value, because the loop changes its own while the threads run.
    threads.emplace_back([&, i] {
      const bool web = i % 2 == 1;
      got[i] = shown(extractor.run(web ? sb_ingest::extraction::Format::kWeb : sb_ingest::extraction::Format::kPdf,
                                   web ? "<p>short</p>" : pdf, "t", platform::async::CancellationToken::none()));
    });
  }
  // All threads are joined before the results are read, and before the extractor and the PDF they
  // refer to go away.
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], i % 2 == 1 ? shown(sb_ingest::web::extract("<p>short</p>", "t")) : expected) << i;
  }
}

}  // namespace
