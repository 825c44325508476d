#include "brenvik_auth/secret_service_vault.hpp"

#include <unistd.h>

#include <limits>
#include <utility>

#include <libsecret/secret.h>

#include <platform/log/log.hpp>

#include <platform/text/utf8.hpp>

namespace brenvik_auth::secret_service_vault {

namespace {

const platform::log::Logger kLog{"brenvik_auth::secret_service_vault"};

constexpr std::size_t kMaxNameBytes = 256;
constexpr const char* kContentType = "application/octet-stream";
// After a call was cancelled, how long it may take to report the cancellation
// before it is abandoned.
constexpr guint kCancelGraceMs = 2000;
// The most ready sources run when a call's context is given up.
constexpr int kDrainIterations = 1000;

std::atomic<std::uint64_t> next_authority{1};

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "ostrel.vovi.Credentials";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &value;
}

// What an asynchronous GLib call delivered.
struct Completion {
  GAsyncResult* result = nullptr;
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (result != nullptr) g_object_unref(result);
  }
};

void on_ready(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  static_cast<Completion*>(data)->result = static_cast<GAsyncResult*>(g_object_ref(result));
}

class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }

  // Domain and code, or the remote D-Bus error name; never the message, which
  // a service may fill with anything.
  std::string describe() const {
    if (error_ == nullptr) return "no error reported";
    if (g_dbus_error_is_remote_error(error_)) {
      gchar* name = g_dbus_error_get_remote_error(error_);
      std::string out = name != nullptr ? name : "remote error";
      g_free(name);
      return out;
    }
    const gchar* domain = g_quark_to_string(error_->domain);
    return std::string(domain != nullptr ? domain : "error") + " " + std::to_string(error_->code);
  }

 private:
  GError* error_ = nullptr;
};

// One backend operation: a main context of its own as the thread's default
// (so no other thread's loop is involved), a cancellable, and a timer that
// cancels everything still running when the time-out passes.
class CallScope {
 public:
  explicit CallScope(std::chrono::milliseconds timeout) : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    const auto ms = timeout.count() <= 0 ? 0 : timeout.count();
    timer_ = g_timeout_source_new(static_cast<guint>(std::min<long long>(ms, std::numeric_limits<guint>::max())));
    g_source_set_callback(timer_, &CallScope::on_timeout, this, nullptr);
    g_source_attach(timer_, context_);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (grace_ != nullptr) {
      g_source_destroy(grace_);
      g_source_unref(grace_);
    }
    // Objects dropped during the call hand some of their clean-up to this
    // context (the release of their signal subscriptions): run what is ready.
    for (int i = 0; i < kDrainIterations && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() const { return timed_out_; }

  // Runs the context until `done` holds its result. False when the call did
  // not report back even after its cancellation: it is then abandoned, and
  // `done` must stay allocated, since the call still refers to it.
  bool wait(const Completion& done) {
    while (done.result == nullptr) {
      if (abandoned_) return false;
      g_main_context_iteration(context_, TRUE);
    }
    return true;
  }

 private:
  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<CallScope*>(data);
    self->timed_out_ = true;
    g_cancellable_cancel(self->cancellable_);
    self->grace_ = g_timeout_source_new(kCancelGraceMs);
    g_source_set_callback(self->grace_, &CallScope::on_grace_over, self, nullptr);
    g_source_attach(self->grace_, self->context_);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_grace_over(gpointer data) {
    static_cast<CallScope*>(data)->abandoned_ = true;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  GSource* grace_ = nullptr;
  bool timed_out_ = false;
  bool abandoned_ = false;
};

// Starts one asynchronous call with a fresh completion and waits for it. On
// success gives the completion, whose result `finish` reads.
template <class Start>
tl::expected<std::unique_ptr<Completion>, AuthError> run(CallScope& scope, Start start) {
  auto done = std::make_unique<Completion>();
  start(scope.cancellable(), done.get());
  if (!scope.wait(*done)) {
    // The call may still write into its completion: leave it allocated.
    (void)done.release();
    return tl::unexpected(AuthError::unavailable("Secret Service call did not end after its time-out"));
  }
  return done;
}

AuthError failure(const CallScope& scope, const GErrorHolder& error, std::string_view step) {
  if (scope.timed_out()) return AuthError::unavailable(std::string(step) + ": timed out");
  return AuthError::unavailable(std::string(step) + ": " + error.describe());
}

struct ServiceRef {
  SecretService* service = nullptr;
  ServiceRef() = default;
  ServiceRef(const ServiceRef&) = delete;
  ServiceRef& operator=(const ServiceRef&) = delete;
  ServiceRef(ServiceRef&& other) noexcept : service(std::exchange(other.service, nullptr)) {}
  ~ServiceRef() {
    if (service != nullptr) g_object_unref(service);
  }
};

// A connection of its own to the session's Secret Service with a session for
// transferring secrets; nothing is shared with other calls or threads.
tl::expected<ServiceRef, AuthError> open_service(CallScope& scope) {
  auto done = run(scope, [](GCancellable* cancellable, Completion* completion) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &on_ready,
                        completion);
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  GErrorHolder error;
  ServiceRef ref;
  ref.service = secret_service_open_finish((*done)->result, error.out());
  if (ref.service == nullptr) return tl::unexpected(failure(scope, error, "open"));
  return ref;
}

class Attributes {
 public:
  Attributes(const std::string& service, const std::string& account) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table_); }
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !platform::text::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Category Cc: U+0000 to U+001F and U+007F (one byte each), U+0080 to
    // U+009F (0xC2 followed by 0x80 to 0x9F).
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return !platform::text::trim(name).empty();
}

std::shared_ptr<SecretServiceBackend> SecretServiceBackend::for_user_default(std::string service, std::string account,
                                                                             Options options) {
  if (!valid_name(service) || !valid_name(account)) return nullptr;
  std::uint64_t number = next_authority.load();
  do {
    if (number == std::numeric_limits<std::uint64_t>::max()) return nullptr;
  } while (!next_authority.compare_exchange_weak(number, number + 1));
  std::string identity = "secret-service:" + std::to_string(::getpid()) + ":" + std::to_string(number);
  return std::make_shared<SecretServiceBackend>(PrivateTag{}, std::move(service), std::move(account),
                                                std::move(identity), options);
}

std::string SecretServiceBackend::identity() const { return identity_; }

namespace {

// The secret of the newest matching item (two processes may have stored at
// once); none when no item matches.
tl::expected<std::optional<std::string>, AuthError> search(CallScope& scope, SecretService* service,
                                                           const Attributes& attributes) {
  auto done = run(scope, [&](GCancellable* cancellable, Completion* completion) {
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    secret_service_search(service, schema(), attributes.get(), flags, cancellable, &on_ready, completion);
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  GErrorHolder error;
  GList* items = secret_service_search_finish(service, (*done)->result, error.out());
  if (error) {
    g_list_free_full(items, g_object_unref);
    return tl::unexpected(failure(scope, error, "search"));
  }
  if (items == nullptr) return std::nullopt;

  SecretItem* chosen = nullptr;
  bool locked = false;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) locked = true;
    if (chosen == nullptr || secret_item_get_modified(item) > secret_item_get_modified(chosen)) chosen = item;
  }
  tl::expected<std::optional<std::string>, AuthError> out = std::nullopt;
  SecretValue* value = locked ? nullptr : secret_item_get_secret(chosen);
  if (locked) {
    out = tl::unexpected(AuthError::unavailable("the item is locked"));
  } else if (value == nullptr) {
    out = tl::unexpected(AuthError::unavailable("the item's secret was not loaded"));
  } else {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    out = std::optional<std::string>(std::string(bytes, length));
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

enum class Collection { Missing, Unlocked, Locked };

// The state of the default collection, after asking the service to unlock it
// when it is locked (which may prompt the user).
tl::expected<Collection, AuthError> default_collection(CallScope& scope, SecretService* service) {
  auto done = run(scope, [&](GCancellable* cancellable, Completion* completion) {
    secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &on_ready,
                                completion);
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  GErrorHolder error;
  SecretCollection* collection = secret_collection_for_alias_finish((*done)->result, error.out());
  if (error) return tl::unexpected(failure(scope, error, "collection"));
  if (collection == nullptr) return Collection::Missing;
  Collection state = secret_collection_get_locked(collection) ? Collection::Locked : Collection::Unlocked;
  if (state == Collection::Locked) {
    GList objects{collection, nullptr, nullptr};
    auto unlocked = run(scope, [&](GCancellable* cancellable, Completion* completion) {
      secret_service_unlock(service, &objects, cancellable, &on_ready, completion);
    });
    if (unlocked) {
      GErrorHolder unlock_error;
      GList* done_objects = nullptr;
      secret_service_unlock_finish(service, (*unlocked)->result, &done_objects, unlock_error.out());
      if (done_objects != nullptr) state = Collection::Unlocked;
      g_list_free_full(done_objects, g_object_unref);
    }
  }
  g_object_unref(collection);
  return state;
}

// The item's secret; none when there is no item. Finding no item in a locked
// collection says nothing about the item, so that is `Unavailable`.
tl::expected<std::optional<std::string>, AuthError> read_item(const std::string& service_name,
                                                              const std::string& account, const Options& options) {
  CallScope scope(options.timeout);
  auto service = open_service(scope);
  if (!service) return tl::unexpected(std::move(service.error()));
  const Attributes attributes(service_name, account);
  auto found = search(scope, service->service, attributes);
  if (!found || *found) return found;
  auto collection = default_collection(scope, service->service);
  if (!collection) return tl::unexpected(std::move(collection.error()));
  switch (*collection) {
    case Collection::Missing: return std::nullopt;
    case Collection::Locked: return tl::unexpected(AuthError::unavailable("the default collection is locked"));
    case Collection::Unlocked: break;
  }
  return search(scope, service->service, attributes);
}

}  // namespace

tl::expected<std::optional<std::string>, AuthError> SecretServiceBackend::load() {
  auto secret = read_item(service_, account_, options_);
  if (!secret) kLog.warn("Secret Service read refused", {{"reason", secret.error().detail()}, {"service", service_}});
  return secret;
}

tl::expected<void, AuthError> SecretServiceBackend::save(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > secret_backend::kMaxSecretBytes) {
    return tl::unexpected(AuthError::unavailable("secret must hold 1 to 65536 bytes"));
  }
  CallScope scope(options_.timeout);
  auto service = open_service(scope);
  if (!service) return tl::unexpected(std::move(service.error()));
  const Attributes attributes(service_, account_);
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType);
  auto done = run(scope, [&](GCancellable* cancellable, Completion* completion) {
    secret_service_store(service->service, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, service_.c_str(),
                         value, cancellable, &on_ready, completion);
  });
  secret_value_unref(value);
  if (!done) return tl::unexpected(std::move(done.error()));
  GErrorHolder error;
  if (!secret_service_store_finish(service->service, (*done)->result, error.out())) {
    return tl::unexpected(failure(scope, error, "store"));
  }
  return {};
}

tl::expected<void, AuthError> SecretServiceBackend::delete_secret() {
  CallScope scope(options_.timeout);
  auto service = open_service(scope);
  if (!service) return tl::unexpected(std::move(service.error()));
  const Attributes attributes(service_, account_);
  auto done = run(scope, [&](GCancellable* cancellable, Completion* completion) {
    secret_service_clear(service->service, schema(), attributes.get(), cancellable, &on_ready, completion);
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  GErrorHolder error;
  // False without an error: there was nothing to delete.
  if (!secret_service_clear_finish(service->service, (*done)->result, error.out()) && error) {
    return tl::unexpected(failure(scope, error, "clear"));
  }
  return {};
}

}  // namespace brenvik_auth::secret_service_vault
