#pragma once
// Changes of the memory connection after start-up, each on a copy of the
// connection in the interface context that is written back whole on success
// (followed by a reload of the memory views); failures go to the notice and
// leave the cell as it was:
//   - `set_model`: memory chats answer with another model of the account;
//   - `set_effort`: every stage of the selected memory thinks this hard;
//   - `apply`: the signed-in account changed (after sign-in and sign-out).
// With no memory connection in the cell each does nothing.
//
// `set_model` and `set_effort` run on the interface thread and return at
// once (their work is a task of the interface's executor). `apply` blocks:
// call it from a task; it touches the interface only through the task's link.

#include <memory>
#include <string>

#include <platform/reactive/scope.hpp>

namespace ostrel_vovi::app {
struct Ui;
}
namespace ostrel_vovi::native_access {
class AccessProfile;
}

namespace ostrel_vovi::memory_live {

// The responder stage's model and the default execution become `model`, when
// the account connection offers it; else nothing changes and nothing is said.
void set_model(const app::Ui& ui, std::string model);

// The effort of all five stages, stored in the memory selected now; nothing
// before the first catalogue load.
void set_effort(const app::Ui& ui, std::string effort);

// The bodies of the two tasks above (blocking: run them in a task of `link`).
void change_model(const platform::reactive::TaskLink& link, const app::Ui& ui,
                  const std::shared_ptr<native_access::AccessProfile>& profile, const std::string& model);
void change_effort(const platform::reactive::TaskLink& link, const app::Ui& ui, const std::string& memory_id,
                   const std::string& effort);

// Without an account connection: the execution settings go (the configuration
// stays; nothing is written when there are none). With one: its stage policy
// configures the unconfigured memories and becomes the connection's, with new
// execution settings and the SourceBooks bound to them; then the views reload
// and one account sync pass starts (the memory route's `sync_once`).
void apply(const platform::reactive::TaskLink& link, const app::Ui& ui,
           const std::shared_ptr<native_access::AccessProfile>& profile);

}  // namespace ostrel_vovi::memory_live
