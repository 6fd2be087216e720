#include "platform/proxyurl/proxy_url.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

struct Good {
  const char* text;
  const char* host;
  int port;
  const char* user;      // nullptr: no credentials
  const char* password;
  const char* redacted;
  const char* authorization;
};

class ProxyURLGood : public ::testing::TestWithParam<Good> {};

TEST_P(ProxyURLGood, ParsesAndRedacts) {
  const Good& g = GetParam();
  auto p = ProxyURL::Parse(g.text);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->host(), g.host);
  EXPECT_EQ(p->port(), g.port);
  EXPECT_EQ(p->hasCredentials(), g.user != nullptr);
  if (g.user != nullptr) {
    EXPECT_EQ(p->user(), g.user);
    EXPECT_EQ(p->password(), g.password);
  }
  EXPECT_EQ(p->Redacted(), g.redacted);
  EXPECT_EQ(p->basicAuthorization(), g.authorization);
  if (g.password != nullptr && *g.password != '\0') {
    EXPECT_EQ(p->Redacted().find(g.password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyURLGood,
    ::testing::Values(
        Good{"http://proxy.shop.lan:3128", "proxy.shop.lan", 3128, nullptr, nullptr,
             "http://proxy.shop.lan:3128", ""},
        Good{"http://127.0.0.1:8888/", "127.0.0.1", 8888, nullptr, nullptr,
             "http://127.0.0.1:8888", ""},
        Good{"HTTP://Proxy.Example:80", "proxy.example", 80, nullptr, nullptr,
             "http://proxy.example:80", ""},
        // RFC 7617's example: Aladdin / open sesame.
        Good{"http://Aladdin:open%20sesame@10.0.0.1:3128", "10.0.0.1", 3128, "Aladdin",
             "open sesame", "http://Aladdin:***@10.0.0.1:3128",
             "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        // The password may hold ':', '/', '#' and '@' (the last '@' ends it).
        Good{"http://shop:p@ss:w/rd#1@proxy:3128", "proxy", 3128, "shop", "p@ss:w/rd#1",
             "http://shop:***@proxy:3128", "Basic c2hvcDpwQHNzOncvcmQjMQ=="},
        Good{"http://shop@proxy:3128", "proxy", 3128, "shop", "", "http://shop@proxy:3128",
             "Basic c2hvcDo="},
        Good{"http://shop:@proxy:3128", "proxy", 3128, "shop", "", "http://shop:***@proxy:3128",
             "Basic c2hvcDo="},
        Good{"http://[::1]:3128", "::1", 3128, nullptr, nullptr, "http://[::1]:3128", ""},
        Good{"http://u:pw@[fe80::1]:65535", "fe80::1", 65535, "u", "pw",
             "http://u:***@[fe80::1]:65535", "Basic dTpwdw=="}));

struct Bad {
  const char* text;
  const char* why;  // a part of the error text
};

class ProxyURLBad : public ::testing::TestWithParam<Bad> {};

TEST_P(ProxyURLBad, IsRefusedWithAReasonAndWithoutThePassword) {
  const Bad& b = GetParam();
  auto p = ProxyURL::Parse(b.text);
  ASSERT_FALSE(p) << "accepted: " << b.text;
  EXPECT_NE(p.error().message.find(b.why), std::string::npos) << p.error();
  EXPECT_NE(p.error().message.find("http://[user:password@]host:port"), std::string::npos);
  EXPECT_EQ(p.error().message.find("s3cret"), std::string::npos) << p.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyURLBad,
    ::testing::Values(Bad{"proxy.shop.lan:3128", "no scheme"},
                      Bad{"u:s3cret@proxy:3128", "no scheme"},
                      Bad{"https://u:s3cret@proxy:3128", "the scheme must be http, not \"https\""},
                      Bad{"socks5://proxy:1080", "the scheme must be http"},
                      Bad{"http://u:s3cret@proxy", "no port"},
                      Bad{"http://proxy", "no port"},
                      Bad{"http://proxy:", "no port"},
                      Bad{"http://", "no host"},
                      Bad{"http://u:s3cret@:3128", "no host"},
                      Bad{"http://proxy:0", "from 1 to 65535"},
                      Bad{"http://proxy:65536", "from 1 to 65535"},
                      Bad{"http://proxy:31x8", "from 1 to 65535"},
                      Bad{"http://proxy:+80", "from 1 to 65535"},
                      Bad{"http://u:s3cret@proxy:3128/path", "no path, query or fragment"},
                      Bad{"http://proxy:3128?x=1", "no path, query or fragment"},
                      Bad{"http://:s3cret@proxy:3128", "the user name is empty"},
                      Bad{"http://u:s3cret%zz@proxy:3128", "bad percent-encoding"},
                      Bad{"http://prox y:3128", "cannot hold"},
                      Bad{"http://::1:3128", "cannot hold"},
                      Bad{"http://[::1]", "no port"},
                      Bad{"http://[proxy]:3128", "not an IPv6 address"},
                      Bad{"http://[::1:3128", "unclosed ["}));

TEST(RedactProxyText, HidesWhatStandsBetweenTheFirstColonAndTheLastAt) {
  EXPECT_EQ(RedactProxyText("http://u:s3cret@h:1"), "http://u:***@h:1");
  EXPECT_EQ(RedactProxyText("https://u:a@b@h:1"), "https://u:***@h:1");
  EXPECT_EQ(RedactProxyText("u:s3cret@h:1"), "u:***@h:1");
  EXPECT_EQ(RedactProxyText("http://h:1"), "http://h:1");
  EXPECT_EQ(RedactProxyText("http://u@h:1"), "http://u@h:1");
}

TEST(Base64, PadsToWholeQuads) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("foob"), "Zm9vYg==");
  EXPECT_EQ(Base64("\xff\xfe\xfd"), "//79");
}

}  // namespace
}  // namespace tolvane
