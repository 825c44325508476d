/*
 * Turns an update error into one readable sentence: the kind picks the opening and the stored
 * detail follows, or stands alone for an unlisted kind.
 */
#include "ostrel_self_update/error.hpp"

namespace ostrel_self_update {

std::string UpdateError::message() const {
  switch (kind) {
    case Kind::kDownload:
      return "could not download the update: " + detail;
    case Kind::kManifest:
      return "the release manifest is not usable: " + detail;
    case Kind::kSignature:
      return "the update is not signed by Ostrel: " + detail;
    case Kind::kInstall:
      return "could not install the update: " + detail;
  }
  return detail;
}

}  // namespace ostrel_self_update
