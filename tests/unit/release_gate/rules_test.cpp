#include <gtest/gtest.h>

#include "release_gate/gate.hpp"

namespace release_gate {
namespace {

TEST(AllowedURL, MatchesTheHostAsWrittenAgainstTheOrigins) {
  const std::vector<std::string> origins = {"https://cdn.example.com", "https://tracker.example.com:8443",
                                            "https://[2001:db8::1]", "https://slash.example.com/"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cdn.example.com/a.torrent", true},
      {"https://cdn.example.com", true},
      {"https://cdn.example.com?x#", true},
      {"Https://cdn.example.com/a", true},
      {"https://tracker.example.com:8443/announce", true},
      {"https://[2001:db8::1]/t", true},
      {"https://tracker.example.com/announce", false},
      {"https://tracker.example.com:443/announce", false},
      {"https://cdn.example.com:443/a", false},
      {"https://Cdn.example.com/a", false},
      {"https://cdn.example.com./a", false},
      {"https://slash.example.com/", false},
      {"http://cdn.example.com/a", false},
      {"cdn.example.com/a", false},
      {"//cdn.example.com/a", false},
      {"https://user@cdn.example.com/a", false},
      {"https://@cdn.example.com/a", false},
      {"https://cdn.example.com/a#frag", false},
      {"https:///a", false},
      {"https:cdn.example.com", false},
      {"https://cdn.example.com/%", false},
      {"https://cdn.example.com/\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowedURL(c.url, origins), c.allowed) << c.url;
  EXPECT_FALSE(allowedURL("https://cdn.example.com/a", {}));
}

TEST(Relative, AcceptsOnlyPlainRelativePaths) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"a", true},
      {"bin/quillmar", true},
      {".hidden", true},
      {"a..b/c.d", true},
      {"with space/x", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {std::string(240, 'x'), true},
      {std::string(241, 'x'), false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a.", false},
      {"a./b", false},
      {"a ", false},
      {"a /b", false},
      {"a\\b", false},
      {"c:d", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(relative(c.path), c.accepted) << c.path;
}

}  // namespace
}  // namespace release_gate
