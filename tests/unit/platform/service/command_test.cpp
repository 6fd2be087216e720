#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service/service.h"

namespace tolvane::service {
namespace {

struct CommandCase {
  const char* label;
  std::vector<std::string> argv;
  bool succeeds;
  std::vector<std::string> expect;  // success: the whole output; failure: parts of the error
};

class RunCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RunCommandTest, RunsArgvWithoutShell) {
  const CommandCase& c = GetParam();
  auto out = runCommand(c.argv);
  ASSERT_EQ(out.has_value(), c.succeeds) << (out ? *out : out.error().message);
  if (c.succeeds) {
    EXPECT_EQ(*out, c.expect.at(0));
  } else {
    for (const auto& part : c.expect) EXPECT_NE(out.error().message.find(part), std::string::npos) << out.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunCommandTest,
    ::testing::Values(
        CommandCase{"arguments_stay_literal", {"echo", "a  b", "$(id)", "`id`;", "*"}, true, {"a  b $(id) `id`; *\n"}},
        CommandCase{"both_outputs_captured", {"sh", "-c", "echo out; echo err >&2"}, true, {"out\nerr\n"}},
        CommandCase{"exit_status_carries_output",
                    {"sh", "-c", "echo unit not found >&2; exit 5"},
                    false,
                    {"exit status 5", "unit not found"}},
        CommandCase{"killed", {"sh", "-c", "kill -9 $$"}, false, {"killed by signal 9"}},
        CommandCase{"missing_program", {"/nonexistent/tolvane-ctl"}, false, {"/nonexistent/tolvane-ctl"}},
        CommandCase{"no_command", {}, false, {"no command"}}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace tolvane::service
