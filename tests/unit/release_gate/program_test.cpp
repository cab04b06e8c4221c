// The built programs as whole processes: release-gate's streams and exit
// statuses, and the publisher's keygen and sign feeding it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "foundation/json/json.hpp"
#include "foundation/process/process.hpp"
#include "gate_fixture.hpp"
#include "support/temp_dir.hpp"

namespace gate_test {
namespace {

namespace process = foundation::process;

const std::string kGate = QM_BUILD_DIR "/src/release_gate/release-gate";
const std::string kPublisher = QM_BUILD_DIR "/tools/quillmar-publish";

process::RunResult runProgram(const std::string& program, std::vector<std::string> arguments,
                              std::optional<std::string> input, process::Stream output = process::Stream::null()) {
  process::RunOptions options;
  options.spawn.program = program;
  arguments.insert(arguments.begin(), program);
  options.spawn.arguments = std::move(arguments);
  options.spawn.output = output;
  options.inputBytes = std::move(input);
  options.captureOutput = output.mode == process::Stream::Mode::null;
  options.captureError = true;
  options.timeLimit = std::chrono::seconds(60);
  auto result = process::run(std::move(options));
  EXPECT_TRUE(result) << result.error().text();
  return result ? *result : process::RunResult{};
}

process::RunResult gate(std::string input, process::Stream output = process::Stream::null()) {
  return runProgram(kGate, {}, std::move(input), output);
}

class Program : public ::testing::Test {
 protected:
  test_support::Ed25519Signer signer;
  std::string validRequest() { return encode(signedRequest(signer, encode(baselineManifest()))); }
};

TEST_F(Program, AdmitsWithTheRecordOnStandardOutput) {
  const std::string request = validRequest();
  auto result = gate(request);
  EXPECT_TRUE(result.status.success()) << result.status.describe() << " " << result.errorOutput;
  EXPECT_EQ(result.output, *release_gate::decide(request));
  EXPECT_TRUE(result.output.ends_with("}\n"));
  EXPECT_EQ(result.errorOutput, "");
}

TEST_F(Program, RefusesWithTheCodeOnStandardErrorAndNothingOnStandardOutput) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // whole standard error, or a prefix ending in ": " for reader errors
  };
  std::string tampered = validRequest();
  tampered.replace(tampered.find("\"signature\":\"") + 14, 1, tampered[tampered.find("\"signature\":\"") + 14] == 'A' ? "B" : "A");
  std::string oversized = validRequest();
  oversized.resize(release_gate::kRequestLimit + 1, ' ');
  const Case cases[] = {
      {"bad signature", tampered, "signature_refused\n"},
      {"repeated key", "{\"now\":1,\"now\":2}", "duplicate_json_key\n"},
      {"trailing content", validRequest() + "[]", "trailing_json\n"},
      {"reader error", "{\"now\":1,\"unknown\":2}", "json: unknown member \"unknown\"\n"},
      {"syntax error", "{\"now\":", "json: "},
      {"empty input", "", "json: "},
      {"8 MiB and one byte", oversized, "request_bound\n"},
  };
  for (const Case& c : cases) {
    auto result = gate(c.input);
    EXPECT_TRUE(result.status.exited && result.status.code == 1) << c.name << ": " << result.status.describe();
    EXPECT_EQ(result.output, "") << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.errorOutput.starts_with(c.error) && result.errorOutput.ends_with("\n") &&
                  result.errorOutput.find('\n') == result.errorOutput.size() - 1)
          << c.name << ": " << result.errorOutput;
    } else {
      EXPECT_EQ(result.errorOutput, c.error) << c.name;
    }
  }
}

TEST_F(Program, StopsReadingPastTheLimit) {
  // The gate reads one byte past the limit and no further; the rest of this
  // input is never read, which the writer sees as a closed pipe.
  std::signal(SIGPIPE, SIG_IGN);
  auto result = gate(std::string(16u << 20, ' '));
  EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.describe();
  EXPECT_EQ(result.errorOutput, "request_bound\n");
}

TEST_F(Program, FailsWhenTheRecordCannotBeWritten) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto result = gate(validRequest(), process::Stream::descriptor(full));
  ::close(full);
  EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.describe();
  EXPECT_NE(result.errorOutput, "");

  // A reader that has gone away: exit status 1, not death by SIGPIPE.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  result = gate(validRequest(), process::Stream::descriptor(ends[1]));
  ::close(ends[1]);
  EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.describe();
}

TEST_F(Program, PublisherKeysAndSignaturesAreAdmitted) {
  test_support::TempDir dir;
  const std::string privateKey = dir / "release.key";
  const std::string publicKey = dir / "release.pub";
  auto made = runProgram(kPublisher, {"keygen", "--private", privateKey, "--public", publicKey}, std::nullopt);
  ASSERT_TRUE(made.status.success()) << made.errorOutput;
  EXPECT_EQ(made.output, "");
  EXPECT_EQ(made.errorOutput, "");
  EXPECT_EQ(test_support::modeOf(privateKey) & 07777, 0600u);
  EXPECT_EQ(test_support::modeOf(publicKey) & 07777, 0644u);
  const std::string publicPem = test_support::readFile(publicKey);
  EXPECT_TRUE(publicPem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << publicPem;
  EXPECT_TRUE(test_support::readFile(privateKey).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // An existing file is never replaced.
  const std::string before = test_support::readFile(privateKey);
  auto again = runProgram(kPublisher, {"keygen", "--private", privateKey, "--public", dir / "other.pub"}, std::nullopt);
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(test_support::readFile(privateKey), before);
  EXPECT_FALSE(test_support::exists(dir / "other.pub"));

  const std::string manifestPath = dir / "manifest.json";
  const std::string manifest = encode(baselineManifest());
  test_support::writeFile(manifestPath, manifest);
  auto signedEnvelope = runProgram(kPublisher, {"sign", "--key", privateKey, manifestPath}, std::nullopt);
  ASSERT_TRUE(signedEnvelope.status.success()) << signedEnvelope.errorOutput;
  EXPECT_EQ(signedEnvelope.output.find("PRIVATE"), std::string::npos);
  release_gate::Envelope envelope;
  ASSERT_TRUE(foundation::json::decode(signedEnvelope.output, envelope, {.refuseUnknownMembers = true}));
  EXPECT_EQ(envelope.payload, base64Of(manifest));

  Request request = baselineRequest();
  request.envelope = envelope;
  request.publicKey = publicPem;
  auto admitted = gate(encode(request));
  EXPECT_TRUE(admitted.status.success()) << admitted.errorOutput;

  // A private key that other accounts can read is refused.
  ASSERT_EQ(::chmod(privateKey.c_str(), 0640), 0);
  auto exposed = runProgram(kPublisher, {"sign", "--key", privateKey, manifestPath}, std::nullopt);
  EXPECT_EQ(exposed.status.code, 1);
  EXPECT_EQ(exposed.output, "");
}

}  // namespace
}  // namespace gate_test
