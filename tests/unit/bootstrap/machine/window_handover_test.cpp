// Window requests handed over through the machine installation: when the
// account's application already runs from it, a start only delivers its
// window intents to the running supervisor; every other case lets the launch
// go on, and only a refusal after a first delivery is an error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "bootstrap/machine/machine.hpp"
#include "bootstrap/records/records.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/http/http.hpp"
#include "machine_fixture.hpp"

namespace bootstrap::machine {
namespace {

using installation::Installation;
using machine_test::MachineTree;
using supervision::ManagedWindowRecord;
using supervision::ManagedWindowRequest;
namespace http = foundation::http;

// 64 characters; a delivery is expected to carry it as "Bearer " plus this value in the
// Authorization header.
const std::string kNonce(64, 'e');

// Stands in for a running supervisor's "/owner": answers each request with
// the next scripted status (the last one repeats) and keeps what it got.
class FakeOwner {
 public:
  explicit FakeOwner(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    // The handler runs on the server's side, so every access to the received list and statuses
    // goes through the mutex.
    auto server = http::Server::listenLoopback([this](http::Request& request) {
      std::lock_guard lock(mutex_);
      const std::string* authorization = request.header("Authorization");
      auto body = request.readBody(1024);
      // Each request is kept as "authorization body" (body read up to 1024 bytes), with an empty
      // string for whatever is missing.
      received_.push_back((authorization ? *authorization : "") + " " + (body ? *body : ""));
      // After the n-th request the index is min(n, count) - 1. With {202, 409} the first request
      // gets 202 and the second and later ones get 409.
      const int status = statuses_[std::min(received_.size(), statuses_.size()) - 1];
      return http::Response::empty(status);
    });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }
  std::string url() const { return "http://" + server_->address() + "/owner"; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> statuses_;
  std::vector<std::string> received_;
  // Declared last, so it is destroyed first, before the mutex and vectors that the handler
  // touches.
  std::unique_ptr<http::Server> server_;
};

class WindowHandover : public ::testing::Test {
 public:
  MachineTree tree;
  test_support::MachineBaselineFixture baseline;
  std::string account;
  Installation record;

  void SetUp() override {
    // The baseline must be root-owned, so without root the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "the baseline must be owned by root; run as root";
    test_support::makeDirs(tree.home, 0755);
    test_support::HostTree files;
    auto laid = test_support::layMachineBaseline(files, tree.options());
    ASSERT_TRUE(laid) << laid.error().text();
    baseline = *laid;
    // The launch resolves to the account's directory, whose installation.json then supplies the
    // record that the window record must agree with.
    auto resolved = resolveMachineLaunch(baseline.machineRoot, tree.host(baseline.machineRoot + "/quillmar-bootstrap"));
    ASSERT_TRUE(resolved) << resolved.error().text();
    account = *resolved;
    ASSERT_TRUE(records::readJSON(account + "/installation.json", record));
  }
  // The window record a supervisor running `generation` publishes.
  void publish(const std::string& url, const std::string& generation) {
    // Owner record fields: schema 1, account directory, the installation's data, the supervisor's
    // generation, its URL and the nonce; written with mode 0600.
    ManagedWindowRecord window{1, account, record.data, generation, url, kNonce};
    ASSERT_TRUE(records::atomicJSONMode(account + "/window-owner.json", window, 0600));
  }
  // With no intents, a forward sends a single restore request, as the first test checks.
  Result<bool> forward(const std::vector<ManagedWindowRequest>& intents = {}) {
    return forwardManagedMachineWindow(baseline.machineRoot, intents, tree.host(""),
                                       {std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
  }
};

// Collapses the three outcomes (error text, forwarded, not forwarded) into one comparable string.
std::string text(const Result<bool>& result) {
  if (!result) return result.error().text();
  return *result ? "forwarded" : "not forwarded";
}

// The id completes a UUID-shaped request id, so each intent can be found in the bodies the owner
// received.
ManagedWindowRequest launchApp(const std::string& id) {
  return ManagedWindowRequest{1, "launch-app", "0c2f5b9e-8d1a-4f3b-9a6e-" + id, "foo.bar", ""};
}

TEST_F(WindowHandover, OneRestoreWhenThereAreNoIntents) {
  FakeOwner owner({204});
  publish(owner.url(), record.active);
  EXPECT_EQ(text(forward()), "forwarded");
  EXPECT_EQ(owner.received(), std::vector<std::string>{"Bearer " + kNonce + " {\"schema\":1,\"action\":\"restore\"}"});
}

TEST_F(WindowHandover, TheIntentsInOrder) {
  FakeOwner owner({202});
  publish(owner.url(), record.active);
  EXPECT_EQ(text(forward({launchApp("000000000001"), launchApp("000000000002")})), "forwarded");
  auto received = owner.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].find("000000000001"), std::string::npos);
  EXPECT_NE(received[1].find("000000000002"), std::string::npos);
}

// Each row starts from a fresh owner record and a rewritten installation, then arranges one
// situation. It checks both the answer and how many requests reached the owner.
TEST_F(WindowHandover, DecisionTable) {
  using Arrange = std::function<void(WindowHandover&, const std::string& ownerURL)>;
  struct Row {
    const char* name;
    Arrange arrange;
    std::vector<int> statuses;
    std::vector<ManagedWindowRequest> intents;
    const char* expected;
    size_t delivered;
  };
  const Arrange running = [](WindowHandover& self, const std::string& url) { self.publish(url, self.record.active); };
  // Only a refusal after an accepted delivery is an error; a refused first request or a rejected
  // intent lets the launch go on. The invalid intent reaches the owner zero times, so intents are
  // checked before any delivery.
  const std::vector<Row> rows = {
      {"no window record: nothing runs", [](WindowHandover&, const std::string&) {}, {204}, {}, "not forwarded", 0},
      {"a window record of an older generation",
       [](WindowHandover& self, const std::string& url) { self.publish(url, std::string(64, '9')); }, {204}, {},
       "not forwarded", 0},
      {"a window record naming another installation",
       [](WindowHandover& self, const std::string& url) {
         // An owner record for another account directory is reported as an error, not quietly
         // ignored.
         ManagedWindowRecord window{1, "/elsewhere", self.record.data, self.record.active, url, kNonce};
         ASSERT_TRUE(records::atomicJSONMode(self.account + "/window-owner.json", window, 0600));
       },
       {204}, {}, "unknown window owner record retained", 0},
      {"an account record bound to another machine root",
       [&](WindowHandover& self, const std::string& url) {
         running(self, url);
         Installation other = self.record;
         // Binding the account to the historical root is enough to stop delivery, even though an
         // owner is published.
         other.machineRoot = self.tree.locations.historicalVuroMachineRoot();
         ASSERT_TRUE(records::atomicJSONMode(self.account + "/installation.json", other, 0600));
       },
       {204}, {}, "not forwarded", 0},
      {"no account installation",
       [&](WindowHandover& self, const std::string& url) {
         running(self, url);
         ASSERT_EQ(::unlink((self.account + "/installation.json").c_str()), 0);
       },
       {204}, {}, "not forwarded", 0},
      {"the first request is not accepted", running, {503}, {}, "not forwarded", 1},
      {"a later request is not accepted", running, {202, 409},
       {launchApp("000000000001"), launchApp("000000000002")}, "running Systems did not accept this window request",
       2},
      {"an invalid intent", running, {202}, {ManagedWindowRequest{1, "quit", "", "", ""}}, "not forwarded", 0},
  };
  // Rows share the fixture, so the installation is restored and any owner record removed first;
  // the unlink result is ignored because the file may not exist.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(records::atomicJSONMode(account + "/installation.json", record, 0600));
    ::unlink((account + "/window-owner.json").c_str());
    // A fresh owner per row gives each row its own URL and an empty count of received requests.
    FakeOwner owner(row.statuses);
    row.arrange(*this, owner.url());
    EXPECT_EQ(text(forward(row.intents)), row.expected);
    EXPECT_EQ(owner.received().size(), row.delivered);
  }
}

// A baseline laid for the kesra application never forwards, and a directory without a baseline
// record does not either.
TEST_F(WindowHandover, NothingForApplicationsOtherThanTheSystemsOne) {
  MachineTree other;
  test_support::makeDirs(other.home, 0755);
  test_support::HostTree files;
  auto laid = test_support::layMachineBaseline(files, test_support::kesraApplication(other.options()));
  ASSERT_TRUE(laid);
  auto answer = forwardManagedMachineWindow(laid->machineRoot, {}, other.host(""), {});
  EXPECT_EQ(text(answer), "not forwarded");
  // And without a baseline record there is nothing to look at.
  EXPECT_EQ(text(forwardManagedMachineWindow(other.dir / "private", {}, other.host(""), {})), "not forwarded");
}

}  // namespace
}  // namespace bootstrap::machine
