/*
 * Opens, times, updates and closes spans, and reports them to the installed layers and the live
 * captures. `Span::open` settles which layers want the span and whether a capture does, as a bit
 * mask and a flag, and the later steps go by those. The current span is thread-local: `enter`
 * swaps it in, the guard swaps the previous one back, and a new span takes it as its parent.
 * Ownership is shared, so the last handle to go closes the span. Only `install` takes the
 * registry's lock exclusively here. The end of the code parses level filters.
 */
#include "platform/log/span.hpp"

#include "registry.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace platform::log {

using detail::registry;
using Steady = std::chrono::steady_clock;

namespace {

// Starts at 1, so that 0 can stand for no parent in a `SpanRecord`. Relaxed order is enough,
// because only the uniqueness of the numbers matters.
std::atomic<std::uint64_t> g_next_span_id{1};

// Brings the captures' own copies of a span up to date. `key` may be null, as on closing, and
// `value` is then not read; otherwise both must be set. The search starts at the newest span, and
// a capture without this id is left as it was.
void capture_update(const SpanData& span, const std::string* key, const FieldValue* value, bool closed) {
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  for (const auto& capture : reg.captures) {
    std::lock_guard guard(capture->mutex);
    for (auto it = capture->spans.rbegin(); it != capture->spans.rend(); ++it) {
      if (it->id != span.id()) continue;
      if (key != nullptr) {
        std::string rendered = detail::render(*value);
        auto found = std::find_if(it->fields.begin(), it->fields.end(),
                                  [&](const auto& f) { return f.first == *key; });
        // The record holds only keys that had a value at opening, so a first value is appended
        // here and a later one replaces it.
        if (found != it->fields.end()) {
          found->second = std::move(rendered);
        } else {
          it->fields.emplace_back(*key, std::move(rendered));
        }
      }
      if (closed) it->closed = true;
      break;
    }
  }
}

}  // namespace

// Each thread begins without a current span, so work moved to another thread has no parent there
// unless the handle is carried over with `exchange_current_span`.
std::shared_ptr<SpanData>& detail::current_span() {
  thread_local std::shared_ptr<SpanData> current;
  return current;
}

std::shared_ptr<void> current_span_handle() { return detail::current_span(); }

// Returns the span that was current, so the caller can put it back. The cast is unchecked: the
// handle must be empty or hold a `SpanData`, as those from `current_span_handle` do.
std::shared_ptr<void> exchange_current_span(std::shared_ptr<void> span) {
  return std::exchange(detail::current_span(), std::static_pointer_cast<SpanData>(std::move(span)));
}

SpanData::SpanData(Level level, std::string target, std::string name, std::vector<std::string> declared,
                   std::shared_ptr<SpanData> parent)
    : id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)),
      level_(level),
      target_(std::move(target)),
      name_(std::move(name)),
      parent_(std::move(parent)),
      opened_at_(std::chrono::system_clock::now()),
      since_(Steady::now()) {
  fields_.reserve(declared.size());
  for (auto& key : declared) fields_.emplace_back(std::move(key), std::nullopt);
}

// The body runs before `parent_` is released, so the parent is still alive during `on_close`, and
// a child closes ahead of its parent.
SpanData::~SpanData() {
  {
    std::lock_guard guard(mutex_);
    if (entered_ == 0) idle_ += Steady::now() - since_;
  }
  if (layers_ != 0) {
    auto& reg = registry();
    std::shared_lock lock(reg.mutex);
    for (std::size_t i = 0; i < reg.layers.size(); ++i) {
      if (seen_by(i)) reg.layers[i]->on_close(*this, i);
    }
  }
  // Comes after the block above has released the registry's lock, because `capture_update` takes
  // it again and one thread must not lock a `shared_mutex` twice.
  if (captured_) capture_update(*this, nullptr, nullptr, true);
}

// Finds the nearest ancestor this layer has seen. If a layer wanted the outer and inner of three
// nested spans but not the middle one, the inner span's parent is the outer one for that layer.
SpanData* SpanData::parent_for(std::size_t layer) const {
  for (SpanData* p = parent_.get(); p != nullptr; p = p->parent_.get()) {
    if (p->seen_by(layer)) return p;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::optional<FieldValue>>> SpanData::fields() const {
  std::lock_guard guard(mutex_);
  return fields_;
}

std::optional<FieldValue> SpanData::field(std::string_view key) const {
  std::lock_guard guard(mutex_);
  for (const auto& [k, v] : fields_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string SpanData::formatted_fields() const {
  std::lock_guard guard(mutex_);
  std::string out;
  for (const auto& [k, v] : fields_) {
    if (!v) continue;
    if (!out.empty()) out += ' ';
    out += detail::render_pair(k, detail::render(*v));
  }
  return out;
}

// `busy_` holds finished stretches only, so the running one is added while the span is entered.
std::chrono::nanoseconds SpanData::busy() const {
  std::lock_guard guard(mutex_);
  return busy_ + (entered_ > 0 ? Steady::now() - since_ : Steady::duration{0});
}

std::chrono::nanoseconds SpanData::idle() const {
  std::lock_guard guard(mutex_);
  return idle_ + (entered_ == 0 ? Steady::now() - since_ : Steady::duration{0});
}

// Gives null for an index past the end too, since `set_slot` grows the vector only when a layer
// stores something.
std::shared_ptr<void> SpanData::slot(std::size_t layer) const {
  std::lock_guard guard(mutex_);
  return layer < slots_.size() ? slots_[layer] : nullptr;
}

void SpanData::set_slot(std::size_t layer, std::shared_ptr<void> value) {
  std::lock_guard guard(mutex_);
  if (slots_.size() <= layer) slots_.resize(layer + 1);
  slots_[layer] = std::move(value);
}

// Builds a span that some layer or capture wants, with `reg.mutex` held
// shared. Out of line, so that `Span::open` keeps a small frame for the
// disabled path, which is only the filter check.
struct SpanAccess {
  [[gnu::noinline]] static std::shared_ptr<SpanData> open_wanted(detail::Registry& reg, Level level,
                                                                 std::string_view target, std::string_view name,
                                                                 std::initializer_list<std::string_view> declared,
                                                                 Fields values, std::uint64_t mask, bool captured) {
    std::vector<std::string> names(declared.begin(), declared.end());
    auto data = std::make_shared<SpanData>(level, std::string(target), std::string(name), std::move(names),
                                           detail::current_span());
    data->layers_ = mask;
    data->captured_ = captured;
    // Values for undeclared keys are dropped, and of two values for one key the later stays. This
    // comes before `on_new_span`, so the layers find the opening values in place.
    for (const auto& f : values) {
      for (auto& [k, v] : data->fields_) {
        if (k == f.key) v = f.value;
      }
    }
    for (std::size_t i = 0; i < reg.layers.size(); ++i) {
      if (data->seen_by(i)) reg.layers[i]->on_new_span(*data, i);
    }
    if (captured) {
      SpanRecord record;
      record.id = data->id();
      record.parent = data->parent() ? data->parent()->id() : 0;
      record.level = level;
      record.target = data->target();
      record.name = data->name();
      for (const auto& [k, v] : data->fields_) {
        if (v) record.fields.emplace_back(k, detail::render(*v));
      }
      for (const auto& capture : reg.captures) {
        // `captured` says only that some capture wants the level, so each one is checked again.
        if (level < capture->level) continue;
        std::lock_guard guard(capture->mutex);
        capture->spans.push_back(record);
      }
    }
    return data;
  }
};

// Gives an empty handle when nobody wants the span. The lock is held from the filter check until
// the span is announced, so the layers and captures that were asked are the ones that are told.
Span Span::open(Level level, std::string_view target, std::string_view name,
                std::initializer_list<std::string_view> declared, Fields values) {
  if (level == Level::kOff) return Span();
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  std::uint64_t mask = 0;
  if (reg.installed) {
    for (std::size_t i = 0; i < reg.layers.size(); ++i) {
      // Bit i stands for layer i: if layers 0 and 2 want the span, the mask is 1 + 4 = 5. The
      // limit of 64 in `install` keeps the shift in range.
      if (reg.layers[i]->enabled(level, target)) mask |= std::uint64_t{1} << i;
    }
  }
  bool captured = detail::any_capture_wants(reg, level);
  if (mask == 0 && !captured) return Span();
  return Span(SpanAccess::open_wanted(reg, level, target, name, declared, values, mask, captured));
}

Span Span::current() { return Span(detail::current_span()); }

// Sets a declared field, then tells the layers and captures; an unknown key ends the call before
// anyone hears of it. `data_` is used unchecked, so it must not be null.
void Span::record_enabled(std::string_view key, const FieldValue& value) const {
  const std::string* declared = nullptr;
  {
    // Released before the layers are called, so that `on_record` can read the fields, which takes
    // the same mutex.
    std::lock_guard guard(data_->mutex_);
    for (auto& [k, v] : data_->fields_) {
      if (k == key) {
        v = value;
        declared = &k;  // the key text never changes after construction
        break;
      }
    }
  }
  if (declared == nullptr) return;
  if (data_->layers_ != 0) {
    auto& reg = registry();
    std::shared_lock lock(reg.mutex);
    for (std::size_t i = 0; i < reg.layers.size(); ++i) {
      if (data_->seen_by(i)) reg.layers[i]->on_record(*data_, key, value, i);
    }
  }
  if (data_->captured_) capture_update(*data_, declared, &value, false);
}

Span::Entered Span::enter() const {
  Entered guard;
  if (!data_) return guard;
  {
    std::lock_guard lock(data_->mutex_);
    auto now = Steady::now();
    // Only the first of overlapping entries ends the idle stretch, and only the last exit ends the
    // busy one. Entries at 10 and 12 ms with exits at 15 and 20 ms add 20 - 10 = 10 ms of busy
    // time.
    if (data_->entered_++ == 0) {
      data_->idle_ += now - data_->since_;
      data_->since_ = now;
    }
  }
  guard.span_ = data_;
  guard.previous_ = std::exchange(detail::current_span(), data_);
  if (data_->layers_ != 0) {
    auto& reg = registry();
    std::shared_lock lock(reg.mutex);
    for (std::size_t i = 0; i < reg.layers.size(); ++i) {
      if (data_->seen_by(i)) reg.layers[i]->on_enter(*data_, i);
    }
  }
  return guard;
}

// Guards must end in reverse order on the thread that entered; otherwise `previous_` would make a
// span current that has already been left.
Span::Entered::~Entered() {
  if (!span_) return;
  detail::current_span() = std::move(previous_);
  {
    std::lock_guard lock(span_->mutex_);
    auto now = Steady::now();
    if (--span_->entered_ == 0) {
      span_->busy_ += now - span_->since_;
      span_->since_ = now;
    }
  }
  if (span_->layers_ != 0) {
    auto& reg = registry();
    std::shared_lock lock(reg.mutex);
    for (std::size_t i = 0; i < reg.layers.size(); ++i) {
      if (span_->seen_by(i)) reg.layers[i]->on_exit(*span_, i);
    }
  }
  // Releasing `span_` here may close it, which takes the lock again.
}

// --- Subscriber ---------------------------------------------------------------

bool install(std::vector<std::shared_ptr<Layer>> layers, std::string* error) {
  // A span keeps its layers in a 64-bit mask, one bit for each.
  if (layers.size() > 64) {
    if (error) *error = "a subscriber holds at most 64 layers";
    return false;
  }
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  // A second call fails and leaves the first set in place, so the layer indexes held in masks and
  // slots stay valid.
  if (reg.installed) {
    if (error) *error = "a global default trace dispatcher has already been set";
    return false;
  }
  reg.layers = std::move(layers);
  reg.installed = true;
  // Release order makes the finished `layers` visible to a reader that sees the flag through an
  // acquire load.
  reg.layers_final.store(true, std::memory_order_release);
  detail::start_flusher();
  return true;
}

bool subscriber_installed() {
  auto& reg = registry();
  std::shared_lock lock(reg.mutex);
  return reg.installed;
}

// Lists the span and the ancestors this layer has seen, outermost first, each followed by a colon,
// as in `outer{...}:inner:`. A null span gives an empty text.
std::string span_context(const SpanData* span, std::size_t layer) {
  std::vector<const SpanData*> chain;
  for (const SpanData* s = span; s != nullptr; s = s->parent_for(layer)) chain.push_back(s);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += (*it)->name();
    std::string fields = (*it)->formatted_fields();
    if (!fields.empty()) {
      out += '{';
      out += fields;
      out += '}';
    }
    out += ':';
  }
  return out;
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::kTrace;
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "off") return Level::kOff;
  return std::nullopt;
}

}  // namespace

// A bare level sets the default and `target=level` adds an entry. One bad item or a second bare
// level voids the whole text.
std::optional<Directives> Directives::parse(std::string_view text) {
  Directives out;
  bool have_default = false;
  if (trim(text).empty()) return std::nullopt;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // Refuses doubled and trailing commas: after `a=debug,` the rest is empty, and the next round
    // stops here.
    if (item.empty()) return std::nullopt;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level || have_default) return std::nullopt;
      out.default_level = *level;
      have_default = true;
    } else {
      std::string_view target = trim(item.substr(0, eq));
      // The split is at the first `=`, so `a=b=debug` leaves `b=debug` as the level and is
      // refused.
      auto level = parse_level(trim(item.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      if (target.find_first_of(" \t=") != std::string_view::npos) return std::nullopt;
      out.targets.emplace_back(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Level Directives::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, entry] : targets) {
    if (!target.starts_with(prefix)) continue;
    // The longest prefix wins in whatever order the entries stand. On equal length the later one
    // does, so `a=warn,a=debug` gives debug for `a`.
    if (!found || prefix.size() >= best) {
      best = prefix.size();
      level = entry;
      found = true;
    }
  }
  return level;
}

}  // namespace platform::log
