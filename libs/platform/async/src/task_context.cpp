#include "platform/async/task_context.hpp"

#include <algorithm>

#include "platform/log/span.hpp"

namespace platform::async {

namespace {
// The calling thread's current context (null for the empty one).
thread_local std::shared_ptr<const void> t_current;
// The log spans that installed contexts replaced, innermost last. Installed
// guards live on the stack, so they end in reverse order of their start.
thread_local std::vector<std::shared_ptr<void>> t_replaced_spans;

// The key under which a context carries the log span that was current when it
// was taken.
const char kSpanKey = 0;
}  // namespace

TaskContext TaskContext::current() {
  TaskContext context(std::static_pointer_cast<const Values>(t_current));
  std::shared_ptr<void> span = platform::log::current_span_handle();
  const void* carried = context.find(&kSpanKey);
  const auto* carried_span = static_cast<const std::shared_ptr<void>*>(carried);
  if ((carried_span ? *carried_span : nullptr) == span) return context;
  return context.with_erased(&kSpanKey, std::make_shared<const std::shared_ptr<void>>(std::move(span)));
}

TaskContext::Installed::Installed(const TaskContext& context)
    : previous_(std::static_pointer_cast<const Values>(std::exchange(t_current, context.values_))) {
  const auto* span = static_cast<const std::shared_ptr<void>*>(context.find(&kSpanKey));
  t_replaced_spans.push_back(platform::log::exchange_current_span(span ? *span : nullptr));
}

TaskContext::Installed::~Installed() {
  t_current = std::move(previous_);
  std::shared_ptr<void> restored = std::move(t_replaced_spans.back());
  t_replaced_spans.pop_back();
  platform::log::exchange_current_span(std::move(restored));
}

const void* TaskContext::find(const void* key) const {
  if (!values_) return nullptr;
  for (const Entry& entry : *values_) {
    if (entry.key == key) return entry.value.get();
  }
  return nullptr;
}

TaskContext TaskContext::with_erased(const void* key, std::shared_ptr<const void> value) const {
  auto values = std::make_shared<Values>(values_ ? *values_ : Values{});
  auto found = std::find_if(values->begin(), values->end(), [&](const Entry& e) { return e.key == key; });
  if (found != values->end()) {
    found->value = std::move(value);
  } else {
    values->push_back({key, std::move(value)});
  }
  return TaskContext(std::move(values));
}

}  // namespace platform::async
