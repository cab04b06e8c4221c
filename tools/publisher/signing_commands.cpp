// "keygen" and "sign": the Ed25519 key pair of a publisher and the signed
// envelope (base64 payload and signature) of a manifest file.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "publisher_support.hpp"
#include "foundation/base64/base64.hpp"
#include "foundation/crypto/random.hpp"
#include "foundation/errors/error.hpp"
#include "foundation/files/files.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/json/json.hpp"
#include "foundation/paths/lexical.hpp"

namespace publisher {
namespace {

using foundation::Error;
using foundation::fail;
using foundation::failErrno;
using foundation::Result;
using foundation::Status;
namespace files = foundation::files;

// The largest manifest a gate admits.
constexpr size_t kMaxManifestBytes = 4'194'304;
// A PEM private key is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFileBytes = 65'536;

// These deleters let unique_ptr free each OpenSSL object on every return path.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPointer = std::unique_ptr<BIO, BioFree>;

// Secret bytes are wiped before their memory is given back.
struct SecretText {
  // Copying is deleted so the holder cannot be duplicated into a second string that is never
  // wiped.
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Empties OpenSSL's error queue so stale entries do not carry over into later calls; the returned
// error carries only `what`, not OpenSSL's reason.
Error cryptoError(std::string_view what) {
  ERR_clear_error();
  return Error(std::string(what));
}

}  // namespace

// Shared by every command in this tool; status 1 marks a failure after the arguments were
// accepted.
int report(std::string_view command, const Error& error) {
  std::fprintf(stderr, "quillmar-publish %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               error.text().c_str());
  return 1;
}

namespace {

// Argument errors print the synopsis and the flag set's own usage and give status 2.
int usage(std::string_view command, const foundation::flags::FlagSet& flags, std::string_view synopsis) {
  std::fprintf(stderr, "usage: quillmar-publish %.*s %.*s\n%s", static_cast<int>(command.size()), command.data(),
               static_cast<int>(synopsis.size()), synopsis.data(), flags.usage().c_str());
  return 2;
}

// The text of a memory BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so its bytes are copied out before the BIO is
  // freed; a length of zero or less gives an empty string.
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// A new file holding `bytes` with `mode`, written under a temporary name and
// then linked into place, so the file is either complete or absent and an
// existing file is never replaced. The directory is flushed afterwards.
Status createFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string directory = foundation::paths::dir(path);
  std::string temporary;
  int fd = -1;
  // Up to 16 random names are tried. O_EXCL makes a name that is already present fail with EEXIST
  // and be tried again, while any other open error ends the call at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto random = foundation::crypto::randomHex(8);
    if (!random) return std::unexpected(random.error());
    temporary = foundation::paths::join(directory, "." + foundation::paths::base(path) + "." + *random + ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return failErrno(temporary);
  }
  if (fd < 0) return fail("no free temporary name beside " + path);
  files::Fd file(fd);
  // The open mode is reduced by the umask, so the mode is set again on the descriptor; under umask
  // 077, 0644 would otherwise be left as 0600.
  Status status = files::setMode(file.get(), mode, temporary);
  if (status) status = files::writeAll(file.get(), bytes, temporary);
  // Data is flushed before the link so the final name never shows a file whose bytes are not yet
  // stored.
  if (status) status = files::flushFile(file.get(), temporary);
  if (auto closed = file.close(temporary); !closed && status) status = closed;
  // link refuses a name that already exists, so unlike rename it leaves an existing key file as it
  // was and the call fails.
  if (status && ::link(temporary.c_str(), path.c_str()) != 0) status = failErrno(path);
  ::unlink(temporary.c_str());
  if (!status) return status;
  // The directory is synced only on success, so that the new name itself persists.
  return files::syncFolder(directory);
}

}  // namespace

// Opens through the parent folder's entry so a final symbolic link is not followed. A secret file
// with any group or other bit set, such as 0640, is refused, while 0600 passes.
Result<std::string> readBounded(const std::string& path, size_t limit, bool secret) {
  auto entry = files::entryAt(path);
  if (!entry) return std::unexpected(entry.error());
  auto file = entry->folder.openForReading(entry->name);
  if (!file) {
    if (file.error().is(files::kNotRegular)) return fail(path + ": not a regular file");
    return std::unexpected(file.error());
  }
  // A private key that other accounts can read is no longer private.
  if (secret && (file->status.st_mode & 077) != 0) {
    return fail(path + ": private key file is accessible to other accounts (chmod 600 it)");
  }
  // Whatever files::readBounded returns, a result longer than `limit` is refused here with the
  // limit in the message.
  auto bytes = files::readBounded(file->fd.get(), limit, static_cast<size_t>(file->status.st_size), path);
  if (!bytes) return bytes;
  if (bytes->size() > limit) return fail(path + ": larger than " + std::to_string(limit) + " bytes");
  return bytes;
}

namespace {

Result<KeyPointer> generateKey() {
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
    return fail(cryptoError("cannot generate an Ed25519 key"));
  }
  return KeyPointer(key);
}

// Refuses to prompt for a pass phrase: publisher keys are stored unencrypted
// in files only their owner can read.
int noPassphrase(char*, int, int, void*) { return -1; }

// The file text lives in a SecretText so it is wiped on every return. The memory BIO reads that
// text in place, and the key must be Ed25519 whatever type the PEM holds.
Result<KeyPointer> readPrivateKey(const std::string& path) {
  SecretText text;
  auto read = readBounded(path, kMaxKeyFileBytes, true);
  if (!read) return std::unexpected(read.error());
  text.text = std::move(*read);
  BioPointer bio(BIO_new_mem_buf(text.text.data(), static_cast<int>(text.text.size())));
  KeyPointer key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) return fail(cryptoError(path + ": not a PEM private key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return fail(path + ": not an Ed25519 private key");
  return key;
}

// Ed25519 signs the whole message in one call with no digest, hence the null digest and the
// one-shot EVP_DigestSign; anything but a 64-byte signature is refused.
Result<std::vector<uint8_t>> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  std::vector<uint8_t> signature(64);
  size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != signature.size()) {
    return fail(cryptoError("cannot sign"));
  }
  return signature;
}

}  // namespace

// The key object is freed when this returns; the caller gets only the signature bytes.
Result<std::vector<uint8_t>> signWithKeyFile(const std::string& keyPath, std::string_view message) {
  auto key = readPrivateKey(keyPath);
  if (!key) return std::unexpected(key.error());
  return sign(key->get(), message);
}

namespace {

// describe lists the members in order for the JSON encoder, so the output is
// {"payload":...,"signature":...}.
struct Envelope {
  std::string payload;
  std::string signature;
  template <class V>
  void describe(V& v) {
    v("payload", payload);
    v("signature", signature);
  }
};

}  // namespace

// Generates a key pair in memory, encodes both halves as PEM, and creates the two files, each
// refusing to replace an existing file.
int runKeygen(std::span<const std::string> arguments) {
  constexpr std::string_view kCommand = "keygen";
  foundation::flags::FlagSet flags;
  flags.text("private", "file for the private key (PEM, created with mode 0600; must not exist)");
  flags.text("public", "file for the public key (PEM \"PUBLIC KEY\", mode 0644; must not exist)");
  constexpr std::string_view kSynopsis = "--private <file> --public <file>";
  // No positionals are allowed, and both files must be named.
  if (!flags.parse(arguments) || !flags.positional().empty() || flags.value("private").empty() ||
      flags.value("public").empty()) {
    return usage(kCommand, flags, kSynopsis);
  }
  const std::string& privatePath = flags.value("private");
  const std::string& publicPath = flags.value("public");
  // Paths are compared after lexical cleaning, so "keys/../k.pem" and "k.pem" count as the same
  // file and are refused.
  if (foundation::paths::clean(privatePath) == foundation::paths::clean(publicPath)) {
    return report(kCommand, Error("the private and public key files must differ"));
  }

  auto key = generateKey();
  if (!key) return report(kCommand, key.error());
  BioPointer privateBio(BIO_new(BIO_s_mem()));
  BioPointer publicBio(BIO_new(BIO_s_mem()));
  // The private key is written with no cipher, so its PEM is unencrypted, matching the pass-phrase
  // refusal when it is read back.
  if (!privateBio || !publicBio ||
      PEM_write_bio_PrivateKey(privateBio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(publicBio.get(), key->get()) != 1) {
    return report(kCommand, cryptoError("cannot encode the key pair"));
  }
  SecretText privatePem;
  privatePem.text = bioText(privateBio.get());
  const std::string publicPem = bioText(publicBio.get());

  if (auto written = createFile(privatePath, privatePem.text, 0600); !written) return report(kCommand, written.error());
  if (auto written = createFile(publicPath, publicPem, 0644); !written) {
    // The private key just made has no public half on disk: take it back
    // rather than leave a key nobody can use.
    ::unlink(privatePath.c_str());
    return report(kCommand, written.error());
  }
  return 0;
}

int runSign(std::span<const std::string> arguments) {
  constexpr std::string_view kCommand = "sign";
  foundation::flags::FlagSet flags;
  flags.text("key", "the private key file (PEM, Ed25519)");
  constexpr std::string_view kSynopsis =
      "--key <private key file> <manifest file>\n"
      "writes {\"payload\":...,\"signature\":...} (standard base64) on standard output";
  // Exactly one positional, the manifest file, is accepted.
  if (!flags.parse(arguments) || flags.positional().size() != 1 || flags.value("key").empty()) {
    return usage(kCommand, flags, kSynopsis);
  }
  // The key is read before the manifest, so a key problem is reported first; the manifest is
  // capped at 4 MiB by kMaxManifestBytes.
  auto key = readPrivateKey(flags.value("key"));
  if (!key) return report(kCommand, key.error());
  auto manifest = readBounded(flags.positional()[0], kMaxManifestBytes, false);
  if (!manifest) return report(kCommand, manifest.error());
  auto signature = sign(key->get(), *manifest);
  if (!signature) return report(kCommand, signature.error());

  Envelope envelope;
  // The payload is the manifest's exact bytes in base64, so the signed bytes can be recovered from
  // the envelope unchanged.
  envelope.payload = foundation::base64::encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(manifest->data()), manifest->size()));
  envelope.signature = foundation::base64::encode(*signature);
  std::string line = foundation::json::encode(envelope);
  line.push_back('\n');
  if (auto written = files::writeAll(STDOUT_FILENO, line); !written) return report(kCommand, written.error());
  return 0;
}

}  // namespace publisher
