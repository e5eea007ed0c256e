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
      {"ws://h", "a b+c&d=e/\xC3\xA9", "ws://h?token=a+b%2Bc%26d%3De%2F%C3%A9"},
      {"WSS://Example.COM:443/x", "t", "wss://example.com:443/x?token=t"},
      {"  ws://h/a b\t\n ", "t", "ws://h/a%20b?token=t"},
      {"ws://h/p?q=\"{x}\"#frag", "t", "ws://h/p?q=%22{x}%22&token=t#frag"},
      {"ws://[::1]:8080/", "t", "ws://[::1]:8080/?token=t"},
      {"ws://h/100%", "t", "ws://h/100%25?token=t"},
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
      {"foo://h/a/../b?x='y'", "foo://h/a/../b?x='y'&token=t"},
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
      {"ws:///path", "empty host"},
      {"wss://h:65536/", "invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = url_with_token(c.url, "t");
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.error);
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
