#include "quen_lo_app_lib/upload.hpp"
#include "qv_store/store.hpp"

namespace quen_lo_app_lib::upload {

std::expected<std::vector<std::int64_t>, qv_store::StoreError> enqueue_session_uploads(
    const qv_store::Store& store, std::span<const qv_store::NewUpload> records,
    std::int64_t now_ms) {
  return store.enqueue_uploads(records, now_ms);
}

}  // namespace quen_lo_app_lib::upload
