#include "qv_support/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cerrno>
#include <cstdlib>

#include "qv_support/os_error.hpp"

namespace qv_support::log {
namespace {

TEST(Log, FilterPicksLongestMatchingTarget) {
  struct Case {
    std::string filter;
    std::string target;
    spdlog::level::level_enum level;
  };
  const Case cases[] = {
      {"info,qv_upload=info", "qv_upload::worker", spdlog::level::info},
      {"info,qv_upload=debug", "qv_upload::worker", spdlog::level::debug},
      {"warn,qv_upload=debug,qv_upload::worker=error", "qv_upload::worker", spdlog::level::err},
      {"qv_upload=debug", "qv_uploadx", spdlog::level::err},  // not on a :: boundary
      {"debug", "quen_lo_app_lib", spdlog::level::debug},
      {"warning,qv_upload=trace", "qv_upload", spdlog::level::trace},
      {"warning", "quen_lo_app_lib", spdlog::level::warn},    // the name log lines print
      {"nonsense=", "quen_lo_app_lib", spdlog::level::info},  // unparsable: default applies
  };
  for (const auto& c : cases) {
    set_filter(c.filter);
    EXPECT_EQ(get(c.target)->level(), c.level) << c.filter << " " << c.target;
  }
  EXPECT_FALSE(set_filter("loud"));
  EXPECT_TRUE(set_filter(kDefaultFilter));
}

TEST(Log, FilterComesFromTheEnvironmentWhenSetAndParsable) {
  const struct {
    const char* value;  // nullptr: unset
    spdlog::level::level_enum app, upload;
  } cases[] = {
      {nullptr, spdlog::level::info, spdlog::level::info},
      {"debug,qv_upload=trace", spdlog::level::debug, spdlog::level::trace},
      {"warn", spdlog::level::warn, spdlog::level::warn},
      {"", spdlog::level::info, spdlog::level::info},
      {"loud,qv_upload=trace", spdlog::level::info, spdlog::level::info},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv(kFilterEnv, c.value, 1);
    } else {
      ::unsetenv(kFilterEnv);
    }
    init_from_env();
    const char* shown = c.value != nullptr ? c.value : "(unset)";
    EXPECT_EQ(get("quen_lo_app_lib")->level(), c.app) << shown;
    EXPECT_EQ(get("qv_upload::worker")->level(), c.upload) << shown;
  }
  ::unsetenv(kFilterEnv);
  set_filter(kDefaultFilter);
}

TEST(Log, LinesCarryTargetMessageAndFields) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l %n: %v");
  add_sink(sink);
  get("qv_upload::worker")->info("upload deferred job={} retry_in_ms={}", 12, 2000);
  remove_sink(sink);
  EXPECT_EQ(out.str(), "info qv_upload::worker: upload deferred job=12 retry_in_ms=2000\n");
}

TEST(OsError, TextHasDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv_support::log
