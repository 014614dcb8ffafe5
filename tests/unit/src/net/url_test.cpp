#include "src/net/url.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct HrefCase {
  std::string_view input;
  std::string_view href;  // empty: the input is no absolute URL
};

constexpr HrefCase kHrefCases[] = {
    {"https://api.example.com/v1", "https://api.example.com/v1"},
    {"HTTPS://API.Example.COM", "https://api.example.com/"},
    {" \t http://a.example/\n ", "http://a.example/"},
    {"ht\ntp://a.exa\tmple/p", "http://a.example/p"},
    {"http:example.com/x", "http://example.com/x"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"http:///example.com", "http://example.com/"},
    // no scheme, a bad scheme, no host
    {"example.com/v1", ""},
    {"//example.com", ""},
    {"1http://example.com", ""},
    {"ht tp://example.com", ""},
    {"http://", ""},
    {"http://user@", ""},
    {"http://:80", ""},
    // ports
    {"http://example.com:65535/", "http://example.com:65535/"},
    {"http://example.com:65536/", ""},
    {"http://example.com:8a/", ""},
    {"http://example.com:/", "http://example.com/"},
    {"http://example.com:80/", "http://example.com/"},
    {"wss://example.com:443", "wss://example.com/"},
    {"ws://example.com:443", "ws://example.com:443/"},
    // IPv4 in its numeric forms
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://2130706433", "http://127.0.0.1/"},
    {"http://0177.0.0.1", "http://127.0.0.1/"},
    {"http://127.0.0.1./", "http://127.0.0.1/"},
    {"http://1.2.3.256", ""},
    {"http://1.2.3.4.5", ""},
    {"http://256.1.1.1", ""},
    {"http://1.2.3.09", ""},
    {"http://foo.09", ""},
    {"http://foo.0x", ""},
    {"http://09.foo", "http://09.foo/"},
    // IPv6
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
    {"http://[::FFFF:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
    {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
    {"http://[1:0:2:0:3:0:4:0]", "http://[1:0:2:0:3:0:4:0]/"},
    {"http://[::1", ""},
    {"http://[::1%25eth0]", ""},
    {"http://[g::1]", ""},
    // international and forbidden host names
    {"http://münchen.de/", "http://xn--mnchen-3ya.de/"},
    {"http://M%C3%BCnchen.DE", "http://xn--mnchen-3ya.de/"},
    {"http://ＥＸＡＭＰＬＥ.com", "http://example.com/"},
    {"http://a_b.example", "http://a_b.example/"},
    {"http://exa mple.com", ""},
    {"http://exa%20mple.com", ""},
    {"http://ex%00ample.com", ""},
    {"http://a%zz.com", ""},
    {"http://a<b.com", ""},
    {"http://%C3%28.com", ""},
    // user information, path, query, fragment
    {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
    {"http://a@b@host/", "http://a%40b@host/"},
    {"http://:@host/", "http://host/"},
    {"http://a/b?c#d", "http://a/b?c#d"},
    {"http://a/b?", "http://a/b?"},
    {"http://a/#", "http://a/#"},
    {"http://a/ b", "http://a/%20b"},
    {"http://a/a/../b/./c", "http://a/b/c"},
    {"http://a/%2e%2E/x/.", "http://a/x/"},
    {"http://a/?q='x' y", "http://a/?q=%27x%27%20y"},
    {"http://a/#f g`", "http://a/#f%20g%60"},
    // other schemes
    {"mailto:user@example.com", "mailto:user@example.com"},
    {"foo://h:1/p", "foo://h:1/p"},
    {"foo://", "foo://"},
    {"foo://@/", ""},
    {"foo://a b/", ""},
    {"file:///etc/hosts", "file:///etc/hosts"},
    {"file://localhost/etc", "file:///etc"},
};

TEST(Url, ParsesAndSerialisesLikeABrowser) {
  for (const auto& c : kHrefCases) {
    const auto url = parse_url(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << c.input << " -> " << url->href();
    } else {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(Url, ExposesEachComponent) {
  const auto url = parse_url("WSS://User:Secret@Example.COM:8443/a/b?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_TRUE(url->special());
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Secret");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  const auto plain = parse_url("https://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->username, "");
  EXPECT_EQ(plain->password, "");
  EXPECT_FALSE(plain->port);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);

  const auto opaque = parse_url("mailto:someone");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_FALSE(opaque->special());
}

}  // namespace
}  // namespace quorvel
