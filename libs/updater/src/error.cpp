#include <fmt/format.h>

#include "qv_shell/updater.hpp"
#include "qv_support/http_status.hpp"

namespace qv_shell::updater {

std::string UpdaterError::to_string() const {
  struct Visitor {
    std::string operator()(const Settings& e) const {
      return fmt::format("invalid updater settings: {}", e.description);
    }
    std::string operator()(const InsecureUrl& e) const {
      return fmt::format("the {} must use https", e.what);
    }
    std::string operator()(const Network& e) const {
      return fmt::format("update request failed: {}", e.description);
    }
    std::string operator()(const Status& e) const {
      return fmt::format("the update server answered HTTP {} {}", e.status,
                         qv_support::http::reason_phrase(e.status));
    }
    std::string operator()(const TooLarge& e) const {
      return fmt::format("the {} is larger than the limit of {} bytes", e.what, e.limit);
    }
    std::string operator()(const Truncated& e) const {
      return fmt::format("the download ended early: received {} of {} bytes", e.received,
                         e.expected);
    }
    std::string operator()(const Manifest& e) const {
      return fmt::format("invalid release manifest: {}", e.description);
    }
    std::string operator()(const NoPlatform& e) const {
      return fmt::format("the release has no build for this platform ({})", e.target);
    }
    std::string operator()(const Signature& e) const {
      return fmt::format("signature verification failed: {}", e.description);
    }
    std::string operator()(const Version& e) const {
      return fmt::format("update refused: {}", e.description);
    }
    std::string operator()(const Archive& e) const {
      return fmt::format("invalid update archive: {}", e.description);
    }
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.description); }
    std::string operator()(const NotInstalled& e) const {
      return fmt::format(
          "updates are off: the application runs from a build tree, not an installed one ({} is "
          "not in a bin directory)",
          e.executable);
    }
    std::string operator()(const Arguments& e) const {
      return fmt::format("invalid arguments: {}", e.description);
    }
    std::string operator()(const NotDownloaded&) const {
      return "the update has not been downloaded";
    }
    std::string operator()(const Busy&) const { return "an update is already being installed"; }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace qv_shell::updater
