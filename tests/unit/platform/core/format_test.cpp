/*
 * Holds Sprintf to its text forms: each verb takes the next argument and prints it according to
 * that argument's type.
 */
#include "platform/core/format.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, VerbsPrintTextForms) {
  EXPECT_EQ(Sprintf("a %s b %d c %v", "x", 42, Error{"boom"}), "a x b 42 c boom");
  EXPECT_EQ(Sprintf("Retrying in %v...", Duration(60s)), "Retrying in 1m0s...");
  EXPECT_EQ(Sprintf("%d/%d", std::int64_t{-3}, 1000u), "-3/1000");
  EXPECT_EQ(Sprintf("100%% %s", std::string("sure")), "100% sure");
  EXPECT_EQ(Sprintf("%v", 125.5), "125.5");
  EXPECT_EQ(Sprintf("%v", true), "true");
  EXPECT_EQ(Sprintf("%s%s!", "a", std::string(40, 'b')), "a" + std::string(40, 'b') + "!");
}

TEST(Sprintf, MissingAndExtraArguments) {
  // A verb without an argument leaves a visible mark, surplus arguments are ignored, and a lone
  // percent sign at the end is kept.
  EXPECT_EQ(Sprintf("a %s %d"), "a %!s(MISSING) %!d(MISSING)");
  EXPECT_EQ(Sprintf("a", 1, 2), "a");
  EXPECT_EQ(Sprintf("ends in %"), "ends in %");
}

}  // namespace
}  // namespace tolvane
