#include "support/test_context.hpp"

#include <brotli/encode.h>

#include <stdexcept>
#include <vector>

namespace qv_shell::testing {

std::shared_ptr<const PermissionTable> test_permission_table() {
  auto manifests = plugin_permission_manifests();
  manifests.push_back(PermissionManifest{"test",
                                         {PermissionEntry{"allow-echo", {"echo"}, {}},
                                          PermissionEntry{"allow-progress", {"progress"}, {}}},
                                         {}});
  std::vector<PermissionGrant> grants;
  for (const char* permission : {"core:app:allow-version", "core:window:allow-start-dragging",
                                 "core:window:allow-internal-toggle-maximize", "process:default",
                                 "updater:allow-check", "test:allow-echo", "test:allow-progress"}) {
    grants.push_back(PermissionGrant{permission, GrantOrigin::local(), {"main"}, {}});
  }
  auto table = PermissionTable::build(std::move(manifests), grants);
  if (!table) throw std::logic_error(table.error());
  return std::make_shared<const PermissionTable>(std::move(*table));
}

std::shared_ptr<const Assets> test_assets(const std::map<std::string, std::string>& files,
                                          std::optional<std::string> policy) {
  // The table refers to its bytes; they live beside it for as long as the Assets do.
  struct Holder {
    std::vector<std::string> paths;
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<EmbeddedAsset> entries;
    std::optional<Assets> assets;
  };
  auto holder = std::make_shared<Holder>();
  holder->paths.reserve(files.size());
  holder->streams.reserve(files.size());
  for (const auto& [path, text] : files) {  // std::map: sorted bytewise, as the table must be
    std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = stream.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                               &size, stream.data())) {
      throw std::runtime_error("brotli compression failed");
    }
    stream.resize(size);
    holder->paths.push_back(path);
    holder->streams.push_back(std::move(stream));
    holder->entries.push_back(
        EmbeddedAsset{holder->paths.back(), holder->streams.back(), text.size()});
  }
  holder->assets.emplace(AssetTable{holder->entries, {}, {}}, std::move(policy));
  return std::shared_ptr<const Assets>(holder, &*holder->assets);
}

Context test_context() {
  Context context;
  context.config.product_name = "Olvarn";
  context.config.version = "0.1.1-beta.8";
  context.config.identifier = "com.olvarn.quenlo";
  context.permissions = test_permission_table();
  context.assets = test_assets({}, std::nullopt);
  return context;
}

}  // namespace qv_shell::testing
