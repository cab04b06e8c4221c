#pragma once
// Admission of signed download manifests: the request read from standard
// input, the manifest it carries, the checks, and the admission record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.hpp"
#include "foundation/json/json.hpp"

namespace release_gate {

using foundation::Result;
using foundation::Status;

// Longest request read from standard input.
inline constexpr size_t kRequestLimit = 8'388'608;

struct Envelope {
  std::string payload;    // the manifest's bytes, standard base64
  std::string signature;  // Ed25519 over the manifest's bytes, standard base64
  template <class V>
  void describe(V& v) {
    v("payload", payload);
    v("signature", signature);
  }
};

struct Request {
  Envelope envelope;
  std::string project;
  std::string role;
  std::string target;
  std::string publicKey;             // PEM text with one "PUBLIC KEY" block
  std::vector<std::string> origins;  // "https://" + host[:port]
  int64_t minimum = 0;               // lowest acceptable sequence
  int64_t now = 0;                   // milliseconds since the Unix epoch
  template <class V>
  void describe(V& v) {
    v("envelope", envelope);
    v("project", project);
    v("role", role);
    v("target", target);
    v("publicKey", publicKey);
    v("origins", origins);
    v("minimum", minimum);
    v("now", now);
  }
};

struct P2P {
  int64_t schema = 0;
  std::string torrentURL;
  std::string torrentSHA256;
  int64_t torrentSize = 0;
  std::string infoHash;
  int64_t pieceLength = 0;
  // Absent and empty differ: an absent list is written back as null.
  std::optional<std::vector<std::string>> announce;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("torrentURL", torrentURL);
    v("torrentSHA256", torrentSHA256);
    v("torrentSize", torrentSize);
    v("infoHash", infoHash);
    v("pieceLength", pieceLength);
    v("announce", announce);
  }
};

// One part of a file. A segment may not have segments of its own; whatever
// it holds under "segments" is kept as text and read afterwards level by
// level (see readNestedSegments), so that no depth of nesting makes reading
// recurse.
struct Segment {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  std::string url;
  std::optional<P2P> p2p;
  foundation::json::Raw segments;
  template <class V>
  void describe(V& v) {
    v("path", path);
    v("size", size);
    v("sha256", sha256);
    v("url", url);
    v("p2p", p2p);
    v("segments", segments);
  }
};

// A manifest file.
struct File {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  std::string url;
  std::optional<P2P> p2p;
  std::vector<Segment> segments;
  template <class V>
  void describe(V& v) {
    v("path", path);
    v("size", size);
    v("sha256", sha256);
    v("url", url);
    v("p2p", p2p);
    v("segments", segments);
  }
};

struct Manifest {
  int64_t schema = 0;
  std::string project;
  std::string role;
  std::string target;
  int64_t sequence = 0;
  std::string version;
  std::string expires;
  std::vector<File> files;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("role", role);
    v("target", target);
    v("sequence", sequence);
    v("version", version);
    v("expires", expires);
    v("files", files);
  }
};

// One object (file or segment) that carries a peer-to-peer description.
struct Admission {
  std::string sha256;
  int64_t size = 0;
  P2P p2p;
  template <class V>
  void describe(V& v) {
    v("sha256", sha256);
    v("size", size);
    v("p2p", p2p);
  }
};

// What an admitted manifest is written out as; members in name order.
struct AdmissionRecord {
  std::string expires;
  std::string manifestSHA256;
  std::vector<Admission> objects;
  std::string project;
  std::string role;
  int64_t schema = 1;
  int64_t sequence = 0;
  std::string target;
  template <class V>
  void describe(V& v) {
    v("expires", expires);
    v("manifestSHA256", manifestSHA256);
    v("objects", objects);
    v("project", project);
    v("role", role);
    v("schema", schema);
    v("sequence", sequence);
    v("target", target);
  }
};

// The whole decision on one request (the bytes read from standard input):
// readRequest, admit and recordLine in turn. The refusal's text is the
// decision code or the JSON reader's own error.
Result<std::string> decide(std::string_view input);

// The request after the bound ("request_bound" above kRequestLimit bytes),
// the strict pass and decoding with unknown members refused. The result does
// not refer to `input`.
Result<Request> readRequest(std::string_view input);

// The admission record as written: one compact line with its line feed.
std::string recordLine(const AdmissionRecord& record);

// The strict pass over one JSON document: refuses a key repeated exactly
// within one object ("duplicate_json_key"), a closing delimiter where a value
// or key should start ("unexpected_json_delimiter") and anything but
// whitespace after the first value ("trailing_json"); the tokenizer's own
// syntax errors come back as they are.
Status noDuplicates(std::string_view document);

// Reads the segments that segments hold, level by level, by the same
// decoding rules as the rest of the manifest: a decoding error anywhere below
// is the manifest's decoding error.
Status readNestedSegments(const Manifest& manifest);

// Every check on a decoded request, in order; the first failing check's
// decision code is the error. Takes the request over so that its large
// payload text can be let go once decoded.
Result<AdmissionRecord> admit(Request request);

// An https URL with no user information and no fragment whose host (with its
// port when written) matches one of the origins byte for byte.
bool allowedURL(std::string_view url, std::span<const std::string> origins);

// A relative path of at most 240 bytes, elements separated by "/", none
// empty, "." or "..", none ending in a space or a dot, and no backslash,
// colon, NUL, line feed or carriage return anywhere.
bool relative(std::string_view path);

}  // namespace release_gate
