// Sending the open conversation's draft to its native session.

#include <string>
#include <utility>

#include <brenvik_provider/language_model.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "internal.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_bridge {

namespace {

const platform::log::Logger kSendLog{"ostrel_vovi::native_bridge"};

using Provider = std::shared_ptr<const brenvik_provider::LanguageModel>;

// Resolves the choice name to its model. The configured provider is reused if it already serves
// that model; otherwise it is asked for a variant.
tl::expected<Provider, std::string> configured_provider(const std::shared_ptr<const NativeConfig>& config,
                                                        const std::string& choice) {
  if (!config) return tl::unexpected(std::string("Engine is unavailable"));
  const std::pair<std::string, std::string>* pair = nullptr;
  for (const auto& configured : config->models) {
    if (configured.first == choice) {
      pair = &configured;
      break;
    }
  }
  if (pair == nullptr || !config->model) return tl::unexpected(std::string("Choose an available model"));
  if (config->model->model_info().id == pair->second) return config->model;
  auto switched = config->model->with_model(pair->second);
  if (!switched) return tl::unexpected(switched.error().message());
  // Success can still carry no provider, either as an empty outer value or as a null pointer, so
  // both are checked before the double dereference.
  if (!*switched || !**switched) return tl::unexpected(std::string("Model is unavailable"));
  return **switched;
}

// Runs inside the task. It returns once the session's run has ended, or earlier with the text of
// whatever kept it from starting.
tl::expected<void, std::string> send_task(std::string message, const std::string& choice,
                                          const std::shared_ptr<const NativeConfig>& config,
                                          const std::shared_ptr<native_session::NativeSession>& session,
                                          const std::shared_ptr<native_access::AccessProfile>& access,
                                          const platform::async::CancellationToken& token) {
  tl::expected<Provider, std::string> provider;
  if (!access) {
    provider = configured_provider(config, choice);
  } else {
    const native_session::View view = session->view();
    // Whether tools are enabled depends on the conversation having a folder, so the view is read
    // when the task runs.
    const bool tools = view.tools.enabled(view.folder.has_value());
    provider = access->provider_with_tools(view.account_ref, choice, tools, token);
  }
  if (!provider) return tl::unexpected(std::move(provider.error()));
  return native_session::NativeSession::run(session, std::move(message), std::move(*provider));
}

}  // namespace

// Returns silently if there is no session, no open conversation, a blank draft or something
// already busy. The draft is not cleared here: project does that once the message shows up in the
// view, so a send that fails before then keeps the text.
void send(const app::Ui& ui) {
  std::shared_ptr<const NativeConfig> config = ui.native.peek();
  std::shared_ptr<native_access::AccessProfile> access = ui.access.peek();
  std::shared_ptr<native_session::NativeSession> session = ui.session.peek();
  if (!session) return;
  // Points into the workspace, so the draft and model are copied out before anything can change
  // it.
  const state::Conversation* open = ui.workspace.peek().open_conversation();
  if (open == nullptr) return;
  // The draft goes as it is stored, untrimmed.
  std::string message = open->draft;
  std::string choice = open->model;
  if (platform::text::is_blank(message)) return;
  if (ui.busy.peek()) return;
  // Set before the task starts, so a second call is turned away by the check above.
  ui.busy.set(true);
  // Counted until the outcome below has been shown on the interface thread
  // (or dropped with the task), so that a view published meanwhile does not
  // show an idle window while the send is still on its way.
  session->begin_send();
  // Holds no object, only a deleter, which shared_ptr runs even for a null pointer. end_send is
  // thus called once when the last holder goes, including when the task or its posted step is
  // dropped unrun.
  std::shared_ptr<void> in_flight(nullptr, [session](void*) { session->end_send(); });

  root_task(ui, "native send",
            [ui, message = std::move(message), choice = std::move(choice), config = std::move(config), session,
             access = std::move(access), in_flight = std::move(in_flight)](platform::reactive::TaskLink& link) mutable {
              tl::expected<void, std::string> sent;
              // An exception becomes an ordinary error, so the step that clears busy is still
              // posted.
              try {
                sent = send_task(std::move(message), choice, config, session, access, link.token());
              } catch (...) {
                sent = tl::unexpected(ended_abnormally("Message task", std::current_exception()));
              }
              link.post([ui, session, sent = std::move(sent), in_flight = std::move(in_flight)]() mutable {
                // Released before project runs below; otherwise sending() could still count this
                // send and busy would stay set.
                in_flight.reset();
                // A late failure of a conversation the user left is not shown in another.
                if (ui.session.peek() != session) {
                  // Only logged: the notice and busy flag now belong to whatever the user has
                  // open.
                  if (!sent) kSendLog.debug("A failed send of a conversation no longer open is not shown");
                  return;
                }
                if (!sent) {
                  ui.notice.set(sent.error());
                  // No projection follows on this path, so busy is cleared directly.
                  ui.busy.set(false);
                  return;
                }
                // The run has ended: the view shows whether anything still runs.
                project(ui, session->view());
              });
            });
}

}  // namespace ostrel_vovi::native_bridge
