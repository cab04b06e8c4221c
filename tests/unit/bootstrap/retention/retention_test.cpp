// Retention of an installation's generations with real installed generations:
// what is no longer referenced and exactly as declared goes; anything
// unexpected keeps its whole generation and is reported; the referenced
// generations and the one holding the running program always stay.

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "bootstrap/bundles/bundle.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/retention/retention.hpp"
#include "../launch/fixture.hpp"

namespace bootstrap::retention {
namespace {

using launch_test::AppBundle;
using launch_test::Installed;
using launch_test::makeAppBundle;
using test_support::exists;
using test_support::TempDir;

// Behaviour settings handed to every bundle the fixture makes.
constexpr const char* kIdle = R"({"readyAfterMs": 0})";
// Path of the framework link that some generations declare, relative to the generation folder.
const std::string kFramework = "Contents/Frameworks/Current";

// Holds one installation and its generations under one TempDir. installed is built from dir, so
// dir must stay declared before it.
struct Fixture {
  TempDir dir;
  Installed installed{dir};
  int made = 0;

  // Each call makes a distinct generation: the third call gives version "3.0.0", extra text
  // "generation 3.0.0" and source folder b3, which is then installed.
  AppBundle add(launch_test::BundleOptions options = {}) {
    options.version = std::to_string(++made) + ".0.0";
    options.extra = "generation " + options.version;
    AppBundle bundle = makeAppBundle(dir / ("b" + std::to_string(made)), kIdle, installed.log, options);
    installed.install(bundle);
    return bundle;
  }
  // The record a running launcher holds after its first readiness.
  void settle(const AppBundle& active, const std::string& previous) {
    // Sets the active and previous generations, drops any pending one and the transaction file,
    // and sets readiness; this is the settled state retention insists on before it removes
    // anything.
    installation::Installation record = installed.record();
    record.active = active.generation;
    record.previous = previous;
    record.pending.clear();
    record.pendingIdentity.reset();
    record.interfaceReady = true;
    installed.writeRecord(record);
    ::unlink((installed.root + "/installation-transaction.json").c_str());
  }
  std::string folder(const AppBundle& bundle) const { return installed.generationDirectory(bundle.generation); }
  // Runs retention against the record as it is on disk, with the test bootstrap as the running
  // program unless another is given; an empty root means the fixture's own root.
  Status collect(const std::string& executable = launch_test::kBootstrap, std::string root = {}) const {
    return collectAccountInstalledGenerations(root.empty() ? installed.root : root, nullptr, installed.record(),
                                              executable);
  }
  // Reads the report retention writes; a missing or unreadable report fails the test and yields an
  // empty record.
  RetentionRecord result() const {
    RetentionRecord record;
    EXPECT_TRUE(records::readJSON(installed.root + "/retention-last.json", record));
    return record;
  }
};

// Builds six generations. Active and previous are referenced; stale and older are unreferenced and
// untouched, so they go. Extra gains a file and modified gets a changed byte, so both stay. A
// folder whose name differs from stale's only in case, and a loose file under generations, are not
// treated as generations: they are reported and left in place.
TEST(Retention, RemovesWhatIsNoLongerReferencedAndKeepsWhatIsUnexpected) {
  Fixture fixture;
  AppBundle active = fixture.add();
  AppBundle previous = fixture.add();
  AppBundle stale = fixture.add();
  AppBundle older = fixture.add();
  AppBundle extra = fixture.add();
  AppBundle modified = fixture.add();
  fixture.settle(active, previous.generation);
  test_support::writeFile(fixture.folder(extra) + "/Contents/notes.txt", "mine", 0644);
  std::string app = test_support::readFile(fixture.folder(modified) + "/Contents/Resources/app/main.js");
  // Flipping the lowest bit keeps the size, so only a content comparison can notice the change.
  app[0] ^= 1;  // one changed byte
  test_support::writeFile(fixture.folder(modified) + "/Contents/Resources/app/main.js", app, 0644);
  std::string upper = stale.generation;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test_support::makeDirs(fixture.installed.root + "/generations/" + upper);
  test_support::writeFile(fixture.installed.root + "/generations/notes.txt", "x", 0644);
  const auto extraBefore = launch_test::snapshot(fixture.folder(extra));
  const auto modifiedBefore = launch_test::snapshot(fixture.folder(modified));
  const auto activeBefore = launch_test::snapshot(fixture.folder(active));
  const auto previousBefore = launch_test::snapshot(fixture.folder(previous));

  Status collected = fixture.collect();
  ASSERT_TRUE(collected) << collected.error().text();
  RetentionRecord result = fixture.result();
  std::vector<std::string> removed = {stale.generation, older.generation};
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(result.removed, removed);
  EXPECT_EQ(result.kept, (std::map<std::string, std::string>{{extra.generation, "unknown file kept"},
                                                             {modified.generation, "modified member kept"},
                                                             {upper, "unknown generation ownership"},
                                                             {"notes.txt", "unknown generation ownership"}}));
  EXPECT_EQ(result.schema, 1);
  EXPECT_TRUE(result.dataPreserved);
  EXPECT_EQ(result.scope, "account-generations-only");
  EXPECT_FALSE(result.sharedProgramsChanged);
  EXPECT_EQ(test_support::modeOf(fixture.installed.root + "/retention-last.json") & 0777, 0600u);
  EXPECT_FALSE(exists(fixture.folder(stale)));
  EXPECT_FALSE(exists(fixture.folder(older)));
  // Kept generations are left exactly as they were.
  EXPECT_EQ(launch_test::snapshot(fixture.folder(extra)), extraBefore);
  EXPECT_EQ(launch_test::snapshot(fixture.folder(modified)), modifiedBefore);
  EXPECT_EQ(launch_test::snapshot(fixture.folder(active)), activeBefore);
  EXPECT_EQ(launch_test::snapshot(fixture.folder(previous)), previousBefore);
}

// One case of a change to a retired generation: the name labels the trace, change edits its
// folder, and kept gives the expected reason.
struct Shape {
  const char* name;
  std::function<void(const std::string& folder)> change;
  const char* kept;  // nullptr: removed
};

// An empty locale folder under Resources is tolerated when its name is known, including es_419. An
// unknown name, a non-empty folder or one outside Resources keeps the generation. A framework link
// that no longer matches its declaration, or a file in its place, keeps it too. A member that is
// already gone does not block removal.
TEST(Retention, FoldersAndLinksBeyondTheInventory) {
  const Shape rows[] = {
      {"an empty known locale folder", [](const std::string& f) { test_support::makeDirs(f + "/Contents/Resources/fr.lproj"); },
       nullptr},
      {"an empty es_419 locale folder",
       [](const std::string& f) { test_support::makeDirs(f + "/Contents/Resources/es_419.lproj"); }, nullptr},
      {"an empty unknown locale folder",
       [](const std::string& f) { test_support::makeDirs(f + "/Contents/Resources/xx.lproj"); }, "unknown directory kept"},
      {"a known locale folder that is not empty",
       [](const std::string& f) {
         test_support::makeDirs(f + "/Contents/Resources/fr.lproj");
         test_support::writeFile(f + "/Contents/Resources/fr.lproj/strings", "bonjour", 0644);
       },
       "unknown directory kept"},
      {"a locale folder outside the resources",
       [](const std::string& f) { test_support::makeDirs(f + "/Contents/fr.lproj"); }, "unknown directory kept"},
      {"a framework link pointing elsewhere",
       [](const std::string& f) {
         ::unlink((f + "/" + kFramework).c_str());
         // The new target still lies inside the generation, so the reported reason is the mismatch
         // with the declared target, not an escape.
         ASSERT_EQ(::symlink("../Resources", (f + "/" + kFramework).c_str()), 0);
       },
       "modified framework link kept"},
      {"a regular file in place of a framework link",
       [](const std::string& f) {
         ::unlink((f + "/" + kFramework).c_str());
         test_support::writeFile(f + "/" + kFramework, "x", 0644);
       },
       "modified framework link kept"},
      {"a member removed already", [](const std::string& f) { ::unlink((f + "/Contents/Resources/app/main.js").c_str()); },
       nullptr},
  };
  for (const Shape& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    AppBundle active = fixture.add();
    // From Contents/Frameworks, "../Resources/app" reaches Contents/Resources/app, so the declared
    // link stays inside the generation.
    AppBundle old = fixture.add({.links = {{kFramework, "../Resources/app"}}});
    fixture.settle(active, "");
    row.change(fixture.folder(old));
    const auto before = launch_test::snapshot(fixture.folder(old));
    ASSERT_TRUE(fixture.collect());
    RetentionRecord result = fixture.result();
    if (row.kept == nullptr) {
      EXPECT_EQ(result.removed, std::vector<std::string>{old.generation});
      EXPECT_TRUE(result.kept.empty());
      EXPECT_FALSE(exists(fixture.folder(old)));
    } else {
      EXPECT_TRUE(result.removed.empty());
      EXPECT_EQ(result.kept, (std::map<std::string, std::string>{{old.generation, row.kept}}));
      EXPECT_EQ(launch_test::snapshot(fixture.folder(old)), before);
    }
  }
}

TEST(Retention, TheFirstProblemInWalkOrderIsTheReason) {
  // The member "Contents/Resources/app/main.js" gets one changed byte (same
  // size); an unknown file is placed before or after it in walk order.
  const struct {
    const char* unknown;
    const char* kept;
  } rows[] = {
      {"Contents/Resources/app/zzz.txt", "modified member kept"},
      {"Contents/zzz.txt", "modified member kept"},
      {"Contents/Resources/app/aaa.txt", "unknown file kept"},
  };
  // The expectations follow a sorted walk. In the app folder, aaa.txt comes before main.js and
  // zzz.txt after it. Within Contents, Resources sorts before zzz.txt. So only aaa.txt is met
  // before the changed member.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.unknown);
    Fixture fixture;
    AppBundle active = fixture.add();
    AppBundle old = fixture.add();
    fixture.settle(active, "");
    const std::string app = fixture.folder(old) + "/Contents/Resources/app/main.js";
    std::string content = test_support::readFile(app);
    content[0] ^= 1;
    test_support::writeFile(app, content, 0644);
    test_support::writeFile(fixture.folder(old) + "/" + row.unknown, "mine", 0644);
    const auto before = launch_test::snapshot(fixture.folder(old));
    ASSERT_TRUE(fixture.collect());
    EXPECT_EQ(fixture.result().kept, (std::map<std::string, std::string>{{old.generation, row.kept}}));
    EXPECT_EQ(launch_test::snapshot(fixture.folder(old)), before);
  }
}

// Rewrites the descriptor so the declared link points to "../../../../outside". From
// Contents/Frameworks, two steps up reach the generation folder, a third the generations folder
// and a fourth the installation root, so the target leaves the generation. The link on disk
// matches its declaration, so the reason is the escape itself, and main.js remaining shows nothing
// was deleted.
TEST(Retention, LinkThatLeavesTheGenerationKeepsIt) {
  Fixture fixture;
  AppBundle active = fixture.add();
  AppBundle old = fixture.add({.links = {{kFramework, "../Resources/app"}}});
  fixture.settle(active, "");
  // The same generation as if its descriptor had declared a link out of it.
  const std::string generations = fixture.installed.root + "/generations";
  bundles::Bundle descriptor;
  ASSERT_TRUE(records::readJSON(fixture.folder(old) + "/quillmar-bundle.json", descriptor));
  for (bundles::File& file : descriptor.files) {
    if (file.isLink()) file.link = "../../../../outside";
  }
  ::unlink((fixture.folder(old) + "/quillmar-bundle.json").c_str());
  ::unlink((fixture.folder(old) + "/" + kFramework).c_str());
  ASSERT_EQ(::symlink("../../../../outside", (fixture.folder(old) + "/" + kFramework).c_str()), 0);
  auto renamed = bundles::writeDescriptor(fixture.folder(old), descriptor);
  ASSERT_TRUE(renamed);
  // writeDescriptor returns a new name for the changed descriptor, and the folder is renamed to it
  // so it sits under generations as that generation.
  std::filesystem::rename(fixture.folder(old), generations + "/" + *renamed);
  ASSERT_TRUE(fixture.collect());
  EXPECT_EQ(fixture.result().kept, (std::map<std::string, std::string>{{*renamed, "external retired link kept"}}));
  EXPECT_TRUE(exists(generations + "/" + *renamed + "/Contents/Resources/app/main.js"));
}

// Inside is decided by whole path elements: "gx" is a different name from "g", "..data" is an
// ordinary name, and "g/../g/x" comes back into g.
TEST(Retention, ExecutableInsideIsDecidedByWholeElements) {
  const struct {
    const char* executable;
    bool inside;
  } rows[] = {
      {"/r/generations/g", true},
      {"/r/generations/g/Contents/MacOS/Quillmar", true},
      {"/r/generations/g/..data/quillmar-bootstrap", true},  // "..data" is a name inside
      {"/r/generations/g/../g/x", true},
      {"/r/generations/gx/quillmar-bootstrap", false},
      {"/r/generations/quillmar-bootstrap", false},
      {"/r/quillmar-bootstrap", false},
      {"relative/quillmar-bootstrap", true},  // no relation can be computed: kept
  };
  for (const auto& row : rows) {
    EXPECT_EQ(executableInside("/r/generations/g", row.executable), row.inside) << row.executable;
  }
}

// The running generation is neither active nor previous, yet it is kept as "running native
// executable" whenever the executable lies within it. This holds at its entry, below an element
// named ..data, and when the root is given through a link while the executable path is fully
// resolved. So the comparison cannot depend on how either path is spelled.
TEST(Retention, TheGenerationHoldingTheRunningProgramIsNeverRemoved) {
  Fixture fixture;
  AppBundle active = fixture.add();
  AppBundle running = fixture.add();
  fixture.settle(active, "");
  const std::string folder = fixture.folder(running);
  char resolved[PATH_MAX];
  // realpath gives the folder's fully resolved path, which may differ from the fixture's spelling
  // of it.
  ASSERT_NE(::realpath(folder.c_str(), resolved), nullptr);
  // The root's parent reached through a link, as a temporary folder may be.
  const std::string link = fixture.dir / "through-a-link";
  // link + "/root" then reaches the installation root by a different spelling.
  std::filesystem::create_directory_symlink(fixture.dir.path(), link);
  const struct {
    const char* name;
    std::string executable;
    std::string root;
  } rows[] = {
      {"its entry", folder + "/Contents/MacOS/Quillmar", ""},
      {"a program below a folder named ..data", folder + "/..data/quillmar-bootstrap", ""},
      {"the root reached through a link", std::string(resolved) + "/Contents/MacOS/Quillmar", link + "/root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fixture.collect(row.executable, row.root));
    EXPECT_TRUE(fixture.result().removed.empty());
    EXPECT_EQ(fixture.result().kept,
              (std::map<std::string, std::string>{{running.generation, "running native executable"}}));
    EXPECT_TRUE(exists(folder + "/quillmar-bundle.json"));
  }
  // A program in a sibling whose name only begins with the generation's.
  ASSERT_TRUE(fixture.collect(fixture.installed.root + "/generations/" + running.generation + "x/quillmar-bootstrap"));
  // The generation that was kept before is now removed, since a shared name prefix alone does not
  // put the executable inside it.
  EXPECT_EQ(fixture.result().removed, std::vector<std::string>{running.generation});
}

// Each row leaves one thing unsettled and expects retention to fail before removing anything or
// writing its report. The second row changes only the record passed in, so the refusal comes from
// that record differing from the one on disk. The transaction row leaves an installation in its
// copying phase.
TEST(Retention, RefusesToRunOnAnUnsettledInstallation) {
  const struct {
    const char* name;
    std::function<void(Fixture&, installation::Installation&)> change;
    bool onDisk;  // the change is written to the record on disk as well
    const char* error;
  } rows[] = {
      {"not ready", [](Fixture&, installation::Installation& r) { r.interfaceReady = false; }, true,
       "retention waits for durable native Ready"},
      {"the record on disk differs", [](Fixture&, installation::Installation& r) { r.qualified = true; }, false,
       "retention waits for durable native Ready"},
      {"a reference that is not a generation name",
       [](Fixture&, installation::Installation& r) { r.previous = "previous"; }, true,
       "unknown installation reference kept"},
      {"an unfinished installation",
       [](Fixture& f, installation::Installation& r) {
         test_support::writeFile(f.installed.root + "/installation-transaction.json",
                                 R"({"generation":")" + r.active + R"(","phase":"copying","previous":"","schema":1})",
                                 0600);
       },
       true, "unknown installation transaction kept"},
      {"programs shared from the protected location",
       [](Fixture&, installation::Installation& r) { r.ownerProgramRoot = "/Applications/Quillmar Studios/x"; },
       true, "shared owner generation cleanup is not available in this build"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fixture;
    AppBundle active = fixture.add();
    AppBundle stale = fixture.add();
    fixture.settle(active, "");
    installation::Installation record = fixture.installed.record();
    row.change(fixture, record);
    if (row.onDisk) fixture.installed.writeRecord(record);
    // Called directly rather than through collect(), which rereads the record from disk and would
    // lose a change made only in memory.
    Status collected = collectAccountInstalledGenerations(fixture.installed.root, nullptr, record, launch_test::kBootstrap);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().text(), row.error);
    EXPECT_FALSE(exists(fixture.installed.root + "/retention-last.json"));
    EXPECT_TRUE(exists(fixture.folder(stale) + "/quillmar-bundle.json"));
  }
}

// A transaction in the copied phase, unlike the copying phase, does not block retention, and its
// generation is neither removed nor reported as kept.
TEST(Retention, FinishedInstallationProtectsItsGeneration) {
  Fixture fixture;
  AppBundle active = fixture.add();
  AppBundle copied = fixture.add();
  fixture.settle(active, "");
  test_support::writeFile(fixture.installed.root + "/installation-transaction.json",
                          R"({"generation":")" + copied.generation + R"(","phase":"copied","schema":1})", 0600);
  ASSERT_TRUE(fixture.collect());
  EXPECT_TRUE(fixture.result().removed.empty());
  EXPECT_TRUE(fixture.result().kept.empty());
  EXPECT_TRUE(exists(fixture.folder(copied) + "/quillmar-bundle.json"));
}

}  // namespace
}  // namespace bootstrap::retention
