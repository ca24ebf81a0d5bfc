#include "gtk/schemes.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "app_dirs.hpp"
#include "origin.hpp"
#include "qv_shell/asset_protocol.hpp"
#include "qv_support/log.hpp"

namespace qv_shell::gtk {

namespace {

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("qv_shell"); }

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const Context*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  if (context.assets != nullptr) asset = context.assets->serve(path ? path : "/");
  if (!asset) {
    logger()->error("asset not found path={}", path ? path : "");
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->bytes.size();
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  if (asset->csp) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const Context*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto fail = [&](std::string_view why) {
    logger()->warn("asset request refused path={} reason={}", path ? path : "", why);
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const auto& security = context.config.security;
  if (!security.asset_protocol_enabled) return fail("the asset protocol is off");
  auto data_dir = detail::app_data_dir(context.config.identifier);
  if (!data_dir) return fail("no application data directory");
  std::optional<std::filesystem::path> file_path;
  std::string_view refusal = "outside the asset scope";
  for (const auto& pattern : security.asset_scope) {
    auto root = asset_scope_root(pattern, *data_dir);
    if (!root) continue;
    auto resolved = resolve_asset_path(path ? path : "", *root);
    if (resolved) {
      file_path = std::move(*resolved);
      break;
    }
    refusal = asset_path_error_text(resolved.error());
  }
  if (!file_path) return fail(refusal);
  GFile* file = g_file_new_for_path(file_path->c_str());
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  GFileInfo* info =
      stream != nullptr
          ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
          : nullptr;
  if (stream == nullptr || info == nullptr) {
    if (stream != nullptr) g_object_unref(stream);
    g_object_unref(file);
    return fail("cannot read the file");
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file_path->c_str(), nullptr, 0, &uncertain);
  gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), g_file_info_get_size(info));
  webkit_uri_scheme_response_set_content_type(response,
                                              mime != nullptr ? mime : "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_free(mime);
  g_free(type);
  g_object_unref(info);
  g_object_unref(stream);
  g_object_unref(file);
}

}  // namespace

void register_schemes(WebKitWebContext* web_context, const Context& context) {
  // WebKit hands the pointer back as it was given; the handlers only read through it.
  gpointer data = const_cast<Context*>(&context);
  webkit_web_context_register_uri_scheme(web_context, std::string(detail::kAppScheme).c_str(),
                                         &on_app_scheme, data, nullptr);
  webkit_web_context_register_uri_scheme(web_context, std::string(detail::kAssetScheme).c_str(),
                                         &on_asset_scheme, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {"qv", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

std::string page_uri(std::string_view url) {
  while (url.starts_with('/')) url.remove_prefix(1);
  return fmt::format("{}://{}/{}", detail::kAppScheme, detail::kAppHost, url);
}

}  // namespace qv_shell::gtk
