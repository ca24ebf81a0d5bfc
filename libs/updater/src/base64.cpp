#include "base64.hpp"

#include "qv_shell/updater.hpp"

namespace qv_shell::updater {
std::string encode_base64(std::string_view bytes) { return base64::encode(bytes); }
}  // namespace qv_shell::updater
