/*
 * Gives a test an access profile on real files together with a mock service, so that requests,
 * documents and key records can all be observed. Building AccessFixture starts the service,
 * derives settings from its address and opens the profile on the temporary folder. The writing
 * helpers go to the document and credential stores beneath the profile, which lets a test set up
 * states that the profile's own connect step would not produce.
 */
#pragma once
// A file-vault access profile in a temporary folder whose hosted endpoint and
// Scaleway root point at a mock account service on 127.0.0.1, with helpers to
// write and read its documents and credential records directly.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_auth/storage.hpp>
#include <brenvik_storage/json.hpp>
#include <platform/async/runtime.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/temp_dir.hpp>

#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::access_testing {

using Token = platform::async::CancellationToken;
using native_access::AccessProfile;
using native_access::Connection;

// Starts from the hosted settings and replaces the addresses with those of the given service, so
// that service has to exist before the settings are made.
inline native_access::ServiceSettings settings_for(const testing_support::account_service::AccountService& service) {
  native_access::ServiceSettings settings = native_access::ServiceSettings::hosted();
  settings.hosted_endpoint = service.api_base();
  settings.signin_base = service.api_base();
  // The root ends in a slash; connection endpoints are the root plus a tail, such as the "v1" that
  // scaleway_v1() yields.
  settings.scaleway_root = service.origin() + "/";
  // Nothing in these tests reaches a service beyond the loopback ones.
  settings.search_origin.clear();
  settings.model_hub.clear();
  settings.video_origin = service.origin();
  return settings;
}

// {"object":"list","data":[...]} of models with these ids.
inline std::string catalog_of(const std::vector<std::string>& ids, std::string_view extra = {}) {
  std::string data;
  for (const auto& id : ids) {
    if (!data.empty()) data += ",";
    // `extra` is pasted raw after the last field of each model, so it must begin with a comma, as
    // in `,"later":1`.
    data += R"({"id":")" + id + R"(","object":"model","created":1,"owned_by":"o")" + std::string(extra) + "}";
  }
  return R"({"object":"list","data":[)" + data + "]}";
}

// Members are destroyed in reverse order: the profile reference goes first, then the service, the
// runtime and finally the folder, so what the profile was built on outlasts the fixture's hold on
// it.
struct AccessFixture {
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  testing_support::account_service::AccountService service;
  std::shared_ptr<AccessProfile> profile;

  // `search_origin`: the settings' web search origin (none by default).
  explicit AccessFixture(std::string search_origin = {}) {
    auto settings = settings_for(service);
    settings.search_origin = std::move(search_origin);
    auto opened = AccessProfile::open_with_file_vault(dir.path(), runtime.handle(), std::move(settings));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    // The check above is non-fatal, since a constructor cannot use the fatal kind. After a failed
    // open `profile` stays null, and a test that goes on would dereference it.
    if (opened) profile = *opened;
  }

  std::string hosted() const { return service.api_base(); }
  std::string scaleway_v1() const { return service.origin() + "/v1"; }

  std::filesystem::path doc(const std::string& relative) const { return dir / "access" / (relative + ".json"); }
  // Writes the raw text without checking it, which is how tests plant broken JSON or a wrong type.
  // Mode 0600 limits the file to its owner.
  void write_doc(const std::string& relative, std::string_view text) const { dir.write_file(
      std::filesystem::path("access") / (relative + ".json"), text, 0600); }
  std::optional<std::string> read_doc(const std::string& relative) const {
    return testing_support::read_file(doc(relative));
  }
  bool has_doc(const std::string& relative) const { return std::filesystem::exists(doc(relative)); }

  // A saved connection document of `kind` with these models.
  Connection saved(std::string id, std::string kind, std::string endpoint, std::vector<std::string> models) const {
    Connection c;
    c.id = std::move(id);
    c.kind = std::move(kind);
    c.endpoint = std::move(endpoint);
    for (auto& m : models) {
      models_api::openai_compat::OpenAIModel model;
      model.id = std::move(m);
      model.object = "model";
      model.owned_by = "o";
      c.models.push_back(std::move(model));
    }
    return c;
  }
  // Stores the document without contacting the service, saving a key or choosing the connection as
  // active. Waits for the write, so a read that follows sees it.
  void put(const Connection& c) const {
    auto written = profile->documents().write_private_json({"connections", c.id}, c, native_access::kConnectionBytes)
                       .get();
    ASSERT_TRUE(written) << written.error().message();
  }
  // Files the key under the reference derived from the connection, the same one the tests use to
  // find it again.
  void put_key(const Connection& c, std::string key) const {
    auto set = profile->credentials().set(native_access::credential_ref(c), brenvik_auth::storage::ApiKey{std::move(key)})
                   .get();
    ASSERT_TRUE(set) << set.error().message();
  }
  // On failure it records a test failure and returns an empty set. A test that expects no records
  // therefore still fails if the store could not be read.
  brenvik_auth::storage::Records records() const {
    auto all = profile->credentials().all().get();
    EXPECT_TRUE(all) << (all ? "" : all.error().message());
    return all ? *all : brenvik_auth::storage::Records{};
  }
  std::vector<std::string> connection_ids() const {
    auto all = profile->connections(Token::none());
    EXPECT_TRUE(all) << (all ? "" : all.error());
    std::vector<std::string> ids;
    if (all) {
      for (const auto& c : *all) ids.push_back(c.id);
    }
    return ids;
  }
};

}  // namespace ostrel_vovi::access_testing
