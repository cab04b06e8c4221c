/*
 * Tests command-line dispatch: choosing one mode from the arguments, refusing flag combinations,
 * and reporting errors with status 1 for refusals and failures or status 2 for syntax errors.
 * invoke() fills every handler with a stub that records which mode ran and which root or entry it
 * was given. It feeds standard input through a pipe and captures standard output, standard error
 * and record events. Most tests call invoke() and compare the resulting Outcome. The last two
 * build a minimal Handlers by hand to inspect the LaunchState passed to launch.
 */
#include "bootstrap/command_line/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "bootstrap/records/records.hpp"

namespace bootstrap::command_line {
namespace {

// Everything one dispatch leaves observable, starting from status -1 and empty strings until
// dispatch has run.
struct Outcome {
  int status = -1;
  std::string out;   // standard output: event lines and Kesra results
  std::string err;   // standard error
  std::string mode;  // the handler that ran, "" when none
  std::string root;  // the root it was given
};

// The whole input is written before dispatch reads anything, so it must fit in the pipe's buffer.
// Closing the write end lets the reader see end of input after it.
Outcome invoke(std::vector<std::string> arguments, std::string input = "") {
  Outcome run;
  Handlers handlers;
  auto record = [&run](const char* mode, const std::string& root) {
    run.mode = mode;
    run.root = root;
  };
  auto kesra = [&](const char* mode) {
    // mode is captured by value because it is the parameter of the factory lambda, which has
    // already returned when dispatch calls the handler.
    return [&, mode](const std::string& root, int) -> Result<std::string> {
      record(mode, root);
      return std::string("{\"ok\":true}");
    };
  };
  handlers.kesraPersonalStateCommit = kesra("kesra-commit");
  handlers.kesraPersonalLibraryCleanup = kesra("kesra-cleanup");
  handlers.kesraWriterCancel = kesra("kesra-cancel");
  handlers.kesraStorageRead = kesra("kesra-read");
  handlers.machinePackagePhase = [&](const std::string& root, const std::string&, int) -> Status {
    record("package-phase", root);
    return {};
  };
  handlers.groupGuard = [&](LineReader&, const supervision::GuardSpec& guard) -> Status {
    record("group-guard", guard.spec.entry);
    return {};
  };
  handlers.supervise = [&](LineReader&, const supervision::Spec& spec) -> Status {
    record("supervise", spec.entry);
    return {};
  };
  auto requestMode = [&](const char* mode) {
    return [&, mode](const std::string& root, const std::string&) -> Status {
      record(mode, root);
      return {};
    };
  };
  handlers.ownerBind = requestMode("owner-bind");
  handlers.programAuthorize = requestMode("program-authorize");
  handlers.programInstall = requestMode("program-install");
  handlers.machineUninstall = [&](const std::string& root) -> Status {
    record("machine-uninstall", root);
    return {};
  };
  handlers.recoverOwner = [&](const std::string& root) -> Status {
    record("recover-owner", root);
    return {};
  };
  handlers.install = [&](const InstallRequest& request) -> Status {
    record("install", request.root);
    return {};
  };
  handlers.uninstall = [&](const std::string& root) -> Status {
    record("uninstall", root);
    return {};
  };
  // Always returns false, so launches are never forwarded and the launch handler runs.
  handlers.forwardManagedMachineWindow = [](const std::string&, const LaunchState&) -> Result<bool> { return false; };
  handlers.launch = [&](const std::string& root, const LaunchState&) -> Status {
    record("launch", root);
    return {};
  };
  handlers.newIndividualWindowRequest = [](const std::string& value) -> Result<supervision::ManagedWindowRequest> {
    // The value "bad" fails here, which gives PlainRefusals its "invalid individual application"
    // case.
    if (value == "bad") return foundation::fail("invalid individual application");
    return supervision::ManagedWindowRequest{1, "launch-app", "", value, ""};
  };
  handlers.executablePath = [] { return Result<std::string>("/opt/app/quillmar-bootstrap"); };
  // Every mode that takes a root and was given no --root receives this "/opt/app".
  handlers.defaultInstallationRoot = [](const std::string&) { return std::string("/opt/app"); };

  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  Console console{fds[0], [&](std::string_view bytes) { run.out += bytes; },
                  [&](std::string_view bytes) { run.err += bytes; }};
  // Events go to the same string as standard output, so the order of events and printed lines is
  // kept.
  records::setEventSink([&](std::string_view line) { run.out += line; });
  run.status = dispatch(arguments, handlers, console);
  // Clears the sink so a later test never writes into this Outcome after it is gone.
  records::setEventSink(nullptr);
  ::close(fds[0]);
  return run;
}

// The exact single line that the "error" event is expected to print for a message.
std::string errorEvent(const std::string& message) { return "{\"event\":\"error\",\"message\":\"" + message + "\"}\n"; }

// Each row pairs an argument list with the handler that must run and the root it receives. No
// arguments at all runs launch, and a switch set to false does not select its mode. The package
// phase without --root receives "" rather than the default root.
TEST(Dispatch, ChoosesTheMode) {
  const struct {
    std::vector<std::string> arguments;
    std::string mode;
    std::string root;
  } cases[] = {
      {{}, "launch", "/opt/app"},
      {{"--launch", "--root", "/r"}, "launch", "/r"},
      {{"--open-app", "store", "--launch"}, "launch", "/opt/app"},
      {{"--install=/b", "--data=/d", "--uninstall", "--root=/r"}, "install", "/r"},
      {{"--uninstall", "--recover-owner=false"}, "uninstall", "/opt/app"},
      {{"-uninstall"}, "uninstall", "/opt/app"},
      {{"--owner-bind-request=/q", "--install=/b"}, "owner-bind", "/opt/app"},
      {{"--program-install-request", "/q", "--program-authorize-request", "/p"}, "program-authorize", "/opt/app"},
      {{"--machine-uninstall", "--uninstall"}, "machine-uninstall", "/opt/app"},
      {{"--machine-package-phase=begin", "--root=/m"}, "package-phase", "/m"},
      {{"--machine-package-phase=begin"}, "package-phase", ""},
      {{"--kesra-storage-read", "--root=/r"}, "kesra-read", "/r"},
      {{"--kesra-writer-cancel", "--root=/r", "--kesra-storage-read=false"}, "kesra-cancel", "/r"},
  };
  for (const auto& c : cases) {
    Outcome run = invoke(c.arguments);
    EXPECT_EQ(run.status, 0) << c.mode << ": " << run.err;
    EXPECT_EQ(run.mode, c.mode);
    EXPECT_EQ(run.root, c.root) << c.mode;
  }
}

TEST(Dispatch, KesraResultIsOneLine) {
  Outcome run = invoke({"--kesra-personal-state-commit", "--root=/r"});
  // The handler's JSON result is printed once, followed by a newline.
  EXPECT_EQ(run.out, "{\"ok\":true}\n");
}

// Refusals that print only the message on standard error, with status 1 and no event.
TEST(Dispatch, PlainRefusals) {
  const std::string kesra = "Kesra personal replacement cannot be combined with another operation";
  const std::string registration = "registration completion cannot be combined with another operation";
  const std::string phase = "native package phase cannot be combined with another operation";
  const std::string individual = "individual launch cannot be combined with an installation transition";
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--kesra-storage-read", "--root=/r", "--kesra-writer-cancel"}, kesra},
      {{"--kesra-storage-read"}, kesra},
      {{"--kesra-storage-read", "--root=/r", "positional"}, kesra},
      {{"--kesra-storage-read", "--root=/r", "--argument=x"}, kesra},
      {{"--kesra-storage-read", "--root=/r", "--launch=false"}, kesra},
      {{"--kesra-storage-read", "--root=/r", "--data="}, kesra},
      {{"--machine-registration-check", "--machine-historical-finish"}, registration},
      {{"--machine-registration-check", "--argument=x"}, registration},
      {{"--machine-historical-finish", "extra"}, registration},
      {{"--machine-registration-check", "--expected-manifest=abc", "--root=/r"},
       "Windows registration completion is unavailable on this platform"},
      {{"--machine-historical-finish"}, "Windows historical setup completion is unavailable on this platform"},
      {{"--machine-package-phase=begin", "--expected-manifest=abc"}, phase},
      {{"--machine-package-phase=begin", "--open-app=store"}, phase},
      {{"--open-app=store", "--install=/b"}, individual},
      {{"--open-app=store", "--supervise"}, individual},
      {{"--open-app=bad"}, "invalid individual application"},
  };
  for (const auto& c : cases) {
    Outcome run = invoke(c.arguments);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.mode, "") << c.message;
  }
}

// Each flag beside each mode that refuses company: refused exactly when the
// rules name it. Beside a Kesra switch a flag counts when it appeared at all,
// elsewhere when it was given.
TEST(Dispatch, EachFlagBesideTheModesThatRefuseCompany) {
  // Flags that take no value.
  const std::vector<std::string> toggles = {"machine-install", "machine-uninstall", "machine-registration-check",
                                            "machine-historical-finish", "launch", "uninstall", "supervise",
                                            "no-shortcut", "group-guard", "recover-owner"};
  // Flags that take a text value.
  const std::vector<std::string> texts = {"program-authorize-request", "program-install-request", "owner-bind-request",
                                          "install", "root", "data", "expected-manifest", "machine-uninstall-finish",
                                          "machine-package-phase", "open-app", "argument"};
  const std::set<std::string> transitions = {"group-guard", "supervise", "machine-install", "machine-uninstall",
                                             "machine-uninstall-finish", "recover-owner", "uninstall", "install",
                                             "program-install-request", "program-authorize-request",
                                             "owner-bind-request"};
  // Each set grows from the one before: the package phase also refuses launch-related flags.
  // Registration allows an expected manifest but refuses the other two completion modes, and Kesra
  // refuses every other mode.
  std::set<std::string> besidePhase = transitions;
  besidePhase.insert({"launch", "data", "expected-manifest", "open-app", "no-shortcut", "argument"});
  std::set<std::string> besideRegistration = besidePhase;
  besideRegistration.erase("expected-manifest");
  besideRegistration.insert({"machine-package-phase", "machine-historical-finish"});
  std::set<std::string> besideKesra = besidePhase;
  besideKesra.insert({"machine-package-phase", "machine-registration-check", "machine-historical-finish"});
  const struct {
    std::vector<std::string> arguments;
    std::string refusal;
    std::set<std::string> refused;
    // Skipped because dispatch decides that flag's own mode before this one's. For the Kesra row,
    // "root" is skipped as already present.
    std::set<std::string> decidedEarlier;  // flags whose own mode is looked at first
    bool emptyValues;                      // offer each flag switched off or empty
  } modes[] = {
      {{"--kesra-storage-read", "--root=/r"}, "Kesra personal replacement cannot be combined with another operation",
       besideKesra, {"root"}, true},
      {{"--machine-registration-check"}, "registration completion cannot be combined with another operation",
       besideRegistration, {"machine-registration-check"}, false},
      {{"--machine-package-phase=begin"}, "native package phase cannot be combined with another operation", besidePhase,
       {"machine-package-phase", "machine-registration-check", "machine-historical-finish"}, false},
      {{"--open-app=store"}, "individual launch cannot be combined with an installation transition", transitions,
       {"open-app", "machine-package-phase", "machine-registration-check", "machine-historical-finish"}, false},
  };
  for (const auto& mode : modes) {
    for (const auto& [names, isToggle] : {std::pair{&toggles, true}, std::pair{&texts, false}}) {
      for (const std::string& name : *names) {
        // For example, beside "--open-app=store" a bare "--launch" is not in transitions, so it
        // must run without this refusal.
        if (mode.decidedEarlier.contains(name)) continue;
        std::string flag = "--" + name;
        if (mode.emptyValues) {
          // With emptyValues, toggles are offered as "=false" and texts as "=", so the Kesra row
          // shows that a flag's mere appearance counts.
          flag += isToggle ? "=false" : "=";
        } else if (!isToggle) {
          flag += "=v";
        }
        std::vector<std::string> arguments = mode.arguments;
        arguments.push_back(flag);
        // Refusal is recognised only by the exact message on standard error; any other outcome
        // counts as not refused.
        const bool refused = invoke(arguments).err == mode.refusal + "\n";
        EXPECT_EQ(refused, mode.refused.contains(name)) << mode.arguments[0] << " " << flag;
      }
    }
  }
}

// Failures of the dispatcher itself in the later steps: the "error" event, then standard error.
TEST(Dispatch, ModeFailures) {
  // Unlike plain refusals, these print an "error" event on standard output before the message on
  // standard error. A lone "--root=/r" fails here even though no arguments at all run launch.
  const struct {
    std::vector<std::string> arguments;
    std::string input;
    std::string message;
  } cases[] = {
      {{"--root=/r"}, "", "choose install, launch or uninstall"},
      {{"--argument=x"}, "", "choose install, launch or uninstall"},
      {{"--install=/b"}, "", "data directory required"},
      {{"--machine-install"}, "", "use the native OS package installer"},
      {{"--machine-uninstall-finish=x"}, "", "Windows machine uninstall completion only"},
      {{"--supervise"}, "", "launch specification unavailable"},
      {{"--group-guard"}, "", "guard specification unavailable"},
  };
  for (const auto& c : cases) {
    Outcome run = invoke(c.arguments, c.input);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, errorEvent(c.message));
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.mode, "");
  }
}

TEST(Dispatch, SpecificationLines) {
  // Only the first line is taken as the specification; the following "stop" line is not part of
  // it.
  Outcome supervise = invoke({"--supervise"}, "{\"entry\":\"/bin/app\"}\nstop\n");
  EXPECT_EQ(supervise.mode, "supervise");
  EXPECT_EQ(supervise.root, "/bin/app");
  // A line ending in "\r\n" is accepted.
  Outcome guard = invoke({"--group-guard"}, "{\"spec\":{\"entry\":\"/bin/app\"},\"env\":[]}\r\n");
  EXPECT_EQ(guard.mode, "group-guard");
  // A non-string entry fails to parse and produces an error event without running the handler.
  Outcome broken = invoke({"--supervise"}, "{\"entry\":7}\n");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.mode, "");
  EXPECT_NE(broken.out.find("\"event\":\"error\""), std::string::npos);
}

TEST(Dispatch, SyntaxErrorsAndHelp) {
  std::vector<std::string> many;
  // 33 launcher arguments are refused with status 2.
  for (int i = 0; i < 33; ++i) many.push_back("--argument=a" + std::to_string(i));
  Outcome tooMany = invoke(many);
  EXPECT_EQ(tooMany.status, 2);
  EXPECT_NE(tooMany.err.find("invalid launcher argument"), std::string::npos);
  // Dropping one leaves 32 launcher arguments, which are accepted, plus "--launch", for 33
  // arguments in total.
  many.pop_back();
  many.push_back("--launch");
  EXPECT_EQ(invoke(many).mode, "launch");

  // An unknown flag, "--root" with no value and a toggle with a non-boolean value each give status
  // 2; the check matches one phrase of the text printed to standard error.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--bogus"},
                                                    std::vector<std::string>{"--root"},
                                                    std::vector<std::string>{"--launch=maybe"}}) {
    Outcome run = invoke(arguments);
    EXPECT_EQ(run.status, 2) << arguments[0];
    EXPECT_NE(run.err.find("player data outside installation"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
  // Help ends with status 0 but prints to standard error.
  Outcome help = invoke({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("explicit local launcher argument"), std::string::npos);
}

TEST(Dispatch, OpenAppSetsIntentsAndBackground) {
  Handlers handlers;
  LaunchState seen;
  handlers.newIndividualWindowRequest = [](const std::string& value) -> Result<supervision::ManagedWindowRequest> {
    return supervision::ManagedWindowRequest{1, "launch-app", "id", value, ""};
  };
  handlers.executablePath = [] { return Result<std::string>("/x/bootstrap"); };
  handlers.defaultInstallationRoot = [](const std::string&) { return std::string("/x"); };
  handlers.forwardManagedMachineWindow = [](const std::string&, const LaunchState&) -> Result<bool> { return false; };
  handlers.launch = [&](const std::string&, const LaunchState& state) -> Status {
    seen = state;
    return {};
  };
  Console console{0, [](std::string_view) {}, [](std::string_view) {}};
  // The launcher arguments "a" (separate-token form) and "b" (joined form) are collected in order,
  // around the open-app flag.
  std::vector<std::string> arguments{"--argument", "a", "--open-app=store", "--argument=b"};
  ASSERT_EQ(dispatch(arguments, handlers, console), 0);
  // --open-app adds one window intent for its value and marks the window as background.
  ASSERT_EQ(seen.windowIntents.size(), 1u);
  EXPECT_EQ(seen.windowIntents[0].target, "store");
  EXPECT_TRUE(seen.windowBackground);
  EXPECT_EQ(seen.launcherArguments, (std::vector<std::string>{"a", "b"}));
}

TEST(Dispatch, ForwardedLaunchEndsSuccessfully) {
  Handlers handlers;
  bool launched = false;
  handlers.executablePath = [] { return Result<std::string>("/x/bootstrap"); };
  handlers.defaultInstallationRoot = [](const std::string&) { return std::string("/x"); };
  // A forwarded window ends the run with status 0 without calling launch.
  handlers.forwardManagedMachineWindow = [](const std::string&, const LaunchState&) -> Result<bool> { return true; };
  handlers.launch = [&](const std::string&, const LaunchState&) -> Status {
    launched = true;
    return {};
  };
  Console console{0, [](std::string_view) {}, [](std::string_view) {}};
  std::vector<std::string> none;
  EXPECT_EQ(dispatch(none, handlers, console), 0);
  EXPECT_FALSE(launched);
}

}  // namespace
}  // namespace bootstrap::command_line
