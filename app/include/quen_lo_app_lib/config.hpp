// Configuration values from the environment. `pick` is a pure function, safe from any thread;
// `env_text` reads the process environment, so no other thread may change it meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quen_lo_app_lib::config {

// `value` with Unicode white space removed at both ends when something remains,
// otherwise a copy of `default_value` (which is not trimmed). An absent value, or one
// that is not valid UTF-8, counts as absent. Never fails.
std::string pick(const std::optional<std::string>& value, std::string_view default_value);

// The variable's value as set (not trimmed), or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quen_lo_app_lib::config
