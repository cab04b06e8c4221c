// What the worker accepts from a copy program and in a retention plan.

#include <gtest/gtest.h>

#include "bootstrap/program_installation/program_installation.hpp"

namespace bootstrap::program_installation {
namespace {

// The token every request and worker result must carry: 32 lowercase hex digits, so rows with a
// token of the same shape but other digits show that only this exact value is accepted.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// The publisher folder the retention plan must name; a plan with extra or trailing slashes still
// matches it once cleaned.
constexpr std::string_view kPublisher = "/Applications/Quillmar Studios";

// On a parse failure the row fails here, and a default Value still goes on to the check.
foundation::json::Value parsed(std::string_view text) {
  auto value = foundation::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : foundation::json::Value();
}

// Replaces every "TOKEN" with kToken. Searching again from the start each time ends, because
// kToken holds no "TOKEN"; for example "token":"TOKEN" becomes "token":"0123…cdef".
std::string withToken(std::string text) {
  for (size_t at = text.find("TOKEN"); at != std::string::npos; at = text.find("TOKEN")) text.replace(at, 5, kToken);
  return text;
}

// A code is passed through only when the output is one object with exactly "state":"Error" and a
// known "code". Key order and a trailing newline do not matter. An extra key, another state, a
// wrongly cased key or code, a non-string code, an array, empty or non-JSON text, or more than
// 1,024 bytes each give the fallback.
TEST(ProgramWorkerFailureCode, OnlyAnExactErrorObjectWithAKnownCodeCounts) {
  struct Row {
    std::string output;
    std::string code;
  };
  // The fallback code, expected for every output that is not accepted.
  const std::string copyFailed(kCopyFailed);
  std::vector<Row> rows = {
      {R"({"state":"Error","code":"PROGRAM_INSTALL_DISK_FULL"})", "PROGRAM_INSTALL_DISK_FULL"},
      {R"({"code":"INSTALLER_MIGRATION_CATALOGUE_INVALID","state":"Error"})" "\n",
       "INSTALLER_MIGRATION_CATALOGUE_INVALID"},
      // A repeated name counts once, with its last value.
      {R"({"state":"Error","code":"X","code":"PROGRAM_INSTALL_ACCESS_DENIED"})", "PROGRAM_INSTALL_ACCESS_DENIED"},
      {R"({"state":"Error","code":"PROGRAM_INSTALL_DISK_FULL","detail":"x"})", copyFailed},
      {R"({"state":"Error"})", copyFailed},
      {R"({"state":"Failed","code":"PROGRAM_INSTALL_DISK_FULL"})", copyFailed},
      {R"({"state":"Error","code":"program_install_disk_full"})", copyFailed},
      {R"({"state":"Error","code":"PROGRAM_INSTALL_COPY_FAILED"})", copyFailed},
      {R"({"state":"Error","code":"PROGRAM_INSTALL_RECEIPT_INVALID"})", copyFailed},
      {R"({"State":"Error","code":"PROGRAM_INSTALL_DISK_FULL"})", copyFailed},
      {R"({"state":"Error","code":7})", copyFailed},
      {R"(["Error","PROGRAM_INSTALL_DISK_FULL"])", copyFailed},
      {"", copyFailed},
      {"not json", copyFailed},
      // At most 1,024 bytes of output, whatever they hold.
      {R"({"state":"Error","code":"PROGRAM_INSTALL_DISK_FULL"})" + std::string(1024, ' '), copyFailed},
  };
  // Each listed code must survive the round trip on its own, so the list and the parser cannot
  // drift apart.
  for (std::string_view code : kCopyProgramFailureCodes) {
    rows.push_back({R"({"state":"Error","code":")" + std::string(code) + "\"}", std::string(code)});
  }
  for (const Row& row : rows) EXPECT_EQ(programWorkerFailureCode(row.output), row.code) << row.output;
}

// For "components", the state must be Copied with project vuro and the request's token, and
// sourceRemoved may be absent or false but not true or a string; unknown extra keys are tolerated.
// For "component-retention", the state must be Maintained with profilesChanged false and
// freeSpaceReleasedNotInferred true, and each removed entry must be exactly a non-empty name, an
// accepted kind and 32 lowercase hex digits.
TEST(ValidProgramWorkerResult, CopiedAndMaintainedResults) {
  struct Row {
    std::string kind;
    std::string result;
    bool valid;
  };
  // One well-formed removed entry: name, kind and a 32-digit lowercase hex value.
  const std::string removed = R"("removed":[["c","content","00112233445566778899aabbccddeeff"]])";
  // Left open with a trailing comma so each row appends its own "removed" array and the closing
  // brace.
  const std::string maintained =
      R"({"state":"Maintained","project":"vuro","token":"TOKEN","profilesChanged":false,)"
      R"("freeSpaceReleasedNotInferred":true,)";
  const std::vector<Row> rows = {
      {"components", R"({"state":"Copied","project":"vuro","token":"TOKEN","sourceRemoved":false})", true},
      {"components", R"({"state":"Copied","project":"vuro","token":"TOKEN","extra":{"a":[1]}})", true},
      {"components", R"({"state":"Copied","project":"vuro","token":"TOKEN","sourceRemoved":true})", false},
      {"components", R"({"state":"Maintained","project":"vuro","token":"TOKEN"})", false},
      {"components", R"({"state":"Copied","project":"other","token":"TOKEN"})", false},
      {"components", R"({"state":"Copied","project":"vuro","token":"ffffffffffffffffffffffffffffffff"})", false},
      {"components", R"({"state":"Copied","project":"vuro","token":"TOKEN","sourceRemoved":"no"})", false},
      {"component-retention", maintained + removed + "}", true},
      {"component-retention", maintained + R"("removed":[]})", true},
      {"component-retention", R"({"state":"Copied","project":"vuro","token":"TOKEN"})", false},
      {"component-retention",
       R"({"state":"Maintained","project":"vuro","token":"TOKEN","profilesChanged":false,)"
       R"("freeSpaceReleasedNotInferred":false,"removed":[]})",
       false},
      {"component-retention",
       R"({"state":"Maintained","project":"vuro","token":"TOKEN","profilesChanged":true,)"
       R"("freeSpaceReleasedNotInferred":true,"removed":[]})",
       false},
      {"component-retention", maintained + R"("removed":[["c","content","00112233445566778899AABBCCDDEEFF"]]})", false},
      {"component-retention", maintained + R"("removed":[["c","content","00112233445566778899aabbccddee"]]})", false},
      {"component-retention", maintained + R"("removed":[["","content","00112233445566778899aabbccddeeff"]]})", false},
      {"component-retention", maintained + R"("removed":[["c","launcher","00112233445566778899aabbccddeeff"]]})",
       false},
      {"component-retention", maintained + R"("removed":[["c","runtime"]]})", false},
      {"component-retention",
       maintained + R"("removed":[["c","runtime","00112233445566778899aabbccddeeff","x"]]})", false},
      {"component-retention", maintained + R"("removed":[["c","runtime",7]]})", false},
      {"components", R"(["Copied"])", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(validProgramWorkerResult(row.kind, kToken, parsed(withToken(row.result))), row.valid)
        << row.kind << " " << row.result;
  }
}

// The limit is inclusive: 32,768 entries pass and one more fails. This result also has no
// profilesChanged key, so leaving it out is accepted where true is not.
TEST(ValidProgramWorkerResult, AtMost32768RemovedEntries) {
  auto result = [](size_t entries) {
    std::string text =
        R"({"state":"Maintained","project":"vuro","token":"TOKEN","freeSpaceReleasedNotInferred":true,"removed":[)";
    for (size_t i = 0; i < entries; ++i) {
      // The comma goes only before the second and later entries, keeping the array valid JSON.
      text += std::string(i ? "," : "") + R"(["g","runtime","00112233445566778899aabbccddeeff"])";
    }
    return parsed(withToken(text + "]}"));
  };
  EXPECT_TRUE(validProgramWorkerResult("component-retention", kToken, result(32768)));
  EXPECT_FALSE(validProgramWorkerResult("component-retention", kToken, result(32769)));
}

// The plan text must decode as exactly one object: schema 1, project vuro, operation retire, the
// request's own token, and the publisher equal to kPublisher after path cleaning. A trailing
// newline is allowed, but trailing values, extra keys or a missing publisher are not. Every
// refusal carries the same message.
TEST(ValidateComponentRetentionRequest, ThePlanMustBeExactlyTheRequestsOwn) {
  const std::string plan =
      R"({"schema":1,"project":"vuro","operation":"retire","token":"TOKEN","publisher":"/Applications/Quillmar Studios"})";
  struct Row {
    std::string plan;
    bool valid;
  };
  const std::vector<Row> rows = {
      {plan, true},
      {plan + "\n", true},
      // The same path after cleaning.
      {R"({"schema":1,"project":"vuro","operation":"retire","token":"TOKEN",)"
       R"("publisher":"/Applications//Quillmar Studios/"})",
       true},
      {plan + plan, false},
      {plan + " 1", false},
      {R"({"schema":1,"project":"vuro","operation":"retire","token":"TOKEN",)"
       R"("publisher":"/Applications/Quillmar Studios","extra":1})",
       false},
      {R"({"schema":2,"project":"vuro","operation":"retire","token":"TOKEN","publisher":"/Applications/Quillmar Studios"})",
       false},
      {R"({"schema":1,"project":"vuro","operation":"install","token":"TOKEN","publisher":"/Applications/Quillmar Studios"})",
       false},
      {R"({"schema":1,"project":"vuro","operation":"retire","token":"ffffffffffffffffffffffffffffffff",)"
       R"("publisher":"/Applications/Quillmar Studios"})",
       false},
      {R"({"schema":1,"project":"vuro","operation":"retire","token":"TOKEN","publisher":"/Applications/Other"})",
       false},
      {R"({"schema":1,"project":"vuro","operation":"retire","token":"TOKEN"})", false},
      {R"([1])", false},
  };
  for (const Row& row : rows) {
    // Only the plan differs between rows; the kind and token are fixed so each refusal comes from
    // the plan alone.
    signed_programs::ProgramInstallRequest request;
    request.kind = "component-retention";
    request.token = kToken;
    request.plan.text = withToken(row.plan);
    auto checked = validateComponentRetentionRequest(kPublisher, request);
    EXPECT_EQ(static_cast<bool>(checked), row.valid) << row.plan;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "component maintenance request differs");
    }
  }

  // The request itself: the right kind, no authorities, no owner sources.
  signed_programs::ProgramInstallRequest request;
  request.kind = "component-retention";
  request.token = kToken;
  request.plan.text = withToken(plan);
  ASSERT_TRUE(validateComponentRetentionRequest(kPublisher, request));
  // Each copy changes one field of a request known to pass, so its refusal is due to that field:
  // the wrong kind, any authority, or any owner source.
  auto other = request;
  other.kind = "components";
  EXPECT_FALSE(validateComponentRetentionRequest(kPublisher, other));
  other = request;
  other.authorities.emplace_back();
  EXPECT_FALSE(validateComponentRetentionRequest(kPublisher, other));
  other = request;
  other.ownerSources.emplace_back();
  EXPECT_FALSE(validateComponentRetentionRequest(kPublisher, other));
}

}  // namespace
}  // namespace bootstrap::program_installation
