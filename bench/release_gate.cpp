// release-gate on the largest admissible request: a manifest of 20,000 files
// just under 4 MiB, with as many peer-to-peer descriptions as fit, signed
// with a key made for the run.
//
//   bench_release_gate              in-process: the unavoidable work (base64
//                                   decode, SHA-512 of the payload, one JSON
//                                   pass) and each stage of the admission
//   bench_release_gate --compare    whole processes: release-gate beside
//                                   "openssl pkeyutl -verify -rawin" on the
//                                   same payload and signature and a bare JSON
//                                   parse of the payload; prints times, peak
//                                   resident sizes and the ratios
//   bench_release_gate --write DIR  writes request.json (and payload.json,
//                                   signature.bin, public.pem) into DIR
//   bench_release_gate --parse F    (used by --compare) parses file F once
//   bench_release_gate --measure N INPUT ARGV...
//                                   (used by --compare) runs ARGV N times

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/base64/base64.hpp"
#include "foundation/crypto/ed25519.hpp"
#include "foundation/crypto/pem.hpp"
#include "foundation/crypto/sha256.hpp"
#include "foundation/json/json.hpp"
#include "release_gate/gate.hpp"

namespace {

namespace json = foundation::json;
using release_gate::Manifest;

// The built release-gate program, run as a whole process by --compare.
const std::string kGate = std::string(QM_BUILD_DIR) + "/src/release_gate/release-gate";
// 4 MiB. makeFixture refuses a manifest above it, and descriptions are added only while the total
// stays within it.
constexpr size_t kManifestLimit = 4'194'304;
constexpr int kFiles = 20'000;

// Reports on standard error and exits with status 1; every fixture or measurement failure ends the
// run here.
void die(const std::string& what) {
  std::fprintf(stderr, "bench_release_gate: %s\n", what.c_str());
  std::exit(1);
}

// A byte view over the string's own memory, with no copy, so the string must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Built once per process and shared by all benchmarks, --write and --compare. payloadBase64 is
// kept so the decode benchmarks read exactly the text the request carries.
struct Fixture {
  std::string manifest;
  std::string request;
  std::string publicPem;
  std::string payloadBase64;
  std::vector<uint8_t> signature;
  int described = 0;  // files with a peer-to-peer description
};

// The manifest text as a publisher writes it: optional members left out.
std::string largestManifest(int& described) {
  // Fixed members ahead of the file array; size below starts from this length plus 2 for the
  // closing "]}".
  const std::string header =
      "{\"schema\":1,\"project\":\"vuro\",\"role\":\"content\",\"target\":\"darwin-arm64\",\"sequence\":1042,"
      "\"version\":\"7.3.0-beta.2\",\"expires\":\"2031-01-01T00:00:00.250Z\",\"files\":[";
  std::vector<std::string> files;
  std::vector<std::string> descriptions;
  size_t size = header.size() + 2;
  for (int i = 0; i < kFiles; ++i) {
    // Drops the leading 1 of a six-digit number to zero-pad i to five digits: i = 7 gives
    // "100007", then "00007".
    const std::string n = std::to_string(100000 + i).substr(1);
    // Each entry is left without its closing brace so a description can be appended before the
    // brace.
    files.push_back("{\"path\":\"d/" + n + ".pak\",\"size\":" + std::to_string(1'048'576 + i) + ",\"sha256\":\"" +
                    foundation::crypto::sha256Hex("file " + n) + "\",\"url\":\"https://c.example/" + n + "\"");
    // Every file's description is built, but only a leading run of them is used. All have the same
    // length, since n is always five digits and the hashes are fixed width.
    descriptions.push_back(",\"p2p\":{\"schema\":1,\"torrentURL\":\"https://c.example/t/" + n +
                           "\",\"torrentSHA256\":\"" + foundation::crypto::sha256Hex("torrent " + n) +
                           "\",\"torrentSize\":40000,\"infoHash\":\"" +
                           foundation::crypto::sha256Hex("info " + n).substr(0, 40) +
                           "\",\"pieceLength\":262144,\"announce\":[\"https://t.example:8443/a\"]}");
    size += files.back().size() + 2;  // the closing brace and the comma
  }
  // Descriptions go on from the first file on while the manifest stays within
  // the limit.
  described = 0;
  // Descriptions are taken in file order, so the described files are always 0 to described - 1,
  // and the first that would pass the limit stops the loop.
  while (described < kFiles && size + descriptions[described].size() <= kManifestLimit) {
    size += descriptions[described].size();
    ++described;
  }
  std::string text = header;
  for (int i = 0; i < kFiles; ++i) {
    if (i > 0) text.push_back(',');
    text += files[i];
    if (i < described) text += descriptions[i];
    text.push_back('}');
  }
  text += "]}";
  return text;
}

// A fresh Ed25519 key is made each run, so the key and signature change between runs while the
// manifest does not.
Fixture makeFixture() {
  Fixture fixture;
  fixture.manifest = largestManifest(fixture.described);
  if (fixture.manifest.size() > kManifestLimit) die("manifest above 4 MiB");

  // Ed25519 signs the message itself, so no digest is named to EVP_DigestSignInit. Its signature
  // is always 64 bytes, which is why length starts at 64.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  fixture.signature.resize(64);
  size_t length = 64;
  if (key == nullptr || context == nullptr ||
      EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context, fixture.signature.data(), &length, bytesOf(fixture.manifest).data(),
                     fixture.manifest.size()) != 1) {
    die("cannot sign");
  }
  // The public key is written as PEM into a memory BIO; data points into the BIO, so it is copied
  // out before BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long pemLength = BIO_get_mem_data(bio, &data);
  fixture.publicPem.assign(data, static_cast<size_t>(pemLength));
  BIO_free(bio);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);

  release_gate::Request request;
  fixture.payloadBase64 = foundation::base64::encode(bytesOf(fixture.manifest));
  request.envelope.payload = fixture.payloadBase64;
  request.envelope.signature = foundation::base64::encode(fixture.signature);
  request.project = "vuro";
  request.role = "content";
  request.target = "darwin-arm64";
  request.publicKey = fixture.publicPem;
  request.origins = {"https://c.example", "https://t.example:8443"};
  request.minimum = 1000;
  request.now = 1'893'456'000'000;
  fixture.request = json::encode(request);
  // The fixture must be admitted, so no benchmark measures a refusal; if decide fails the program
  // dies naming the reason.
  if (auto decided = release_gate::decide(fixture.request); !decided) die("not admitted: " + decided.error().text());
  return fixture;
}

// A function-local static, built on the first call and then reused for the rest of the process.
const Fixture& fixture() {
  static const Fixture instance = makeFixture();
  return instance;
}

// ---------------------------------------------------------------- in-process

void jsonPass(std::string_view text) {
  // Tokens only, no values built; any tokenizer error ends the program. Passing each token's raw
  // data to DoNotOptimize keeps the loop from being removed.
  json::Tokenizer tokens(text);
  for (;;) {
    auto token = tokens.next();
    if (!token) die(token.error().text());
    if (!*token) break;
    benchmark::DoNotOptimize((*token)->raw.data());
  }
}

// The least any admission has to do: decode the base64 payload, take its SHA-512, and walk its
// JSON once. The decoded payload is the manifest's own bytes.
void unavoidableWork(const Fixture& f) {
  auto payload = foundation::base64::decode(f.payloadBase64);
  benchmark::DoNotOptimize(payload->data());
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(payload->data(), payload->size(), digest);
  benchmark::DoNotOptimize(digest);
  jsonPass(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
}

void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Bytes are counted per decoded manifest, not per base64 character, so the rate can be compared
// with the other manifest benchmarks.
void BM_Base64Decode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(foundation::base64::decode(f.payloadBase64)->data());
  setBytes(state, f.manifest.size());
}

void BM_Sha512(benchmark::State& state) {
  const Fixture& f = fixture();
  unsigned char digest[SHA512_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA512(bytesOf(f.manifest).data(), f.manifest.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  setBytes(state, f.manifest.size());
}

void BM_JsonPass(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) jsonPass(f.manifest);
  setBytes(state, f.manifest.size());
}

void BM_UnavoidableWork(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) unavoidableWork(f);
  setBytes(state, f.manifest.size());
}

// Times release_gate::noDuplicates over the whole request; only whether it succeeded is kept.
// Throughput uses the request's length, which includes the base64 payload.
void BM_StrictPassRequest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(release_gate::noDuplicates(f.request).has_value());
  setBytes(state, f.request.size());
}

// Typed decode of the request with unknown members refused, as the admission path is measured
// with.
void BM_DecodeRequest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    release_gate::Request request;
    benchmark::DoNotOptimize(json::decode(f.request, request, {.refuseUnknownMembers = true}).has_value());
  }
  setBytes(state, f.request.size());
}

// The PEM and PKIX parsing of the key happen once outside the loop; only the verification of the
// manifest against the signature is timed.
void BM_VerifyEd25519(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto block = foundation::crypto::pem::decode(f.publicPem);
  const auto key = foundation::crypto::parsePkixPublicKey(block->block.bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(foundation::crypto::verifyEd25519(*key->ed25519, bytesOf(f.manifest), f.signature));
  }
  setBytes(state, f.manifest.size());
}

void BM_StrictPassManifest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(release_gate::noDuplicates(f.manifest).has_value());
  setBytes(state, f.manifest.size());
}

void BM_DecodeManifest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    Manifest manifest;
    benchmark::DoNotOptimize(json::decode(f.manifest, manifest).has_value());
  }
  setBytes(state, f.manifest.size());
}

void BM_Sha256Manifest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(foundation::crypto::sha256Hex(f.manifest));
  setBytes(state, f.manifest.size());
}

// The whole admission, reported against the manifest's length so its rate sits beside the
// per-stage benchmarks above.
void BM_Decide(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(release_gate::decide(f.request)->size());
  setBytes(state, f.manifest.size());
}

BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnavoidableWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictPassRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyEd25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictPassManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Manifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decide)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- whole processes

struct Measured {
  double seconds = 0;  // median wall time
  double cpu = 0;      // median user + system time
  long peakKiB = 0;    // largest peak resident size over the runs
};

// A stream that failed to open stays failed, so the single check after the write covers both
// opening and writing.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path);
}

// Takes a copy so sorting leaves the caller's vector alone. With an even count it returns the
// upper middle value, for example index 2 of four.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs argv `runs` times with standard input from `input` and standard output
// and error on /dev/null; each run must exit with status 0. Called in a
// process of its own (--measure) that holds nothing else, since a child's
// peak resident size counts its pages from before exec too.
Measured measureHere(const std::vector<std::string>& argv, const std::string& input, int runs) {
  std::vector<double> times;
  std::vector<double> cpu;
  Measured result;
  for (int run = 0; run < runs; ++run) {
    // The clock starts before fork, so the wall time includes fork, exec and the child's exit.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      const int in = ::open(input.c_str(), O_RDONLY);
      const int null = ::open("/dev/null", O_WRONLY);
      // 126 when an input or /dev/null cannot be opened and 127 when exec fails; the parent treats
      // any nonzero status as a failed measurement.
      if (in < 0 || null < 0) _exit(126);
      ::dup2(in, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports resource usage for this child alone, so each run's CPU time and peak size stay
    // separate.
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
    times.push_back(seconds);
    // Seconds and microseconds are summed separately: 1 s 600000 µs of user time plus 0 s 500000
    // µs of system time gives 1 + 1.1 = 2.1 s.
    cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    // Peak size takes the largest run rather than the median.
    result.peakKiB = std::max(result.peakKiB, usage.ru_maxrss);
  }
  result.seconds = median(times);
  result.cpu = median(cpu);
  return result;
}

// measureHere in a fresh copy of this program (see there).
Measured measure(const std::string& self, const std::vector<std::string>& argv, const std::string& input, int runs) {
  // Each argument is wrapped in single quotes for the shell that popen runs.
  std::string command = "'" + self + "' --measure " + std::to_string(runs) + " '" + input + "'";
  for (const auto& arg : argv) command += " '" + arg + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) die("popen");
  Measured result;
  // Reads the three numbers that the --measure branch of main prints on one line.
  const int got = std::fscanf(pipe, "%lf %lf %ld", &result.seconds, &result.cpu, &result.peakKiB);
  // A failing child or a short reply stops the whole comparison.
  if (::pclose(pipe) != 0 || got != 3) die("measuring " + argv[0] + " failed");
  return result;
}

// Median wall and thread CPU time of `work` in this process.
std::pair<double, double> inProcess(void (*work)(const Fixture&), int runs) {
  std::vector<double> times;
  std::vector<double> cpu;
  // CLOCK_THREAD_CPUTIME_ID counts only the calling thread's CPU time.
  auto threadCpu = [] {
    timespec at{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
  };
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpu();
    // compare has already built the fixture before this, so its construction is never part of a
    // timed run.
    work(fixture());
    cpu.push_back(threadCpu() - cpuStart);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return {median(times), median(cpu)};
}

// The request and its parts as files in `dir`.
void writeFixture(const std::string& dir) {
  const Fixture& f = fixture();
  writeFile(dir + "/request.json", f.request);
  writeFile(dir + "/payload.json", f.manifest);
  writeFile(dir + "/signature.bin",
            std::string_view(reinterpret_cast<const char*>(f.signature.data()), f.signature.size()));
  writeFile(dir + "/public.pem", f.publicPem);
  writeFile(dir + "/empty", "");
}

// Writes the fixture into a fresh temporary folder, then measures four programs, each in its own
// --measure child: the gate, openssl verification, a bare parse and /bin/true. It then times two
// in-process runs, removes the files and prints the table and ratios.
int compare(int runs, const std::string& self) {
  const Fixture& f = fixture();
  char directoryTemplate[] = "/tmp/qm-gate-bench-XXXXXX";
  if (::mkdtemp(directoryTemplate) == nullptr) die("mkdtemp");
  const std::string dir = directoryTemplate;
  writeFixture(dir);

  const Measured gate = measure(self, {kGate}, dir + "/request.json", runs);
  const Measured verify =
      measure(self,
              {"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir + "/public.pem", "-rawin", "-in",
               dir + "/payload.json", "-sigfile", dir + "/signature.bin"},
              dir + "/empty", runs);
  const Measured parse = measure(self, {self, "--parse", dir + "/payload.json"}, dir + "/empty", runs);
  // The cost of starting any process, to read the other whole-process rows against.
  const Measured start = measure(self, {"/bin/true"}, dir + "/empty", runs);
  const auto unavoidable = inProcess(unavoidableWork, runs);
  const auto decided = inProcess(
      [](const Fixture& fx) { benchmark::DoNotOptimize(release_gate::decide(fx.request)->size()); }, runs);
  // Removes the five files writeFixture made before removing the folder.
  for (const char* name : {"/request.json", "/payload.json", "/signature.bin", "/public.pem", "/empty"}) {
    ::unlink((dir + name).c_str());
  }
  ::rmdir(dir.c_str());

  const double requestMiB = static_cast<double>(f.request.size()) / 1048576;
  std::printf("largest admissible request: %d files, %d with peer-to-peer descriptions\n", kFiles, f.described);
  std::printf("  manifest %zu bytes, request %zu bytes (%.2f MiB)\n", f.manifest.size(), f.request.size(), requestMiB);
  std::printf("medians of %d runs; peak resident size is the largest of the runs\n\n", runs);
  std::printf("%-46s %9s %9s %10s\n", "", "wall", "cpu", "peak RSS");
  auto row = [](const char* name, double wall, double cpu, long kib) {
    std::printf("%-46s %6.1f ms %6.1f ms", name, wall * 1e3, cpu * 1e3);
    // In-process rows pass 0, so they print no peak column.
    if (kib > 0) std::printf(" %6.1f MiB", static_cast<double>(kib) / 1024);
    std::printf("\n");
  };
  row("release-gate, whole process", gate.seconds, gate.cpu, gate.peakKiB);
  row("openssl pkeyutl -verify -rawin, whole process", verify.seconds, verify.cpu, verify.peakKiB);
  row("bare JSON parse of the payload, whole process", parse.seconds, parse.cpu, parse.peakKiB);
  row("/bin/true (process start)", start.seconds, start.cpu, start.peakKiB);
  row("unavoidable work, in-process", unavoidable.first, unavoidable.second, 0);
  std::printf("  (base64 decode, SHA-512 of the payload, one JSON pass)\n");
  row("admission (decide), in-process", decided.first, decided.second, 0);
  std::printf("\nratios (cpu time)\n");
  std::printf("  release-gate process / openssl verify process   %5.2f\n", gate.cpu / verify.cpu);
  std::printf("  release-gate process / bare JSON parse process  %5.2f\n", gate.cpu / parse.cpu);
  std::printf("  release-gate process / unavoidable work         %5.2f\n", gate.cpu / unavoidable.second);
  std::printf("  admission in-process / unavoidable work         %5.2f   (aim: at most 3)\n",
              decided.second / unavoidable.second);
  std::printf("ratios (wall time)\n");
  std::printf("  release-gate process / openssl verify process   %5.2f\n", gate.seconds / verify.seconds);
  std::printf("  release-gate process / bare JSON parse process  %5.2f\n", gate.seconds / parse.seconds);
  std::printf("  release-gate process / unavoidable work         %5.2f\n", gate.seconds / unavoidable.first);
  std::printf("  admission in-process / unavoidable work         %5.2f\n", decided.first / unavoidable.first);
  // Peak size in MiB over request size in MiB: a 20 MiB peak for a 5 MiB request prints 4.00.
  std::printf("memory\n  release-gate peak RSS / request size            %5.2f\n",
              static_cast<double>(gate.peakKiB) / 1024 / requestMiB);
  return 0;
}

// Reads the whole file into memory, then parses it once into a generic value; exit status 0 only
// if the parse succeeds.
int parseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  auto value = json::parse(content.str());
  return value ? 0 : 1;
}

}  // namespace

// Modes are tried in order: --parse and --write need exactly one argument, --measure at least
// three, and anything else goes to the benchmark library.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--parse") return parseFile(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--write") {
    writeFixture(argv[2]);
    return 0;
  }
  // argv[2] is the run count, argv[3] the input file and the rest the program and its arguments.
  if (argc >= 5 && std::string_view(argv[1]) == "--measure") {
    const Measured measured = measureHere(std::vector<std::string>(argv + 4, argv + argc), argv[3], std::atoi(argv[2]));
    std::printf("%.9f %.9f %ld\n", measured.seconds, measured.cpu, measured.peakKiB);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--compare") {
    // 21 runs by default, never fewer than 1.
    const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 21;
    char self[4096];
    // readlink does not terminate its output, so the size limit leaves one byte for the
    // terminating NUL added below.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) die("cannot find own executable");
    self[length] = '\0';
    return compare(runs, self);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
