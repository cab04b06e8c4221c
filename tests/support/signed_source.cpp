/*
 * Builds a signed program source for tests in stages: runtimeManifest lists each file with its
 * SHA-256 and size, signManifest signs the compact JSON encoding and derives payload, hash and
 * generation from it, and laySignedRuntime writes the folder, its files and, if asked, the source
 * record through a FileTree. The manifest must describe the bytes that are later written, so a
 * hostSource file is read for hashing and copied for writing.
 */
#include "support/signed_source.hpp"

#include <gtest/gtest.h>

#include <set>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/sha256.hpp"

namespace test_support {

using foundation::json::Value;

namespace {

// Views the text's bytes without copying, so the view is valid only while the text lives.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Value SignedEnvelope::envelope() const {
  return Value::object({{"payload", Value::string(payload)}, {"signature", Value::string(signature)}});
}

Value runtimeManifest(const SignedRuntimeOptions& options) {
  std::vector<Value> files;
  for (const ProgramFile& file : options.files) {
    std::string bytes = file.bytes;
    // A hostSource member is hashed from the host file; if that cannot be read, the test fails
    // non-fatally and the entry is hashed and sized as empty.
    if (!file.hostSource.empty()) {
      auto read = readHostFile(file.hostSource);
      if (!read) ADD_FAILURE() << read.error().text();
      bytes = read.value_or(std::string());
    }
    files.push_back(Value::object({
        {"path", Value::string(file.path)},
        {"sha256", Value::string(foundation::crypto::sha256Hex(bytes))},
        {"size", Value::integer(static_cast<int64_t>(bytes.size()))},
        {"executable", Value::boolean(file.executable)},
    }));
  }
  return Value::object({
      {"schema", Value::integer(1)},
      {"project", Value::string("vuro")},
      {"role", Value::string(options.role)},
      {"target", Value::string(options.target)},
      {"sequence", Value::integer(options.sequence)},
      {"version", Value::string(options.version)},
      {"expires", Value::string(options.expires)},
      {"entry", Value::string(options.entry)},
      {"host", Value::string("")},
      {"files", Value::array(std::move(files))},
  });
}

SignedEnvelope signManifest(const Ed25519Signer& signer, const Value& manifest) {
  SignedEnvelope signed_;
  // Signature, payload and hash all cover this one encoding, so decoding the payload gives exactly
  // the signed bytes.
  signed_.manifestText = foundation::json::encode(manifest);
  signed_.payload = foundation::base64::encode(bytesOf(signed_.manifestText));
  signed_.signature = foundation::base64::encode(signer.sign(signed_.manifestText));
  signed_.hash = foundation::crypto::sha256Hex(signed_.manifestText);
  signed_.generation = "runtime-" + signed_.hash;
  return signed_;
}

std::string sourceRecordText(const SignedEnvelope& envelope) {
  return foundation::json::encode(Value::object({
             {"hash", Value::string(envelope.hash)},
             {"generation", Value::string(envelope.generation)},
             {"envelope", envelope.envelope()},
         })) +
         "\n";
}

foundation::Result<SignedRuntime> laySignedRuntime(FileTree& tree, const Ed25519Signer& signer,
                                                   const SignedRuntimeOptions& options) {
  SignedRuntime made;
  made.directory = options.directory;
  made.manifest = runtimeManifest(options);
  // Fills only the envelope part of made, leaving directory and manifest as set above.
  static_cast<SignedEnvelope&>(made) = signManifest(signer, made.manifest);
  if (auto status = tree.directory(options.directory, options.owner, 0755); !status) {
    return std::unexpected(status.error());
  }
  // Collects each prefix that ends before a slash, e.g. "a/b/c.js" gives "a" and "a/b"; the sorted
  // set drops duplicates and puts each parent before its children.
  std::set<std::string> folders;
  for (const ProgramFile& file : options.files) {
    for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      folders.insert(file.path.substr(0, slash));
    }
  }
  for (const std::string& folder : folders) {
    if (auto status = tree.directory(options.directory + "/" + folder, options.owner, 0755); !status) {
      return std::unexpected(status.error());
    }
  }
  for (const ProgramFile& file : options.files) {
    const std::string path = options.directory + "/" + file.path;
    const mode_t mode = file.executable ? 0755 : 0644;
    // Files are written only after every folder exists, and the first failing write ends the
    // layout with earlier files left in place.
    auto status = file.hostSource.empty() ? tree.file(path, file.bytes, options.owner, mode)
                                          : tree.copy(file.hostSource, path, options.owner, mode);
    if (!status) return std::unexpected(status.error());
  }
  // Built from made after signing, so the record's hash and generation match the envelope.
  if (options.sourceRecord) {
    made.recordText = sourceRecordText(made);
    if (auto status = tree.file(options.directory + "/quillmar-manifest.json", made.recordText, options.owner, 0644);
        !status) {
      return std::unexpected(status.error());
    }
  }
  return made;
}

}  // namespace test_support
