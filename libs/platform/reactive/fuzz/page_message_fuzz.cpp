// Arbitrary page messages (one per line) fed to a mounted tree: nothing
// crashes, and a handler only ever runs for its own node.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>

namespace {

using namespace platform::reactive;

// Splits each input at newlines and feeds every piece to one reactor, whose tree is mounted once.
// Mounting records each node's id under a name, and a handler aborts the process when the event's
// node isn't recorded under its own name. Whatever the reactor sends to the page is dropped.
struct NullPage final : PageChannel {
  void send(std::string) override {}
};

struct World {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  NullPage page;
  // Has to stay below the three members it takes, since members are built in declaration order.
  Reactor reactor{main, runtime.handle(), page};
  std::map<std::uint64_t, std::string> names;
  Signal<int> count = reactor.root().signal(0);

  Handler checked(std::string name) {
    return [this, name](const Event& e) {
      auto it = names.find(e.node);
      // An id that was never recorded aborts too, not just one recorded under another name.
      if (it == names.end() || it->second != name) std::abort();
      count.update([](int& n) { ++n; });
      for (const auto& f : e.files) (void)f.read(reactor.root(), {}, {});
    };
  }
  MountedHandler named(std::string name) {
    return [this, name](std::uint64_t id) { names[id] = name; };
  }

  World() {
    platform::log::Config quiet;
    quiet.to_stderr = false;
    (void)platform::log::init(quiet);
    EventRules rules;
    rules.prevent = {Match().key("Enter")};
    reactor.mount(el("div").on("click", checked("outer")).on_mounted(named("outer"))
                      .child(el("input").on("input", checked("field")).on("keydown", checked("field"), rules)
                                 .on_mounted(named("field")))
                      .child(el("div").on("drop", checked("drop")).on_mounted(named("drop")).text("x")));
    reactor.receive(R"({"t":"ready"})");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and never deleted, so signal values and recorded ids carry over
  // between inputs.
  static World* world = new World();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    // With no newline left, `end` is npos and substr takes the rest: "a\nb" sends "a", then "b".
    world->reactor.receive(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  world->main.run_pending();
  return 0;
}
