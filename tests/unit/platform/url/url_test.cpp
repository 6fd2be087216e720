#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace tolvane::url {
namespace {

struct Readable {
  const char* text;
  const char* scheme;
  HostKind kind;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* hostAndPort;
  const char* target;
  const char* fragment;
};

class ReadTest : public ::testing::TestWithParam<Readable> {};

TEST_P(ReadTest, SplitsAsWritten) {
  const Readable& c = GetParam();
  auto u = Read(c.text);
  ASSERT_TRUE(u) << c.text;
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->hostKind, c.kind);
  EXPECT_EQ(u->hasAuthority, c.kind != HostKind::None);
  EXPECT_EQ(u->user, c.user);
  EXPECT_EQ(u->password, c.password);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_EQ(u->hostAndPort, c.hostAndPort);
  EXPECT_EQ(u->target(), c.target);
  EXPECT_EQ(u->fragment, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTest,
    ::testing::Values(
        Readable{"wss://portal.example.com/ws", "wss", HostKind::Name, "", "", "portal.example.com",
                 "", "portal.example.com", "/ws", ""},
        // Upper case stays as written; lowerScheme() is for comparing.
        Readable{"HTTP://Host.Example:80/A", "HTTP", HostKind::Name, "", "", "Host.Example", "80",
                 "Host.Example:80", "/A", ""},
        Readable{"http://[::1]:8080/x", "http", HostKind::IPv6, "", "", "::1", "8080", "[::1]:8080",
                 "/x", ""},
        Readable{"ws://[fe80::1]/", "ws", HostKind::IPv6, "", "", "fe80::1", "", "[fe80::1]", "/",
                 ""},
        Readable{"http://[::ffff:10.0.0.1]", "http", HostKind::IPv6, "", "", "::ffff:10.0.0.1", "",
                 "[::ffff:10.0.0.1]", "/", ""},
        Readable{"http://10.0.0.1:3566", "http", HostKind::IPv4, "", "", "10.0.0.1", "3566",
                 "10.0.0.1:3566", "/", ""},
        // Escapes stay escaped; Decode is a separate step.
        Readable{"http://us%40er:p%3Ass@h:1/", "http", HostKind::Name, "us%40er", "p%3Ass", "h", "1",
                 "h:1", "/", ""},
        Readable{"http://u@h", "http", HostKind::Name, "u", "", "h", "", "h", "/", ""},
        // An empty port: ':' and no digits.
        Readable{"ws://h:/p", "ws", HostKind::Name, "", "", "h", "", "h:", "/p", ""},
        Readable{"https://h/a/b?k=v&x#frag", "https", HostKind::Name, "", "", "h", "", "h",
                 "/a/b?k=v&x", "frag"},
        Readable{"http://h?only", "http", HostKind::Name, "", "", "h", "", "h", "/?only", ""},
        Readable{"wss:///ws", "wss", HostKind::Name, "", "", "", "", "", "/ws", ""},
        Readable{"http://[v1.x]:1", "http", HostKind::Other, "", "", "v1.x", "1", "[v1.x]:1", "/",
                 ""},
        Readable{"/api/x?y=1#z", "", HostKind::None, "", "", "", "", "", "/api/x?y=1", "z"},
        // A name and a port, read by RFC 3986 as a scheme and a path.
        Readable{"proxy.lan:3128", "proxy.lan", HostKind::None, "", "", "", "", "", "3128", ""},
        Readable{"", "", HostKind::None, "", "", "", "", "", "/", ""}));

class UnreadableTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnreadableTest, IsRefused) { EXPECT_FALSE(Read(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(
    Junk, UnreadableTest,
    ::testing::Values("http://h:x/", "http://h:1x", "http://::1:80", "http://h h/",
                      "http://h/a b", "http://[::1/", "http://[h]:1", "http://a@b@h/",
                      "http://u:p%zz@h/", "http://h/%g0", "http://h\\x", "127.0.0.1:3566",
                      "ws://h/\x7f"));

struct Port {
  const char* text;
  int number;  // 0: none
};

class PortTest : public ::testing::TestWithParam<Port> {};

TEST_P(PortTest, IsANumberFrom1To65535) {
  auto u = Read(GetParam().text);
  ASSERT_TRUE(u);
  auto n = u->portNumber();
  EXPECT_EQ(n ? *n : 0, GetParam().number) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, PortTest,
                         ::testing::Values(Port{"http://h", 0}, Port{"http://h:", 0},
                                           Port{"http://h:0", 0}, Port{"http://h:1", 1},
                                           Port{"http://h:08080", 8080},
                                           Port{"http://h:65535", 65535},
                                           Port{"http://h:65536", 0},
                                           Port{"http://h:99999999999", 0}));

TEST(DecodeTest, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(Decode("open%20sesame"), "open sesame");
  EXPECT_EQ(Decode("%41%62c"), "Abc");
  EXPECT_EQ(Decode(""), "");
  EXPECT_FALSE(Decode("%zz"));
  EXPECT_FALSE(Decode("abc%4"));
  EXPECT_FALSE(Decode("%"));
}

struct Escape {
  const char* text;
  const char* escaped;
};

class EscapeUserinfoTest : public ::testing::TestWithParam<Escape> {};

TEST_P(EscapeUserinfoTest, LeavesWhatUserinfoHolds) {
  EXPECT_EQ(EscapeUserinfo(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(Table, EscapeUserinfoTest,
                         ::testing::Values(Escape{"shop:p@ss:w/rd#1", "shop:p%40ss:w%2Frd%231"},
                                           Escape{"a%20b:c", "a%20b:c"},
                                           Escape{"u:!$&'()*+,;=~", "u:!$&'()*+,;=~"},
                                           Escape{"x y?[]", "x%20y%3F%5B%5D"}));

struct Loose {
  const char* text;
  const char* host;
  const char* path;
  const char* query;
};

class ReadLooseTest : public ::testing::TestWithParam<Loose> {};

TEST_P(ReadLooseTest, TakesBytesNoURLHoldsAsWritten) {
  const Loose& c = GetParam();
  EXPECT_FALSE(Read(c.text)) << "readable as it stands: " << c.text;
  auto u = ReadLoose(c.text);
  ASSERT_TRUE(u) << c.text;
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->query, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadLooseTest,
    ::testing::Values(Loose{"/api/<script>?token=s3cret", "", "/api/<script>", "token=s3cret"},
                      Loose{"http://h:1/a b/{x}?%zz#f", "h", "/a b/{x}", "%zz"},
                      Loose{"http://h/%", "h", "/%", ""}, Loose{"/%4?q=%41", "", "/%4", "q=%41"},
                      // Brackets outside an IP literal, as a query may hold them.
                      Loose{"/p?a=|^{}[]\"<>`\\&b='!'", "", "/p", "a=|^{}[]\"<>`\\&b='!'"},
                      Loose{"http://[::1]:80/a[1]?b[]=2", "::1", "/a[1]", "b[]=2"},
                      Loose{"http://u@[::1]/[x]", "::1", "/[x]", ""},
                      // Read; whether a name may hold them is the caller's to say.
                      Loose{"http://h[1]/", "h[1]", "/", ""},
                      Loose{"http://ca f\xe9/\x01\xc3\xa9", "ca f\xe9", "/\x01\xc3\xa9", ""}));

TEST(ReadLooseTest, StillRefusesWhatNoEscapeMends) {
  for (const char* junk :
       {"http://h:x/", "http://a@b@h/", "http://[::1/", "127.0.0.1:3566", "http://[h]/"})
    EXPECT_FALSE(ReadLoose(junk)) << junk;
}

}  // namespace
}  // namespace tolvane::url
