/*
 * Parses the bootstrap command line against a fixed flag table and runs one mode through
 * caller-supplied handlers. The kFlags table drives both the registration of flags with the parser
 * and, through Invocation, the rules for which flags may accompany which mode. dispatch tries the
 * modes in a fixed order: Kesra, registration, package phase, open-app preparation, group guard
 * and supervise. Only after those does it resolve a root for the installation modes, ending with
 * launch. A refusal writes only to standard error, a mode failure also emits an "error" record,
 * and the exit status is 0, 1, or 2 for a parse error.
 */
#include "bootstrap/command_line/dispatch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bootstrap/records/records.hpp"
#include "foundation/files/files.hpp"
#include "foundation/flags/flags.hpp"

namespace bootstrap::command_line {

using foundation::Error;
using foundation::fail;

namespace {

// The modes a flag cannot accompany.
enum RefusedWith : unsigned {
  // kKesra alone is tested with appeared rather than given, so a flag carrying it refuses a Kesra
  // mode even when its value is empty.
  kKesra = 1,            // counts when it appeared on the command line, whatever its value
  kRegistration = 2,     // counts when given
  kPackagePhase = 4,     // counts when given
  kOpenApp = 8,          // an installation transition: counts when given
  // A flag carrying all four bits can accompany none of these modes.
  kEveryMode = kKesra | kRegistration | kPackagePhase | kOpenApp,
};

// The mode a flag selects before the others are looked at, if any.
enum class Selects { nothing, kesra, registration };

// A switch, a flag with one text value, or a repeatable one.
enum class Kind { toggle, text, list };

// One flag's row: refusedWith is a mask of RefusedWith bits naming the modes it cannot join, and
// selects names the mode it routes to, if any.
struct FlagRule {
  const char* name;
  Kind kind;
  const char* help;
  unsigned refusedWith;
  Selects selects = Selects::nothing;
};

// Every flag once, in the order of the usage list.
constexpr FlagRule kFlags[] = {
    {"kesra-personal-library-cleanup", Kind::toggle, "retire exact redundant game copies for this registered account",
     0, Selects::kesra},
    {"kesra-writer-cancel", Kind::toggle, "cancel only this account's exact pending Kesra writer", 0, Selects::kesra},
    {"kesra-storage-read", Kind::toggle, "confirm a managed Kesra generation for its actual live launch", 0,
     Selects::kesra},
    {"kesra-personal-state-commit", Kind::toggle, "publish only an existing native Kesra decision for this account", 0,
     Selects::kesra},
    {"program-authorize-request", Kind::text, "explicit OS-authorized program installation", kEveryMode},
    {"program-install-request", Kind::text, "fixed OS program copy request", kEveryMode},
    {"owner-bind-request", Kind::text, "commit an OS-copied owner for this account", kEveryMode},
    {"install", Kind::text, "exact bundle directory", kEveryMode},
    {"root", Kind::text, "private per-user installation", 0},
    {"data", Kind::text, "player data outside installation", kKesra | kRegistration | kPackagePhase},
    {"expected-manifest", Kind::text, "SHA256 of exact local bundle", kKesra | kPackagePhase},
    {"machine-install", Kind::toggle, "install protected Windows baseline", kEveryMode},
    {"machine-uninstall", Kind::toggle, "remove protected baseline; preserve user data", kEveryMode},
    {"machine-registration-check", Kind::toggle, "read-only completed Windows registration check", kKesra,
     Selects::registration},
    {"machine-historical-finish", Kind::toggle, "confirm new Windows baseline and retain historical fallback", kKesra,
     Selects::registration},
    {"machine-uninstall-finish", Kind::text, "finish the explicit protected-baseline uninstall", kEveryMode},
    {"machine-package-phase", Kind::text, "closed native package installation phase", kKesra | kRegistration},
    {"launch", Kind::toggle, "launch owned installation", kKesra | kRegistration | kPackagePhase},
    {"open-app", Kind::text, "open individual application through Systems", kKesra | kRegistration | kPackagePhase},
    {"uninstall", Kind::toggle, "remove program, retain player data", kEveryMode},
    {"supervise", Kind::toggle, "one owned child described on stdin", kEveryMode},
    {"no-shortcut", Kind::toggle, "isolated installation", kKesra | kRegistration | kPackagePhase},
    {"group-guard", Kind::toggle, "private native group sentinel", kEveryMode},
    {"recover-owner", Kind::toggle, "resolve a recorded native owner", kEveryMode},
    {"argument", Kind::list, "explicit local launcher argument", kKesra | kRegistration | kPackagePhase},
};

// Each row is registered by its kind; only the list kind gets a per-value validator.
foundation::flags::FlagSet registerFlags() {
  foundation::flags::FlagSet set;
  for (const FlagRule& flag : kFlags) {
    switch (flag.kind) {
      case Kind::toggle:
        set.toggle(flag.name, flag.help);
        break;
      case Kind::text:
        set.text(flag.name, flag.help);
        break;
      case Kind::list:
        set.list(flag.name, flag.help, [](std::string_view value, const std::vector<std::string>& kept) -> Status {
          // A value containing NUL is refused, and so is any value once kMaxLauncherArguments are
          // kept, which caps the list at that many.
          if (value.find('\0') != std::string_view::npos || kept.size() >= kMaxLauncherArguments) {
            return fail("invalid launcher argument");
          }
          return {};
        });
        break;
    }
  }
  return set;
}

// Holds the FlagSet by reference, so it must not outlive the flags parsed in dispatch.
class Invocation {
 public:
  Invocation(const foundation::flags::FlagSet& flags, size_t argumentCount)
      : flags_(flags), argumentCount_(argumentCount) {}

  // A switch is given when on, a list when it holds a value, a text flag when
  // not empty.
  bool given(const FlagRule& flag) const {
    switch (flag.kind) {
      case Kind::toggle:
        return flags_.on(flag.name);
      case Kind::list:
        return !flags_.values(flag.name).empty();
      case Kind::text:
        break;
    }
    // A text flag given as "--root=" has an empty value and so counts as not given.
    return !flags_.value(flag.name).empty();
  }
  bool given(std::string_view name) const { return given(rule(name)); }
  // Whether a flag that cannot accompany `mode` is there: given, or for the
  // Kesra modes merely on the command line.
  bool refusedWith(RefusedWith mode) const {
    for (const FlagRule& flag : kFlags) {
      if ((flag.refusedWith & mode) == 0) continue;
      // For example "--data=" next to a Kesra flag appeared and is refused, while next to a
      // package phase it is not given and is allowed.
      if (mode == kKesra ? flags_.appeared(flag.name) : given(flag)) return true;
    }
    return false;
  }
  // How many flags that select `mode` are given.
  int selecting(Selects mode) const {
    int count = 0;
    // runKesra uses this count to demand exactly one Kesra flag, and runRegistration to allow at
    // most one registration flag.
    for (const FlagRule& flag : kFlags) count += flag.selects == mode && given(flag) ? 1 : 0;
    return count;
  }
  const std::string& text(const char* name) const { return flags_.value(name); }
  bool hasPositional() const { return !flags_.positional().empty(); }
  bool noArgumentsAtAll() const { return argumentCount_ == 0; }

 private:
  // Linear lookup by exact name in kFlags.
  static const FlagRule& rule(std::string_view name) {
    for (const FlagRule& flag : kFlags) {
      if (name == flag.name) return flag;
    }
    // Every name asked for is one of the table's; reaching here is a fault of this file.
    std::abort();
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
  // The event is emitted before the message is written to standard error.
  records::emit("error", {{"message", foundation::json::Value::string(error.text())}});
  console.writeError(error.text() + "\n");
  return 1;
}

int finish(const Console& console, const Status& status) { return status ? 0 : failMode(console, status.error()); }

int runKesra(const Invocation& invocation, const Handlers& handlers, const Console& console) {
  // Exactly one Kesra flag, no positional argument, a given root, and no Kesra-refused flag
  // present in any form; two Kesra flags together are refused.
  if (invocation.selecting(Selects::kesra) != 1 || invocation.hasPositional() || !invocation.given("root") ||
      invocation.refusedWith(kKesra)) {
    return refuse(console, "Kesra personal replacement cannot be combined with another operation");
  }
  const std::string& root = invocation.text("root");
  // Since exactly one Kesra flag is given, only one branch can match; storage read is the one left
  // when the other three are absent.
  Result<std::string> result = [&] {
    if (invocation.given("kesra-personal-state-commit")) return handlers.kesraPersonalStateCommit(root, console.input);
    if (invocation.given("kesra-personal-library-cleanup")) {
      return handlers.kesraPersonalLibraryCleanup(root, console.input);
    }
    if (invocation.given("kesra-writer-cancel")) return handlers.kesraWriterCancel(root, console.input);
    return handlers.kesraStorageRead(root, console.input);
  }();
  // Kesra failures go through refuse, so they emit no "error" event; a success prints the
  // handler's text on standard output.
  if (!result) return refuse(console, result.error().text());
  console.writeOut(*result + "\n");
  return 0;
}

int runRegistration(const Invocation& invocation, const Console& console) {
  // Every path refuses, because neither registration mode is available on this platform; the bound
  // of more than one allows the single flag that routed here.
  if (invocation.selecting(Selects::registration) > 1 || invocation.hasPositional() ||
      invocation.refusedWith(kRegistration)) {
    return refuse(console, "registration completion cannot be combined with another operation");
  }
  if (invocation.given("machine-historical-finish")) {
    return refuse(console, "Windows historical setup completion is unavailable on this platform");
  }
  return refuse(console, "Windows registration completion is unavailable on this platform");
}

// The first input line is decoded as JSON. A read error or end of input gives the unavailable
// message, and joinReadError decides whether the read error's text is joined to it.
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
  // Help prints usage to standard error with status 0; any other parse error prints the message
  // and usage with status 2.
  if (auto parsed = flags.parse(arguments); !parsed) {
    if (parsed.error().is(foundation::flags::kHelpRequested)) {
      console.writeError("Usage of quillmar-bootstrap:\n" + flags.usage());
      return 0;
    }
    console.writeError(parsed.error().text() + "\nUsage of quillmar-bootstrap:\n" + flags.usage());
    return 2;
  }
  // The raw argument count is kept so that a bare invocation with no arguments launches.
  const Invocation invocation(flags, arguments.size());
  LaunchState state;
  state.launcherArguments = flags.values("argument");

  // Kesra modes.
  if (invocation.selecting(Selects::kesra) > 0) return runKesra(invocation, handlers, console);
  // Registration modes.
  if (invocation.selecting(Selects::registration) > 0) return runRegistration(invocation, console);
  // Native package phase.
  if (invocation.given("machine-package-phase")) {
    if (invocation.hasPositional() || invocation.refusedWith(kPackagePhase)) {
      return refuse(console, "native package phase cannot be combined with another operation");
    }
    // The root text is passed as given, possibly empty, because the default root is only resolved
    // further down.
    auto status = handlers.machinePackagePhase(invocation.text("root"), invocation.text("machine-package-phase"),
                                               console.input);
    return status ? 0 : refuse(console, status.error().text());
  }
  // Individual application.
  if (invocation.given("open-app")) {
    // Every flag carrying kOpenApp, which includes group-guard, supervise and the install modes,
    // is refused, so an accepted open-app always reaches the launch branch.
    if (invocation.refusedWith(kOpenApp)) {
      return refuse(console, "individual launch cannot be combined with an installation transition");
    }
    auto request = handlers.newIndividualWindowRequest(invocation.text("open-app"));
    if (!request) return refuse(console, request.error().text());
    // Only the intent is recorded here; the window opens in the background when launch runs.
    state.windowIntents = {*request};
    state.windowBackground = true;
  }
  // Group guard.
  if (invocation.given("group-guard")) {
    // The reader is handed to the handler after the first line, so the handler continues with the
    // next line of input.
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
  // An empty or absent root is derived from the executable's path.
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
    // The lock result stays in scope until recoverOwner returns.
    return finish(console, handlers.recoverOwner(root));
  }
  if (invocation.given("install")) {
    if (!invocation.given("data")) return failMode(console, Error("data directory required"));
    // expected-manifest may be empty, and a shortcut is requested unless no-shortcut is given.
    InstallRequest request{invocation.text("install"), root, invocation.text("data"),
                           invocation.text("expected-manifest"), !invocation.given("no-shortcut")};
    return finish(console, handlers.install(request));
  }
  if (invocation.given("uninstall")) return finish(console, handlers.uninstall(root));
  // open-app reaches this branch with state already filled, and so does a bare invocation.
  if (invocation.given("launch") || invocation.given("open-app") || invocation.noArgumentsAtAll()) {
    // Launch: a running machine application may take the request itself.
    auto forwarded = handlers.forwardManagedMachineWindow(root, state);
    if (!forwarded) return failMode(console, forwarded.error());
    // true means a running application took the request, so the process exits 0 without launching.
    if (*forwarded) return 0;
    return finish(console, handlers.launch(root, state));
  }
  // Any other combination, such as only --root, ends here.
  return failMode(console, Error("choose install, launch or uninstall"));
}

Console processConsole() {
  // What cannot be written to the console is lost; there is nowhere else to say so.
  auto writer = [](int fd) { return [fd](std::string_view bytes) { (void)foundation::files::writeAll(fd, bytes); }; };
  return Console{STDIN_FILENO, writer(STDOUT_FILENO), writer(STDERR_FILENO)};
}

}  // namespace bootstrap::command_line
