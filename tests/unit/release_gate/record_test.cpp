// The admission record byte for byte.

#include <gtest/gtest.h>

#include "foundation/crypto/sha256.hpp"
#include "gate_fixture.hpp"

namespace gate_test {
namespace {

std::string p2pText(std::string_view url, std::string_view announce) {
  std::string text = "{\"announce\":" + std::string(announce) + ",\"pieceLength\":16384,\"infoHash\":\"" + hexOf('1', 40) +
                     "\",\"torrentSize\":9,\"torrentSHA256\":\"" + hexOf('2') + "\",\"torrentURL\":\"" + std::string(url) +
                     "\",\"schema\":1}";
  if (announce.empty()) text.erase(1, std::string_view("\"announce\":,").size());
  return text;
}

TEST(AdmissionRecord, IsWrittenExactly) {
  const std::string manifest =
      "{\"schema\":1,\"project\":\"vuro<&>\",\"role\":\"content\",\"target\":\"linux-x64\",\"sequence\":42,"
      "\"version\":\"1.0.0\",\"expires\":\"2030-06-01T00:00:00.123456789+02:00\",\"files\":["
      "{\"path\":\"a\",\"size\":5,\"sha256\":\"" + hexOf('a') + "\",\"url\":\"u\",\"p2p\":" +
      p2pText("https://t.example/x&y", "[\"https://t.example/a?x=<1>&y\"]") + "}," +
      "{\"path\":\"b\",\"size\":6,\"sha256\":\"" + hexOf('b') + "\",\"segments\":[{\"size\":3,\"sha256\":\"" + hexOf('c') +
      "\"},{\"size\":3,\"sha256\":\"" + hexOf('d') + "\",\"p2p\":" + p2pText("https://t.example/s", "[]") + "}]}," +
      "{\"path\":\"c\",\"size\":0,\"sha256\":\"" + hexOf('e') + "\",\"p2p\":" + p2pText("https://t.example/c", "") + "}]}";
  Request request = baselineRequest();
  request.project = "vuro<&>";
  request.role = "content";
  request.target = "linux-x64";
  request.minimum = 0;
  request.origins = {"https://t.example"};
  const test_support::Ed25519Signer signer;
  auto decided = release_gate::decide(encode(signedRequest(signer, manifest, request)));
  ASSERT_TRUE(decided) << decided.error().text();

  auto p2pOut = [](std::string_view url, std::string_view announce) {
    return "{\"schema\":1,\"torrentURL\":\"" + std::string(url) + "\",\"torrentSHA256\":\"" + hexOf('2') +
           "\",\"torrentSize\":9,\"infoHash\":\"" + hexOf('1', 40) + "\",\"pieceLength\":16384,\"announce\":" +
           std::string(announce) + "}";
  };
  const std::string expected =
      "{\"expires\":\"2030-06-01T00:00:00.123456789+02:00\",\"manifestSHA256\":\"" +
      foundation::crypto::sha256Hex(manifest) + "\",\"objects\":[" +
      "{\"sha256\":\"" + hexOf('a') + "\",\"size\":5,\"p2p\":" +
      p2pOut("https://t.example/x\\u0026y", "[\"https://t.example/a?x=\\u003c1\\u003e\\u0026y\"]") + "}," +
      "{\"sha256\":\"" + hexOf('d') + "\",\"size\":3,\"p2p\":" + p2pOut("https://t.example/s", "[]") + "}," +
      "{\"sha256\":\"" + hexOf('e') + "\",\"size\":0,\"p2p\":" + p2pOut("https://t.example/c", "null") + "}]," +
      "\"project\":\"vuro\\u003c\\u0026\\u003e\",\"role\":\"content\",\"schema\":1,\"sequence\":42,"
      "\"target\":\"linux-x64\"}\n";
  EXPECT_EQ(*decided, expected);
}

TEST(AdmissionRecord, HasAnEmptyObjectListWithoutPeerToPeerDescriptions) {
  Manifest manifest = baselineManifest();
  manifest.files[0].p2p.reset();
  manifest.files[1].segments[0].p2p.reset();
  const std::string text = encode(manifest);
  const test_support::Ed25519Signer signer;
  auto decided = release_gate::decide(encode(signedRequest(signer, text)));
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_EQ(*decided, "{\"expires\":\"2031-05-01T12:00:00Z\",\"manifestSHA256\":\"" +
                          foundation::crypto::sha256Hex(text) +
                          "\",\"objects\":[],\"project\":\"vuro\",\"role\":\"launcher\",\"schema\":1,\"sequence\":7,"
                          "\"target\":\"darwin-x64\"}\n");
}

}  // namespace
}  // namespace gate_test
