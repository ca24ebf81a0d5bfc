#include "qv_store/records.hpp"

namespace qv_store {

std::string_view to_string(UploadStatus status) {
  switch (status) {
    case UploadStatus::Pending:
      return "pending";
    case UploadStatus::Uploading:
      return "uploading";
    case UploadStatus::Done:
      return "done";
    case UploadStatus::Failed:
      return "failed";
  }
  return "pending";
}

std::expected<UploadStatus, StoreError> upload_status_from_str(std::string_view text) {
  for (auto status :
       {UploadStatus::Pending, UploadStatus::Uploading, UploadStatus::Done, UploadStatus::Failed}) {
    if (text == to_string(status)) return status;
  }
  return std::unexpected(StoreError::corrupt("unknown upload status " + quote(text)));
}

}  // namespace qv_store
