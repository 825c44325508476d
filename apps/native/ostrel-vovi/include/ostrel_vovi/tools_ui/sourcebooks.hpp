#pragma once
// The SourceBooks views: the shelf of the SourceBooks page with the panel of
// the chosen book, its source rows and the adding of links and files; the
// SourceBooks of a conversation (`set_enabled`, the quick-menu block, the
// dialog rows, the composer's chips, `count`); and their shared helpers:
// `Library`, `run`, `report`, the application-wide book count and the settle
// poll.
//
// Every runtime call runs on the blocking pool through `run` and is awaited
// by a task of the calling component's scope: a view that goes away stops
// waiting while the runtime finishes the call.
//
// Interface thread only (`run` from a scope task).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/file.hpp>
#include <platform/reactive/resource.hpp>
#include <sb_domain/model.hpp>
#include <zizo_diruzuzoro_vadivad/runtime.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/tools_ui/control.hpp"

namespace ostrel_vovi::tools_ui::sourcebooks {

using zizo_diruzuzoro_vadivad::Added;
using zizo_diruzuzoro_vadivad::BookView;
using zizo_diruzuzoro_vadivad::SourcebookRuntime;

inline constexpr std::string_view kInterruptedText = "The SourceBook change was interrupted";
// The largest file handed to the runtime: 200 MiB, the limit passes.
inline constexpr std::uint64_t kMaxFileBytes = 209'715'200;
// Files are handed over in batches of at most this many bytes.
inline constexpr std::uint64_t kBatchBytes = std::uint64_t{512} << 20;

// The views' handle on the runtime; equal when it is the same runtime.
struct Library {
  std::shared_ptr<const SourcebookRuntime> runtime;
  explicit operator bool() const { return runtime != nullptr; }
  bool operator==(const Library&) const = default;
};

// Runs `job` on the blocking pool and waits for it with `token`; a job that
// throws or is cancelled gives "The SourceBook change was interrupted".
template <class T>
tl::expected<T, std::string> run(platform::async::RuntimeHandle runtime, const Library& library,
                                 std::function<tl::expected<T, std::string>(const SourcebookRuntime&)> job,
                                 const platform::async::CancellationToken& token) {
  if (!library) return tl::unexpected(std::string(kInterruptedText));
  auto future = runtime.spawn_blocking("sourcebook call",
                                       [runtime = library.runtime, job = std::move(job)] { return job(*runtime); });
  auto outcome = future.get(token);
  if (!outcome) return tl::unexpected(std::string(kInterruptedText));
  return std::move(*outcome);
}

struct Report {
  std::string notice;
  std::string problem;
  bool operator==(const Report&) const = default;
};
// The status and error lines of an add: the caller's texts, then the
// runtime's rejected ones.
Report report(const Added& added, const std::vector<std::string>& problems);

// The application-wide number of books the shelf last loaded (none before).
// Made once at the root and provided there.
struct BookCount {
  platform::reactive::Signal<std::optional<std::uint64_t>> value;
};
BookCount provide_book_count(platform::reactive::Scope& root);

// The number of books when the owner has SourceBooks (0 before the shelf
// loaded), else none.
std::optional<std::uint64_t> count(const app::Ui& ui, const BookCount* books);

// Switches `book` on (at the end of the list) or off (every copy) for the open
// chat through `apply`.
void set_enabled(const app::Ui& ui, const std::string& book, bool enabled, platform::reactive::Signal<bool> pending,
                 platform::reactive::Scope& scope);

// Whether two sources are equal field by field.
bool same_source(const sb_domain::model::Source& a, const sb_domain::model::Source& b);

// The tools dialog's row for one book.
platform::reactive::VNode dialog_row(const app::Ui& ui, const BookView& book, const control::ToolPreferences& tools,
                                     bool disabled, platform::reactive::Signal<bool> pending,
                                     platform::reactive::Scope& scope);

struct SourceRowProps {
  Library runtime;
  std::string book;
  sb_domain::model::Source source;
  platform::reactive::Signal<std::uint64_t> refresh;
  platform::reactive::Signal<std::string> problem;
  // Equal when every field is (the source's field by field).
  bool operator==(const SourceRowProps& other) const;
};

class SourceRow final : public platform::reactive::Component<SourceRowProps> {
 public:
  explicit SourceRow(platform::reactive::Scope& scope);
  ~SourceRow() override;
  platform::reactive::VNode render(const SourceRowProps& props) override;

 private:
  struct Drawn;
  platform::reactive::Scope* scope_;
  // The parts of the last render with what each was drawn from: a source
  // whose status changed (the usual change while it settles) draws its pill
  // again and hands back the other parts as they were, which the diff passes
  // over without reading what they mounted.
  std::unique_ptr<Drawn> drawn_;
};

// The rows of one book's source list. A row keeps its node while what it
// shows of its source is unchanged, so a reload in which one source changed
// builds one row and the diff passes over the others without comparing their
// props again.
class SourceRows {
 public:
  std::vector<platform::reactive::VNode> rows(const Library& runtime, const std::string& book,
                                              const std::vector<sb_domain::model::Source>& sources,
                                              platform::reactive::Signal<std::uint64_t> refresh,
                                              platform::reactive::Signal<std::string> problem);

 private:
  // The fields of a source that its row is drawn from (SourceRow's render and
  // its buttons read no others). A reload compares every source with what its
  // row shows, so this is kept small: sizes and numbers here, the texts back
  // to back in `texts_` from `at`.
  struct Shown {
    static constexpr std::size_t kTexts = 8;
    std::int64_t chunks = 0;
    std::size_t at = 0;
    std::uint32_t sizes[kTexts] = {};
    sb_domain::model::Kind kind = sb_domain::model::Kind::kWeb;
    bool has_error = false;
    bool has_wiki_error = false;
    std::size_t bytes() const;
  };
  struct Entry {
    Shown shown;
    platform::reactive::VNode node;
  };
  // Appends the texts of `source` to `texts`.
  static Shown note(const sb_domain::model::Source& source, std::string& texts);
  static bool matches(const Shown& shown, const char* texts, const sb_domain::model::Source& source);
  std::string_view id(const Shown& shown) const { return std::string_view(texts_).substr(shown.at, shown.sizes[0]); }

  Library runtime_;
  std::vector<Entry> entries_;  // in the order of the last list
  std::string texts_;           // what the entries show; a rebuilt row's texts are added at the end
  std::size_t live_ = 0;        // bytes of `texts_` the entries still use
};

struct BookPanelProps {
  BookView book;
  Library runtime;
  bool on = false;
  bool locked = false;
  platform::reactive::Signal<bool> pending;
  platform::reactive::Signal<std::uint64_t> reload;
  platform::reactive::Signal<std::optional<std::string>> selected;
  bool operator==(const BookPanelProps&) const = default;
};

class BookPanel final : public platform::reactive::Component<BookPanelProps> {
 public:
  explicit BookPanel(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const BookPanelProps& props) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct ShelfProps {
  Library runtime;
  bool operator==(const ShelfProps&) const = default;
};

class Shelf final : public platform::reactive::Component<ShelfProps> {
 public:
  explicit Shelf(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const ShelfProps& props) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The SourceBooks page: the shelf while the owner has SourceBooks, else the
// explanation.
class SourceBooksView final : public platform::reactive::Component<> {
 public:
  explicit SourceBooksView(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  app::Ui ui_;
};

struct QuickSourceBooksProps {
  platform::reactive::Callback<void()> onmanage;
  bool locked = false;
  bool operator==(const QuickSourceBooksProps&) const = default;
};

class QuickSourceBooks final : public platform::reactive::Component<QuickSourceBooksProps> {
 public:
  explicit QuickSourceBooks(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const QuickSourceBooksProps& props) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The composer's chips of the books switched on for the open chat.
class ActiveSourceBooks final : public platform::reactive::Component<> {
 public:
  explicit ActiveSourceBooks(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel_vovi::tools_ui::sourcebooks
