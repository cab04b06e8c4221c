// Throughput of the JSON library over a large document shaped like the
// system's biggest inputs (a signed manifest of many files, a library image
// with free-form maps and texts), beside SHA-256 of the same bytes.
//
//   bench_json_bench                          run the benchmarks
//   bench_json_bench --write-document=PATH    write the document and exit
//                                             (to compare with sha256sum)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"

namespace json = foundation::json;

namespace {

// Peer-to-peer description of one file. describe is a template over the visitor, so one list of
// members, each under its JSON name, serves whatever visitor json::encode or json::decode passes
// in; announce is left out of the output when it is empty.
struct P2P {
  int64_t schema = 1;
  std::string torrentURL;
  std::string infoHash;
  int64_t pieceLength = 0;
  std::vector<std::string> announce;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("torrentURL", torrentURL);
    v("infoHash", infoHash);
    v("pieceLength", pieceLength);
    v("announce", announce, json::omitEmpty);
  }
};

// One manifest entry. p2p and attributes carry omitEmpty, so most entries encode without them:
// makeDocument gives six files in seven no p2p and two in three no attributes.
struct File {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  std::string url;
  std::optional<P2P> p2p;
  std::map<std::string, json::Value> attributes;
  template <class V>
  void describe(V& v) {
    v("path", path);
    v("size", size);
    v("sha256", sha256);
    v("url", url);
    v("p2p", p2p, json::omitEmpty);
    v("attributes", attributes, json::omitEmpty);
  }
};

// Top level of the document; files holds nearly all the bytes, the other members are a few fixed
// scalars.
struct Manifest {
  int64_t schema = 0;
  std::string project;
  std::string version;
  double ratio = 0;
  std::vector<File> files;
  template <class V>
  void describe(V& v) {
    v("schema", schema);
    v("project", project);
    v("version", version);
    v("ratio", ratio);
    v("files", files);
  }
};

// One generator draw per digit, keeping only its low four bits, so 64 digits cost 64 draws.
std::string hexOf(std::mt19937_64& random, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = kHex[random() & 15];
  return out;
}

// About `target` bytes of compact JSON; fixed seed, so every run measures the
// same document.
std::string makeDocument(size_t target) {
  std::mt19937_64 random(20260101);
  Manifest manifest;
  manifest.schema = 1;
  manifest.project = "vuro";
  manifest.version = "1.2.3";
  manifest.ratio = 0.75;
  size_t size = 0;
  // The running size counts each file's own encoding plus one byte for its comma, so the loop
  // stops at the first file that reaches target. The document overshoots by at most one entry plus
  // the manifest's own members.
  for (size_t i = 0; size < target; ++i) {
    File file;
    // Paths spread over 997 package folders. Every fifth path adds a space, parentheses and a
    // two-byte UTF-8 sequence, so the string code meets more than plain ASCII letters.
    file.path = "Contents/Resources/app/node_modules/package-" + std::to_string(i % 997) + "/lib/file-" +
                std::to_string(i) + (i % 5 == 0 ? " (copy) caf\xC3\xA9.js" : ".js");
    file.size = static_cast<int64_t>(random() % 100000000);
    file.sha256 = hexOf(random, 64);
    file.url = "https://downloads.example.test/objects/" + file.sha256.substr(0, 2) + "/" + file.sha256;
    // One file in seven (i = 0, 7, 14, ...) gets a peer-to-peer description.
    if (i % 7 == 0) {
      file.p2p = P2P{1, "https://downloads.example.test/t/" + hexOf(random, 40) + ".torrent", hexOf(random, 40),
                     262144, {"https://tracker.example.test/announce"}};
    }
    // Every third file gets attributes that need escapes (quote, newline, tab), a number in
    // exponent form held as text, and an array of a string, a boolean and a default-constructed
    // Value.
    if (i % 3 == 0) {
      file.attributes["title"] = json::Value::string("Game \"" + std::to_string(i) + "\"\n\tline two <b>");
      file.attributes["score"] = json::Value::number(std::to_string(random() % 1000) + ".25e-1");
      file.attributes["tags"] = json::Value::array({json::Value::string("a"), json::Value::boolean(true), json::Value()});
    }
    size += json::encode(file).size() + 1;
    manifest.files.push_back(std::move(file));
  }
  // The whole manifest is encoded once more to give the compact text every benchmark reads.
  return json::encode(manifest);
}

// The first caller pays for building about 30 MB of text. Each benchmark calls this before its
// timed loop, so the build never lands inside a measurement.
const std::string& document() {
  static const std::string text = makeDocument(30 * 1000 * 1000);
  return text;
}

// Walks the document token by token without building values. The inner loop ends on an error or on
// an empty token, which marks the end of input. count runs on across iterations so the compiler
// cannot drop the walk.
void tokenizer(benchmark::State& state) {
  const std::string& text = document();
  size_t count = 0;
  for (auto _ : state) {
    json::Tokenizer tokens(text);
    for (;;) {
      auto token = tokens.next();
      if (!token || !*token) break;
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  // Throughput is iterations times the document's length, in bytes per second of input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(tokenizer)->Unit(benchmark::kMillisecond);

void parseValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseValue)->Unit(benchmark::kMillisecond);

// A fresh Manifest each iteration, so every pass includes allocating all the files through
// describe.
void decodeTyped(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    Manifest manifest;
    auto status = json::decode(text, manifest);
    if (!status) state.SkipWithError(status.error().text().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(decodeTyped)->Unit(benchmark::kMillisecond);

// Decoded once outside the loop; only encoding is timed, and throughput is reported against the
// source document's length.
void encodeTyped(benchmark::State& state) {
  const std::string& text = document();
  Manifest manifest;
  if (!json::decode(text, manifest)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    std::string out = json::encode(manifest);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(encodeTyped)->Unit(benchmark::kMillisecond);

void sha256(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto digest = foundation::crypto::sha256(text);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(sha256)->Unit(benchmark::kMillisecond);

}  // namespace

// --write-document= is looked for before the benchmark library sees the arguments. When it is
// present the document is written and nothing runs; the exit status is 1 if the file could not be
// opened, fully written or closed.
int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-document=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kWrite.data(), kWrite.size()) == 0) {
      std::FILE* out = std::fopen(argv[i] + kWrite.size(), "wb");
      const std::string& text = document();
      const bool ok = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
      if (out && std::fclose(out) != 0) return 1;
      return ok ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  // An argument the library does not recognise ends the run with status 1 instead of being
  // ignored.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
