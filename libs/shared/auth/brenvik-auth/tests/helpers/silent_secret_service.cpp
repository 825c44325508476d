// A peer for the Secret Service tests: takes the bus name of the Secret Service
// on the session bus and never answers a call, the way a service stuck behind
// an unlock prompt nobody can see behaves. Prints "owned" once it has the name
// and lives until its bus goes away.

#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include <gio/gio.h>

namespace {

gchar** enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  return static_cast<gchar**>(g_new0(gchar*, 1));
}

GDBusInterfaceInfo** introspect(GDBusConnection*, const gchar*, const gchar*, const gchar*, gpointer) {
  return nullptr;
}

const GDBusInterfaceVTable* dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     gpointer*, gpointer) {
  return nullptr;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  // Every call on the service's paths is queued on this context, which nothing runs.
  GMainContext* never_run = g_main_context_new();
  g_main_context_push_thread_default(never_run);
  GDBusSubtreeVTable vtable{};
  vtable.enumerate = &enumerate;
  vtable.introspect = &introspect;
  vtable.dispatch = &dispatch;
  // A subtree takes calls for its own path and the nodes directly below it.
  for (const char* root : {"/org/freedesktop", "/org/freedesktop/secrets", "/org/freedesktop/secrets/aliases",
                           "/org/freedesktop/secrets/collection"}) {
    if (g_dbus_connection_register_subtree(bus, root, &vtable, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                           nullptr, nullptr, &error) == 0) {
      std::fprintf(stderr, "cannot register %s: %s\n", root, error->message);
      return 1;
    }
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  std::printf("owned\n");
  std::fflush(stdout);
  // The connection closes with the bus, and a closed bus connection ends the process.
  for (;;) ::pause();
}
