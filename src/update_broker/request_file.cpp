// The account's request file: read as the account, then checked byte for
// byte against the frame, by its identity and kind, and path by path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "foundation/paths/lexical.hpp"
#include "foundation/process/process.hpp"
#include "foundation/unicode/case_fold.hpp"
#include "update_broker/broker_internal.hpp"

namespace update_broker {
namespace {

namespace json = foundation::json;
namespace paths = foundation::paths;
namespace process = foundation::process;

// The first members of a program installation request; the rest is the
// worker's to read.
struct RequestHeader {
  int64_t schema = 0;
  std::string kind;
  std::string project;
  std::string token;

  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("kind", kind);
    v("project", project);
    v("token", token);
  }
};

bool knownKind(std::string_view kind) {
  for (std::string_view known : {"owner", "project", "components", "kesra-games", "owner-update", "component-retention"}) {
    if (kind == known) return true;
  }
  return false;
}

// The file's bytes as the account can read them: the reader program runs with
// the account's ids and no supplementary groups, and one byte more than the
// largest request is asked for so that a longer file shows.
foundation::Result<std::string> readAsAccount(const Account& account, const std::string& path,
                                              const Settings& settings) {
  const std::string& reader = settings.locations.fileReader;
  process::RunOptions options;
  options.spawn.program = reader;
  options.spawn.arguments = {reader, "-c", std::to_string(kMaximumRequestFile + 1), "--", path};
  options.spawn.environment = {"PATH=/usr/bin:/bin", "LANG=C"};
  options.spawn.workingDirectory = "/";
  options.spawn.account = process::Account{account.uid, account.gid};
  options.captureOutput = true;
  options.captureLimit = kMaximumRequestFile + 1;
  options.timeLimit = settings.limits.fileRead;
  auto ran = process::run(std::move(options));
  if (!ran || ran->timedOut || !ran->status.success() || ran->output.empty() ||
      ran->output.size() > kMaximumRequestFile) {
    return foundation::fail("bounded macOS updater request unavailable");
  }
  return std::move(ran->output);
}

// Where an absolute path found under `key` may point.
bool allowedPath(const Account& account, std::string_view key, std::string_view text, const Locations& locations) {
  const std::string path = paths::clean(text);
  if (owns(account, path)) return true;
  // The same fold that matches member names to fields decides which keys are
  // source keys, so that no key the worker reads as a source escapes the
  // stricter rule.
  if (foundation::unicode::hasPrefixFoldAscii(key, "source")) {
    return within(path, locations.machineRoot) || within(path, locations.systemsDirectory);
  }
  return within(path, locations.publisherDirectory);
}

}  // namespace

namespace {

// The text of a string token. A token without escapes and non-ASCII bytes is
// its own text; the others are decoded into `scratch`. Nothing when the
// token cannot be decoded.
std::optional<std::string_view> tokenText(const json::Token& token, std::string& scratch) {
  if (token.plain) return token.raw.substr(1, token.raw.size() - 2);
  auto decoded = json::unquote(token.raw);
  if (!decoded) return std::nullopt;
  scratch = std::move(*decoded);
  return std::string_view(scratch);
}

// Whether a string token's text may begin with "/": only a first character
// "/" or an escape can make it so. Most strings of a request are not paths,
// and a large one is then never decoded.
bool mayBeAbsolute(const json::Token& token) {
  return token.raw.size() > 2 && (token.raw[1] == '/' || token.raw[1] == '\\');
}

// Whether a string under `key` of an object standing under `owner` is an
// envelope's signature: the standard base64 text of a 64-byte Ed25519
// signature (always 88 characters). One in 64 of them begins with "/", and
// the worker never reads one as a path, so such a text is not a path. (An
// envelope's payload is the base64 text of a JSON object: a first "/" would
// need a first byte of 0xFC or more, which no JSON text has.)
bool envelopeSignature(std::string_view owner, std::string_view key, std::string_view text) {
  if (text.size() != 88 || !foundation::unicode::equalFoldAscii(key, "signature") ||
      !foundation::unicode::equalFoldAscii(owner, "envelope")) {
    return false;
  }
  auto decoded = foundation::base64::decode(text);
  return decoded && decoded->size() == 64;
}

}  // namespace

bool validPaths(const Account& account, std::string_view requestBytes, const Locations& locations) {
  // A walk over the tokens rather than over a decoded value: it sees every
  // occurrence of a repeated member, not only the last one a reader keeps,
  // and holds no copy of the request.
  struct Container {
    bool object;
    std::string key;    // for an array the key it stands under; for an object its current member
    std::string owner;  // the key the container itself stands under
  };
  std::vector<Container> open;
  std::string scratch;
  json::Tokenizer tokens(requestBytes);
  json::Token token;
  while (tokens.advance(token)) {
    if (tokens.atMemberName()) {
      auto name = tokenText(token, scratch);
      if (!name) return false;
      open.back().key.assign(*name);
      continue;
    }
    switch (token.kind) {
      case json::TokenKind::beginObject:
        open.push_back({true, std::string(), open.empty() ? std::string() : open.back().key});
        break;
      case json::TokenKind::beginArray: {
        // An array's elements stand under the array's own key.
        const std::string key = open.empty() ? std::string() : open.back().key;
        open.push_back({false, key, key});
        break;
      }
      case json::TokenKind::endObject:
      case json::TokenKind::endArray:
        open.pop_back();
        break;
      case json::TokenKind::string: {
        if (!mayBeAbsolute(token)) break;
        auto text = tokenText(token, scratch);
        if (!text) return false;
        const std::string_view key = open.empty() ? std::string_view() : std::string_view(open.back().key);
        const std::string_view owner = open.empty() ? std::string_view() : std::string_view(open.back().owner);
        if (!text->empty() && text->front() == '/' && !envelopeSignature(owner, key, *text) &&
            !allowedPath(account, key, *text, locations)) {
          return false;
        }
        break;
      }
      default:
        break;
    }
  }
  return !tokens.failed() && tokens.onlyWhitespaceRemains();
}

foundation::Result<std::string> readRequestFile(const Account& account, const update_protocol::Request& request,
                                                const Settings& settings) {
  const std::string& path = request.requestFile;
  if (paths::clean(path) != path || !owns(account, path)) {
    return foundation::fail("updater request outside the enrolled account");
  }
  auto bytes = readAsAccount(account, path, settings);
  if (!bytes) return bytes;
  if (foundation::crypto::sha256Hex(*bytes) != request.sha256) {
    return foundation::fail("macOS updater request bytes differ");
  }
  RequestHeader header;
  if (!json::decode(*bytes, header) || header.schema != 1 || header.project != "vuro" ||
      paths::base(path) != header.token + ".json") {
    return foundation::fail("macOS updater request identity differs");
  }
  if (!knownKind(header.kind)) return foundation::fail("macOS updater operation unsupported");
  if (!validPaths(account, *bytes, settings.locations)) return foundation::fail("macOS updater account paths differ");
  return bytes;
}

}  // namespace update_broker
