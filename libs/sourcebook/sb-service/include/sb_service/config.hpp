#pragma once
// The SourceBooks service's settings and its one error type.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <ostrel_services/defaults.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_embed/hub.hpp>

namespace sb_store {
struct StoreError;
}
namespace sb_ingest {
struct IngestError;
}

namespace sb_service {

namespace config {

struct Settings {
  std::filesystem::path root = "data";
  std::string model = "gpt-6.1-sol";  // carried along; model calls use the bound provider's
  std::string effort = "low";         // carried along, likewise
  std::string embedder = std::string(sb_embed::kDefaultSetting);
  std::size_t ingest_workers = 3;
  std::size_t wiki_workers = 2;
  // The model hub's base URL missing embedding-model files are fetched from;
  // empty: none.
  std::string model_source = std::string(ostrel_services::defaults::kModelHub);
  // The files pinned for each model on the hub; null: the product's own.
  std::shared_ptr<const sb_embed::hub::Pins> model_pins;
  // The video site's origin that captions are read from.
  std::string video_origin = std::string(ostrel_services::defaults::kVideoOrigin);
  // The extraction program web pages and PDFs are read in.
  std::filesystem::path extract_program;

  std::filesystem::path models_dir() const { return root / "models"; }
};

}  // namespace config

class ServiceError {
 public:
  enum class Kind { kNotFound, kRejected, kFailed };

  // "No such " + what ("sourcebook" or "source").
  static ServiceError not_found(std::string_view what) { return {Kind::kNotFound, "No such " + std::string(what)}; }
  static ServiceError rejected(std::string message) { return {Kind::kRejected, std::move(message)}; }
  static ServiceError failed(std::string message) { return {Kind::kFailed, std::move(message)}; }
  static ServiceError from(const sb_store::StoreError& error);
  static ServiceError from(const sb_ingest::IngestError& error);
  static ServiceError from(const std::error_code& error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const ServiceError&, const ServiceError&) = default;

 private:
  ServiceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

inline constexpr std::string_view kLastBook = "The last sourcebook can't be deleted";
inline constexpr std::string_view kNotIndexed = "The source isn't indexed yet";

}  // namespace sb_service
