// The checks on a decoded request, in the order that decides which refusal a
// request with several faults gets.

#include <bit>
#include <functional>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/ed25519.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/patterns/patterns.hpp"
#include "foundation/time/rfc3339.hpp"
#include "foundation/unicode/case_fold.hpp"
#include "foundation/unicode/lower.hpp"
#include "release_gate/gate.hpp"

namespace release_gate {
namespace {

namespace crypto = foundation::crypto;
namespace json = foundation::json;
using foundation::fail;

// 4 MiB of manifest take 5,592,408 characters of base64; one more is let
// through so that the decoding step reports the oversized payload.
constexpr size_t kMaxPayloadText = 5'592'409;
constexpr size_t kMaxPayloadBytes = 4'194'304;
constexpr size_t kSignatureText = 88;
constexpr size_t kSignatureBytes = 64;
constexpr int64_t kMaxObjectSize = 68'719'476'736;  // 64 GiB, also the bound of the total
constexpr size_t kMaxFiles = 20'000;
constexpr int64_t kMaxTorrentSize = 1'048'576;
constexpr int64_t kMinPieceLength = 16'384;
constexpr int64_t kMaxPieceLength = 4'194'304;
constexpr size_t kMaxAnnounce = 4;
constexpr size_t kMinSegments = 2;
constexpr size_t kMaxSegments = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[0-9]+\.[0-9]+\.[0-9]+(?:-[a-zA-Z0-9.-]+)?$
bool isVersion(std::string_view text) {
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    if (at == start) return false;
  }
  if (at == text.size()) return true;
  if (text[at] != '-' || at + 1 == text.size()) return false;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    const bool allowed = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

bool isOnlyWhitespace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool isPieceLength(int64_t length) {
  return length >= kMinPieceLength && length <= kMaxPieceLength && (length & (length - 1)) == 0;
}

// The public key text as an Ed25519 key: key_encoding for anything that is not
// one PKIX "PUBLIC KEY" block, signature_refused for a key of another kind.
Result<crypto::Ed25519PublicKey> publicKeyOf(std::string_view text) {
  auto found = crypto::pem::decode(text);
  if (!found || found->block.label != "PUBLIC KEY" || !isOnlyWhitespace(found->rest)) return fail("key_encoding");
  auto key = crypto::parsePkixPublicKey(found->block.bytes);
  if (!key) return fail("key_encoding");
  if (!key->ed25519) return fail("signature_refused");
  return *key->ed25519;
}

// Decodes `captured` (one JSON value) into a value of type T by the decoding
// rules, only for the errors.
template <class T>
Status decodesAs(std::string_view captured) {
  T value{};
  return json::decode(captured, value);
}

// Reads `text`, a segments list held by a segment, as the lenient decoder
// would read it into segments (lists of segment objects whose own segments
// are lists again), but with a stack of its own instead of recursion; the
// values of the other known members are decoded one by one.
Status readSegmentList(std::string_view text) {
  json::Tokenizer tokens(text);
  auto listStart = [](const json::Token& token, std::vector<bool>& inSegment) -> Status {
    if (token.kind == json::TokenKind::null) return {};
    if (token.kind != json::TokenKind::beginArray) return decodesAs<std::vector<Segment>>(token.raw);
    inSegment.push_back(false);
    return {};
  };
  // One entry per open container: true for a segment object, false for a
  // list of segments.
  std::vector<bool> inSegment;
  auto take = [&tokens]() -> Result<json::Token> {
    auto token = tokens.next();
    if (!token) return std::unexpected(token.error());
    if (!*token) return fail("json: unexpected end of value");
    return **token;
  };
  auto first = take();
  if (!first) return std::unexpected(first.error());
  if (auto started = listStart(*first, inSegment); !started) return started;
  while (!inSegment.empty()) {
    auto token = take();
    if (!token) return std::unexpected(token.error());
    if (token->kind == json::TokenKind::endArray || token->kind == json::TokenKind::endObject) {
      inSegment.pop_back();
      continue;
    }
    if (!inSegment.back()) {
      // An element of a list: a segment object, or null for an empty one.
      if (token->kind == json::TokenKind::beginObject) {
        inSegment.push_back(true);
      } else if (token->kind != json::TokenKind::null) {
        return decodesAs<Segment>(token->raw);
      }
      continue;
    }
    auto name = json::unquote(token->raw);
    if (!name) return std::unexpected(name.error());
    auto value = take();
    if (!value) return std::unexpected(value.error());
    auto is = [&name](std::string_view field) { return foundation::unicode::equalFoldAscii(*name, field); };
    if (is("segments")) {
      if (auto started = listStart(*value, inSegment); !started) return started;
      continue;
    }
    auto captured = json::captureValue(tokens, *value);
    if (!captured) return std::unexpected(captured.error());
    Status decoded;
    if (is("path") || is("sha256") || is("url")) {
      decoded = decodesAs<std::string>(*captured);
    } else if (is("size")) {
      decoded = decodesAs<int64_t>(*captured);
    } else if (is("p2p")) {
      decoded = decodesAs<std::optional<P2P>>(*captured);
    }
    if (!decoded) return decoded;
  }
  return {};
}

// The lower-cased forms of the paths seen so far, for the duplicate test:
// the texts one after another in one buffer, found through an open-addressing
// table of their places, which keeps 20,000 paths in a few compact blocks.
class LowerPaths {
 public:
  explicit LowerPaths(size_t count) : slots_(std::bit_ceil(2 * count + 2)) {}

  // Adds the lower-cased form of `path`; false when it was there already.
  bool insert(std::string_view path) {
    const size_t start = text_.size();
    foundation::unicode::appendLower(text_, path);
    const std::string_view lower = std::string_view(text_).substr(start);
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(lower) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.length == 0) {
        slot = Slot{start, lower.size()};
        return true;
      }
      if (std::string_view(text_).substr(slot.offset, slot.length) == lower) {
        text_.resize(start);
        return false;
      }
    }
  }

 private:
  struct Slot {
    size_t offset = 0;
    size_t length = 0;  // 0: empty (a path is never empty)
  };
  std::string text_;
  std::vector<Slot> slots_;
};

// Whether a segment's own segments list (already read by
// readNestedSegments, so null, absent or a list) has an element.
bool hasSegments(const json::Raw& segments) {
  const std::string_view text = segments.text;
  if (text.empty() || text.front() != '[') return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c != ']';
  }
  return false;
}

// An object admitted with its peer-to-peer description, in manifest order;
// the record takes the values over once every check has passed.
struct Described {
  std::string* sha256;
  int64_t size;
  P2P* p2p;
};

// The check of one file or segment, without its segments.
template <class Object>
Status checkOwn(Object& object, bool segmented, std::span<const std::string> origins,
                std::vector<Described>& described) {
  if (!foundation::patterns::isDigest(object.sha256) || object.size < 0 || object.size > kMaxObjectSize) {
    return fail("object_bound");
  }
  if (!object.p2p) return {};
  const P2P& p2p = *object.p2p;
  const bool contract = !segmented && p2p.schema == 1 && allowedURL(p2p.torrentURL, origins) &&
                        foundation::patterns::isDigest(p2p.torrentSHA256) && p2p.torrentSize >= 1 &&
                        p2p.torrentSize <= kMaxTorrentSize && foundation::patterns::isLowerHex(p2p.infoHash, 40) &&
                        isPieceLength(p2p.pieceLength) && (!p2p.announce || p2p.announce->size() <= kMaxAnnounce);
  if (!contract) return fail("p2p_contract");
  if (p2p.announce) {
    for (const std::string& tracker : *p2p.announce) {
      if (!allowedURL(tracker, origins)) return fail("tracker_origin");
    }
  }
  described.push_back(Described{&object.sha256, object.size, &*object.p2p});
  return {};
}

// The object check of a file and, in order, of each of its segments.
Status checkObject(File& file, std::span<const std::string> origins, std::vector<Described>& described) {
  if (auto own = checkOwn(file, !file.segments.empty(), origins, described); !own) return own;
  if (file.segments.empty()) return {};
  if (file.segments.size() < kMinSegments || file.segments.size() > kMaxSegments) return fail("segment_count");
  for (Segment& segment : file.segments) {
    if (hasSegments(segment.segments)) return fail("nested_segments");
    if (auto own = checkOwn(segment, false, origins, described); !own) return own;
  }
  return {};
}

}  // namespace

Status readNestedSegments(const Manifest& manifest) {
  for (const File& file : manifest.files) {
    for (const Segment& segment : file.segments) {
      if (segment.segments.text.empty()) continue;
      if (auto read = readSegmentList(segment.segments.text); !read) return read;
    }
  }
  return {};
}

Result<AdmissionRecord> admit(Request request) {
  Envelope& envelope = request.envelope;
  if (envelope.payload.size() > kMaxPayloadText || envelope.signature.size() != kSignatureText) {
    return fail("metadata_bound");
  }
  // Strict base64 accepts exactly one text for given bytes, so a text it
  // decodes is the canonical encoding of what it yields.
  auto payload = foundation::base64::decode(envelope.payload);
  if (!payload || payload->size() > kMaxPayloadBytes) return fail("payload_encoding");
  std::string().swap(envelope.payload);
  auto signature = foundation::base64::decode(envelope.signature);
  if (!signature || signature->size() != kSignatureBytes) return fail("signature_encoding");
  auto key = publicKeyOf(request.publicKey);
  if (!key) return std::unexpected(key.error());
  if (!crypto::verifyEd25519(*key, *payload, *signature)) return fail("signature_refused");

  const std::string_view manifestText(reinterpret_cast<const char*>(payload->data()), payload->size());
  if (auto strict = noDuplicates(manifestText); !strict) return std::unexpected(strict.error());
  Manifest manifest;
  // Room for every file an admissible manifest may list, so the list is not
  // moved while it grows; pages that no file fills are never touched.
  manifest.files.reserve(kMaxFiles);
  if (auto decoded = json::decode(manifestText, manifest); !decoded) return std::unexpected(decoded.error());
  if (auto nested = readNestedSegments(manifest); !nested) return std::unexpected(nested.error());

  if (request.minimum < 0 || manifest.schema != 1 || manifest.project != request.project ||
      manifest.role != request.role || manifest.target != request.target || manifest.sequence <= 0 ||
      manifest.sequence < request.minimum || !isVersion(manifest.version)) {
    return fail("binding_refused");
  }
  if (!isOneOf(manifest.role, {"launcher", "runtime", "content"})) return fail("role_refused");
  if (!isOneOf(manifest.target, {"linux-x64", "win32-x64", "darwin-x64", "darwin-arm64"})) {
    return fail("target_refused");
  }
  auto expires = foundation::time::parseRfc3339(manifest.expires);
  if (!expires || request.now < 1 || request.now >= foundation::time::unixMillis(*expires)) {
    return fail("metadata_expired");
  }
  if (manifest.files.empty() || manifest.files.size() > kMaxFiles) return fail("file_count");

  std::vector<Described> described;
  LowerPaths lowerPaths(manifest.files.size());
  int64_t total = 0;
  for (File& file : manifest.files) {
    if (!relative(file.path) || !lowerPaths.insert(file.path)) {
      return fail("file_path");
    }
    if (auto checked = checkObject(file, request.origins, described); !checked) {
      return std::unexpected(checked.error());
    }
    // Each size is at most 64 GiB and there are at most 20,000 files, so the
    // sum cannot overflow.
    total += file.size;
    if (total > kMaxObjectSize) return fail("total_bound");
  }

  // The manifest is not needed any more: its values move into the record.
  AdmissionRecord record;
  record.objects.reserve(described.size());
  for (const Described& object : described) {
    record.objects.push_back(Admission{std::move(*object.sha256), object.size, std::move(*object.p2p)});
  }
  record.expires = manifest.expires;
  record.manifestSHA256 = crypto::sha256Hex(manifestText);
  record.project = manifest.project;
  record.role = manifest.role;
  record.sequence = manifest.sequence;
  record.target = manifest.target;
  return record;
}

Result<Request> readRequest(std::string_view input) {
  if (input.size() > kRequestLimit) return fail("request_bound");
  if (auto strict = noDuplicates(input); !strict) return std::unexpected(strict.error());
  Request request;
  if (auto decoded = json::decode(input, request, {.refuseUnknownMembers = true}); !decoded) {
    return std::unexpected(decoded.error());
  }
  return request;
}

std::string recordLine(const AdmissionRecord& record) {
  std::string line = json::encode(record);
  line.push_back('\n');
  return line;
}

Result<std::string> decide(std::string_view input) {
  auto request = readRequest(input);
  if (!request) return std::unexpected(request.error());
  auto record = admit(std::move(*request));
  if (!record) return std::unexpected(record.error());
  return recordLine(*record);
}

}  // namespace release_gate
