// The whole request path of release-gate. The first byte chooses what the
// rest is: a whole request as it comes on standard input (even), or a
// manifest that is signed here with a key made at start-up and put into a
// fixed request (odd), so that the checks after the signature are reached.
// Besides sanitizer findings, it fails when a validly signed manifest is
// refused for its envelope or key, or when an admission record does not read
// back as one.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "release_gate/gate.hpp"

namespace {

namespace json = foundation::json;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Signer {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string publicPem;

  Signer() {
    check(key != nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    publicPem.assign(data, static_cast<size_t>(length));
    BIO_free(bio);
  }

  std::string signatureOf(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    uint8_t signature[64];
    size_t length = sizeof signature;
    check(context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
          EVP_DigestSign(context, signature, &length, reinterpret_cast<const uint8_t*>(message.data()),
                         message.size()) == 1);
    EVP_MD_CTX_free(context);
    return foundation::base64::encode(signature);
  }
};

const Signer& signer() {
  static const Signer instance;
  return instance;
}

std::string signedRequest(std::string_view manifest) {
  release_gate::Request request;
  request.envelope.payload = foundation::base64::encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()));
  request.envelope.signature = signer().signatureOf(manifest);
  request.project = "vuro";
  request.role = "launcher";
  request.target = "darwin-x64";
  request.publicKey = signer().publicPem;
  request.origins = {"https://cdn.quillmar.example", "https://tracker.quillmar.example:8443"};
  request.minimum = 1;
  request.now = 1'893'456'000'000;
  return json::encode(request);
}

bool isEnvelopeRefusal(const std::string& text) {
  return text == "request_bound" || text == "metadata_bound" || text == "payload_encoding" ||
         text == "signature_encoding" || text == "key_encoding" || text == "signature_refused";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool signHere = (data[0] & 1) != 0;
  const std::string request = signHere ? signedRequest(rest) : std::string(rest);

  auto decided = release_gate::decide(request);
  if (!decided) {
    check(!decided.error().text().empty());
    check(!(signHere && isEnvelopeRefusal(decided.error().text())));
    return 0;
  }
  // One line that reads back as an admission record naming what was signed.
  check(decided->ends_with("\n") && decided->find('\n') == decided->size() - 1);
  release_gate::AdmissionRecord record;
  check(json::decode(*decided, record, {.refuseUnknownMembers = true}).has_value());
  check(json::encode(record) + "\n" == *decided);
  check(record.schema == 1 && record.sequence > 0);
  if (signHere) {
    check(record.manifestSHA256 == foundation::crypto::sha256Hex(rest));
    check(record.project == "vuro" && record.role == "launcher" && record.target == "darwin-x64");
  }
  return 0;
}
