#include "bootstrap/command_line/dispatch.hpp"

#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "bootstrap/records/records.hpp"
#include "foundation/files/files.hpp"
#include "foundation/flags/flags.hpp"

namespace bootstrap::command_line {

using foundation::Error;
using foundation::fail;

namespace {

constexpr const char* kKesraSwitches[] = {"kesra-personal-library-cleanup", "kesra-writer-cancel",
                                          "kesra-storage-read", "kesra-personal-state-commit"};

foundation::flags::FlagSet registerFlags() {
  foundation::flags::FlagSet set;
  set.toggle("kesra-personal-library-cleanup", "retire exact redundant game copies for this registered account");
  set.toggle("kesra-writer-cancel", "cancel only this account's exact pending Kesra writer");
  set.toggle("kesra-storage-read", "confirm a managed Kesra generation for its actual live launch");
  set.toggle("kesra-personal-state-commit", "publish only an existing native Kesra decision for this account");
  set.text("program-authorize-request", "explicit OS-authorized program installation");
  set.text("program-install-request", "fixed OS program copy request");
  set.text("owner-bind-request", "commit an OS-copied owner for this account");
  set.text("install", "exact bundle directory");
  set.text("root", "private per-user installation");
  set.text("data", "player data outside installation");
  set.text("expected-manifest", "SHA256 of exact local bundle");
  set.toggle("machine-install", "install protected Windows baseline");
  set.toggle("machine-uninstall", "remove protected baseline; preserve user data");
  set.toggle("machine-registration-check", "read-only completed Windows registration check");
  set.toggle("machine-historical-finish", "confirm new Windows baseline and retain historical fallback");
  set.text("machine-uninstall-finish", "finish the explicit protected-baseline uninstall");
  set.text("machine-package-phase", "closed native package installation phase");
  set.toggle("launch", "launch owned installation");
  set.text("open-app", "open individual application through Systems");
  set.toggle("uninstall", "remove program, retain player data");
  set.toggle("supervise", "one owned child described on stdin");
  set.toggle("no-shortcut", "isolated installation");
  set.toggle("group-guard", "private native group sentinel");
  set.toggle("recover-owner", "resolve a recorded native owner");
  set.list("argument", "explicit local launcher argument",
           [](std::string_view value, const std::vector<std::string>& kept) -> Status {
             if (value.find('\0') != std::string_view::npos || kept.size() >= kMaxLauncherArguments) {
               return fail("invalid launcher argument");
             }
             return {};
           });
  return set;
}

class Invocation {
 public:
  Invocation(const foundation::flags::FlagSet& flags, size_t argumentCount)
      : flags_(flags), argumentCount_(argumentCount) {}

  // A switch is given when on, a text flag when not empty.
  bool given(const char* name) const {
    if (isSwitch(name)) return flags_.on(name);
    if (std::string_view(name) == "argument") return !flags_.values(name).empty();
    return !flags_.value(name).empty();
  }
  bool anyGiven(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
      if (given(name)) return true;
    }
    return false;
  }
  const std::string& text(const char* name) const { return flags_.value(name); }
  bool appeared(const char* name) const { return flags_.appeared(name); }
  bool hasPositional() const { return !flags_.positional().empty(); }
  bool noArgumentsAtAll() const { return argumentCount_ == 0; }
  const foundation::flags::FlagSet& flags() const { return flags_; }

 private:
  static bool isSwitch(std::string_view name) {
    for (const char* toggle :
         {"kesra-personal-library-cleanup", "kesra-writer-cancel", "kesra-storage-read",
          "kesra-personal-state-commit", "machine-install", "machine-uninstall", "machine-registration-check",
          "machine-historical-finish", "launch", "uninstall", "supervise", "no-shortcut", "group-guard",
          "recover-owner"}) {
      if (name == toggle) return true;
    }
    return false;
  }
  const foundation::flags::FlagSet& flags_;
  size_t argumentCount_;
};

// Steps that end with a plain message: standard error only, status 1.
int refuse(const Console& console, std::string_view message) {
  console.writeError(std::string(message) + "\n");
  return 1;
}

// Steps that end with a mode's failure: the "error" event, then standard error.
int failMode(const Console& console, const Error& error) {
  records::emit("error", {{"message", foundation::json::Value::string(error.text())}});
  console.writeError(error.text() + "\n");
  return 1;
}

int finish(const Console& console, const Status& status) { return status ? 0 : failMode(console, status.error()); }

int runKesra(const Invocation& invocation, const Handlers& handlers, const Console& console) {
  int set = 0;
  for (const char* name : kKesraSwitches) set += invocation.given(name) ? 1 : 0;
  bool foreignFlag = false;
  for (const char* name :
       {"program-authorize-request", "program-install-request", "owner-bind-request", "install", "data",
        "expected-manifest", "machine-install", "machine-uninstall", "machine-registration-check",
        "machine-historical-finish", "machine-uninstall-finish", "machine-package-phase", "launch", "open-app",
        "uninstall", "supervise", "no-shortcut", "group-guard", "recover-owner", "argument"}) {
    foreignFlag = foreignFlag || invocation.appeared(name);
  }
  if (set != 1 || invocation.hasPositional() || !invocation.given("root") || foreignFlag) {
    return refuse(console, "Kesra personal replacement cannot be combined with another operation");
  }
  const std::string& root = invocation.text("root");
  Result<std::string> result = [&] {
    if (invocation.given("kesra-personal-state-commit")) return handlers.kesraPersonalStateCommit(root, console.input);
    if (invocation.given("kesra-personal-library-cleanup")) {
      return handlers.kesraPersonalLibraryCleanup(root, console.input);
    }
    if (invocation.given("kesra-writer-cancel")) return handlers.kesraWriterCancel(root, console.input);
    return handlers.kesraStorageRead(root, console.input);
  }();
  if (!result) return refuse(console, result.error().text());
  console.writeOut(*result + "\n");
  return 0;
}

int runRegistration(const Invocation& invocation, const Console& console) {
  const bool both = invocation.given("machine-registration-check") && invocation.given("machine-historical-finish");
  if (both || invocation.hasPositional() ||
      invocation.anyGiven({"launch", "group-guard", "supervise", "machine-install", "machine-uninstall",
                           "machine-uninstall-finish", "machine-package-phase", "recover-owner", "uninstall",
                           "install", "data", "program-install-request", "program-authorize-request",
                           "owner-bind-request", "open-app", "no-shortcut", "argument"})) {
    return refuse(console, "registration completion cannot be combined with another operation");
  }
  if (invocation.given("machine-historical-finish")) {
    return refuse(console, "Windows historical setup completion is unavailable on this platform");
  }
  return refuse(console, "Windows registration completion is unavailable on this platform");
}

template <class Decoded>
Result<Decoded> firstLine(LineReader& reader, const char* unavailable, bool joinReadError) {
  auto line = reader.next();
  if (!line) {
    return joinReadError ? fail(Error::join(Error(unavailable), line.error())) : fail(unavailable);
  }
  if (!*line) return fail(unavailable);
  Decoded decoded;
  if (auto status = foundation::json::decode(**line, decoded); !status) return std::unexpected(status.error());
  return decoded;
}

}  // namespace

int dispatch(std::span<const std::string> arguments, const Handlers& handlers, const Console& console) {
  // Flags.
  foundation::flags::FlagSet flags = registerFlags();
  if (auto parsed = flags.parse(arguments); !parsed) {
    if (parsed.error().is(foundation::flags::kHelpRequested)) {
      console.writeError("Usage of quillmar-bootstrap:\n" + flags.usage());
      return 0;
    }
    console.writeError(parsed.error().text() + "\nUsage of quillmar-bootstrap:\n" + flags.usage());
    return 2;
  }
  const Invocation invocation(flags, arguments.size());
  LaunchState state;
  state.launcherArguments = flags.values("argument");

  // Kesra modes.
  for (const char* name : kKesraSwitches) {
    if (invocation.given(name)) return runKesra(invocation, handlers, console);
  }
  // Registration modes.
  if (invocation.anyGiven({"machine-registration-check", "machine-historical-finish"})) {
    return runRegistration(invocation, console);
  }
  // Native package phase.
  if (invocation.given("machine-package-phase")) {
    if (invocation.hasPositional() ||
        invocation.anyGiven({"launch", "group-guard", "supervise", "machine-install", "machine-uninstall",
                             "machine-uninstall-finish", "recover-owner", "uninstall", "install", "data",
                             "expected-manifest", "program-install-request", "program-authorize-request",
                             "owner-bind-request", "open-app", "no-shortcut", "argument"})) {
      return refuse(console, "native package phase cannot be combined with another operation");
    }
    auto status = handlers.machinePackagePhase(invocation.text("root"), invocation.text("machine-package-phase"),
                                               console.input);
    return status ? 0 : refuse(console, status.error().text());
  }
  // Individual application.
  if (invocation.given("open-app")) {
    if (invocation.anyGiven({"group-guard", "supervise", "machine-install", "machine-uninstall",
                             "machine-uninstall-finish", "recover-owner", "uninstall", "install",
                             "program-install-request", "program-authorize-request", "owner-bind-request"})) {
      return refuse(console, "individual launch cannot be combined with an installation transition");
    }
    auto request = handlers.newIndividualWindowRequest(invocation.text("open-app"));
    if (!request) return refuse(console, request.error().text());
    state.windowIntents = {*request};
    state.windowBackground = true;
  }
  // Group guard.
  if (invocation.given("group-guard")) {
    LineReader reader(console.input);
    auto guard = firstLine<supervision::GuardSpec>(reader, "guard specification unavailable", false);
    if (!guard) return failMode(console, guard.error());
    return finish(console, handlers.groupGuard(reader, *guard));
  }
  // Supervise.
  if (invocation.given("supervise")) {
    LineReader reader(console.input);
    auto spec = firstLine<supervision::Spec>(reader, "launch specification unavailable", true);
    if (!spec) return failMode(console, spec.error());
    return finish(console, handlers.supervise(reader, *spec));
  }
  // Default root.
  std::string root = invocation.text("root");
  if (root.empty()) {
    auto executable = handlers.executablePath();
    if (!executable) return failMode(console, Error("cannot find executable path"));
    root = handlers.defaultInstallationRoot(*executable);
  }
  // The first given mode.
  if (invocation.given("owner-bind-request")) {
    return finish(console, handlers.ownerBind(root, invocation.text("owner-bind-request")));
  }
  if (invocation.given("program-authorize-request")) {
    return finish(console, handlers.programAuthorize(root, invocation.text("program-authorize-request")));
  }
  if (invocation.given("program-install-request")) {
    return finish(console, handlers.programInstall(root, invocation.text("program-install-request")));
  }
  if (invocation.given("machine-install")) return failMode(console, Error("use the native OS package installer"));
  if (invocation.given("machine-uninstall")) return finish(console, handlers.machineUninstall(root));
  if (invocation.given("machine-uninstall-finish")) {
    return failMode(console, Error("Windows machine uninstall completion only"));
  }
  if (invocation.given("recover-owner")) {
    auto lock = records::installationLock(root);
    if (!lock) return failMode(console, lock.error());
    return finish(console, handlers.recoverOwner(root));
  }
  if (invocation.given("install")) {
    if (!invocation.given("data")) return failMode(console, Error("data directory required"));
    InstallRequest request{invocation.text("install"), root, invocation.text("data"),
                           invocation.text("expected-manifest"), !invocation.given("no-shortcut")};
    return finish(console, handlers.install(request));
  }
  if (invocation.given("uninstall")) return finish(console, handlers.uninstall(root));
  if (invocation.given("launch") || invocation.given("open-app") || invocation.noArgumentsAtAll()) {
    // Launch: a running machine application may take the request itself.
    auto forwarded = handlers.forwardManagedMachineWindow(root, state);
    if (!forwarded) return failMode(console, forwarded.error());
    if (*forwarded) return 0;
    return finish(console, handlers.launch(root, state));
  }
  return failMode(console, Error("choose install, launch or uninstall"));
}

Console processConsole() {
  // What cannot be written to the console is lost; there is nowhere else to say so.
  auto writer = [](int fd) { return [fd](std::string_view bytes) { (void)foundation::files::writeAll(fd, bytes); }; };
  return Console{STDIN_FILENO, writer(STDOUT_FILENO), writer(STDERR_FILENO)};
}

}  // namespace bootstrap::command_line
