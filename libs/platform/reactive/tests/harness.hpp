#pragma once
// A reactor on a headless page, run by hand on the test's thread.

#include <functional>
#include <string>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>

namespace platform::reactive::test {

struct Harness {
  async::TestMainThread main;
  async::Runtime runtime;
  testing_support::MirrorDom page{main};
  Reactor reactor{main, runtime.handle(), page};

  Harness() {
    page.connect(reactor);
    page.load();
    settle();
  }
  void settle() { main.run_pending(); }
  // The ops of the last apply, parsed.
  json::Value last_ops() const {
    if (page.applies().empty()) return json::Value(json::Array());
    auto v = json::parse(page.applies().back());
    return v ? *v->find("ops") : json::Value();
  }
  std::string last_ops_text() const { return json::to_text(last_ops()); }
  // How many ops with `code` the last apply held.
  int count_ops(int code) const {
    int n = 0;
    const json::Value ops = last_ops();
    for (const auto& op : ops.array()) n += op.array()[0] == json::Value(code) ? 1 : 0;
    return n;
  }
};

// A component whose render is a callback; re-renders on what the callback reads.
struct ViewProps {
  Callback<VNode()> render;
  bool operator==(const ViewProps&) const = default;
};
class View final : public Component<ViewProps> {
 public:
  VNode render(const ViewProps& p) override { return p.render(); }
};
inline VNode view(Callback<VNode()> render, std::optional<std::string> key = std::nullopt) {
  return component<View>(ViewProps{std::move(render)}, std::move(key));
}

}  // namespace platform::reactive::test
