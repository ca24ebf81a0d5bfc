#include "qv_upload/error.hpp"

#include <fmt/format.h>

namespace qv_upload {

std::string UploadError::to_string() const {
  struct Visitor {
    std::string operator()(const Http& e) const {
      return fmt::format("http error: {}", e.description);
    }
    std::string operator()(const Io& e) const { return fmt::format("io error: {}", e.description); }
    std::string operator()(const Backend& e) const {
      return fmt::format("backend error: {}", e.message);
    }
    std::string operator()(const Store& e) const {
      return fmt::format("store error: {}", e.error.to_string());
    }
    std::string operator()(const MissingEtag& e) const {
      return fmt::format("S3 part upload returned no ETag (part {})", e.part_number);
    }
    std::string operator()(const PresignRejected&) const {
      return "S3 rejected a presigned PUT with HTTP 403 (stale/expired signature)";
    }
    std::string operator()(const Plan& e) const { return e.message; }
    std::string operator()(const SizeMismatch& e) const {
      return fmt::format("file size changed since it was queued: expected {} bytes, found {}",
                         e.expected, e.actual);
    }
    std::string operator()(const NoSuchUpload& e) const {
      return fmt::format("upload no longer known to the backend: {}", e.description);
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace qv_upload
