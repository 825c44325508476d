#include "platform/async/task_context.hpp"

#include <algorithm>

namespace platform::async {

namespace {
// The calling thread's current context (null for the empty one).
thread_local std::shared_ptr<const void> t_current;
}  // namespace

TaskContext TaskContext::current() {
  return TaskContext(std::static_pointer_cast<const Values>(t_current));
}

TaskContext::Installed::Installed(const TaskContext& context)
    : previous_(std::static_pointer_cast<const Values>(std::exchange(t_current, context.values_))) {}

TaskContext::Installed::~Installed() { t_current = std::move(previous_); }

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
