#include "qv_schema/upload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv_schema::upload {
namespace {

TEST(SchemaUploadRequests, AreCompactObjectsInDeclaredOrder) {
  const struct {
    std::string body;
    const char* expected;
  } cases[] = {
      {to_json(CreateUploadRequest{"sessions/u/s/video.mp4", 3}),
       R"({"key":"sessions/u/s/video.mp4","parts":3})"},
      {to_json(CreateUploadRequest{"k", 4294967295u}), R"({"key":"k","parts":4294967295})"},
      {to_json(SignPartsRequest{"k", "up-1", {3, 1, 2}}),
       R"({"key":"k","upload_id":"up-1","part_numbers":[3,1,2]})"},
      {to_json(SignPartsRequest{"k", "u", {}}), R"({"key":"k","upload_id":"u","part_numbers":[]})"},
      {to_json(PutObjectRequest{"sessions/u/s/a11y.jsonl"}),
       R"({"key":"sessions/u/s/a11y.jsonl"})"},
      {to_json(CompletedPart{1, "\"etag\""}), R"({"part_number":1,"etag":"\"etag\""})"},
      {to_json(CompleteUploadRequest{"k", "u", {{1, "a"}, {2, "b"}}}),
       R"({"key":"k","upload_id":"u","parts":[{"part_number":1,"etag":"a"},{"part_number":2,"etag":"b"}]})"},
      {to_json(CompleteUploadRequest{"k", "u", {}}), R"({"key":"k","upload_id":"u","parts":[]})"},
      {to_json(AbortUploadRequest{"k", "u"}), R"({"key":"k","upload_id":"u"})"},
      // Quotation marks and line feeds are escaped, so the body stays one line.
      {to_json(PutObjectRequest{"a\"b\nc\\"}), R"({"key":"a\"b\nc\\"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body, c.expected);
  }
}

TEST(SchemaCreatedUploadReply, AcceptsObjectAndArrayForms) {
  const CreatedUpload expected{"up-1", {"https://s/1", "https://s/2"}};
  for (
      const char* body : {
          R"({"upload_id":"up-1","part_urls":["https://s/1","https://s/2"]})",
          R"({"part_urls":["https://s/1","https://s/2"],"extra":{"a":[1,{"b":null}],"a":2},"upload_id":"up-1"})",
          R"(["up-1",["https://s/1","https://s/2"]])",
          " \r\n\t{\"upload_id\":\"up-1\",\"part_urls\":[\"https://s/1\",\"https://s/2\"]}\n ",
      }) {
    auto r = created_upload_from_json(body);
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().to_string();
    EXPECT_EQ(*r, expected) << body;
  }
  auto empty = created_upload_from_json(R"({"upload_id":"","part_urls":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->part_urls.empty());
}

TEST(SchemaCreatedUploadReply, RejectsEverythingElse) {
  for (const char* body : {
           "",
           R"({"upload_id":"u","upload_id":"u","part_urls":[]})",  // repeated, even when equal
           R"({"upload_id":"u","part_urls":[]} {})",
           R"({"upload_id":"u","part_urls":[]}x)",
           R"({"upload_id":"u"})",
           R"({"part_urls":[]})",
           R"({"upload_id":null,"part_urls":[]})",
           R"({"upload_id":"u","part_urls":null})",
           R"({"upload_id":1,"part_urls":[]})",
           R"({"upload_id":"u","part_urls":"https://s/1"})",
           R"({"upload_id":"u","part_urls":["a",null]})",
           R"({"upload_id":"u","part_urls":[1]})",
           R"(["u"])",
           R"(["u",[],"x"])",
           R"("u")",
           "null",
           "42",
       }) {
    EXPECT_FALSE(created_upload_from_json(body).has_value()) << body;
  }
}

TEST(SchemaSignedPartsReply, ReadsPartsInObjectOrArrayForm) {
  const struct {
    const char* body;
    std::vector<SignedPart> parts;
  } accepted[] = {
      {R"({"parts":[]})", {}},
      {R"([[]])", {}},
      {R"({"parts":[{"part_number":2,"url":"b"},[1,"a"]]})", {{2, "b"}, {1, "a"}}},
      {R"({"parts":[{"url":"z","part_number":0}]})", {{0, "z"}}},
      {R"({"parts":[{"part_number":4294967295,"url":"m","x":1.5}]})", {{4294967295u, "m"}}},
  };
  for (const auto& c : accepted) {
    auto r = signed_parts_from_json(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(r->parts, c.parts) << c.body;
  }
  for (const char* body : {
           "{}",
           R"({"parts":null})",
           R"({"parts":{}})",
           R"({"parts":[{"part_number":-1,"url":"a"}]})",
           R"({"parts":[{"part_number":1.5,"url":"a"}]})",
           R"({"parts":[{"part_number":1.0,"url":"a"}]})",
           R"({"parts":[{"part_number":1e0,"url":"a"}]})",
           R"({"parts":[{"part_number":4294967296,"url":"a"}]})",
           R"({"parts":[{"part_number":"1","url":"a"}]})",
           R"({"parts":[{"part_number":1}]})",
           R"({"parts":[{"part_number":1,"url":"a","url":"a"}]})",
           R"({"parts":[[1]]})",
           R"({"parts":[[1,"a",2]]})",
           R"({"parts":[null]})",
           R"({"parts":[],"parts":[]})",
           R"([])",
           R"([[],[]])",
       }) {
    EXPECT_FALSE(signed_parts_from_json(body).has_value()) << body;
  }
}

TEST(SchemaSignedPartReply, ReadsOnePart) {
  EXPECT_EQ(signed_part_from_json(R"({"url":"u","part_number":7})").value(), (SignedPart{7, "u"}));
  EXPECT_EQ(signed_part_from_json(R"([7,"u"])").value(), (SignedPart{7, "u"}));
  EXPECT_FALSE(signed_part_from_json(R"(["u",7])").has_value());
}

TEST(SchemaPresignedPutReply, ReadsTheAddress) {
  EXPECT_EQ(presigned_put_from_json(R"({"url":"https://s/put?sig=a%2Fb"})").value().url,
            "https://s/put?sig=a%2Fb");
  EXPECT_EQ(presigned_put_from_json(R"(["https://s/x"])").value().url, "https://s/x");
  EXPECT_EQ(presigned_put_from_json(R"({"url":"\u00e9\ud83d\ude00"})").value().url,
            "\xc3\xa9\xf0\x9f\x98\x80");
  for (const char* body : {R"({})", R"({"url":null})", R"({"url":["a"]})", R"([])", R"(["a","b"])",
                           R"({"url":"a"}{"url":"a"})", "{\"url\":\"\xff\"}", "\"https://s/x\""}) {
    EXPECT_FALSE(presigned_put_from_json(body).has_value()) << body;
  }
}

TEST(SchemaReplies, FailCleanlyOnDeepNesting) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(created_upload_from_json(deep).has_value());
  EXPECT_FALSE(signed_parts_from_json(deep).has_value());
  const std::string deep_ignored =
      R"({"url":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(presigned_put_from_json(deep_ignored).has_value());
}

}  // namespace
}  // namespace qv_schema::upload
