// Throughput of the game ledger's strict reader on its two largest inputs: a
// 32 MiB library image (game records carrying their decoded manifests and
// signed envelopes) and a 4 MiB signed generation manifest payload, each
// within the ledger's budget for it. Beside it: the foundation's general
// reader (parseComplete, which builds the value tree) and SHA-256 of the same
// bytes, plus the strict reader's own stages to show where the time goes.
//
//   bench_strict_records_bench                        run the benchmarks
//   bench_strict_records_bench --write-documents=DIR  write library.json and
//                                                     manifest.json and exit
//                                                     (to compare with sha256sum)

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "bootstrap/game_ledger/strict_records/strict_json.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "foundation/unicode/utf8.hpp"

namespace sj = bootstrap::game_ledger::strictjson;
namespace json = foundation::json;

namespace {

std::string hexOf(std::mt19937_64& random, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = kHex[random() & 15];
  return out;
}

// A generation manifest payload of about `target` bytes: every file with its
// path, size, digest and download address.
std::string manifestPayload(std::mt19937_64& random, const std::string& role, size_t target) {
  std::string text = "{\"schema\":1,\"project\":\"game-orchard\",\"role\":" + json::quote(role) +
                     ",\"version\":\"3.14.0\",\"sequence\":42,\"target\":\"darwin-x64\",\"files\":[";
  for (size_t i = 0; text.size() + 400 < target; ++i) {
    if (i > 0) text += ',';
    const std::string digest = hexOf(random, 64);
    text += "{\"path\":" +
            json::quote("Contents/Resources/games/orchard/levels/region-" + std::to_string(i % 61) +
                        "/assets/texture-atlas-" + std::to_string(i) + (i % 9 == 0 ? "-d\xC3\xA9tail.ktx2" : ".ktx2")) +
            ",\"size\":" + std::to_string(random() % 400000000) + ",\"sha256\":\"" + digest +
            "\",\"url\":\"https://downloads.example.test/objects/" + digest.substr(0, 2) + "/" + digest + "\"}";
  }
  return text + "]}";
}

// One game record: its identity, the decoded manifest and the envelope
// whose payload is that manifest, as the ledger keeps records.
std::string gameRecord(std::mt19937_64& random, const std::string& role, size_t manifestBytes) {
  const std::string payload = manifestPayload(random, role, manifestBytes);
  const std::string hash = foundation::crypto::sha256Hex(payload);
  std::vector<uint8_t> signature(64);
  for (auto& byte : signature) byte = static_cast<uint8_t>(random());
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  return "{\"envelope\":{\"payload\":\"" + foundation::base64::encode({bytes, payload.size()}) +
         "\",\"signature\":\"" + foundation::base64::encode(signature) + "\"},\"generation\":\"" + role + "-" + hash +
         "\",\"hash\":\"" + hash + "\",\"manifest\":" + payload + ",\"role\":\"" + role +
         "\",\"schema\":1,\"sequence\":42,\"version\":\"3.14.0\"}";
}

// A v2 library image just under `limit` bytes: active, prepared and previous
// records for the three roles, their placements and the floor.
std::string libraryImage(size_t limit) {
  std::mt19937_64 random(20260615);
  const char* roles[] = {"content", "runtime", "launcher"};
  // Records are about 2.4 times their manifest (the manifest once decoded,
  // once in base64); leave room for the rest of the image.
  const size_t manifestBytes = (limit - 64 * 1024) / 9 * 10 / 24;
  std::string state = "{";
  std::string placements = "{";
  for (const char* group : {"active", "prepared", "previous"}) {
    state += std::string(state.size() > 1 ? "," : "") + "\"" + group + "\":{";
    for (int r = 0; r < 3; ++r) {
      const std::string record = gameRecord(random, roles[r], manifestBytes);
      state += std::string(r ? "," : "") + "\"" + roles[r] + "\":" + record;
      const size_t at = record.find("\"hash\":\"") + 8;
      placements += std::string(placements.size() > 1 ? "," : "") + "\"" + roles[r] + ":" + record.substr(at, 64) +
                    "\":{\"generationReceiptSHA256\":\"" + hexOf(random, 64) +
                    "\",\"kind\":\"managed-v2\",\"namespaceId\":\"5b0c3a1e-8d2f-4c6a-9e1b-0f2d3c4b5a69\"}";
    }
    state += "}";
  }
  state += ",\"highest\":{\"content\":42,\"launcher\":42,\"runtime\":42},\"schema\":1,\"collections\":{\"favourites\":[1,2,3]}}";
  return "{\"contract\":\"kesra-systems-game-metadata-v2\",\"libraryState\":" + state + ",\"placements\":" +
         placements + "},\"revision\":17,\"schema\":2}";
}

const std::string& library() {
  static const std::string text = libraryImage(static_cast<size_t>(sj::kLibraryImageBudget.bytes));
  return text;
}

const std::string& manifest() {
  static const std::string text = [] {
    std::mt19937_64 random(20260616);
    return manifestPayload(random, "content", static_cast<size_t>(sj::kGenerationManifestBudget.bytes));
  }();
  return text;
}

struct Input {
  const std::string& (*text)();
  sj::Budget budget;
};

const Input kLibrary{library, sj::kLibraryImageBudget};
const Input kManifest{manifest, sj::kGenerationManifestBudget};

void strictParse(benchmark::State& state, const Input& input) {
  const std::string& text = input.text();
  for (auto _ : state) {
    auto digest = sj::Parse(text, input.budget);
    if (!digest) {
      state.SkipWithError(digest.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(strictParse, library, kLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(strictParse, manifest, kManifest)->Unit(benchmark::kMillisecond);

void generalParse(benchmark::State& state, const Input& input) {
  const std::string& text = input.text();
  for (auto _ : state) {
    auto value = json::parseComplete(text);
    if (!value) {
      state.SkipWithError(value.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(generalParse, library, kLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(generalParse, manifest, kManifest)->Unit(benchmark::kMillisecond);

void sha256(benchmark::State& state, const Input& input) {
  const std::string& text = input.text();
  for (auto _ : state) {
    auto digest = foundation::crypto::sha256(text);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(sha256, library, kLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sha256, manifest, kManifest)->Unit(benchmark::kMillisecond);

// The stages of the strict reader: UTF-8 check, surrogate scan, token walk.
void stageUtf8(benchmark::State& state, const Input& input) {
  const std::string& text = input.text();
  for (auto _ : state) benchmark::DoNotOptimize(foundation::unicode::isValidUtf8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(stageUtf8, library, kLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stageUtf8, manifest, kManifest)->Unit(benchmark::kMillisecond);

void stageSurrogates(benchmark::State& state, const Input& input) {
  const std::string& text = input.text();
  for (auto _ : state) benchmark::DoNotOptimize(sj::validSurrogateEscapes(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(stageSurrogates, library, kLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stageSurrogates, manifest, kManifest)->Unit(benchmark::kMillisecond);

void stageWalk(benchmark::State& state, const Input& input) {
  const std::string& text = input.text();
  for (auto _ : state) {
    sj::StrictWalk walk(text, input.budget.depth, input.budget.tokens);
    auto first = sj::next(walk);
    auto status = first ? sj::members(walk, 1) : foundation::Status(std::unexpected(first.error()));
    if (!status) {
      state.SkipWithError(status.error().text().c_str());
      break;
    }
    state.counters["tokens"] = static_cast<double>(walk.counter);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(stageWalk, library, kLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stageWalk, manifest, kManifest)->Unit(benchmark::kMillisecond);

bool writeFile(const std::string& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-documents=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kWrite.data(), kWrite.size()) == 0) {
      const std::string dir = argv[i] + kWrite.size();
      return writeFile(dir + "/library.json", library()) && writeFile(dir + "/manifest.json", manifest()) ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
