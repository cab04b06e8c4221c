/*
 * Checks that ParseRequest accepts a request only as one JSON object of at most 4096 bytes ending
 * in a line feed, and with exactly four keys. Keys are matched without regard to letter case,
 * including a long-s spelling, and the last value of a repeated key wins. The request needs schema
 * as the integer 1, operation exactly "submit", an absolute requestFile whose name is 32 lowercase
 * hex digits plus ".json", and a 64-character lowercase hex sha256. Refusals carry one of three
 * texts: bad length, bad content, or input after the value. It also fixes receiptLine's output and
 * the RequestName and Digest patterns.
 */
#include "update_protocol/protocol.hpp"

#include <string>

#include <gtest/gtest.h>

namespace update_protocol {
namespace {

// The file name is 32 lowercase hex digits and ".json", which RequestName accepts.
const std::string kFile = "/Users/alice/0123456789abcdef0123456789abcdef.json";
// 64 lowercase hex digits, the length of a hex SHA-256 digest.
const std::string kDigest(64, 'a');

// Wraps members in braces and adds the line feed that ends every frame.
std::string frame(const std::string& members) { return "{" + members + "}\n"; }
// extra is appended after the sha256 member, so a row can add a fifth key or repeat an earlier one
// to test last-value-wins.
std::string usual(const std::string& extra = "") {
  return frame("\"schema\":1,\"operation\":\"submit\",\"requestFile\":\"" + kFile + "\",\"sha256\":\"" + kDigest +
               "\"" + extra);
}

// The size row pads spaces after "{" up to exactly 4096 bytes. Padding to 4097 in the refused
// table gives the length error, so 4096 is the inclusive limit.
TEST(Frame, AcceptedRequests) {
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"the usual frame", usual()},
      {"spaces around members", "  { \"schema\" : 1 , \"operation\":\"submit\", \"requestFile\" : \"" + kFile +
                                    "\", \"sha256\": \"" + kDigest + "\" }  \n"},
      {"keys in other letter cases",
       frame("\"SCHEMA\":1,\"Operation\":\"submit\",\"REQUESTFILE\":\"" + kFile + "\",\"Sha256\":\"" + kDigest + "\"")},
      {"long s in a key", frame("\"\xC5\xBF" "chema\":1,\"operation\":\"submit\",\"requestFile\":\"" + kFile +
                                "\",\"\xC5\xBF" "ha256\":\"" + kDigest + "\"")},
      {"a repeated key takes its last value",
       frame("\"schema\":1,\"operation\":\"cancel\",\"requestFile\":\"" + kFile + "\",\"sha256\":\"" + kDigest +
             "\",\"operation\":\"submit\"")},
      {"exactly 4096 bytes", usual().insert(1, 4096 - usual().size(), ' ')},
  };
  for (const auto& row : rows) {
    auto request = ParseRequest(row.bytes);
    // ASSERT stops at the first failing row and prints that row's error text.
    ASSERT_TRUE(request) << row.name << ": " << request.error().text();
    EXPECT_EQ(request->schema, 1) << row.name;
    EXPECT_EQ(request->operation, "submit") << row.name;
    EXPECT_EQ(request->requestFile, kFile) << row.name;
    EXPECT_EQ(request->sha256, kDigest) << row.name;
  }
}

TEST(Frame, RefusedFrames) {
  // Differs from kFile only in upper-case hex letters, so the refusal shows that the name pattern
  // is lowercase only.
  const std::string upperName = "/Users/alice/0123456789ABCDEF0123456789abcdef.json";
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } rows[] = {
      {"empty", "", "invalid updater frame length"},
      {"4097 bytes", usual().insert(1, 4097 - usual().size(), ' '), "invalid updater frame length"},
      {"no final line feed", usual().substr(0, usual().size() - 1), "invalid updater frame length"},
      {"an extra key", usual(",\"extra\":true"), "invalid updater request"},
      {"an extra key with a null value", usual(",\"extra\":null"), "invalid updater request"},
      {"a repeated key whose last value is wrong", usual(",\"operation\":\"cancel\""), "invalid updater request"},
      {"another operation", frame("\"schema\":1,\"operation\":\"cancel\",\"requestFile\":\"" + kFile +
                                  "\",\"sha256\":\"" + kDigest + "\""),
       "invalid updater request"},
      {"operation in another case", frame("\"schema\":1,\"operation\":\"Submit\",\"requestFile\":\"" + kFile +
                                          "\",\"sha256\":\"" + kDigest + "\""),
       "invalid updater request"},
      {"schema 2", frame("\"schema\":2,\"operation\":\"submit\",\"requestFile\":\"" + kFile + "\",\"sha256\":\"" +
                         kDigest + "\""),
       "invalid updater request"},
      {"schema missing",
       frame("\"operation\":\"submit\",\"requestFile\":\"" + kFile + "\",\"sha256\":\"" + kDigest + "\""),
       "invalid updater request"},
      {"schema as a fraction", frame("\"schema\":1.0,\"operation\":\"submit\",\"requestFile\":\"" + kFile +
                                     "\",\"sha256\":\"" + kDigest + "\""),
       "invalid updater request"},
      {"upper-case digest", frame("\"schema\":1,\"operation\":\"submit\",\"requestFile\":\"" + kFile +
                                  "\",\"sha256\":\"" + std::string(64, 'A') + "\""),
       "invalid updater request"},
      {"upper-case file name", frame("\"schema\":1,\"operation\":\"submit\",\"requestFile\":\"" + upperName +
                                     "\",\"sha256\":\"" + kDigest + "\""),
       "invalid updater request"},
      {"relative request file", frame("\"schema\":1,\"operation\":\"submit\",\"requestFile\":\"" + kFile.substr(1) +
                                      "\",\"sha256\":\"" + kDigest + "\""),
       "invalid updater request"},
      {"a name that is not the token pattern",
       frame("\"schema\":1,\"operation\":\"submit\",\"requestFile\":\"/Users/alice/0123.json\",\"sha256\":\"" +
             kDigest + "\""),
       "invalid updater request"},
      {"not an object", "[1]\n", "invalid updater request"},
      {"not JSON", "submit\n", "invalid updater request"},
      {"a second JSON value", usual().substr(0, usual().size() - 1) + "{}\n", "unexpected additional updater input"},
      {"a second frame on the line", usual().substr(0, usual().size() - 1) + usual(),
       "unexpected additional updater input"},
      {"bytes that are not JSON after it", usual().substr(0, usual().size() - 1) + "x\n",
       "unexpected additional updater input"},
  };
  // Rows check the exact error text as well as refusal. "a second JSON value" and the following
  // rows drop the final line feed and append more input, so the length rule still holds and only
  // the trailing-input check can fail.
  for (const auto& row : rows) {
    auto request = ParseRequest(row.bytes);
    ASSERT_FALSE(request) << row.name;
    EXPECT_EQ(request.error().text(), row.error) << row.name;
  }
}

// The receipt has no spaces, its keys come in the order schema, state, sha256, and it ends with a
// single line feed.
TEST(Receipt, OneCompactLineInTheFixedOrder) {
  EXPECT_EQ(receiptLine({.schema = 1, .state = std::string(kUnconfirmed), .sha256 = kDigest}),
            "{\"schema\":1,\"state\":\"Unconfirmed\",\"sha256\":\"" + kDigest + "\"}\n");
}

TEST(Patterns, RequestNameAndDigest) {
  // Names need exactly 32 hex digits: 31 or 33 are refused, as are a non-hex "g" and an upper-case
  // extension.
  EXPECT_TRUE(RequestName("0123456789abcdef0123456789abcdef.json"));
  EXPECT_FALSE(RequestName("0123456789abcdef0123456789abcdef.JSON"));
  EXPECT_FALSE(RequestName("0123456789abcdef0123456789abcde.json"));
  EXPECT_FALSE(RequestName("0123456789abcdef0123456789abcdef0.json"));
  EXPECT_FALSE(RequestName("0123456789abcdeg0123456789abcdef.json"));
  EXPECT_TRUE(Digest(kDigest));
  // One character past 64 is refused, so the length is exact.
  EXPECT_FALSE(Digest(kDigest + "a"));
}

}  // namespace
}  // namespace update_protocol
