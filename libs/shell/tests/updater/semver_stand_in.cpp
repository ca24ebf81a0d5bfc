// TEMPORARY: a private SemVer for the updater tests until the shell's own implementation is
// merged; removed then. Only what the tests exercise: parse, to_string, precedence.
#include <charconv>
#include <tuple>

#include "qv_shell/semver.hpp"

namespace qv_shell {
namespace {

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (const auto& id : v.pre) {
      if (id.empty()) return std::unexpected("empty pre-release identifier");
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::unexpected("expected major.minor.patch");
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (!numeric(core[i]) || (core[i].size() > 1 && core[i][0] == '0')) {
      return std::unexpected("invalid version number");
    }
    std::from_chars(core[i].data(), core[i].data() + core[i].size(), *parts[i]);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size() == 0 ? std::strong_ordering::equal : (a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool na = numeric(a.pre[i]), nb = numeric(b.pre[i]);
    if (na && nb) {
      if (auto c = std::stoull(a.pre[i]) <=> std::stoull(b.pre[i]); c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.pre[i] <=> b.pre[i]; c != 0) {
      return c;
    }
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace qv_shell
