// Every decision code, every edge case, and which check wins when several
// fail: each row changes a valid signed request in one way.

#include <gtest/gtest.h>

#include <functional>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/ed25519.hpp"
#include "foundation/crypto/pem.hpp"
#include "gate_fixture.hpp"

namespace gate_test {
namespace {

// 64 x 1,073,741,824 bytes; the per-file and total size bounds below are probed one byte either
// side of this value.
constexpr int64_t kGiB64 = 68'719'476'736;

// One table row: a name for failure messages, the expected outcome and up to four optional edits,
// one per stage of building a request from the baseline; an empty function skips its stage.
struct Row {
  const char* name;
  std::string expected;  // "admitted", a decision code, or "json: ..." meaning that prefix
  std::function<void(Manifest&, Request&)> before = {};      // before encoding and signing
  std::function<std::string(std::string)> manifestText = {};  // the encoded manifest, before signing
  std::function<void(Request&)> after = {};                   // the signed request
  std::function<std::string(std::string)> requestText = {};  // the encoded request
};

// Only the first occurrence is replaced. A missing one fails the current test, but the text comes
// back unchanged, so the row still runs and reports its own outcome too.
std::string replaceOnce(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture text lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Replaces `from` in a text, for use as a row's text change.
std::function<std::string(std::string)> edit(std::string from, std::string to) {
  // from and to are captured by value because the returned function is stored in a row and called
  // after edit has returned.
  return [from, to](std::string text) { return replaceOnce(std::move(text), from, to); };
}

// Wraps DER bytes in a PUBLIC KEY PEM block, so rows can put keys of other algorithms, or DER that
// is not a key, into the request's publicKey.
std::string withKey(const std::vector<uint8_t>& der) { return foundation::crypto::pem::encode("PUBLIC KEY", der); }

// A file meant to pass the object checks: a non-negative size, 1 unless given, the digest from
// hexOf('a') and a URL; rows vary only the path or the size.
File plainFile(std::string path, int64_t size = 1) {
  File file;
  file.path = std::move(path);
  file.size = size;
  file.sha256 = hexOf('a');
  file.url = "https://cdn.quillmar.example/x";
  return file;
}

// A segments list for a segment, which may not have one.
foundation::json::Raw nestedSegments(std::string list) { return foundation::json::Raw{std::move(list)}; }

// Follows the order of Row's fields: edit the baseline structures, encode the manifest, edit its
// text, sign that text into the request, edit the signed request, encode it, edit the final text.
// A manifest text edit therefore sits under a valid signature, while a payload edit after signing
// does not.
void run(const test_support::Ed25519Signer& signer, const Row& row) {
  Manifest manifest = baselineManifest();
  Request request = baselineRequest();
  if (row.before) row.before(manifest, request);
  std::string manifestText = encode(manifest);
  if (row.manifestText) manifestText = row.manifestText(manifestText);
  Request signed_ = signedRequest(signer, manifestText, request);
  if (row.after) row.after(signed_);
  std::string requestText = encode(signed_);
  if (row.requestText) requestText = row.requestText(requestText);
  const std::string got = outcome(requestText);
  // Rows expecting a JSON error give only a prefix, since the rest of the message is not fixed by
  // these rows; "json: " alone accepts any decoding error.
  if (row.expected.starts_with("json: ")) {
    EXPECT_TRUE(got.starts_with(row.expected)) << row.name << ": got " << got;
  } else {
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

// The fixture's signer signs the baseline manifest for every row of a test; rows needing a foreign
// key build their own signer or DER.
class Decisions : public ::testing::Test {
 protected:
  test_support::Ed25519Signer signer;
};

TEST_F(Decisions, StrictPassAndRequestDecoding) {
  const Row rows[] = {
      {"baseline", "admitted"},
      {"key repeated in the request", "duplicate_json_key", {}, {}, {}, edit("{\"envelope\"", "{\"now\":1,\"envelope\"")},
      {"key repeated in the envelope", "duplicate_json_key", {}, {}, {},
       edit("\"signature\":", "\"payload\":\"\",\"signature\":")},
      {"key repeated in the manifest under a valid signature", "duplicate_json_key", {}, edit("{\"schema\":1,", "{\"schema\":1,\"schema\":1,")},
      {"key repeated in a nested manifest object", "duplicate_json_key", {},
       edit("\"torrentSize\":2048,", "\"torrentSize\":2048,\"torrentSize\":2048,")},
      {"key repeated through an escape", "duplicate_json_key", {}, edit("\"sequence\":7,", "\"sequence\":7,\"sequenc\\u0065\":7,")},
      {"same key in two objects", "admitted", {}, edit("\"files\":[", "\"a\":{\"k\":1},\"b\":{\"k\":1},\"files\":[")},
      {"keys differing in case are not repeated; the last wins", "admitted", {},
       edit("\"project\":\"vuro\",", "\"project\":\"other\",\"PROJECT\":\"vuro\",")},
      {"member names match in any case", "admitted", {}, edit("\"sequence\":", "\"SeQuEnCe\":")},
      {"unknown manifest members are ignored", "admitted", {}, edit("\"files\":[", "\"notes\":[{\"x\":[1,{}]}],\"files\":[")},
      {"trailing comma in the request", "unexpected_json_delimiter", {}, {}, {},
       edit("\"minimum\":", "\"extra\":[1, ],\"minimum\":")},
      {"trailing comma in a manifest object", "unexpected_json_delimiter", {}, edit("\"files\":[", "\"x\":{\"a\":1 ,\n},\"files\":[")},
      {"content after the request", "trailing_json", {}, {}, {}, [](std::string text) { return text + " {}"; }},
      {"content after the manifest", "trailing_json", {}, [](std::string text) { return text + "\n x"; }},
      {"whitespace after both is fine", "admitted", {}, [](std::string text) { return text + "\n\t "; }, {},
       [](std::string text) { return text + "\r\n"; }},
      {"manifest cut short", "json: ", {}, [](std::string text) { return text.substr(0, text.size() - 1); }},
      {"manifest member of the wrong type", "json: ", {}, edit("\"sequence\":7", "\"sequence\":\"7\"")},
      {"manifest sequence not a whole number", "json: ", {}, edit("\"sequence\":7", "\"sequence\":7.0")},
      {"unknown request member", "json: unknown member \"later\"", {}, {}, {}, edit("\"now\":", "\"later\":1,\"now\":")},
      {"unknown envelope member", "json: unknown member \"kind\"", {}, {}, {}, edit("\"envelope\":{", "\"envelope\":{\"kind\":1,")},
      {"request member of the wrong type", "json: ", {}, {}, {}, edit("\"now\":1893456000000", "\"now\":\"soon\"")},
      {"request is not an object", "json: ", {}, {}, {}, [](std::string) { return std::string("[]"); }},
      {"empty request", "json: ", {}, {}, {}, [](std::string) { return std::string(); }},
  };
  // Unknown members are ignored in the manifest but refused by name in the request and the
  // envelope, so the same kind of edit is admitted in one place and is a json error in the other.
  for (const Row& row : rows) run(signer, row);
}

TEST_F(Decisions, EnvelopeKeyAndSignature) {
  // Flips the low bit of byte 5, within the first 32 bytes of the 64-byte signature; the text
  // stays well-formed base64, so only verification can refuse it.
  auto flipSignatureBit = [](Request& request) {
    auto bytes = foundation::base64::decode(request.envelope.signature);
    (*bytes)[5] ^= 0x01;
    request.envelope.signature = foundation::base64::encode(*bytes);
  };
  // S + L: the same signature in every respect but the canonical-S rule.
  auto addGroupOrder = [](Request& request) {
    auto bytes = foundation::base64::decode(request.envelope.signature);
    const auto order = test_support::fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // Byte i of the constant is added to byte 32 + i, the second half of the signature, with each
    // sum's high bits carried into the next byte.
    for (size_t i = 0; i < 32; ++i) {
      const unsigned sum = (*bytes)[32 + i] + order[i] + carry;
      (*bytes)[32 + i] = static_cast<uint8_t>(sum);
      // A sum is at most 255 + 255 + 1 = 511, so the carry is always 0 or 1.
      carry = sum >> 8;
    }
    request.envelope.signature = foundation::base64::encode(*bytes);
  };
  // Sets the four bits under the padding of the 88-character text.
  auto nonCanonicalSignature = [](Request& request) {
    std::string& text = request.envelope.signature;
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Character 85 carries only the last byte's low two bits, so ORing its alphabet index with
    // 0x0F sets the four unused bits; the index stays within 0 to 63, and the decoded bytes are
    // unchanged.
    text[85] = kAlphabet[kAlphabet.find(text[85]) | 0x0F];
  };
  // An independent signer: its key is a valid Ed25519 key, but the signature was made by the
  // fixture's signer, so verification must refuse it.
  const test_support::Ed25519Signer other;
  // The 5,592,410 and 5,592,409 rows place the payload length bound between them. 4,194,305 bytes
  // encode to 5,592,408 characters, so that row passes the length bound and is refused as
  // payload_encoding. Base64 must use the standard alphabet with padding, no line breaks and zero
  // padding bits. Text before the PEM block is accepted; anything after it but whitespace,
  // including a second block, is key_encoding. Valid keys of other algorithms are
  // signature_refused.
  const Row rows[] = {
      {"payload of 5,592,410 characters", "metadata_bound", {}, {}, [](Request& r) { r.envelope.payload = std::string(5'592'410, 'A'); }},
      {"payload of 5,592,409 characters", "payload_encoding", {}, {}, [](Request& r) { r.envelope.payload = std::string(5'592'409, 'A'); }},
      {"payload of 4 MiB and one byte", "payload_encoding", {}, {},
       [](Request& r) { r.envelope.payload = base64Of(std::string(4'194'305, ' ')); }},
      {"signature of 87 characters", "metadata_bound", {}, {}, [](Request& r) { r.envelope.signature.pop_back(); }},
      {"signature of 89 characters", "metadata_bound", {}, {}, [](Request& r) { r.envelope.signature += "="; }},
      {"no envelope at all", "metadata_bound", {}, {}, [](Request& r) { r.envelope = {}; }},
      {"payload with a line break", "payload_encoding", {}, {},
       [](Request& r) { r.envelope.payload.insert(76, "\n"); }},
      {"payload in the URL alphabet", "payload_encoding", {}, {}, [](Request& r) { r.envelope.payload = "ab-_"; }},
      {"payload with non-zero padding bits", "payload_encoding", {}, {}, [](Request& r) { r.envelope.payload = "QR=="; }},
      {"payload without padding", "payload_encoding", {}, {}, [](Request& r) { r.envelope.payload = "QQ"; }},
      {"signature with non-zero padding bits", "signature_encoding", {}, {}, nonCanonicalSignature},
      {"signature of 88 characters without padding", "signature_encoding", {}, {},
       [](Request& r) { r.envelope.signature = std::string(88, 'A'); }},
      {"signature with an invalid character", "signature_encoding", {}, {}, [](Request& r) { r.envelope.signature[0] = '*'; }},
      {"no public key", "key_encoding", {}, {}, [](Request& r) { r.publicKey.clear(); }},
      {"another block type", "key_encoding", {}, {},
       [](Request& r) { r.publicKey = replaceOnce(replaceOnce(r.publicKey, "BEGIN PUBLIC", "BEGIN RSA PUBLIC"), "END PUBLIC", "END RSA PUBLIC"); }},
      {"a second PEM block after the key", "key_encoding", {}, {}, [](Request& r) { r.publicKey += r.publicKey; }},
      {"text after the key", "key_encoding", {}, {}, [](Request& r) { r.publicKey += "comment\n"; }},
      {"text before the key", "admitted", {}, {}, [](Request& r) { r.publicKey = "release key\n" + r.publicKey; }},
      {"whitespace after the key", "admitted", {}, {}, [](Request& r) { r.publicKey += "\n \t\r\n"; }},
      {"key DER with a trailing byte", "key_encoding", {}, {},
       [this](Request& r) {
         // Valid DER plus one extra byte: the key must fill the block exactly, so a prefix that
         // parses is still key_encoding.
         auto der = signer.publicKeyDer();
         der.push_back(0);
         r.publicKey = withKey(der);
       }},
      {"block that is not a key", "key_encoding", {}, {}, [](Request& r) { r.publicKey = withKey({1, 2, 3}); }},
      {"RSA key", "signature_refused", {}, {}, [](Request& r) { r.publicKey = withKey(test_support::otherPublicKeyDer("RSA")); }},
      {"ECDSA key", "signature_refused", {}, {}, [](Request& r) { r.publicKey = withKey(test_support::otherPublicKeyDer("EC")); }},
      {"Ed448 key", "signature_refused", {}, {}, [](Request& r) { r.publicKey = withKey(test_support::otherPublicKeyDer("ED448")); }},
      {"X25519 key", "signature_refused", {}, {}, [](Request& r) { r.publicKey = withKey(test_support::otherPublicKeyDer("X25519")); }},
      {"another Ed25519 key", "signature_refused", {}, {}, [&other](Request& r) { r.publicKey = other.publicKeyPem(); }},
      {"signature with one bit changed", "signature_refused", {}, {}, flipSignatureBit},
      {"signature with S + L", "signature_refused", {}, {}, addGroupOrder},
      {"payload changed after signing", "signature_refused", {}, {},
       [](Request& r) { r.envelope.payload = base64Of("{\"schema\":1}"); }},
      {"first failing check wins: long payload and bad key", "metadata_bound", {}, {},
       [](Request& r) {
         // Both faults at once; metadata_bound shows the payload length check comes before any key
         // check.
         r.envelope.payload = std::string(5'592'410, 'A');
         r.publicKey.clear();
       }},
  };
  for (const Row& row : rows) run(signer, row);
}

TEST_F(Decisions, Rfc8032VectorPassesTheSignatureCheck) {
  // RFC 8032, section 7.1, TEST 1: the empty message. The signature holds, so
  // the empty manifest reaches the strict pass and fails there; with one bit
  // changed the signature check refuses it.
  foundation::crypto::Ed25519PublicKey key{};
  const auto raw = test_support::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The 32 raw key bytes fill the fixed-size key, and pkixEd25519 then wraps them as DER for the
  // PEM block the request carries.
  std::copy(raw.begin(), raw.end(), key.begin());
  auto signature = test_support::fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  Request request = baselineRequest();
  request.publicKey = withKey(foundation::crypto::pkixEd25519(key));
  // An empty payload is the base64 text of the empty message, so verification runs over zero
  // bytes.
  request.envelope.payload = "";
  request.envelope.signature = foundation::base64::encode(signature);
  const std::string got = outcome(encode(request));
  EXPECT_TRUE(got.starts_with("json: unexpected end of input")) << got;
  // Byte 63 is the last byte of the 64-byte signature; the request stays well-formed, so refusal
  // can only come from verification.
  signature[63] ^= 0x01;
  request.envelope.signature = foundation::base64::encode(signature);
  EXPECT_EQ(outcome(encode(request)), "signature_refused");
}

TEST_F(Decisions, BindingRoleTargetAndExpiry) {
  // Binding rows: schema must be present and 1, project must match exactly (Vuro differs from
  // vuro), role and target must match, and the sequence must be positive and not below a
  // non-negative minimum. The version needs three dot-separated numbers, leading zeros allowed,
  // then optionally a hyphen and a non-empty suffix without underscores; no build metadata. Role
  // and target must also be in their lists. Expiry must be later than now at millisecond
  // precision: .000999999 after the baseline now counts as equal and is refused, .001 is admitted.
  const Row rows[] = {
      {"sequence equal to the minimum", "admitted"},
      {"sequence above the minimum", "admitted", [](Manifest& m, Request&) { m.sequence = 8; }},
      {"minimum zero", "admitted", [](Manifest&, Request& r) { r.minimum = 0; }},
      {"minimum -1", "binding_refused", [](Manifest&, Request& r) { r.minimum = -1; }},
      {"sequence below the minimum", "binding_refused", [](Manifest& m, Request&) { m.sequence = 6; }},
      {"sequence 0", "binding_refused", [](Manifest& m, Request& r) { m.sequence = 0; r.minimum = 0; }},
      {"negative sequence", "binding_refused", [](Manifest& m, Request& r) { m.sequence = -3; r.minimum = 0; }},
      {"schema 2", "binding_refused", [](Manifest& m, Request&) { m.schema = 2; }},
      {"no schema", "binding_refused", {}, edit("\"schema\":1,", "")},
      {"other project", "binding_refused", [](Manifest& m, Request&) { m.project = "kesra"; }},
      {"project differing in case", "binding_refused", [](Manifest& m, Request&) { m.project = "Vuro"; }},
      {"other role", "binding_refused", [](Manifest& m, Request&) { m.role = "runtime"; }},
      {"other target", "binding_refused", [](Manifest& m, Request&) { m.target = "darwin-arm64"; }},
      {"version of two numbers", "binding_refused", [](Manifest& m, Request&) { m.version = "2.4"; }},
      {"version with a v", "binding_refused", [](Manifest& m, Request&) { m.version = "v2.4.1"; }},
      {"version with an empty suffix", "binding_refused", [](Manifest& m, Request&) { m.version = "2.4.1-"; }},
      {"version with a line feed", "binding_refused", [](Manifest& m, Request&) { m.version = "2.4.1\n"; }},
      {"version suffix with an underscore", "binding_refused", [](Manifest& m, Request&) { m.version = "2.4.1-rc_1"; }},
      {"version with build metadata", "binding_refused", [](Manifest& m, Request&) { m.version = "2.4.1+7"; }},
      {"version with a suffix", "admitted", [](Manifest& m, Request&) { m.version = "02.4.1-rc.1-x"; }},
      {"role outside the list", "role_refused", [](Manifest& m, Request& r) { m.role = r.role = "installer"; }},
      {"role in another case", "role_refused", [](Manifest& m, Request& r) { m.role = r.role = "Launcher"; }},
      {"every listed role", "admitted", [](Manifest& m, Request& r) { m.role = r.role = "content"; }},
      {"target outside the list", "target_refused", [](Manifest& m, Request& r) { m.target = r.target = "darwin-amd64"; }},
      {"every listed target", "admitted", [](Manifest& m, Request& r) { m.target = r.target = "win32-x64"; }},
      {"role checked before target", "role_refused",
       [](Manifest& m, Request& r) {
         // Both role and target are outside their lists; role_refused shows the role is checked
         // first.
         m.role = r.role = "tool";
         m.target = r.target = "beos";
       }},
      {"binding checked before expiry", "binding_refused",
       [](Manifest& m, Request&) {
         // An unparseable expiry and a wrong schema together give binding_refused, so binding
         // comes before expiry.
         m.schema = 3;
         m.expires = "yesterday";
       }},
      {"expiry equal to now", "metadata_expired", [](Manifest& m, Request&) { m.expires = "2030-01-01T00:00:00Z"; }},
      {"expiry under a millisecond after now", "metadata_expired",
       [](Manifest& m, Request&) { m.expires = "2030-01-01T00:00:00.000999999Z"; }},
      {"expiry one millisecond after now", "admitted", [](Manifest& m, Request&) { m.expires = "2030-01-01T00:00:00.001Z"; }},
      {"expiry with an offset", "admitted", [](Manifest& m, Request&) { m.expires = "2030-01-01T01:00:00.001+01:00"; }},
      {"expiry in the past", "metadata_expired", [](Manifest& m, Request&) { m.expires = "2029-12-31T23:59:59.999Z"; }},
      {"expiry without a zone", "metadata_expired", [](Manifest& m, Request&) { m.expires = "2031-05-01T12:00:00"; }},
      {"no expiry", "metadata_expired", [](Manifest& m, Request&) { m.expires.clear(); }},
      {"now 0", "metadata_expired", [](Manifest&, Request& r) { r.now = 0; }},
      {"now negative", "metadata_expired", [](Manifest& m, Request& r) { m.expires = "1960-01-01T00:00:00Z"; r.now = -5; }},
      {"now 1", "admitted", [](Manifest&, Request& r) { r.now = 1; }},
  };
  for (const Row& row : rows) run(signer, row);
}

TEST_F(Decisions, FilesAndPaths) {
  // Replaces every file with a plain file at each given path, so a row tests the path rules alone.
  auto paths = [](std::vector<std::string> list) {
    return [list](Manifest& m, Request&) {
      m.files.clear();
      for (const auto& path : list) m.files.push_back(plainFile(path));
    };
  };
  // Paths are compared without regard to case, including non-ASCII letters, and invalid bytes that
  // read as the same replacement character, so such pairs are duplicates. A path needs 1 to 240
  // bytes (120 + 1 + 119 = 240 passes, 241 fails) and non-empty elements other than . and .., none
  // ending in a dot or a space. It may have no leading or trailing slash, backslash, colon, NUL,
  // CR or LF; dots inside names are fine.
  const Row rows[] = {
      {"no files", "file_count", [](Manifest& m, Request&) { m.files.clear(); }},
      {"files null", "file_count", {}, [](std::string text) {
         // Keeps the text up to the files member and closes the object after a null value, so the
         // manifest has no file list at all.
         const size_t at = text.find("\"files\":");
         return text.substr(0, at) + "\"files\":null}";
       }},
      {"20,000 files", "admitted",
       [](Manifest& m, Request&) {
         m.files.clear();
         // Distinct names f0 to f19999 keep the duplicate-path check out of the way, so only the
         // count is tested; 20,000 is the most admitted.
         for (int i = 0; i < 20'000; ++i) m.files.push_back(plainFile("f" + std::to_string(i)));
       }},
      {"20,001 files", "file_count",
       [](Manifest& m, Request&) {
         m.files.clear();
         for (int i = 0; i < 20'001; ++i) m.files.push_back(plainFile("f" + std::to_string(i)));
       }},
      {"paths differing only in case", "file_path", paths({"Data/A.pak", "data/a.PAK"})},
      {"paths differing only in non-ASCII case", "file_path", paths({"\xC3\x84pfel", "\xC3\xA4pfel"})},
      {"Kelvin sign and k", "file_path", paths({"\xE2\x84\xAA", "k"})},
      {"paths made equal by invalid UTF-8", "file_path", paths({"a", "b"}),
       [](std::string text) { return replaceOnce(replaceOnce(text, "\"path\":\"a\"", "\"path\":\"\xFF\""), "\"path\":\"b\"", "\"path\":\"\xFE\""); }},
      {"trailing dot", "file_path", paths({"bin/run."})},
      {"trailing space", "file_path", paths({"bin /run"})},
      {"element ..", "file_path", paths({"bin/../run"})},
      {"element .", "file_path", paths({"./run"})},
      {"leading slash", "file_path", paths({"/run"})},
      {"trailing slash", "file_path", paths({"run/"})},
      {"doubled slash", "file_path", paths({"bin//run"})},
      {"backslash", "file_path", paths({"bin\\run"})},
      {"colon", "file_path", paths({"c:run"})},
      {"NUL", "file_path", paths({std::string("ru\0n", 4)})},
      {"line feed", "file_path", paths({"ru\nn"})},
      {"carriage return", "file_path", paths({"ru\rn"})},
      {"empty path", "file_path", paths({""})},
      {"path of 241 bytes", "file_path", paths({std::string(241, 'p')})},
      {"path of 240 bytes", "admitted", paths({std::string(120, 'p') + "/" + std::string(119, 'q')})},
      {"dots inside names", "admitted", paths({".hidden/a..b/c.d"})},
      {"path checked before the object", "file_path",
       [](Manifest& m, Request&) {
         // files[1] gets both a bad path and a bad digest; file_path shows that paths are checked
         // before objects.
         m.files[1].path = "x/";
         m.files[1].sha256 = "bad";
       }},
      {"total of 64 GiB", "admitted",
       [](Manifest& m, Request&) {
         // Admitted here but refused one byte larger in the next row, so the total bound falls
         // exactly between the baseline sizes plus kGiB64 - 6000 and plus kGiB64 - 5999.
         m.files.push_back(plainFile("big", kGiB64 - 6000));
       }},
      {"total above 64 GiB", "total_bound",
       [](Manifest& m, Request&) {
         m.files.push_back(plainFile("big", kGiB64 - 5999));
       }},
      {"segment sizes are not added", "admitted",
       [](Manifest& m, Request&) {
         // A segment of kGiB64 plus any file size would exceed the total if counted, yet the
         // request is admitted, so only the files' own sizes are summed.
         m.files[0].size = kGiB64 - 5000;
         m.files[1].segments[0].size = kGiB64;
       }},
      {"object check before the total", "object_bound",
       [](Manifest& m, Request&) {
         // A 64 GiB file on top of the baseline also exceeds the total; object_bound shows the
         // per-file digest check comes first.
         m.files.push_back(plainFile("big", kGiB64));
         m.files.back().sha256 = hexOf('A');
       }},
  };
  for (const Row& row : rows) run(signer, row);
}

TEST_F(Decisions, ObjectsPeerToPeerAndSegments) {
  // program edits the first baseline file, which carries P2P data, and pack edits the second,
  // which carries segments.
  auto program = [](std::function<void(File&)> change) {
    return [change](Manifest& m, Request&) { change(m.files[0]); };
  };
  auto pack = [](std::function<void(File&)> change) {
    return [change](Manifest& m, Request&) { change(m.files[1]); };
  };
  // torrent and announce replace one P2P field of the first file and leave the rest of the
  // baseline valid.
  auto torrent = [](std::string url) { return [url](Manifest& m, Request&) { m.files[0].p2p->torrentURL = url; }; };
  auto announce = [](std::vector<std::string> urls) {
    return [urls](Manifest& m, Request&) { m.files[0].p2p->announce = urls; };
  };
  // Fills the announce list; since four copies are admitted, its scheme, host and port match an
  // origin in the baseline request.
  const std::string tracker = "https://tracker.quillmar.example:8443/announce";
  // Torrent URLs must be https on a listed origin whose host matches case-sensitively and whose
  // port matches exactly (443 written out is not the absent port). No user information, and no
  // fragment but an empty one; the scheme may be in any case. Torrent size must be 1 to 1,048,576,
  // the info hash 40 lower-case digits, and the piece length 16,384 to 4,194,304, with 49,152
  // refused. There may be at most four announce URLs; the count is p2p_contract, and each URL's
  // origin is then tracker_origin.
  const Row rows[] = {
      {"upper-case digest", "object_bound", program([](File& f) { f.sha256 = hexOf('A'); })},
      {"digest of 63 digits", "object_bound", program([](File& f) { f.sha256 = hexOf('a', 63); })},
      {"negative size", "object_bound", program([](File& f) { f.size = -1; })},
      {"size above 64 GiB", "object_bound", program([](File& f) { f.size = kGiB64 + 1; })},
      {"size 0", "admitted", program([](File& f) { f.size = 0; })},
      {"segment with a bad digest", "object_bound", pack([](File& f) { f.segments[1].sha256 = "0"; })},
      {"segment with a negative size", "object_bound", pack([](File& f) { f.segments[0].size = -2; })},
      {"P2P and segments", "p2p_contract", program([](File& f) { f.segments = baselineManifest().files[1].segments; })},
      {"P2P schema 2", "p2p_contract", program([](File& f) { f.p2p->schema = 2; })},
      {"empty P2P object", "p2p_contract", program([](File& f) { f.p2p = P2P{}; })},
      {"torrent over http", "p2p_contract", torrent("http://cdn.quillmar.example/t/1.torrent")},
      {"torrent on another host", "p2p_contract", torrent("https://mirror.example/t/1.torrent")},
      {"torrent host in another case", "p2p_contract", torrent("https://CDN.quillmar.example/t/1.torrent")},
      {"torrent URL in upper-case scheme", "admitted", torrent("HTTPS://cdn.quillmar.example/t/1.torrent")},
      {"torrent URL with user information", "p2p_contract", torrent("https://u@cdn.quillmar.example/t/1.torrent")},
      {"torrent URL with empty user information", "p2p_contract", torrent("https://@cdn.quillmar.example/t/1.torrent")},
      {"torrent URL with a fragment", "p2p_contract", torrent("https://cdn.quillmar.example/t/1.torrent#x")},
      {"torrent URL with an empty fragment", "admitted", torrent("https://cdn.quillmar.example/t/1.torrent#")},
      {"torrent URL with a query", "admitted", torrent("https://cdn.quillmar.example/t?id=1&x=<y>")},
      {"torrent URL with the origin's port", "admitted", torrent("https://tracker.quillmar.example:8443/t")},
      {"torrent URL with a port the origin lacks", "p2p_contract", torrent("https://cdn.quillmar.example:443/t")},
      {"torrent URL without the origin's port", "p2p_contract", torrent("https://tracker.quillmar.example/t")},
      {"origin with a trailing slash never matches", "p2p_contract",
       [](Manifest&, Request& r) { r.origins = {"https://cdn.quillmar.example/", "https://tracker.quillmar.example:8443"}; }},
      {"no origins", "p2p_contract", [](Manifest&, Request& r) { r.origins.clear(); }},
      {"torrent URL that does not parse", "p2p_contract", torrent("https://cdn.quillmar.example/%zz")},
      {"torrent URL without a host", "p2p_contract", torrent("https:///t")},
      {"bad torrent digest", "p2p_contract", program([](File& f) { f.p2p->torrentSHA256 = hexOf('g'); })},
      {"torrent size 0", "p2p_contract", program([](File& f) { f.p2p->torrentSize = 0; })},
      {"torrent size 1 MiB", "admitted", program([](File& f) { f.p2p->torrentSize = 1'048'576; })},
      {"torrent size above 1 MiB", "p2p_contract", program([](File& f) { f.p2p->torrentSize = 1'048'577; })},
      {"info hash of 39 digits", "p2p_contract", program([](File& f) { f.p2p->infoHash = hexOf('c', 39); })},
      {"upper-case info hash", "p2p_contract", program([](File& f) { f.p2p->infoHash = hexOf('C', 40); })},
      {"piece length 16,384", "admitted", program([](File& f) { f.p2p->pieceLength = 16'384; })},
      {"piece length 4,194,304", "admitted", program([](File& f) { f.p2p->pieceLength = 4'194'304; })},
      {"piece length 3 x 16,384", "p2p_contract", program([](File& f) { f.p2p->pieceLength = 3 * 16'384; })},
      {"piece length 8,192", "p2p_contract", program([](File& f) { f.p2p->pieceLength = 8'192; })},
      {"piece length 8,388,608", "p2p_contract", program([](File& f) { f.p2p->pieceLength = 8'388'608; })},
      {"piece length 0", "p2p_contract", program([](File& f) { f.p2p->pieceLength = 0; })},
      {"four announce URLs", "admitted", announce({tracker, tracker, tracker, tracker})},
      {"five announce URLs", "p2p_contract", announce({tracker, tracker, tracker, tracker, tracker})},
      {"five bad announce URLs", "p2p_contract", announce({"x", "x", "x", "x", "x"})},
      {"empty announce list", "admitted", announce({})},
      {"announce over http", "tracker_origin", announce({tracker, "http://tracker.quillmar.example:8443/announce"})},
      {"announce without the port", "tracker_origin", announce({"https://tracker.quillmar.example/announce"})},
      {"announce with a fragment", "tracker_origin", announce({tracker + "#top"})},
      {"contract checked before trackers", "p2p_contract",
       [](Manifest& m, Request&) {
         // Both a bad tracker and a torrent size of 0; p2p_contract wins over tracker_origin.
         m.files[0].p2p->announce = std::vector<std::string>{"ftp://x"};
         m.files[0].p2p->torrentSize = 0;
       }},
      {"segment P2P checked too", "tracker_origin",
       pack([](File& f) { f.segments[0].p2p->announce = std::vector<std::string>{"https://elsewhere.example/"}; })},
      {"one segment", "segment_count", pack([](File& f) { f.segments.pop_back(); })},
      {"seventeen segments", "segment_count", pack([](File& f) {
         // resize pads with copies of the second segment up to 17 here and 16 below: two to
         // sixteen segments pass, one is too few, and an empty list counts as no segments.
         const Segment copy = f.segments[1];
         f.segments.resize(17, copy);
       })},
      {"sixteen segments", "admitted", pack([](File& f) {
         const Segment copy = f.segments[1];
         f.segments.resize(16, copy);
       })},
      {"empty segment list is no segments", "admitted", pack([](File& f) { f.segments.clear(); })},
      {"segment with segments", "nested_segments",
       pack([](File& f) { f.segments[1].segments = nestedSegments("[{\"size\":1},{}]"); })},
      {"segment with one empty segment", "nested_segments", pack([](File& f) { f.segments[1].segments = nestedSegments("[{}]"); })},
      {"segment with an empty segment list", "admitted", pack([](File& f) { f.segments[1].segments = nestedSegments(" [ \n] "); })},
      {"segment with null segments", "admitted", pack([](File& f) { f.segments[1].segments = nestedSegments("null"); })},
      {"segment with segments of the wrong type", "json: ", pack([](File& f) { f.segments[1].segments = nestedSegments("5"); })},
      {"nested segment of the wrong shape", "json: ",
       pack([](File& f) { f.segments[1].segments = nestedSegments("[{\"size\":\"big\"}]"); })},
      {"nested segment error found before the binding check", "json: ",
       [](Manifest& m, Request&) {
         // A nested p2p given as an array is a type error deep inside a segment; with schema 5
         // also set, the json error shows the whole manifest is decoded before the binding check.
         m.files[1].segments[1].segments = nestedSegments("[{\"segments\":[{\"p2p\":[]}]}]");
         m.schema = 5;
       }},
      {"nested segments with unknown members", "nested_segments",
       pack([](File& f) { f.segments[1].segments = nestedSegments("[{\"extra\":[[[]]]}]"); })},
      {"nested segments found before a later segment's fault", "nested_segments",
       pack([](File& f) {
         // Segments are checked one at a time: here the first segment's nesting wins, and in the
         // next row the first segment's bad digest wins over the second segment's nesting.
         f.segments[0].segments = nestedSegments("[{},{}]");
         f.segments[1].sha256 = "bad";
       })},
      {"earlier segment's fault before later nesting", "object_bound",
       pack([](File& f) {
         f.segments[0].sha256 = "bad";
         f.segments[1].segments = nestedSegments("[{},{}]");
       })},
      {"segment paths are not examined", "admitted", pack([](File& f) { f.segments[0].path = "../.."; })},
  };
  for (const Row& row : rows) run(signer, row);
}

TEST_F(Decisions, DeeplyNestedSegmentsAreRefusedWithoutExhaustingTheStack) {
  // Segments inside segments 4,000 deep: 8,000 levels of JSON, within the
  // reader's depth limit, so the manifest decodes and the check refuses it.
  std::string segment = "{\"size\":1,\"sha256\":\"" + hexOf('a') + "\"}";
  // Each pass wraps the previous segment in a new object whose segments list also holds an empty
  // object, so every nested list has two entries.
  for (int level = 0; level < 4'000; ++level) {
    segment = "{\"size\":1,\"sha256\":\"" + hexOf('a') + "\",\"segments\":[" + segment + "," + "{}" + "]}";
  }
  Manifest manifest = baselineManifest();
  std::string text = encode(manifest);
  // The deep file goes first in files with two copies of the nesting in its own segment list.
  text = replaceOnce(text, "\"files\":[", "\"files\":[{\"path\":\"deep\",\"size\":1,\"sha256\":\"" + hexOf('a') +
                                              "\",\"segments\":[" + segment + "," + segment + "]},");
  EXPECT_EQ(outcome(encode(signedRequest(signer, text))), "nested_segments");

  // A decoding error at the bottom is still the manifest's decoding error.
  const size_t innermost = text.find("\"size\":1,\"sha256\":\"" + hexOf('a') + "\"}");
  ASSERT_NE(innermost, std::string::npos);
  // The 8 replaced characters are "size":1, which becomes a string, so the type error sits at the
  // deepest level.
  text.replace(innermost, 8, "\"size\":\"1\"");
  const std::string got = outcome(encode(signedRequest(signer, text)));
  EXPECT_TRUE(got.starts_with("json: ")) << got;
}

TEST_F(Decisions, NestingBeyondTheReaderLimitIsARefusal) {
  // 100,000 brackets each way exceed the reader's depth limit; the request and then the signed
  // manifest each carry them, and both report the nesting message.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string request = replaceOnce(encode(signedRequest(signer, encode(baselineManifest()))), "\"now\":",
                                          "\"deep\":" + deep + ",\"now\":");
  const std::string got = outcome(request);
  EXPECT_TRUE(got.starts_with("json: nesting deeper than")) << got;

  const std::string manifest = replaceOnce(encode(baselineManifest()), "\"files\":", "\"deep\":" + deep + ",\"files\":");
  const std::string inside = outcome(encode(signedRequest(signer, manifest)));
  EXPECT_TRUE(inside.starts_with("json: nesting deeper than")) << inside;
}

TEST_F(Decisions, InvalidUtf8IsReadAsReplacementCharacters) {
  // Both projects read as U+FFFD, so they are equal, and the record carries
  // the replacement character.
  Request request = baselineRequest();
  request.project = "PROJECT";
  Manifest manifest = baselineManifest();
  manifest.project = "PROJECT";
  // The invalid bytes are spliced into already encoded text: 0xFE into the manifest before it is
  // signed, and 0xFF into the request after encoding.
  std::string requestText = encode(signedRequest(signer, replaceOnce(encode(manifest), "PROJECT", "\xFE"), request));
  requestText = replaceOnce(requestText, "PROJECT", "\xFF");
  auto decided = release_gate::decide(requestText);
  ASSERT_TRUE(decided) << decided.error().text();
  // EF BF BD is the UTF-8 form of U+FFFD, so the record from decide carries the replacement
  // character that both bytes read as.
  EXPECT_NE(decided->find("\"project\":\"\xEF\xBF\xBD\""), std::string::npos) << *decided;
}

TEST_F(Decisions, RequestsAboveEightMebibytesAreRefusedBeforeReading) {
  std::string request = encode(signedRequest(signer, encode(baselineManifest())));
  // Trailing spaces pad the valid request to exactly kRequestLimit bytes, which is admitted as
  // whitespace after the JSON; one more byte gives request_bound.
  request.resize(release_gate::kRequestLimit, ' ');
  EXPECT_EQ(outcome(request), "admitted");
  request.push_back(' ');
  EXPECT_EQ(outcome(request), "request_bound");
}

}  // namespace
}  // namespace gate_test
