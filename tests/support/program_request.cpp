/*
 * Builds the JSON texts that tests give the program installation worker and the files they lay for
 * it. `programRequest` assembles a request from its options, reducing the runtime and each
 * authority to a signed envelope and a source folder. The plan builders supply the optional "plan"
 * member. `layProjectRuntime` places a runtime under its generation name so that `projectPlan`
 * records point at real folders. The remaining helpers produce the expected "Copied" receipt and
 * the runtime files and control file that drive the fake copy program.
 */
#include "support/program_request.hpp"

#include "foundation/crypto/sha256.hpp"

namespace test_support {

using foundation::json::Value;

namespace {

// Each source is its signed envelope plus the folder the runtime was laid in, the same shape for
// the runtime and every authority.
Value programSource(const SignedRuntime& runtime) {
  return Value::object({{"envelope", runtime.envelope()}, {"source", Value::string(runtime.directory)}});
}

}  // namespace

Value programRequest(const ProgramRequestOptions& options) {
  std::vector<Value> authorities;
  for (const SignedRuntime& authority : options.authorities) authorities.push_back(programSource(authority));
  // The members keep this order in the encoded text, and the two optional ones below follow them.
  std::vector<Value::Member> members = {
      {"schema", Value::integer(1)},
      {"kind", Value::string(options.kind)},
      {"project", Value::string("vuro")},
      {"target", Value::string("darwin-x64")},
      {"token", Value::string(options.token)},
      {"runtime", programSource(options.runtime)},
      {"authorities", Value::array(std::move(authorities))},
  };
  // A null plan, the default, leaves "plan" out entirely, and an empty accountStateRoot likewise
  // drops that key.
  if (!options.plan.isNull()) members.emplace_back("plan", options.plan);
  if (!options.accountStateRoot.empty()) members.emplace_back("accountStateRoot", Value::string(options.accountStateRoot));
  return Value::object(std::move(members));
}

// The trailing newline is part of the file's bytes, so it also counts in any hash taken of this
// text.
std::string programRequestText(const ProgramRequestOptions& options) {
  return foundation::json::encode(programRequest(options)) + "\n";
}

Value componentsPlan(std::string_view operation) {
  return Value::object({{"operation", Value::string(std::string(operation))}});
}

Value retentionPlan(std::string_view token, std::string_view publisher) {
  return Value::object({
      {"schema", Value::integer(1)},
      {"project", Value::string("vuro")},
      {"operation", Value::string("retire")},
      {"token", Value::string(std::string(token))},
      {"publisher", Value::string(std::string(publisher))},
  });
}

Value projectPlan(std::string_view token, std::string_view publisher, std::string_view sourceFolder,
                  const std::vector<SignedRuntime>& runtimes) {
  std::vector<Value> records;
  for (const SignedRuntime& runtime : runtimes) {
    records.push_back(Value::object({
        {"role", Value::string("runtime")},
        {"hash", Value::string(runtime.hash)},
        {"generation", Value::string(runtime.generation)},
        {"envelope", runtime.envelope()},
    }));
  }
  return Value::object({
      {"schema", Value::integer(1)},
      {"project", Value::string("vuro")},
      {"token", Value::string(std::string(token))},
      {"publisher", Value::string(std::string(publisher))},
      {"source", Value::string(std::string(sourceFolder))},
      {"records", Value::array(std::move(records))},
  });
}

// The options arrive by value, so the directory set below replaces any the caller gave, on this
// copy only.
foundation::Result<SignedRuntime> layProjectRuntime(FileTree& tree, const Ed25519Signer& signer,
                                                    const std::string& sourceFolder, SignedRuntimeOptions options) {
  // Ed25519 signatures are deterministic: signing first names the folder
  // that laying the runtime signs again into.
  options.directory = sourceFolder + "/" + signManifest(signer, runtimeManifest(options)).generation;
  return laySignedRuntime(tree, signer, options);
}

std::string copiedReceiptText(std::string_view token, std::string_view requestText) {
  const std::string quotedToken = "\"" + std::string(token) + "\"";
  // requestSHA256 hashes exactly `requestText`, so pass the text with its final newline as
  // programRequestText returns it. The token is spliced in between quotes as given.
  return R"({"project":"vuro","requestSHA256":")" + foundation::crypto::sha256Hex(requestText) +
         R"(","result":{"project":"vuro","sourceRemoved":false,"state":"Copied","token":)" + quotedToken +
         R"(},"schema":1,"sourceRemoved":false,"state":"Copied","token":)" + quotedToken + "}\n";
}

foundation::Result<std::vector<ProgramFile>> fakeCopyRuntimeFiles(const std::string& fakeProgram,
                                                                  std::string_view indexText, bool migrationIndex) {
  // A failed host read returns its error unchanged, and no files are built.
  auto program = readHostFile(fakeProgram);
  if (!program) return std::unexpected(program.error());
  std::vector<ProgramFile> files = {
      {"bin/quillmar-runtime", std::move(*program), true},
      {std::string(kInstallerIndexPath), std::string(indexText), false},
  };
  // The migration index is added only when asked, after the installer index.
  if (migrationIndex) files.push_back({std::string(kMigrationIndexPath), "{\"migration\":1}\n", false});
  return files;
}

// All five members are written even when they keep their defaults, as a single JSON line ending in
// a newline.
std::string fakeCopyControlText(const FakeCopyControl& control) {
  return foundation::json::encode(Value::object({
             {"probe", Value::string(control.probe)},
             {"sleepMs", Value::integer(control.sleepMs)},
             {"flood", Value::integer(control.flood)},
             {"output", Value::string(control.output)},
             {"exit", Value::integer(control.exit)},
         })) +
         "\n";
}

}  // namespace test_support
