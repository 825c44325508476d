#pragma once
// The one error of the self-update library: a kind and a detail text. The
// display text is the kind's fixed prefix followed by the detail.

#include <string>

namespace ostrel_self_update {

struct UpdateError {
  enum class Kind { kDownload, kManifest, kSignature, kInstall };

  Kind kind = Kind::kDownload;
  std::string detail;

  static UpdateError download(std::string detail) { return {Kind::kDownload, std::move(detail)}; }
  static UpdateError manifest(std::string detail) { return {Kind::kManifest, std::move(detail)}; }
  static UpdateError signature(std::string detail) { return {Kind::kSignature, std::move(detail)}; }
  static UpdateError install(std::string detail) { return {Kind::kInstall, std::move(detail)}; }

  // "could not download the update: " + detail, and so on.
  std::string message() const;
  bool operator==(const UpdateError&) const = default;
};

}  // namespace ostrel_self_update
