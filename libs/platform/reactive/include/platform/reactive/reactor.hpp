#pragma once
// The reactor: one per interface thread, passed to what needs it, never global.
// It owns the root scope and the mounted tree, runs batches, and speaks the page
// protocol (PROTOCOL.md beside this library).
//
// Each entry (a page message, posted work, a mount, a write outside a batch)
// is a batch; when the outermost batch ends the reactor flushes: memos whose
// inputs changed are re-checked, dirty components re-render parents first and
// the patch is built, then dirty effects run in creation order; this repeats
// until nothing is dirty (at most kMaxPasses passes; then an error is logged
// and the rest is dropped). The flush ends with one script for the page:
// `__vovi.apply({"seq":n,"ops":[…],"evals":[…]})`, and then the
// mounted handlers of elements it inserted run.
//
// Host seam: the host gives the page's `postMessage` texts to `receive` and
// sends what the reactor gives its PageChannel with evaluate_javascript.
//
// Interface thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>

#include "platform/reactive/scope.hpp"
#include "platform/reactive/vdom.hpp"

namespace platform::reactive {

class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Evaluates `script` in the page. Its result is ignored: the page answers
  // only through messages.
  virtual void send(std::string script) = 0;
};

// A JavaScript literal for `value` (JSON, with "<", U+2028 and U+2029 escaped),
// for inserting values into scripts.
std::string js_literal(const json::Value& value);

class Reactor {
 public:
  static constexpr std::size_t kMaxMessageBytes = std::size_t{8} << 20;
  static constexpr int kMaxPasses = 100;

  Reactor(async::MainThread& main, async::RuntimeHandle runtime, PageChannel& page);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  Scope& root();
  async::MainThread& main() const;
  async::RuntimeHandle runtime() const;

  // Mounts `node` under the page's #main, replacing what was there.
  void mount(VNode node);

  // One message the page posted.
  void receive(std::string_view message);

  // Runs `fn` as a batch: the flush waits until the outermost batch ends.
  template <class F>
  void batch(F&& fn) {
    begin_batch();
    struct End {
      Reactor* r;
      ~End() { r->end_batch(); }
    } end{this};
    std::forward<F>(fn)();
  }

  // Asks the page to run `script` after this flush's ops (in call order). The
  // script is compiled alone as the body of `async (vovi)=>{…}`; `vovi.send(v)`
  // replies. `label` names it in logs and tests.
  [[nodiscard]] EvalHandle eval(std::string label, std::string script, EvalCallbacks callbacks,
                                Scope* owner = nullptr);

  // The last sequence number sent, and the last the page said it applied.
  std::uint64_t sent_seq() const;
  std::uint64_t applied_seq() const;
  bool page_ready() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  void begin_batch();
  void end_batch();
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::reactive
