// Process-wide structured logging: one spdlog logger per target ("qv_upload::worker"),
// a fixed message followed by named fields ("upload deferred job=12 retry_in_ms=2000"),
// written to standard output. Levels per target come from one filter text such as
// "info,qv_upload=debug". Safe to call from any thread.
//
// Never log a token, a secret or a presigned address.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv_support::log {

inline constexpr std::string_view kDefaultFilter = "info,qv_upload=info";
// Environment variable whose value replaces the default filter.
inline constexpr const char* kFilterEnv = "QV_LOG";

// The logger of `target`, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Installs `filter` (directives "level" or "target=level", comma separated; the longest
// matching target prefix wins). Returns false and keeps the default filter when the text
// does not parse. Applies to loggers created before and after the call.
bool set_filter(std::string_view filter);

// Reads kFilterEnv and installs it, or the default when it is unset or does not parse.
void init_from_env();

// Extra sinks beside standard output; tests use them to read what was logged.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace qv_support::log
