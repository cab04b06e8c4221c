#include "bootstrap/program_authorization/program_authorization.hpp"

#include <gtest/gtest.h>

namespace bootstrap::program_authorization {
namespace {

// What the original platform's prompt would be given: the five words, each
// single-quoted, as one literal of its script language.
TEST(AuthorizationScript, FiveQuotedWordsInOneLiteral) {
  EXPECT_EQ(authorizationScript("/A/Program/quillmar-bootstrap", "/A/Program", "/Users/alice/it's \"x\"\n.json"),
            R"(do shell script "'/A/Program/quillmar-bootstrap' '--program-install-request' )"
            R"('/Users/alice/it'\"'\"'s \"x\"\n.json' '--root' '/A/Program'" with administrator privileges)");
}

}  // namespace
}  // namespace bootstrap::program_authorization
