#include "gate_fixture.hpp"

#include "foundation/base64/base64.hpp"
#include "foundation/json/json.hpp"

namespace gate_test {

std::string hexOf(char digit, size_t length) { return std::string(length, digit); }

Manifest baselineManifest() {
  Manifest manifest;
  manifest.schema = 1;
  manifest.project = "vuro";
  manifest.role = "launcher";
  manifest.target = "darwin-x64";
  manifest.sequence = 7;
  manifest.version = "2.4.1";
  manifest.expires = "2031-05-01T12:00:00Z";

  File program;
  program.path = "bin/quillmar";
  program.size = 1000;
  program.sha256 = hexOf('a');
  program.url = "https://cdn.quillmar.example/bin/quillmar";
  P2P p2p;
  p2p.schema = 1;
  p2p.torrentURL = "https://cdn.quillmar.example/t/1.torrent";
  p2p.torrentSHA256 = hexOf('b');
  p2p.torrentSize = 2048;
  p2p.infoHash = hexOf('c', 40);
  p2p.pieceLength = 262144;
  p2p.announce = std::vector<std::string>{"https://tracker.quillmar.example:8443/announce"};
  program.p2p = p2p;

  File pack;
  pack.path = "data/pack.bin";
  pack.size = 5000;
  pack.sha256 = hexOf('d');
  pack.url = "https://cdn.quillmar.example/data/pack.bin";
  release_gate::Segment first;
  first.size = 2500;
  first.sha256 = hexOf('e');
  P2P segmentP2P = p2p;
  segmentP2P.torrentURL = "https://cdn.quillmar.example/t/2.torrent";
  segmentP2P.announce.reset();
  first.p2p = segmentP2P;
  release_gate::Segment second;
  second.size = 2500;
  second.sha256 = hexOf('f');
  pack.segments = {first, second};

  manifest.files = {program, pack};
  return manifest;
}

Request baselineRequest() {
  Request request;
  request.project = "vuro";
  request.role = "launcher";
  request.target = "darwin-x64";
  request.origins = {"https://cdn.quillmar.example", "https://tracker.quillmar.example:8443"};
  request.minimum = 7;
  request.now = 1'893'456'000'000;  // 2030-01-01T00:00:00Z
  return request;
}

std::string encode(const Manifest& manifest) { return foundation::json::encode(manifest); }
std::string encode(const Request& request) { return foundation::json::encode(request); }

std::string base64Of(std::string_view bytes) {
  return foundation::base64::encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Request signedRequest(const test_support::Ed25519Signer& signer, std::string_view manifestText, Request request) {
  request.envelope.payload = base64Of(manifestText);
  request.envelope.signature = foundation::base64::encode(signer.sign(manifestText));
  request.publicKey = signer.publicKeyPem();
  return request;
}

std::string outcome(std::string_view input) {
  auto decided = release_gate::decide(input);
  return decided ? std::string("admitted") : decided.error().text();
}

}  // namespace gate_test
