/*
 * Checks that parse splits a reference into scheme, userinfo, host, path, query and fragment while
 * keeping each as written: no case folding, no decoding of escapes, and the port left inside host.
 * Absent parts are empty optionals, distinct from present but empty ones, and malformed references
 * are refused.
 */
#include "foundation/url/url.hpp"

#include <gtest/gtest.h>

namespace foundation::url {
namespace {

TEST(Url, KeepsEveryPartAsWritten) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* userinfo;  // nullptr: none
    const char* host;
    const char* path;
    const char* query;     // nullptr: none
    const char* fragment;  // nullptr: none
  };
  const Case cases[] = {
      {"https://cdn.example.com/a/b.torrent", "https", nullptr, "cdn.example.com", "/a/b.torrent", nullptr, nullptr},
      {"HTTPS://CDN.Example.COM:8443/x?y=1#z", "HTTPS", nullptr, "CDN.Example.COM:8443", "/x", "y=1", "z"},
      {"https://host", "https", nullptr, "host", "", nullptr, nullptr},
      {"https://host:", "https", nullptr, "host:", "", nullptr, nullptr},
      {"https://host/#", "https", nullptr, "host", "/", nullptr, ""},
      {"https://host?q/r", "https", nullptr, "host", "", "q/r", nullptr},
      {"https://user:pw@host/", "https", "user:pw", "host", "/", nullptr, nullptr},
      {"https://@host/", "https", "", "host", "/", nullptr, nullptr},
      {"https://[2001:db8::1]:443/p", "https", nullptr, "[2001:db8::1]:443", "/p", nullptr, nullptr},
      {"https://[fe80::1%25en0]/", "https", nullptr, "[fe80::1%25en0]", "/", nullptr, nullptr},
      {"https://ex%C3%A9mple.com/", "https", nullptr, "ex%C3%A9mple.com", "/", nullptr, nullptr},
      {"https://ex\xC3\xA9mple.com/", "https", nullptr, "ex\xC3\xA9mple.com", "/", nullptr, nullptr},
      {"https://host/a%20b c", "https", nullptr, "host", "/a%20b c", nullptr, nullptr},
      {"https:///path", "https", nullptr, "", "/path", nullptr, nullptr},
      {"https:opaque", "https", nullptr, "", "opaque", nullptr, nullptr},
      {"//host/p", "", nullptr, "host", "/p", nullptr, nullptr},
      {"/a:b", "", nullptr, "", "/a:b", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto url = parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    // value_or turns an absent part into "(none)", the same text a nullptr expectation becomes, so
    // absent and empty compare as different.
    EXPECT_EQ(url->userinfo.value_or("(none)"), c.userinfo ? c.userinfo : "(none)") << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query.value_or("(none)"), c.query ? c.query : "(none)") << c.text;
    EXPECT_EQ(url->fragment.value_or("(none)"), c.fragment ? c.fragment : "(none)") << c.text;
  }
}

TEST(Url, RefusesMalformedReferences) {
  // Among these: the host takes no escape of an ASCII byte such as %41, and brackets must hold an
  // IPv6 literal with nothing but a port after them.
  const char* refused[] = {
      "https://host/\n",         // control character
      "https://ho\tst/",
      "https://host/\x7f",
      ":no-scheme",
      "1https://host/",          // scheme must begin with a letter
      "ht tps://host/",
      "https://host/%zz",        // bad escape in the path
      "https://host/%4",
      "https://host/#%g0",       // bad escape in the fragment
      "https://ho st/",          // space in host
      "https://ho{st/",
      "https://ho%41st/",        // escape of an ASCII byte in the host
      "https://host:44a/",       // port not digits
      "https://[::1/",           // missing ]
      "https://[::1]x/",
      "https://[zz::1]/",
      "https://[1.2.3.4]/",      // IPv4 in brackets
      "https://us er@host/",     // bad user information
  };
  for (const char* text : refused) EXPECT_FALSE(parse(text)) << text;
}

}  // namespace
}  // namespace foundation::url
