#include "test_app.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fstream>

#include "qv_store/store.hpp"

namespace quen_lo_app_lib::commands::testing {

// ---- TestWindow ----

std::expected<void, std::string> TestWindow::request(std::string what) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  requests_.push_back(std::move(what));
  return {};
}

std::expected<void, std::string> TestWindow::close() { return request("close"); }
std::expected<void, std::string> TestWindow::set_size(qv_shell::LogicalSize size) {
  return request(fmt::format("set_size {}x{}", size.width, size.height));
}
std::expected<void, std::string> TestWindow::unminimize() { return request("unminimize"); }
std::expected<void, std::string> TestWindow::set_focus() { return request("set_focus"); }
std::expected<void, std::string> TestWindow::start_dragging() { return request("start_dragging"); }
std::expected<void, std::string> TestWindow::toggle_maximize() {
  return request("toggle_maximize");
}
std::optional<qv_shell::LogicalSize> TestWindow::work_area() {
  std::lock_guard lock(mutex_);
  return work_area_;
}
void TestWindow::fail_requests(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}
void TestWindow::set_work_area(std::optional<qv_shell::LogicalSize> area) {
  std::lock_guard lock(mutex_);
  work_area_ = area;
}
std::vector<std::string> TestWindow::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// ---- TestApp ----

TestApp::TestApp() = default;

TestApp::~TestApp() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

std::shared_ptr<qv_shell::Window> TestApp::window(std::string_view label) {
  if (label == main_->label()) return main_;
  return nullptr;
}

void TestApp::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  tasks_.emplace_back(std::move(fn));
}

std::vector<std::thread::id> TestApp::task_threads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::thread::id> ids;
  for (const auto& t : tasks_) ids.push_back(t.get_id());
  return ids;
}

std::expected<std::shared_ptr<qv_shell::Channel>, std::string> TestApp::channel(
    const qv_shell::Invocation&, const nlohmann::json&) {
  return std::unexpected(std::string("no channels in tests"));
}

std::expected<std::filesystem::path, std::string> TestApp::app_data_dir() const {
  return std::unexpected(std::string("no data directory in tests"));
}

// ---- RecordingUrlHandler ----

std::expected<void, std::string> RecordingUrlHandler::open(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  if (failure_) return std::unexpected(*failure_);
  return {};
}
void RecordingUrlHandler::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}
std::vector<std::string> RecordingUrlHandler::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// ---- calls ----

std::string Answer::error() const {
  if (ok) return {};
  return nlohmann::json::parse(json).get<std::string>();
}

nlohmann::ordered_json Answer::value() const { return nlohmann::ordered_json::parse(json); }

struct AnswerBox {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<Answer> answers;
};

namespace {

using Box = AnswerBox;

qv_shell::Invocation make_call(std::string command, nlohmann::json args, std::string window,
                               const std::shared_ptr<Box>& box) {
  return qv_shell::Invocation{
      std::move(command),
      std::move(args),
      window,
      window,
      qv_shell::Origin::local(),
      qv_shell::Reply([box](bool ok, std::string json) {
        {
          std::lock_guard lock(box->mutex);
          box->answers.push_back(Answer{ok, std::move(json), std::this_thread::get_id()});
        }
        box->answered.notify_all();
      })};
}

}  // namespace

Sent send(qv_shell::App& app, std::string command, nlohmann::json args) {
  auto box = std::make_shared<Box>();
  auto call = make_call(command, std::move(args), "main", box);
  EXPECT_TRUE(handle(call, app)) << command << " was not taken";
  return Sent(std::move(command), box);
}

bool Sent::answered() const {
  std::lock_guard lock(box_->mutex);
  return !box_->answers.empty();
}

Answer Sent::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(box_->mutex);
  if (!box_->answered.wait_for(lock, limit, [&] { return !box_->answers.empty(); })) {
    ADD_FAILURE() << command_ << " was not answered";
    return Answer{false, "\"no answer\"", {}};
  }
  EXPECT_EQ(box_->answers.size(), 1u) << command_ << " was answered more than once";
  return box_->answers.front();
}

Answer invoke(qv_shell::App& app, std::string command, nlohmann::json args,
              std::chrono::milliseconds limit, std::string window) {
  auto box = std::make_shared<Box>();
  {
    auto call = make_call(command, std::move(args), std::move(window), box);
    EXPECT_TRUE(handle(call, app)) << command << " was not taken";
  }  // the shell drops its call once handle() returns
  return Sent(std::move(command), box).wait(limit);
}

bool taken(qv_shell::App& app, std::string command) {
  auto box = std::make_shared<Box>();
  auto call = make_call(std::move(command), nlohmann::json::object(), "main", box);
  const bool was_taken = handle(call, app);
  if (!was_taken) {
    EXPECT_FALSE(call.reply.answered()) << "an untaken call's reply was answered";
    call.reply.resolve_null();  // answer it here, so its destruction answers nothing
  }
  return was_taken;
}

void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(conn);
}

// ---- scripted sources ----

namespace {

class ScriptedVideo final : public qv_capture::VideoSource {
 public:
  explicit ScriptedVideo(std::shared_ptr<SourceScript> script) : script_(std::move(script)) {}
  std::expected<void, qv_capture::CaptureError> start(const std::filesystem::path& output_path,
                                                      qv_capture::SharedClock) override {
    std::lock_guard lock(script_->mutex);
    ++script_->video_starts;
    if (script_->video_start_error) return std::unexpected(*script_->video_start_error);
    if (script_->video_start_throws) throw std::runtime_error(*script_->video_start_throws);
    std::ofstream(output_path, std::ios::binary) << script_->video_bytes;
    return {};
  }
  std::expected<qv_capture::VideoStats, qv_capture::CaptureError> stop() override {
    std::lock_guard lock(script_->mutex);
    ++script_->video_stops;
    return qv_capture::VideoStats{1500, 0, 1920, 1200};
  }

 private:
  std::shared_ptr<SourceScript> script_;
};

class IdleInput final : public qv_capture::InputSource {
 public:
  std::expected<void, qv_capture::CaptureError> start(qv_capture::SharedClock,
                                                      qv_capture::EventSink) override {
    return {};
  }
  std::expected<void, qv_capture::CaptureError> stop() override { return {}; }
};

}  // namespace

std::unique_ptr<qv_capture::VideoSource> scripted_video(std::shared_ptr<SourceScript> script) {
  return std::make_unique<ScriptedVideo>(std::move(script));
}

std::unique_ptr<qv_capture::InputSource> idle_input() { return std::make_unique<IdleInput>(); }

// ---- fixture ----

CommandsTest::CommandsTest()
    : db_path_(tmp_.path() / "quen-lo.db"), sessions_dir_(tmp_.path() / "sessions") {}

AppState& CommandsTest::manage_state(
    std::unique_ptr<qv_capture::VideoSource> video, std::unique_ptr<qv_capture::InputSource> input,
    std::function<qv_session::Recorder(qv_session::Recorder)> extend) {
  auto store = qv_store::Store::open(db_path_);
  EXPECT_TRUE(store.has_value()) << store.error().to_string();
  state_ = std::make_shared<AppState>(sessions_dir_, db_path_, qv_support::WatchSender<bool>(false),
                                      SignedOut{}, make_access_token_cell(),
                                      qv_schema::metadata::ScreenResolution{1440, 900, 2});
  auto build = [&]() -> qv_session::Recorder {
    qv_session::Recorder recorder =
        qv_session::Recorder(sessions_dir_, std::move(*store),
                             video ? std::move(video) : scripted_video(script_),
                             input ? std::move(input) : idle_input())
            // The machine's free space is not these tests' subject.
            .with_free_space_probe([](const std::filesystem::path&) {
              return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
            });
    if (extend) return extend(std::move(recorder));
    return recorder;
  };
  (*state_->recorder.lock())->emplace(build());
  app_.manage(state_);
  return *state_;
}

void CommandsTest::manage_services() {
  auto services = std::make_shared<Services>();
  services->desktop = desktop_;
  services->url_handler = url_handler_;
  services->token_store = token_store_.get();
  app_.manage(services);
}

qv_store::Store CommandsTest::open_store() const {
  auto store = qv_store::Store::open(db_path_);
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

}  // namespace quen_lo_app_lib::commands::testing
