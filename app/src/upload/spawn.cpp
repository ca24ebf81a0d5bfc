#include <system_error>

#include "quen_lo_app_lib/upload.hpp"
#include "qv_support/thread_name.hpp"
#include "qv_upload/worker.hpp"

namespace quen_lo_app_lib::upload {

WorkerHandle::~WorkerHandle() {
  if (thread_.joinable()) thread_.join();
}

bool WorkerHandle::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (finished_.valid() && finished_.wait_for(limit) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

std::expected<WorkerHandle, std::string> spawn_worker(std::filesystem::path db_path,
                                                      std::string base_url,
                                                      TokenProvider token_provider,
                                                      qv_support::WatchReceiver<bool> shutdown) {
  qv_upload::worker::WorkerConfig config{std::move(db_path),
                                         std::move(base_url),
                                         std::move(token_provider),
                                         std::move(shutdown),
                                         {},
                                         {}};
  std::promise<void> finished;
  auto future = finished.get_future();
  try {
    std::thread thread([config = std::move(config), finished = std::move(finished)]() mutable {
      qv_support::set_thread_name("qv-upload-worker");
      qv_upload::worker::run_worker_thread(std::move(config));
      finished.set_value();
    });
    return WorkerHandle(std::move(thread), std::move(future));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quen_lo_app_lib::upload
