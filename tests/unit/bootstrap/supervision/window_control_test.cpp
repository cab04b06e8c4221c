// The "/owner" rules: shape and authentication, body limits, registration,
// held requests before registration, delivery and forwarding; the window owner
// record and the client side.

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrap/supervision/window_control_internal.hpp"
#include "bootstrap/supervision/supervision.hpp"
#include "foundation/patterns/patterns.hpp"
#include "support.hpp"

namespace bootstrap::supervision {
namespace {

using namespace std::chrono_literals;
using supervision_test::Answer;
using test_support::TempDir;
namespace http = foundation::http;
namespace json = foundation::json;

// The bearer secret shared by every ManagedWindowControl and FakeWindow here. The refusal cases
// use 64 'b's or 'A's to differ from it.
const std::string kNonce(64, 'a');

// The application's private "/window" endpoint: records what it receives and
// answers with the configured statuses.
class FakeWindow {
 public:
  // Each body, up to 4096 bytes, is decoded into a ManagedWindowRequest; a body that fails to
  // decode still records a default request. The reply is restore_ for "restore" and launch_
  // otherwise, so FakeWindow(200, 200) answers every action with 200.
  explicit FakeWindow(int restore = 204, int launch = 202) : restore_(restore), launch_(launch) {
    server_ = std::move(*http::Server::listenLoopback([this](http::Request& request) {
      auto body = request.readBody(4096);
      ManagedWindowRequest seen;
      if (body) (void)json::decode(*body, seen);
      std::lock_guard lock(mutex_);
      received_.push_back(seen);
      // Once false, this stays false: a single request without exactly "Bearer <kNonce>" makes
      // authorized() false for the rest of the test.
      authorized_ = authorized_ && request.header("Authorization") &&
                    *request.header("Authorization") == "Bearer " + kNonce;
      return http::Response::empty(seen.action == "restore" ? restore_ : launch_);
    }));
  }
  std::string url() const { return "http://" + server_->address() + "/window"; }
  std::vector<ManagedWindowRequest> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool authorized() {
    std::lock_guard lock(mutex_);
    return authorized_;
  }
  // Polls every 5 ms for at most 500 rounds (about 2.5 s) and returns the count actually seen. On
  // timeout that count can be below the one asked for.
  size_t waitFor(size_t count) {
    for (int i = 0; i < 500 && received().size() < count; ++i) std::this_thread::sleep_for(5ms);
    return received().size();
  }

 private:
  int restore_, launch_;
  // Guards received_ and authorized_, which the server's handler writes and the test thread reads.
  std::mutex mutex_;
  std::vector<ManagedWindowRequest> received_;
  bool authorized_ = true;
  std::unique_ptr<http::Server> server_;
};

// Runs a ManagedWindowControl behind a loopback server and records its hook calls. quit succeeds
// only for the first caller, because exchange flips quitTaken_. uninstall follows
// uninstallAllowed_. hold decides whether requests that arrive before registration are queued.
class Owner {
 public:
  explicit Owner(bool hold = true) {
    WindowControlHooks hooks;
    hooks.quit = [this] { return !quitTaken_.exchange(true); };
    hooks.uninstall = [this] { return uninstallAllowed_.load(); };
    hooks.registered = [this] { ++registered_; };
    hooks.deliveryFailed = [this] { ++failed_; };
    hooks.queueBeforeRegistration = hold;
    hooks.client = {500ms, 500ms};
    control_ = std::make_unique<ManagedWindowControl>(kNonce, hooks);
    server_ = std::move(*http::Server::listenLoopback([this](http::Request& r) { return control_->serve(r); }));
  }
  ~Owner() {
    // The server closes before the control, so no new request reaches control_ while it is
    // closing.
    server_->close();
    control_->close();
  }
  Answer post(const std::string& body, std::vector<std::string> headers = {}) {
    // An empty header list means the well-formed defaults; tests that pass their own list can drop
    // or alter them.
    if (headers.empty()) headers = {"Content-Type: application/json", "Authorization: Bearer " + kNonce};
    return supervision_test::request(server_->address(), "POST", "/owner", headers, body);
  }
  Answer act(const std::string& action, const std::string& extra = "") {
    // Builds the JSON by concatenation, so extra must begin with a comma. For example,
    // act("restore") posts {"schema":1,"action":"restore"}.
    return post("{\"schema\":1,\"action\":\"" + action + "\"" + extra + "}");
  }
  Answer launch(const std::string& id, const std::string& target) {
    return act("launch-app", ",\"requestId\":\"" + id + "\",\"target\":\"" + target + "\"");
  }
  Answer registerAt(const std::string& url) { return act("register", ",\"url\":\"" + url + "\""); }
  ManagedWindowControl& control() { return *control_; }
  // Public, so tests can read the hook counters and switch uninstallAllowed_ partway through.
  std::atomic<bool> quitTaken_{false};
  std::atomic<bool> uninstallAllowed_{false};
  std::atomic<int> registered_{0};
  std::atomic<int> failed_{0};

 private:
  // Declared before server_, so server_ is destroyed first, after the destructor has already
  // closed both.
  std::unique_ptr<ManagedWindowControl> control_;
  std::unique_ptr<http::Server> server_;
};

// Formats n in lowercase hex into a version-4-shaped id; for example, uuid(1) is
// "00000001-0000-4000-8000-000000000001". Distinct n give distinct ids.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
  return text;
}

// All cases post to one owner. Header, framing and size problems get 403 "refused", while a
// well-formed request whose JSON is wrong gets 400.
TEST(OwnerEndpoint, HeaderAndBodyRefusals) {
  Owner owner;
  const std::string restore = "{\"schema\":1,\"action\":\"restore\"}";
  const std::string auth = "Authorization: Bearer " + kNonce;
  // The restore object is 31 bytes (0x1f, the chunk size in the chunked case). "1025 bytes" pads
  // it with 994 spaces and is refused. The 1024-byte case adds 991 spaces and "{}", so it fits the
  // limit and is then rejected as invalid JSON content.
  const struct {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"origin", {"Content-Type: application/json", auth, "Origin: http://127.0.0.1"}, restore, 403, "refused"},
      {"charset", {"Content-Type: application/json; charset=utf-8", auth}, restore, 403, "refused"},
      {"no content type", {auth}, restore, 403, "refused"},
      {"chunked",
       {"Content-Type: application/json", auth, "Transfer-Encoding: chunked"},
       "1f\r\n" + restore + "\r\n0\r\n\r\n", 403, "refused"},
      {"one byte", {"Content-Type: application/json", auth}, "1", 403, "refused"},
      {"1025 bytes", {"Content-Type: application/json", auth}, restore + std::string(1025 - restore.size(), ' '), 403,
       "refused"},
      {"lowercase bearer", {"Content-Type: application/json", "Authorization: bearer " + kNonce}, restore, 403,
       "refused"},
      {"wrong nonce", {"Content-Type: application/json", "Authorization: Bearer " + std::string(64, 'b')}, restore,
       403, "refused"},
      {"1024 bytes with a second value", {"Content-Type: application/json", auth},
       restore + std::string(1024 - restore.size() - 2, ' ') + "{}", 400, "invalid window action"},
      {"unknown member", {"Content-Type: application/json", auth}, "{\"schema\":1,\"action\":\"restore\",\"x\":1}",
       400, "invalid window action"},
      {"not an object", {"Content-Type: application/json", auth}, "[1]", 400, "invalid window action"},
      {"schema 2", {"Content-Type: application/json", auth}, "{\"schema\":2,\"action\":\"restore\"}", 400,
       "invalid window action"},
      {"restore with a target", {"Content-Type: application/json", auth},
       "{\"schema\":1,\"action\":\"restore\",\"target\":\"chess\"}", 400, "invalid window action"},
      {"unknown action", {"Content-Type: application/json", auth}, "{\"schema\":1,\"action\":\"open\"}", 400,
       "invalid window action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = owner.post(c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    // Every refusal body is the message followed by a newline.
    EXPECT_EQ(answer.body, c.message + "\n");
  }
}

TEST(OwnerEndpoint, RegisterURLRules) {
  FakeWindow window;
  const std::string port = window.url().substr(17, window.url().size() - 17 - 7);
  const struct {
    std::string url;
    int status;
  } cases[] = {
      {"http://localhost:" + port + "/window", 400},
      {"http://127.0.0.1:0/window", 400},
      {"http://127.0.0.1:0" + port + "/window", 400},
      {"http://127.0.0.1:" + port + "/window?x=1", 400},
      {"http://127.0.0.1:" + port + "/window/", 400},
      {"http://127.0.0.1/window", 400},
      {"https://127.0.0.1:" + port + "/window", 400},
      {"http://user@127.0.0.1:" + port + "/window", 400},
      {"http://127.0.0.1:" + port + "/%77indow", 400},
      {"http://127.0.0.1:" + port + "/window#x", 400},
      {"http://127.0.0.1:65536/window", 400},
      {"http://127.0.0.1:" + port + "/window", 204},
  };
  // A fresh Owner for each case, because a successful registration happens only once and would
  // turn later cases into 409.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Owner owner;
    Answer answer = owner.registerAt(c.url);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.status == 400 ? "invalid window endpoint\n" : "");
    EXPECT_EQ(owner.registered_, c.status == 204 ? 1 : 0);
  }
  // managedWindowEndpoint is also checked directly. Port 0 and a leading-zero port are bad ports,
  // a non-IP host is a bad endpoint, and an upper-case scheme comes back in lower case.
  EXPECT_EQ(managedWindowEndpoint("http://127.0.0.1:0/window").error().text(), "invalid private window port");
  EXPECT_EQ(managedWindowEndpoint("http://127.0.0.1:007/window").error().text(), "invalid private window port");
  EXPECT_EQ(managedWindowEndpoint("http://localhost:7/window").error().text(), "invalid private window endpoint");
  EXPECT_EQ(*managedWindowEndpoint("HTTP://127.0.0.1:7/window"), "http://127.0.0.1:7/window");
}

TEST(OwnerEndpoint, RegistrationIsOnce) {
  FakeWindow window, other;
  Owner owner;
  // Registering the same URL again answers 204 without calling the registered hook a second time.
  // A different URL gets 409. After close, even the same URL gets 409, with the closed message.
  EXPECT_EQ(owner.registerAt(window.url()).status, 204);
  Answer same = owner.registerAt(window.url());
  EXPECT_EQ(same.status, 204);
  EXPECT_NE(same.head.find("Cache-Control: no-store"), std::string::npos);
  Answer differs = owner.registerAt(other.url());
  EXPECT_EQ(differs.status, 409);
  EXPECT_EQ(differs.body, "window already registered or closed\n");
  EXPECT_EQ(owner.registered_, 1);
  owner.control().close();
  Answer closed = owner.registerAt(window.url());
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.body, "window owner closed\n");
}

// At most 16 distinct launches are held before registration, and the 17th gets an empty 409. A
// repeated id with the same target is accepted without taking a slot; the same id with another
// target conflicts.
TEST(OwnerEndpoint, SixteenHeldThenConflict) {
  Owner owner;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(owner.launch(uuid(i), "chess").status, 202) << i;
  Answer seventeenth = owner.launch(uuid(16), "chess");
  EXPECT_EQ(seventeenth.status, 409);
  EXPECT_EQ(seventeenth.body, "");
  EXPECT_NE(seventeenth.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(owner.launch(uuid(3), "chess").status, 202);  // the same request again: not held twice
  EXPECT_EQ(owner.launch(uuid(3), "cards").status, 409);  // the same id for another target

  FakeWindow window;
  EXPECT_EQ(owner.registerAt(window.url()).status, 204);
  // On registration the held launches are delivered in arrival order and carry the bearer header.
  ASSERT_EQ(window.waitFor(16), 16u);
  // Waits a little past the sixteenth delivery so an extra one, such as a second uuid(3), would
  // show up in the count.
  std::this_thread::sleep_for(50ms);
  auto received = window.received();
  ASSERT_EQ(received.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(received[i].requestId, uuid(i));
  EXPECT_TRUE(window.authorized());
  EXPECT_EQ(owner.failed_, 0);
}

// Restores held before registration collapse into one, and that one is delivered before the held
// launch, even though two of the restores arrived after it.
TEST(OwnerEndpoint, RestoresCollapseAndGoFirst) {
  Owner owner;
  EXPECT_EQ(owner.act("restore").status, 204);
  EXPECT_EQ(owner.launch(uuid(1), "chess").status, 202);
  EXPECT_EQ(owner.act("restore").status, 204);
  EXPECT_EQ(owner.act("restore").status, 204);
  FakeWindow window;
  EXPECT_EQ(owner.registerAt(window.url()).status, 204);
  ASSERT_EQ(window.waitFor(2), 2u);
  std::this_thread::sleep_for(50ms);
  auto received = window.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].action, "restore");
  EXPECT_EQ(received[1].action, "launch-app");
  EXPECT_EQ(received[1].target, "chess");
}

// Once a window is registered, restore is forwarded and the window's 204 passes through. A window
// that answers 200 is reported as unavailable (503).
TEST(OwnerEndpoint, ForwardingAfterRegistration) {
  FakeWindow good, wrong(200, 200);
  Owner owner;
  ASSERT_EQ(owner.registerAt(good.url()).status, 204);
  Answer restore = owner.act("restore");
  EXPECT_EQ(restore.status, 204);
  EXPECT_NE(restore.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(owner.launch(uuid(7), "chess").status, 202);

  Owner misled;
  ASSERT_EQ(misled.registerAt(wrong.url()).status, 204);
  Answer answered200 = misled.act("restore");
  EXPECT_EQ(answered200.status, 503);
  EXPECT_EQ(answered200.body, "window not available\n");
  // forward reports its own error texts: a 200 answer is "not accepted", and quit is never a
  // forwardable action.
  EXPECT_EQ(misled.control().forward({1, "restore", "", "", ""}).error().text(), "private window action not accepted");
  EXPECT_EQ(misled.control().forward({1, "quit", "", "", ""}).error().text(), "invalid window action");

  // Without holding, a request before registration is forwarded and fails.
  Owner direct(false);
  Answer early = direct.act("restore");
  EXPECT_EQ(early.status, 503);
  // Without holding, forward before registration fails with "window not registered", which the
  // endpoint turns into 503.
  EXPECT_EQ(direct.control().forward({1, "restore", "", "", ""}).error().text(), "window not registered");
}

// Each held launch that the window answers with 200 is counted by the deliveryFailed hook.
// Delivery may finish after registerAt returns, so the test polls for up to 1 s (200 × 5 ms).
TEST(OwnerEndpoint, DeliveryFailuresAreReported) {
  FakeWindow wrong(200, 200);
  Owner owner;
  EXPECT_EQ(owner.launch(uuid(1), "chess").status, 202);
  EXPECT_EQ(owner.launch(uuid(2), "cards").status, 202);
  EXPECT_EQ(owner.registerAt(wrong.url()).status, 204);
  ASSERT_EQ(wrong.waitFor(2), 2u);
  for (int i = 0; i < 200 && owner.failed_ < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(owner.failed_, 2);
}

TEST(OwnerEndpoint, QuitAndUninstall) {
  Owner owner;
  Answer early = owner.act("quit");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "window action unavailable\n");
  // Shows the quit hook was not consulted while no window was registered.
  EXPECT_FALSE(owner.quitTaken_);
  FakeWindow window;
  ASSERT_EQ(owner.registerAt(window.url()).status, 204);
  EXPECT_EQ(owner.act("quit").status, 202);
  // The first quit left quitTaken_ set, so the hook refuses the second.
  Answer second = owner.act("quit");  // the first is still pending
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "window action unavailable\n");
  EXPECT_EQ(owner.act("uninstall").status, 409);
  owner.uninstallAllowed_ = true;
  // uninstall is gated only by the uninstall hook's answer.
  EXPECT_EQ(owner.act("uninstall").status, 202);
}

TEST(OwnerEndpoint, ClosedRefusesAndDropsHeld) {
  Owner owner;
  EXPECT_EQ(owner.launch(uuid(1), "chess").status, 202);
  owner.control().close();
  Answer answer = owner.act("restore");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, "window owner closed\n");
  // After close, queueIfWaiting reports the request as handled with status 409 instead of holding
  // it.
  EXPECT_TRUE(owner.control().queueIfWaiting({1, "restore", "", "", ""}).handled);
  EXPECT_EQ(owner.control().queueIfWaiting({1, "restore", "", "", ""}).status, 409);
}

TEST(WindowRequests, Validation) {
  const ManagedWindowRequest launch{1, "launch-app", uuid(1), "chess.pro", ""};
  EXPECT_TRUE(validManagedWindowRequest(launch));
  // Rejects an upper-case UUID, an upper-case target, a three-part target, register without a url,
  // and quit with a url.
  EXPECT_FALSE(validManagedWindowRequest({1, "launch-app", "0000000A-0000-4000-8000-00000000000a", "chess", ""}));
  EXPECT_FALSE(validManagedWindowRequest({1, "launch-app", uuid(1), "Chess", ""}));
  EXPECT_FALSE(validManagedWindowRequest({1, "launch-app", uuid(1), "a.b.c", ""}));
  EXPECT_FALSE(validManagedWindowRequest({1, "register", "", "", ""}));
  EXPECT_TRUE(validManagedWindowRequest({1, "register", "", "", "x"}));
  EXPECT_FALSE(validManagedWindowRequest({1, "quit", "", "", "x"}));

  std::vector<ManagedWindowRequest> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back({1, "launch-app", uuid(i), "chess", ""});
  // seventeen ends up holding uuid(0) through uuid(16): the 16 are inserted before the 17th.
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  // The list of 16 passes only with the flag true, and the list of 17 fails. An empty list is
  // valid only with the flag false. A duplicated launch and a restore are both rejected.
  EXPECT_TRUE(validWindowTransitionIntents(sixteen, true));
  EXPECT_FALSE(validWindowTransitionIntents(seventeen, false));
  EXPECT_TRUE(validWindowTransitionIntents({}, false));
  EXPECT_FALSE(validWindowTransitionIntents({}, true));
  EXPECT_FALSE(validWindowTransitionIntents({launch, launch}, false));
  EXPECT_FALSE(validWindowTransitionIntents({{1, "restore", "", "", ""}}, false));
}

TEST(WindowRequests, IndividualRequest) {
  // Refuses an upper-case target, a three-part target, an empty target, a leading digit and a
  // trailing dot. A valid target gets a fresh version 4 request id on each call.
  for (const char* bad : {"Chess", "a.b.c", "", "9chess", "chess."}) {
    auto request = newIndividualWindowRequest(bad);
    ASSERT_FALSE(request) << bad;
    EXPECT_EQ(request.error().text(), "unknown individual application target");
  }
  auto first = newIndividualWindowRequest("chess.pro");
  auto second = newIndividualWindowRequest("chess.pro");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->action, "launch-app");
  EXPECT_EQ(first->schema, 1);
  EXPECT_TRUE(foundation::patterns::isUuidV4(first->requestId)) << first->requestId;
  EXPECT_NE(first->requestId, second->requestId);
  EXPECT_TRUE(validManagedWindowRequest(*first));
}

// ---- the window owner record.

struct Installation {
  TempDir dir;
  std::string active = std::string(64, '1');
  std::string pending;
  std::string project = "vuro";
  // Writes installation.json with mode 0600. "pending" and its identity appear only when pending
  // is non-empty; the main identity's project follows project.
  void write() {
    std::string record = "{\"schema\":1,\"target\":\"darwin-amd64\",\"active\":\"" + active + "\",";
    if (!pending.empty()) record += "\"pending\":\"" + pending + "\",\"pendingIdentity\":{\"project\":\"vuro\"},";
    record += "\"data\":\"" + (dir / "data") + "\",\"identity\":{\"project\":\"" + project + "\"}}\n";
    test_support::writeFile(dir / "installation.json", record, 0600);
  }
};

TEST(WindowRecord, PublishedRecordIsRemovedOnlyWhileUnchanged) {
  Installation installation;
  installation.write();
  const std::string url = "http://127.0.0.1:4000/owner";
  // Refuses a relative root, an owner URL ending in /window, and a generation other than the
  // record's active value.
  EXPECT_EQ(publishInstalledWindow("relative", installation.dir / "data", installation.active, url, kNonce)
                .error()
                .text(),
            "invalid installed window binding");
  EXPECT_FALSE(publishInstalledWindow(installation.dir.path(), installation.dir / "data", installation.active,
                                      "http://127.0.0.1:4000/window", kNonce));
  EXPECT_FALSE(publishInstalledWindow(installation.dir.path(), installation.dir / "data", "x", url, kNonce));

  // A trailing slash on the root is accepted, and the record read back names the root without it.
  auto release = publishInstalledWindow(installation.dir.path() + "/", installation.dir / "data",
                                        installation.active, url, kNonce);
  ASSERT_TRUE(release) << release.error().text();
  const std::string path = installation.dir / "window-owner.json";
  // The owner record is written with mode 0600.
  EXPECT_EQ(test_support::modeOf(path) & 0777, 0600u);
  auto read = readInstalledWindowRecordBound(installation.dir.path(), true);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
  EXPECT_EQ((*read)->root, installation.dir.path());
  (*release)();
  EXPECT_FALSE(test_support::exists(path));

  // Rewritten by another supervisor between publication and clean-up: kept.
  auto again = publishInstalledWindow(installation.dir.path(), installation.dir / "data", installation.active, url,
                                      kNonce);
  ASSERT_TRUE(again);
  ManagedWindowRecord other{1, installation.dir.path(), installation.dir / "data", installation.active,
                            "http://127.0.0.1:4001/owner", std::string(64, 'b')};
  // Overwriting with another port and nonce stands for another supervisor's record, so release
  // must leave it in place.
  ASSERT_TRUE(records::atomicJSON(path, other));
  (*again)();
  EXPECT_TRUE(test_support::exists(path));
}

TEST(WindowRecord, BoundReadingRefusesWhatDoesNotFit) {
  const std::string url = "http://127.0.0.1:4000/owner";
  Installation installation;
  installation.pending = std::string(64, '2');
  installation.write();
  // With no window-owner.json yet, the read succeeds with an empty result.
  auto none = readInstalledWindowRecordBound(installation.dir.path(), true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto write = [&](ManagedWindowRecord record) {
    ASSERT_TRUE(records::atomicJSON(installation.dir / "window-owner.json", record));
  };
  // With a pending generation set, the good record names pending, not active.
  const ManagedWindowRecord good{1, installation.dir.path(), installation.dir / "data", installation.pending, url,
                                 kNonce};
  write(good);
  EXPECT_TRUE(*readInstalledWindowRecordBound(installation.dir.path(), true));

  const struct {
    const char* name;
    std::function<void(ManagedWindowRecord&)> change;
    bool acceptedWithoutCurrent;
  } cases[] = {
      {"old generation", [](ManagedWindowRecord& r) { r.generation = std::string(64, '3'); }, true},
      {"schema", [](ManagedWindowRecord& r) { r.schema = 2; }, false},
      {"root", [](ManagedWindowRecord& r) { r.root += "/x"; }, false},
      {"data", [](ManagedWindowRecord& r) { r.data = "/elsewhere"; }, false},
      {"url", [](ManagedWindowRecord& r) { r.url = "http://localhost:4000/owner"; }, false},
      {"nonce", [](ManagedWindowRecord& r) { r.nonce = std::string(64, 'A'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedWindowRecord record = good;
    c.change(record);
    write(record);
    auto bound = readInstalledWindowRecordBound(installation.dir.path(), true);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().text(), "unknown window owner record retained");
    // With the flag false, only the changed-generation case yields a value; every other
    // single-field change is still refused.
    EXPECT_EQ(readInstalledWindowRecordBound(installation.dir.path(), false).has_value(), c.acceptedWithoutCurrent);
    // A refused record is kept on disk, never deleted by the read.
    EXPECT_TRUE(test_support::exists(installation.dir / "window-owner.json"));
  }
  installation.project = "kesra";
  installation.pending.clear();
  installation.write();
  ManagedWindowRecord active = good;
  active.generation = installation.active;
  write(active);
  // After switching the project to kesra and clearing pending, a record bound to the active
  // generation is refused even with the flag false.
  EXPECT_FALSE(readInstalledWindowRecordBound(installation.dir.path(), false));
}

TEST(WindowRecord, RetireAndForward) {
  Installation installation;
  installation.write();
  // Retiring with no record succeeds. Forwarding with no record succeeds with an empty result,
  // while quit is refused as an invalid intent.
  EXPECT_TRUE(retireClosedWindowRecord(installation.dir.path()));  // nothing to do
  EXPECT_FALSE(*forwardInstalledWindow(installation.dir.path(), {1, "restore", "", "", ""}));
  EXPECT_EQ(forwardInstalledWindow(installation.dir.path(), {1, "quit", "", "", ""}).error().text(),
            "invalid individual window intent");

  // A running supervisor's owner endpoint.
  FakeWindow window;
  WindowControlHooks hooks;
  hooks.client = {500ms, 500ms};
  ManagedWindowControl control(kNonce, hooks);
  auto server = http::Server::listenLoopback([&](http::Request& r) { return control.serve(r); });
  ASSERT_TRUE(server);
  const std::string url = "http://" + (*server)->address() + "/owner";
  auto release = publishInstalledWindow(installation.dir.path(), installation.dir / "data", installation.active, url,
                                        kNonce);
  ASSERT_TRUE(release);
  // Not registered yet and not holding: the running Systems cannot deliver.
  EXPECT_EQ(forwardInstalledWindow(installation.dir.path(), {1, "restore", "", "", ""}).error().text(),
            "running Systems did not accept this window request");
  ASSERT_EQ(supervision_test::request((*server)->address(), "POST", "/owner",
                                      {"Content-Type: application/json", "Authorization: Bearer " + kNonce},
                                      "{\"schema\":1,\"action\":\"register\",\"url\":\"" + window.url() + "\"}")
                .status,
            204);
  // Once registered, restore and launch travel through the published record to the owner endpoint
  // and on to FakeWindow.
  EXPECT_TRUE(*forwardInstalledWindow(installation.dir.path(), {1, "restore", "", "", ""}));
  EXPECT_TRUE(*forwardInstalledWindow(installation.dir.path(), {1, "launch-app", uuid(9), "chess", ""}));
  (*server)->close();
  // With the server closed, the record remains but delivery fails with a text different from the
  // unregistered case.
  EXPECT_EQ(forwardInstalledWindow(installation.dir.path(), {1, "restore", "", "", ""}).error().text(),
            "running Systems window delivery unavailable");

  // Retiring: removed while unchanged; a changed record is kept.
  EXPECT_TRUE(retireClosedWindowRecord(installation.dir.path()));
  EXPECT_FALSE(test_support::exists(installation.dir / "window-owner.json"));
  // A record whose content differs from what was published is kept, and retiring reports it as
  // retained.
  test_support::writeFile(installation.dir / "window-owner.json", "{\"schema\":1}\n", 0600);
  EXPECT_EQ(retireClosedWindowRecord(installation.dir.path()).error().text(), "unknown window owner record retained");
  EXPECT_TRUE(test_support::exists(installation.dir / "window-owner.json"));
  // The control is closed after its server, in the same order as Owner's destructor.
  control.close();
}

}  // namespace
}  // namespace bootstrap::supervision
