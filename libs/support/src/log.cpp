#include "qv_support/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace qv_support::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace},  {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},    {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  };
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [name, level] : kLevels) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::vector<Directive>> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = filter.find(',');
    const auto item = trim(filter.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        const auto target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Without a matching directive a target logs at error only, as an explicit filter intends.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    if (matches(target, d.target) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best != nullptr ? best->level : spdlog::level::err;
}

struct Registry {
  std::mutex mutex;
  std::vector<Directive> filter = *parse_filter(kDefaultFilter);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc));
    dist->add_sink(out);
    return dist;
  }();
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(level_for(r.filter, target));
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

bool set_filter(std::string_view filter) {
  auto parsed = parse_filter(filter);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = parsed ? std::move(*parsed) : *parse_filter(kDefaultFilter);
  for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r.filter, name));
  return parsed.has_value();
}

void init_from_env() {
  const char* value = std::getenv(kFilterEnv);
  set_filter(value != nullptr ? std::string_view(value) : kDefaultFilter);
}

void add_sink(spdlog::sink_ptr sink) { registry().sink->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().sink->remove_sink(sink); }

}  // namespace qv_support::log
