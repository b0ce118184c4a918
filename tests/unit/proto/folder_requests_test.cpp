/*
 * Tests reading folder requests through expect_reads, which pairs each JSON text with the expected
 * struct or a refusal message. Each request is tried both as an object and as a positional array.
 * The cases pin down required fields, null handling and duplicate keys.
 */
#include "proto/folder_requests.h"

#include <gtest/gtest.h>

#include "read_cases.h"

namespace jov::proto::cross_bot {
namespace {

using core::FolderId;
using testing::expect_reads;
using testing::refused;

TEST(CreateFolderRequestRead, NameRequiredEmojiOptional) {
  const CreateFolderRequest plain{"Work", std::nullopt};
  // A null emoji reads as absent, but a null name is refused. A repeated name key is refused
  // rather than letting one value win.
  expect_reads<CreateFolderRequest>({
      {R"({"name":"Work"})", plain},
      {R"({"name":"Work","emoji":null})", plain},
      {R"({"emoji":"📁","name":"Work"})", CreateFolderRequest{"Work", "📁"}},
      {R"(["Work"])", plain},
      {R"(["Work","📁"])", CreateFolderRequest{"Work", "📁"}},
      {R"({"emoji":"x"})", refused("missing field `name`")},
      {R"([])", refused("invalid length 0, expected struct CreateFolderRequest with 2 elements")},
      {R"({"name":null})", refused("name: invalid type: null, expected a string")},
      {R"({"name":"a","name":"b"})", refused("duplicate field `name`")},
  });
}

TEST(UpdateFolderRequestRead, NullLeavesAndEmptyTextIsAValue) {
  // For updates, null means "leave unchanged", the same as omitting the key. An empty emoji string
  // is a real value, and unknown keys such as other are ignored.
  expect_reads<UpdateFolderRequest>({
      {R"({})", UpdateFolderRequest{}},
      {R"([])", UpdateFolderRequest{}},
      {R"({"name":null})", UpdateFolderRequest{}},
      {R"({"emoji":null})", UpdateFolderRequest{}},
      {R"({"emoji":""})", UpdateFolderRequest{std::nullopt, ""}},
      {R"({"name":"Later","other":1})", UpdateFolderRequest{"Later", std::nullopt}},
      {R"([null,"✨"])", UpdateFolderRequest{std::nullopt, "✨"}},
      {R"({"emoji":1})", refused("emoji: invalid type: integer `1`, expected a string")},
      {R"([null,null,null])", refused("trailing characters")},
      {R"(null)", refused("invalid type: null, expected struct UpdateFolderRequest")},
  });
}

TEST(ReorderFoldersRequestRead, ListRequiredAndReadWhole) {
  // Duplicate ids come back as given and in order, so repeats are left to whoever uses the
  // request. The array form holds the list as its only element, so the empty array reports 1
  // expected element.
  expect_reads<ReorderFoldersRequest>({
      {R"({"folder_ids":[]})", ReorderFoldersRequest{}},
      {R"({"folder_ids":["f2","f1","f2"]})", ReorderFoldersRequest{{FolderId("f2"), FolderId("f1"), FolderId("f2")}}},
      {R"([["f1"]])", ReorderFoldersRequest{{FolderId("f1")}}},
      {R"({})", refused("missing field `folder_ids`")},
      {R"({"folder_ids":null})", refused("folder_ids: invalid type: null, expected a sequence")},
      {R"({"folder_ids":["f1",null]})", refused("folder_ids[1]: invalid type: null, expected a string")},
      {R"([])", refused("invalid length 0, expected struct ReorderFoldersRequest with 1 element")},
  });
}

}  // namespace
}  // namespace jov::proto::cross_bot
