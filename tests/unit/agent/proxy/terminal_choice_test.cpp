/*
 * Runs ChooseTerminal over a table of portal and local settings and compares the whole result for
 * each row. The choice is all or nothing: a portal terminal with an address supplies URL and token
 * and leaves the PIN empty, while the local values are used together when no such terminal exists.
 */
#include "agent/proxy/terminal_choice.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolvane {
namespace {

struct Choice {
  const char* name;
  std::optional<Terminal> portal;
  const char* localBaseURL;
  const char* baseURL;
  const char* token;
  const char* pin;
  bool fromPortal;
};

class ChooseTerminalTest : public ::testing::TestWithParam<Choice> {};

TEST_P(ChooseTerminalTest, PortalTerminalWithAnAddressWinsWhole) {
  const Choice& c = GetParam();
  Config cfg = DefaultConfig();
  cfg.POSBaseURL = c.localBaseURL;
  // Token and PIN are set for every row, so the empty results of the "Neither" row show that they
  // are dropped when there is no local URL either.
  cfg.POSBearerToken = "local-token";
  cfg.POSPinCode = "1234";
  // An absent portal terminal is passed as a null pointer, a different case from a terminal whose
  // address is empty.
  TerminalChoice got = ChooseTerminal(c.portal ? &*c.portal : nullptr, cfg);
  EXPECT_EQ(got.baseURL, c.baseURL);
  EXPECT_EQ(got.bearerToken, c.token);
  EXPECT_EQ(got.pinCode, c.pin);
  EXPECT_EQ(got.fromPortal, c.fromPortal);
}

Terminal terminal(const char* address, std::int64_t port, const char* token) {
  Terminal t;
  t.Name = "Till 1";
  t.IPAddress = address;
  t.Port = port;
  t.BearerToken = token;
  return t;
}

// Port 0 turns into 3566 in the URL, while 8080 and 1 are kept as given.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseTerminalTest,
    ::testing::Values(
        Choice{"PortalPortZeroIsTheDefault", terminal("192.168.1.50", 0, "t"),
               "http://10.0.0.9:80", "http://192.168.1.50:3566", "t", "", true},
        Choice{"PortalPort", terminal("192.168.1.50", 8080, "t"), "", "http://192.168.1.50:8080",
               "t", "", true},
        // Even an empty token replaces the local one; the PIN goes.
        Choice{"PortalEmptyToken", terminal("10.1.1.1", 1, ""), "http://10.0.0.9", "http://10.1.1.1:1",
               "", "", true},
        Choice{"PortalWithoutAddress", terminal("", 8080, "t"), "http://10.0.0.9:80",
               "http://10.0.0.9:80", "local-token", "1234", false},
        Choice{"NoPortalTerminal", std::nullopt, "http://10.0.0.9:80", "http://10.0.0.9:80",
               "local-token", "1234", false},
        Choice{"Neither", std::nullopt, "", "", "", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tolvane
