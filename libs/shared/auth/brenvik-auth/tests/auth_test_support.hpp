#pragma once
// Shared pieces of the credential store tests: an in-memory secret backend, a
// profile folder named by its canonical path, and a second process.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <platform/process/process.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_auth/secret_backend.hpp"

namespace auth_test {

namespace fs = std::filesystem;

// Holds one secret in memory; counts its calls. Thread-safe.
class MemoryBackend final : public brenvik_auth::secret_backend::SecretBackend {
 public:
  std::string identity() const override { return "memory"; }
  tl::expected<std::optional<std::string>, brenvik_auth::AuthError> load() override {
    std::lock_guard lock(mutex_);
    ++loads_;
    return secret_;
  }
  tl::expected<void, brenvik_auth::AuthError> save(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    ++saves_;
    secret_ = std::string(bytes);
    return {};
  }
  tl::expected<void, brenvik_auth::AuthError> delete_secret() override {
    std::lock_guard lock(mutex_);
    ++deletes_;
    secret_.reset();
    return {};
  }

  void put(std::optional<std::string> secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
  }
  std::optional<std::string> secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  int saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  int deletes() const {
    std::lock_guard lock(mutex_);
    return deletes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> secret_;
  int loads_ = 0;
  int saves_ = 0;
  int deletes_ = 0;
};

// A temporary profile folder by its canonical path (the verified walks refuse
// a link on the way, and $TMPDIR may be one).
class Profile {
 public:
  Profile() : inner_("brenvik-auth-"), path_(fs::canonical(inner_.path())) {}
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rest) const { return path_ / rest; }
  fs::path credentials() const { return path_ / "coordination" / "credentials"; }

 private:
  testing_support::TempDir inner_;
  fs::path path_;
};

// The test helper program, started with `args`; standard input stays open
// until the returned child is dropped.
inline platform::process::Child start_helper(std::vector<std::string> args,
                                             std::vector<std::pair<std::string, std::string>> env = {},
                                             std::vector<std::string> env_remove = {}) {
  platform::process::Command command{BRENVIK_AUTH_HELPER, std::move(args)};
  command.stdin_mode = platform::process::Stdio::kPipe;
  command.env = std::move(env);
  command.env_remove = std::move(env_remove);
  auto child = platform::process::Child::spawn(command);
  EXPECT_TRUE(child.has_value());
  return std::move(*child);
}

}  // namespace auth_test
