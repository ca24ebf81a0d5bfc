#include "qv_platform/executable.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace qv_platform {
namespace {

TEST(ExecutableTest, ThisProgramsPathAndArguments) {
  const auto path = executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe"));
  const auto args = command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::filesystem::path(args[0]).filename(), path->filename());
}

TEST(ExecutableTest, SplitsANulSeparatedCommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_command_line(std::string_view("a\0b c\0\0d\0", 9)), (V{"a", "b c", "", "d"}));
  EXPECT_EQ(split_command_line("a"), V{"a"});  // no NUL after the last argument
  EXPECT_TRUE(split_command_line("").empty());
}

// A failed replacement comes back with the reason; the process goes on.
TEST(ExecutableTest, ReplaceProcessReturnsWhyItCannot) {
  EXPECT_EQ(replace_process("", {}), ENOENT);
  EXPECT_EQ(replace_process("/nonexistent/quen-lo", {"quen-lo"}), ENOENT);
  EXPECT_EQ(replace_process("/", {"/"}), EACCES);
}

}  // namespace
}  // namespace qv_platform
