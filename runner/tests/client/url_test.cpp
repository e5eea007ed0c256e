#include "morva_runner/client/url.hpp"

#include <gtest/gtest.h>

#include "morva_runner/client/client_error.hpp"
#include "morva_runner/client/status.hpp"

namespace {

using namespace morva_runner::client;

TEST(UrlWithToken, AppendsTheFormEncodedPairAfterTheQuery) {
  struct Case {
    const char *url, *token, *want;
  } cases[] = {
      {"ws://h/p", "abc", "ws://h/p?token=abc"},
      {"ws://h/p?", "abc", "ws://h/p?token=abc"},
      {"ws://h/p?a=1&b", "abc", "ws://h/p?a=1&b&token=abc"},
      {"ws://h", "a b+c&d=e/\xC3\xA9", "ws://h/?token=a+b%2Bc%26d%3De%2F%C3%A9"},
      {"WSS://Example.COM:443/x", "t", "wss://example.com/x?token=t"},
      {"  ws://h/a b\t\n ", "t", "ws://h/a%20b?token=t"},
      {"ws://h/p?q=\"{x}\"#frag", "t", "ws://h/p?q=%22{x}%22&token=t#frag"},
      {"ws://[::1]:8080/", "t", "ws://[::1]:8080/?token=t"},
      {"ws://h/100%", "t", "ws://h/100%?token=t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = url_with_token(c.url, c.token);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UrlWithToken, ParsesAsBrowsersDo) {
  struct Case {
    const char *url, *want;
  } cases[] = {
      {"ws://h/a/./b/../c", "ws://h/a/c?token=t"},
      {"ws://h/..", "ws://h/?token=t"},
      {"ws://h/a/b/..", "ws://h/a/?token=t"},
      {"ws://h/a/%2e/b/%2E%2e/c", "ws://h/a/c?token=t"},
      {"ws://h/a\\b", "ws://h/a/b?token=t"},
      {"ws://h/p?a='b'", "ws://h/p?a=%27b%27&token=t"},
      {"ws://h/p?%zz", "ws://h/p?%zz&token=t"},
      {"ws://h/p?a=b c<>", "ws://h/p?a=b%20c%3C%3E&token=t"},
      {"ws://h/p?a\\b", "ws://h/p?a\\b&token=t"},
      {"foo://h/a/../b?x='y'", "foo://h/b?x='y'&token=t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = url_with_token(c.url, "t");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // What is sent keeps the query as parsed.
  auto target = dial_target("ws://h/p?%zz&a=%27b%27&token=t");
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(target->target, "/p?%zz&a=%27b%27&token=t");
}

TEST(UrlWithToken, RefusesWhatBrowsersRefuse) {
  struct Case {
    const char *url, *error;
  } cases[] = {
      {"", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"/relative/path", "relative URL without a base"},
      {"ws://", "empty host"},
      {"ws://:80/", "empty host"},
      {"ws://u@/", "empty host"},
      {"wss://h:65536/", "invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = url_with_token(c.url, "t");
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

// The authority ends where a browser ends it; a port that is not all
// digits, or a numeric last label that is no IPv4 address, is refused
// rather than leaving the rest to be read as another host.
TEST(UrlWithToken, DialsTheHostABrowserWould) {
  struct Case {
    const char *url, *want, *host;  // want: the URL, or the error when host is null
  } cases[] = {
      {"wss://service.example:443./@attacker.example/", "invalid port number", nullptr},
      {"ws://a:1./@b", "invalid port number", nullptr},
      {"ws://a:1@b:2/", "ws://a:1@b:2/?token=t", "b"},
      {"ws://10.0.0.1./@b/", "ws://10.0.0.1/@b/?token=t", "10.0.0.1"},
      {"ws://1.2.3.4.5/", "invalid IPv4 address", nullptr},
      {"ws://a@b@c/", "ws://a%40b@c/?token=t", "c"},
      {"ws://u:p:q@h/", "ws://u:p%3Aq@h/?token=t", "h"},
      {"ws://a\\@b/", "ws://a/@b/?token=t", "a"},
      {"ws://a?@b/", "ws://a/?@b/&token=t", "a"},
      {"ws://a#@b/", "ws://a/?token=t#@b/", "a"},
      {"ws:///b/", "ws://b/?token=t", "b"},
      {"ws:\\\\b", "ws://b/?token=t", "b"},
      {"ws://a%00b/", "invalid domain character", nullptr},
      {"ws://a%2Fb/", "invalid domain character", nullptr},
      {"ws://a%20b/", "invalid domain character", nullptr},
      {"ws://a%40b/", "invalid domain character", nullptr},
      {"ws://a%3A1/", "invalid domain character", nullptr},
      {"ws://a%zzb/", "invalid domain character", nullptr},
      {"ws://[::1]x/", "invalid IPv6 address", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = url_with_token(c.url, "t");
    if (!c.host) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
    auto target = dial_target(*got);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->host, c.host);
  }
}

TEST(UrlWithToken, HostsAsTheUrlStandardParsesThem) {
  struct Case {
    const char *host, *want;  // want: the serialized host, or the error text
  } cases[] = {
      // IPv4: a numeric last label makes the whole host an address.
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7F000001", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.01", "127.0.0.1"},
      {"%30%78%63%30%2e%30%32%35%30.01", "192.168.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0x", "0.0.0.0"},
      {"1.0x", "1.0.0.0"},
      {"1.2.65535", "1.2.255.255"},
      {"4294967295", "255.255.255.255"},
      {"4294967296", "invalid IPv4 address"},
      {"1.2.65536", "invalid IPv4 address"},
      {"256.0.0.1", "invalid IPv4 address"},
      {"1.2.3.256", "invalid IPv4 address"},
      {"09", "invalid IPv4 address"},
      {"1..2", "invalid IPv4 address"},
      {"a.1", "invalid IPv4 address"},
      {"foo.0x4", "invalid IPv4 address"},
      {"1.2.3.4.5", "invalid IPv4 address"},
      {"1.a", "1.a"},
      {"0x1g", "0x1g"},
      // IPv6.
      {"[::1]", "[::1]"},
      {"[0:0::1]", "[::1]"},
      {"[ABCD::]", "[abcd::]"},
      {"[0:0:0:0:0:0:0:0]", "[::]"},
      {"[1:0:0:2::3:0]", "[1::2:0:0:3:0]"},
      {"[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7:0]"},
      {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"[::127.0.0.1]", "[::7f00:1]"},
      {"[1::2::3]", "invalid IPv6 address"},
      {"[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"[1:2:3:4:5:6:7]", "invalid IPv6 address"},
      {"[::1.2.3]", "invalid IPv6 address"},
      {"[::1.2.3.04]", "invalid IPv6 address"},
      {"[::1.2.3.256]", "invalid IPv6 address"},
      {"[12345::]", "invalid IPv6 address"},
      {"[fe80::1%25eth0]", "invalid IPv6 address"},
      {"[::1", "invalid IPv6 address"},
      // Names: case-folded, percent-decoded, mapped to ASCII.
      {"ExAmPlE.CoM", "example.com"},
      {"example.com.", "example.com."},
      {"a..b", "a..b"},
      {"%41.com", "a.com"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"\xE2\x98\x83.net", "xn--n3h.net"},
      {"ex%C3%A4mple.com", "xn--exmple-cua.com"},
      {"a\xC2\xAD"
       "b",
       "ab"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127.0.0.1"},
      {"xn--zz", "invalid international domain name"},
      {"%C2%AD", "invalid international domain name"},
      {"%FF", "invalid international domain name"},
      {"\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", "invalid domain character"},
      {"\xEF\xBC\x8F", "invalid domain character"},
      {"a<b", "invalid domain character"},
      {"a^b", "invalid domain character"},
      {"a|b", "invalid domain character"},
      {"a%25b", "invalid domain character"},
      {"a%7Fb", "invalid domain character"},
      {"a%09b", "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = url_with_token(std::string("ws://") + c.host + "/", "t");
    if (got) {
      EXPECT_EQ(*got, std::string("ws://") + c.want + "/?token=t");
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(UrlWithToken, PortsInRangeWithTheDefaultDropped) {
  struct Case {
    const char *url, *want;  // want: the URL, or the error text
  } cases[] = {
      {"ws://h:0/", "ws://h:0/?token=t"},
      {"ws://h:65535/", "ws://h:65535/?token=t"},
      {"ws://h:65536/", "invalid port number"},
      {"ws://h:99999999999999999999/", "invalid port number"},
      {"ws://h:00080/", "ws://h/?token=t"},
      {"ws://h:443/", "ws://h:443/?token=t"},
      {"wss://h:443/", "wss://h/?token=t"},
      {"wss://h:80/", "wss://h:80/?token=t"},
      {"ws://h:/", "ws://h/?token=t"},
      {"ws://h:8x/", "invalid port number"},
      {"ws://h:-1/", "invalid port number"},
      {"ws://h:1 /", "invalid port number"},
      {"ws://h:1.2/", "invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = url_with_token(c.url, "t");
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

TEST(DialTarget, SplitsHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char *host, *port, *target, *host_header;
  } cases[] = {
      {"ws://h?token=t", false, "h", "80", "/?token=t", "h"},
      {"wss://h/a/b?token=t", true, "h", "443", "/a/b?token=t", "h"},
      {"ws://127.0.0.1:9000/r?token=t", false, "127.0.0.1", "9000", "/r?token=t", "127.0.0.1:9000"},
      {"ws://[::1]:80/?token=t", false, "::1", "80", "/?token=t", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = dial_target(c.url);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->host_header, c.host_header);
  }
  EXPECT_EQ(dial_target("https://h/?token=t").error(), "URL scheme not supported");
}

TEST(RunnerStatusJson, BareStringsAndOneKeyObjects) {
  using S = RunnerStatus;
  EXPECT_EQ(to_json({S::Disconnected{}}).dump(), "\"Disconnected\"");
  EXPECT_EQ(to_json({S::Connecting{}}).dump(), "\"Connecting\"");
  EXPECT_EQ(to_json({S::Replaced{}}).dump(), "\"Replaced\"");
  EXPECT_EQ(to_json({S::Connected{"r1"}}).dump(), R"({"Connected":{"runner_id":"r1"}})");
  EXPECT_EQ(to_json({S::Error{"read error: x"}}).dump(),
            R"({"Error":{"message":"read error: x"}})");
}

TEST(ClientErrorText, PrefixesTheMessage) {
  EXPECT_EQ(ClientError::connect("dial failed: x").text(), "connection error: dial failed: x");
  EXPECT_EQ(ClientError::read("connection closed").text(), "read error: connection closed");
  EXPECT_EQ(ClientError::replaced().text(), "replaced by new runner connection");
}

}  // namespace
