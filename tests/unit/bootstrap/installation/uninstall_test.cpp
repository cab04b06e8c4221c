// Uninstall with real installations: a clean removal, every kind of unknown or
// modified entry kept and counted, a missing generations folder, and crashes
// after the receipt was written, completed by the next uninstall. The data
// directory is byte-identical after every outcome.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "bootstrap/app_wrapper/app_wrapper.hpp"
#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/installation/installation.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/retention/retention.hpp"
#include "bootstrap/shared_launchers/shared_launchers.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "../launch/fixture.hpp"
#include "support/failed_call.hpp"

namespace bootstrap::installation {
namespace {

using launch_test::AppBundle;
using launch_test::EventLog;
using launch_test::Installed;
using launch_test::makeAppBundle;
using launch_test::text;
using test_support::exists;
using test_support::TempDir;
namespace json = foundation::json;

constexpr const char* kIdle = R"({"readyAfterMs": 0, "exitAfterMs": 100})";

// An installation with an active and a pending generation and some player data.
struct Fixture {
  TempDir dir;
  // installed is built from dir, so dir must be declared first, because members initialise in
  // declaration order.
  Installed installed{dir};
  AppBundle first;
  AppBundle second;
  // Taken after the player data is written; each test compares it with a fresh snapshot after
  // uninstalling.
  std::map<std::string, std::string> dataBefore;

  Fixture() {
    first = makeAppBundle(dir / "b1", kIdle, installed.log, {.version = "1.0.0", .extra = "one"});
    second = makeAppBundle(dir / "b2", kIdle, installed.log, {.version = "2.0.0", .extra = "two"});
    // Installing first and then second leaves first active and second pending.
    installed.install(first);
    installed.install(second);
    test_support::makeDirs(installed.data + "/saves/slot 1");
    test_support::writeFile(installed.data + "/saves/slot 1/profile.txt", "level 7\n", 0600);
    test_support::writeFile(installed.data + "/settings.json", "{}", 0644);
    // A symbolic link in the data shows that links there are left exactly as they were.
    std::filesystem::create_symlink("saves/slot 1", installed.data + "/current");
    dataBefore = launch_test::snapshot(installed.data);
  }
  std::string generation(const AppBundle& bundle) const { return installed.generationDirectory(bundle.generation); }
  // Passes the same account home the install used, so uninstall works on the matching shortcut
  // location.
  Status uninstall() const { return installation::uninstall(installed.root, installed.options.host.home); }
};

TEST(Uninstall, CleanRemovalLeavesTheReceiptAndTheData) {
  Fixture fixture;
  // Saved so it can be compared with the copy of the record embedded in the receipt.
  const std::string record = test_support::readFile(fixture.installed.root + "/installation.json");
  EventLog events;
  Status result = fixture.uninstall();
  ASSERT_TRUE(result) << result.error().text();
  // events, created just before the call, holds what this uninstall emits: exactly one uninstalled
  // event with no preserved entries.
  EXPECT_EQ(events.names(), std::vector<std::string>{"uninstalled"});
  EXPECT_EQ(text(events.first("uninstalled"), "dataPreserved"), "true");
  EXPECT_EQ(text(events.first("uninstalled"), "unknownOrModifiedFilesPreserved"), "0");
  const std::string root = fixture.installed.root;
  EXPECT_FALSE(exists(root + "/installation.json"));
  EXPECT_FALSE(exists(root + "/installation-transaction.json"));
  EXPECT_FALSE(exists(fixture.generation(fixture.first)));
  EXPECT_FALSE(exists(fixture.generation(fixture.second)));
  // The receipt states its kind and the root and embeds the former record. Encoding that record
  // again and adding a newline gives back the bytes of installation.json.
  auto receipt = json::parse(test_support::readFile(root + "/owner-account-detached.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(text(*receipt, "kind"), "managed-owner-detached-v1");
  EXPECT_EQ(text(*receipt, "stateRoot"), root);
  EXPECT_EQ(json::encode(*receipt->find("installation")) + "\n", record);
  // The mode is masked to its permission bits before being compared with 0600.
  EXPECT_EQ(test_support::modeOf(root + "/owner-account-detached.json") & 0777, 0600u);
  EXPECT_EQ(launch_test::snapshot(fixture.installed.data), fixture.dataBefore);

  // Once finished, a repeated uninstall finds the receipt and says nothing more.
  EventLog again;
  ASSERT_TRUE(fixture.uninstall());
  EXPECT_TRUE(again.names().empty());
}

// Rewrites a generation's descriptor and renames its folder to the new digest.
std::string rewriteDescriptor(const std::string& generations, const std::string& name,
                              const std::function<void(bundles::Bundle&)>& change) {
  const std::string folder = generations + "/" + name;
  bundles::Bundle descriptor;
  EXPECT_TRUE(records::readJSON(folder + "/quillmar-bundle.json", descriptor));
  change(descriptor);
  ::unlink((folder + "/quillmar-bundle.json").c_str());
  auto digest = bundles::writeDescriptor(folder, descriptor);
  EXPECT_TRUE(digest);
  std::filesystem::rename(folder, generations + "/" + *digest);
  return *digest;
}

struct Retained {
  const char* name;
  std::function<void(Fixture&)> change;
  // The expected unknownOrModifiedFilesPreserved value in the incomplete event.
  size_t count;
  std::vector<std::string> kept;    // relative to the root, still there afterwards
  std::vector<std::string> removed; // relative to the root, gone afterwards
};

TEST(Uninstall, UnknownOrModifiedEntriesAreKeptCountedAndReported) {
  const std::string app = "/Contents/Resources/app/main.js";
  const std::string entry = std::string("/") + launch_test::kEntry;
  auto gen = [](const AppBundle& bundle) { return "generations/" + bundle.generation; };
  // Paths use the FIRST, SECOND and RENAMED tokens, which resolve replaces with real generation
  // folders, because those names are only known once each row's fixture exists. Recognised members
  // are removed. A generation folder that keeps something also keeps its descriptor.
  const Retained rows[] = {
      {"one extra file",
       [](Fixture& f) { test_support::writeFile(f.generation(f.first) + "/Contents/notes.txt", "mine", 0644); }, 1,
       {"FIRST/Contents/notes.txt", "FIRST/quillmar-bundle.json"},
       {"FIRST" + entry, "FIRST" + app, "SECOND"}},
      {"one modified member",
       [&](Fixture& f) { test_support::writeFile(f.generation(f.first) + app, "changed", 0644); }, 1,
       {"FIRST" + app, "FIRST/quillmar-bundle.json"},
       {"FIRST" + entry, "SECOND"}},
      {"a plain file in generations",
       [](Fixture& f) { test_support::writeFile(f.installed.root + "/generations/notes.txt", "x", 0644); }, 1,
       {"generations/notes.txt"},
       {"FIRST", "SECOND"}},
      {"a directory whose name is not a generation name",
       [](Fixture& f) {
         // An uppercased digest is a directory name that is not a generation name; it is counted
         // once.
         std::string upper = f.first.generation;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         test_support::makeDirs(f.installed.root + "/generations/" + upper);
       },
       1, {}, {"FIRST", "SECOND"}},
      {"a symbolic link in place of a generation",
       [](Fixture& f) {
         // The link's name, 64 'c', has the shape of a generation name, but a link is not a
         // generation folder. It stays and is counted.
         std::filesystem::create_symlink(f.dir / "b1", f.installed.root + "/generations/" + std::string(64, 'c'));
       },
       1, {"generations/" + std::string(64, 'c')}, {"FIRST", "SECOND"}},
      {"a descriptor that differs from its folder name",
       [](Fixture& f) {
         // A full copy whose folder name does not match its descriptor's digest is kept with its
         // members.
         std::filesystem::copy(f.generation(f.first), f.installed.root + "/generations/" + std::string(64, 'd'),
                               std::filesystem::copy_options::recursive);
       },
       1, {"generations/" + std::string(64, 'd') + app, "generations/" + std::string(64, 'd') + entry},
       {"FIRST", "SECOND"}},
      {"a descriptor listing two paths that differ only in letter case",
       [](Fixture& f) {
         const std::string generations = f.installed.root + "/generations";
         // Adds an uppercase twin of the first listed path, then rewrites and renames the folder.
         // The new name is saved in the file renamed so resolve can find it.
         std::string renamed = rewriteDescriptor(generations, f.first.generation, [](bundles::Bundle& descriptor) {
           bundles::File twin = descriptor.files.front();
           for (char& c : twin.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           descriptor.files.push_back(twin);
         });
         test_support::writeFile(f.dir / "renamed", renamed, 0644);
       },
       1, {"RENAMED" + app, "RENAMED" + entry}, {"SECOND"}},
  };
  for (const Retained& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    row.change(fixture);
    // Turns a row's token path into an absolute path under this fixture's root.
    auto resolve = [&](std::string path) {
      auto replace = [&](const std::string& token, const std::string& with) {
        if (path.starts_with(token)) path = with + path.substr(token.size());
      };
      replace("FIRST", gen(fixture.first));
      replace("SECOND", gen(fixture.second));
      // substr(7) drops the seven letters of RENAMED.
      if (path.starts_with("RENAMED")) path = "generations/" + test_support::readFile(fixture.dir / "renamed") + path.substr(7);
      return fixture.installed.root + "/" + path;
    };
    const std::string record = test_support::readFile(fixture.installed.root + "/installation.json");
    EventLog events;
    Status result = fixture.uninstall();
    // A count above zero makes uninstall fail with kUninstallIncomplete, emitting only the
    // uninstall-incomplete event.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kUninstallIncomplete);
    EXPECT_EQ(events.names(), std::vector<std::string>{"uninstall-incomplete"});
    EXPECT_EQ(text(events.first("uninstall-incomplete"), "unknownOrModifiedFilesPreserved"),
              std::to_string(row.count));
    EXPECT_EQ(text(events.first("uninstall-incomplete"), "dataPreserved"), "true");
    // The record stays as evidence; no receipt is written.
    EXPECT_EQ(test_support::readFile(fixture.installed.root + "/installation.json"), record);
    EXPECT_FALSE(exists(fixture.installed.root + "/owner-account-detached.json"));
    for (const std::string& path : row.kept) EXPECT_TRUE(exists(resolve(path))) << path;
    for (const std::string& path : row.removed) EXPECT_FALSE(exists(resolve(path))) << path;
    EXPECT_EQ(launch_test::snapshot(fixture.installed.data), fixture.dataBefore);
  }
}

TEST(Uninstall, CompletesOnceTheUnknownFileIsDealtWith) {
  Fixture fixture;
  const std::string extra = fixture.generation(fixture.first) + "/Contents/notes.txt";
  // A single unknown file makes the first uninstall incomplete; deleting it lets the next one
  // finish with uninstalled.
  test_support::writeFile(extra, "mine", 0644);
  ASSERT_FALSE(fixture.uninstall());
  ::unlink(extra.c_str());
  EventLog events;
  Status result = fixture.uninstall();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(events.names(), std::vector<std::string>{"uninstalled"});
  EXPECT_FALSE(exists(fixture.installed.root + "/installation.json"));
  EXPECT_EQ(launch_test::snapshot(fixture.installed.data), fixture.dataBefore);
}

TEST(Uninstall, MissingGenerationsFolderIsAnErrorWithoutOwnerPrograms) {
  Fixture fixture;
  // Without the generations folder, uninstall returns a not-found error, keeps the record, writes
  // no receipt and emits nothing.
  std::filesystem::remove_all(fixture.installed.root + "/generations");
  EventLog events;
  Status result = fixture.uninstall();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().notFound()) << result.error().text();
  EXPECT_TRUE(exists(fixture.installed.root + "/installation.json"));
  EXPECT_FALSE(exists(fixture.installed.root + "/owner-account-detached.json"));
  EXPECT_TRUE(events.names().empty());
}

TEST(Uninstall, UnreadableRecordIsTheReadErrorAsForTheLaunch) {
  const struct {
    const char* name;
    std::string record;
    bool decodes;  // decodes, but is not an installation of this program
  } rows[] = {
      {"truncated", R"({"schema":1,"target":"darwin-amd64","act)", false},
      {"schema of the wrong type", R"({"schema":"1","target":"darwin-amd64"})", false},
      {"another target", R"({"schema":1,"target":"win32-x64"})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    test_support::writeFile(fixture.installed.root + "/installation.json", row.record, 0600);
    // The whole root is snapshotted, so the failed uninstall is shown to change nothing at all.
    const auto before = launch_test::snapshot(fixture.installed.root);
    EventLog events;
    Status removed = fixture.uninstall();
    ASSERT_FALSE(removed);
    // Launching the same installation gives the launch's own read error to compare against.
    Status launched = fixture.installed.launch();
    ASSERT_FALSE(launched);
    // A record that decodes but names another target gives invalid installation. Undecodable
    // records must instead return the launch's own error, which is a different text.
    if (row.decodes) {
      EXPECT_EQ(removed.error().text(), "invalid installation");
    } else {
      EXPECT_NE(removed.error().text(), "invalid installation");
      EXPECT_EQ(removed.error().text(), launched.error().text());
    }
    EXPECT_EQ(launch_test::snapshot(fixture.installed.root), before);
    EXPECT_EQ(launch_test::snapshot(fixture.installed.data), fixture.dataBefore);
    EXPECT_TRUE(events.names().empty());
  }
}

TEST(Uninstall, CrashAfterTheReceiptIsCompletedByTheNextUninstall) {
#if !defined(QM_FAULT_POINTS)
  // GTEST_SKIP returns from the test body, so the loop below is never reached without fault
  // points.
  GTEST_SKIP() << "fault points are compiled into test builds only";
#endif
  // uninstall-receipt-written fires once the receipt exists and the record is still there.
  // uninstall-records-removed fires after the record is gone.
  for (const char* point : {"uninstall-receipt-written", "uninstall-records-removed"}) {
    SCOPED_TRACE(point);
    Fixture fixture;
    const std::string root = fixture.installed.root;
    launch_test::Ran crashed = launch_test::runBootstrap({"--uninstall", "--root", root},
                                                         {std::string("QM_FAULT_POINT=") + point});
    EXPECT_EQ(crashed.signal, SIGKILL) << crashed.error;
    EXPECT_EQ(crashed.output.find("uninstalled"), std::string::npos);
    ASSERT_TRUE(exists(root + "/owner-account-detached.json"));
    const bool recordLeft = exists(root + "/installation.json");
    EXPECT_EQ(recordLeft, std::string(point) == "uninstall-receipt-written");

    launch_test::Ran finished = launch_test::runBootstrap({"--uninstall", "--root", root});
    EXPECT_EQ(finished.code, 0) << finished.error;
    // One "uninstalled" over both runs at most: a run that finds the record
    // gone only finishes the receipt.
    const std::string expected =
        recordLeft ? "{\"dataPreserved\":true,\"event\":\"uninstalled\",\"unknownOrModifiedFilesPreserved\":0}\n" : "";
    EXPECT_EQ(finished.output, expected);
    EXPECT_FALSE(exists(root + "/installation.json"));
    EXPECT_FALSE(exists(root + "/installation-transaction.json"));
    EXPECT_TRUE(exists(root + "/owner-account-detached.json"));

    // A third run finds only the receipt and prints nothing.
    launch_test::Ran again = launch_test::runBootstrap({"--uninstall", "--root", root});
    EXPECT_EQ(again.code, 0) << again.error;
    EXPECT_EQ(again.output, "");
    EXPECT_EQ(launch_test::snapshot(fixture.installed.data), fixture.dataBefore);
  }
}

// An uninstall that meets a failing call returns the system's error and
// leaves a state the next uninstall completes: nothing is half removed that
// it cannot recognise, and the player data is never touched.
TEST(Uninstall, FailedCallsAreReturnedAndARerunCompletes) {
  if (!test_support::kFailedCalls) GTEST_SKIP() << "failed calls are compiled into test builds only";
  // Each row names the failing call and file, the action word in the expected message, and the
  // errno.
  const test_support::FailedCallRow rows[] = {
      {"unlink@quillmar-bundle.json=EACCES", "remove", EACCES},
      {"fsync@owner-account-detached.json=EIO", "sync", EIO},
      {"unlink@installation-transaction.json=EIO", "remove", EIO},
      {"unlink@installation.json=EIO", "remove", EIO},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.choice);
    Fixture fixture;
    const std::string root = fixture.installed.root;
    {
      EventLog events;
      // expectFailure checks the uninstall's returned error against the row. No event is emitted
      // for any row, even after the receipt has been synced.
      test_support::expectFailure(row, [&] { return fixture.uninstall(); });
      EXPECT_TRUE(events.names().empty());
    }
    // The record survives every injected failure, including the failed unlink of installation.json
    // itself, so the rerun still has it to work from.
    EXPECT_TRUE(exists(root + "/installation.json"));
    Status rerun = fixture.uninstall();
    ASSERT_TRUE(rerun) << rerun.error().text();
    EXPECT_FALSE(exists(root + "/installation.json"));
    EXPECT_FALSE(exists(root + "/installation-transaction.json"));
    EXPECT_FALSE(exists(fixture.generation(fixture.first)));
    EXPECT_FALSE(exists(fixture.generation(fixture.second)));
    EXPECT_TRUE(exists(root + "/owner-account-detached.json"));
    EXPECT_EQ(launch_test::snapshot(fixture.installed.data), fixture.dataBefore);
  }
}

// The names in the root that end in ".new".
std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [name, kind] : launch_test::snapshot(root)) {
    // The snapshot lists nested paths with slashes; only names directly in the root are kept.
    if (name.ends_with(".new") && name.find('/') == std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(Uninstall, InterruptedRecordWritesLeaveNothingBehind) {
#if !defined(QM_FAULT_POINTS)
  GTEST_SKIP() << "fault points are compiled into test builds only";
#endif
  // Every record written under the lock in the root is one whose litter is cleared.
  for (std::string_view record : {supervision::kActiveOwnerFile, launch::kUpdateResultRecord,
                                  supervision::kWindowOwnerFile, app_wrapper::kShortcutRecord,
                                  app_wrapper::kWrapperJournal, retention::kRetentionRecord,
                                  shared_launchers::kDetachedReceipt}) {
    // Each record named here must appear in kLockedRootRecords, so that uninstall clears its
    // leftover temporaries.
    EXPECT_NE(std::find(kLockedRootRecords.begin(), kLockedRootRecords.end(), record), kLockedRootRecords.end())
        << record;
  }
  TempDir dir;
  Installed installed(dir);
  AppBundle bundle = makeAppBundle(dir / "b1", kIdle, installed.log);
  const std::vector<std::string> install = {"--install", bundle.directory, "--root", installed.root, "--data",
                                            installed.data, "--expected-manifest", bundle.generation,
                                            "--no-shortcut"};
  // Killed with its first record complete in its temporary, not yet renamed.
  launch_test::Ran crashed = launch_test::runBootstrap(install, {"QM_FAULT_POINT=record-temporary-written"});
  EXPECT_EQ(crashed.signal, SIGKILL) << crashed.error;
  // Exactly one temporary remains: the transaction record's, as it is the first record written.
  ASSERT_EQ(temporaries(installed.root).size(), 1u);
  EXPECT_TRUE(temporaries(installed.root)[0].starts_with("installation-transaction.json."));
  launch_test::Ran rerun = launch_test::runBootstrap(install);
  ASSERT_EQ(rerun.code, 0) << rerun.error;
  // The rerun installs and leaves no temporaries.
  EXPECT_TRUE(temporaries(installed.root).empty());

  // A launch killed while writing the record left its temporary; names that
  // only look alike, and what is not a plain file, stay.
  const std::string root = installed.root;
  // hex is 24 lowercase characters. The look-alike names differ by upper case, a 23-character
  // suffix, a trailing extra suffix, an unknown record name or an extra name part, so only exact
  // matches are cleared.
  const std::string hex = "0123456789abcdef01234567";
  test_support::writeFile(root + "/installation.json." + hex + ".new", "{}", 0600);
  test_support::writeFile(root + "/retention-last.json." + hex + ".new", "{}", 0600);
  const std::vector<std::string> alike = {
      "installation.json.0123456789ABCDEF01234567.new", "installation.json.0123456789abcdef0123456.new",
      "installation.json." + hex + ".new.x", "notes.json." + hex + ".new", "installation.json.link." + hex + ".new"};
  for (const std::string& name : alike) test_support::writeFile(root + "/" + name, "mine", 0600);
  // A directory and a symbolic link with matching names are not plain files, so they stay.
  test_support::makeDirs(root + "/window-owner.json." + hex + ".new");
  ASSERT_EQ(::symlink("installation.json", (root + "/active-owner.json." + hex + ".new").c_str()), 0);
  // The uninstall removes only the two plain-file temporaries of known records and keeps all the
  // others.
  launch_test::Ran removed = launch_test::runBootstrap({"--uninstall", "--root", root});
  ASSERT_EQ(removed.code, 0) << removed.error;
  EXPECT_FALSE(exists(root + "/installation.json." + hex + ".new"));
  EXPECT_FALSE(exists(root + "/retention-last.json." + hex + ".new"));
  for (const std::string& name : alike) EXPECT_TRUE(exists(root + "/" + name)) << name;
  EXPECT_TRUE(exists(root + "/window-owner.json." + hex + ".new"));
  EXPECT_TRUE(exists(root + "/active-owner.json." + hex + ".new"));
}

}  // namespace
}  // namespace bootstrap::installation
