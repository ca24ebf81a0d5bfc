#include "qv_schema/upload.hpp"

#include <array>

#include "qv_support/try.hpp"

namespace qv_schema::upload {

using json::append_string;
using json::append_uint;
using json::ReadError;
using json::Value;

std::string to_json(const CreateUploadRequest& r) {
  std::string out = "{\"key\":";
  append_string(out, r.key);
  out += ",\"parts\":";
  append_uint(out, r.parts);
  out += '}';
  return out;
}

std::string to_json(const SignPartsRequest& r) {
  std::string out = "{\"key\":";
  append_string(out, r.key);
  out += ",\"upload_id\":";
  append_string(out, r.upload_id);
  out += ",\"part_numbers\":[";
  for (std::size_t i = 0; i < r.part_numbers.size(); ++i) {
    if (i != 0) out += ',';
    append_uint(out, r.part_numbers[i]);
  }
  out += "]}";
  return out;
}

std::string to_json(const PutObjectRequest& r) {
  std::string out = "{\"key\":";
  append_string(out, r.key);
  out += '}';
  return out;
}

namespace {

void append_completed_part(std::string& out, const CompletedPart& p) {
  out += "{\"part_number\":";
  append_uint(out, p.part_number);
  out += ",\"etag\":";
  append_string(out, p.etag);
  out += '}';
}

}  // namespace

std::string to_json(const CompletedPart& p) {
  std::string out;
  append_completed_part(out, p);
  return out;
}

std::string to_json(const CompleteUploadRequest& r) {
  std::string out = "{\"key\":";
  append_string(out, r.key);
  out += ",\"upload_id\":";
  append_string(out, r.upload_id);
  out += ",\"parts\":[";
  for (std::size_t i = 0; i < r.parts.size(); ++i) {
    if (i != 0) out += ',';
    append_completed_part(out, r.parts[i]);
  }
  out += "]}";
  return out;
}

std::string to_json(const AbortUploadRequest& r) {
  std::string out = "{\"key\":";
  append_string(out, r.key);
  out += ",\"upload_id\":";
  append_string(out, r.upload_id);
  out += '}';
  return out;
}

namespace {

// Every reply field is required, so the array form has exactly one element per field.
template <std::size_t N>
std::expected<std::vector<const Value*>, ReadError> fields_of(
    const Value& v, const std::array<std::string_view, N>& names, std::string_view record) {
  return json::record_fields(v, names, N, record);
}

std::expected<SignedPart, ReadError> read_signed_part(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"part_number", "url"};
  QV_TRY_ASSIGN(auto f, fields_of(v, kFields, "SignedPart"));
  QV_TRY_ASSIGN(auto number, json::required_u32(f[0], "part_number"));
  QV_TRY_ASSIGN(auto url, json::required_string(f[1], "url"));
  return SignedPart{number, std::move(url)};
}

std::expected<CreatedUpload, ReadError> read_created_upload(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"upload_id", "part_urls"};
  QV_TRY_ASSIGN(auto f, fields_of(v, kFields, "CreatedUpload"));
  QV_TRY_ASSIGN(auto upload_id, json::required_string(f[0], "upload_id"));
  QV_TRY_ASSIGN(auto urls, json::required_array(f[1], "part_urls"));
  CreatedUpload out;
  out.upload_id = std::move(upload_id);
  out.part_urls.reserve(urls->size());
  for (const Value& e : *urls) {
    const std::string* s = e.as_string();
    if (s == nullptr) return std::unexpected(ReadError{"field `part_urls`: expected strings"});
    out.part_urls.push_back(*s);
  }
  return out;
}

std::expected<SignedParts, ReadError> read_signed_parts(const Value& v) {
  static constexpr std::array<std::string_view, 1> kFields = {"parts"};
  QV_TRY_ASSIGN(auto f, fields_of(v, kFields, "SignedParts"));
  QV_TRY_ASSIGN(auto parts, json::required_array(f[0], "parts"));
  SignedParts out;
  out.parts.reserve(parts->size());
  for (const Value& e : *parts) {
    QV_TRY_ASSIGN(auto part, read_signed_part(e));
    out.parts.push_back(std::move(part));
  }
  return out;
}

std::expected<PresignedPut, ReadError> read_presigned_put(const Value& v) {
  static constexpr std::array<std::string_view, 1> kFields = {"url"};
  QV_TRY_ASSIGN(auto f, fields_of(v, kFields, "PresignedPut"));
  QV_TRY_ASSIGN(auto url, json::required_string(f[0], "url"));
  return PresignedPut{std::move(url)};
}

template <typename Reader>
auto decode(std::string_view body, Reader read) -> decltype(read(std::declval<const Value&>())) {
  QV_TRY_ASSIGN(auto doc, json::parse(body));
  return read(doc);
}

}  // namespace

std::expected<CreatedUpload, ReadError> created_upload_from_json(std::string_view body) {
  return decode(body, read_created_upload);
}

std::expected<SignedParts, ReadError> signed_parts_from_json(std::string_view body) {
  return decode(body, read_signed_parts);
}

std::expected<SignedPart, ReadError> signed_part_from_json(std::string_view body) {
  return decode(body, read_signed_part);
}

std::expected<PresignedPut, ReadError> presigned_put_from_json(std::string_view body) {
  return decode(body, read_presigned_put);
}

}  // namespace qv_schema::upload
