// A second process for the credential store tests, one command per run:
//
//   hold-lease <folder> <name>       takes the credential lease on <folder>/<name>,
//                                    prints "held" and keeps it until standard input ends
//   secret <op> <timeout-ms>         runs one Secret Service call (op: load, save, delete)
//                                    on a test item and prints "ok", "absent",
//                                    "secret <bytes>" or "unavailable <reason>", then
//                                    "elapsed <ms>"
//   identities                       prints the identities of this process's first two
//                                    Secret Service backends, one a line

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include <brenvik_storage/json.hpp>
#include <platform/async/runtime.hpp>

#include "brenvik_auth/secret_service_vault.hpp"

namespace {

void say(std::string_view line) { std::cout << line << std::endl; }

int hold_lease(const std::string& folder, const std::string& name) {
  platform::async::Runtime runtime;
  const brenvik_storage::json::JsonStorage store(folder, brenvik_storage::json::StoreKind::Private, runtime.handle());
  auto lease = store.try_private_json_lease_blocking({name});
  if (!lease) {
    say("failed " + lease.error().message());
    return 1;
  }
  say("held");
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

int secret(std::string_view op, long timeout_ms) {
  namespace vault = brenvik_auth::secret_service_vault;
  auto backend = vault::SecretServiceBackend::for_user_default("ostrel.vovi.tests", "probe",
                                                               vault::Options{std::chrono::milliseconds{timeout_ms}});
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  if (op == "load") {
    auto got = backend->load();
    outcome = !got ? "unavailable " + got.error().detail() : !*got ? "absent" : "secret " + **got;
  } else if (op == "save") {
    auto saved = backend->save("{\"probe\":1}");
    outcome = saved ? "ok" : "unavailable " + saved.error().detail();
  } else if (op == "delete") {
    auto deleted = backend->delete_secret();
    outcome = deleted ? "ok" : "unavailable " + deleted.error().detail();
  } else {
    say("unknown op");
    return 2;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  say(outcome);
  say("elapsed " + std::to_string(elapsed));
  return 0;
}

int identities() {
  namespace vault = brenvik_auth::secret_service_vault;
  say(vault::SecretServiceBackend::for_user_default("ostrel.vovi.tests", "first")->identity());
  say(vault::SecretServiceBackend::for_user_default("ostrel.vovi.tests", "second")->identity());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "hold-lease" && argc == 4) return hold_lease(argv[2], argv[3]);
  if (command == "secret" && argc == 4) return secret(argv[2], std::stol(argv[3]));
  if (command == "identities") return identities();
  say("usage: hold-lease <folder> <name> | secret <op> <timeout-ms>");
  return 2;
}
