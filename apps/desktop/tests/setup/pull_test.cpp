#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "chat/model_check.h"
#include "setup/inspect.h"
#include "setup/model.h"
#include "setup/pull.h"
#include "setup/support/model_server.h"
#include "setup/support/setup_fixture.h"
#include "setup/verified_record.h"
#include "small_volume.h"
#include "support/bridge_harness.h"
#include "velmora/fetch/hash.h"
#include "velmora/fetch/sidecar.h"

namespace velmora::desktop::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fetch::testing::SmallVolume;
using nlohmann::json;
using testing::BridgeHarness;
using testing::ModelServer;
using testing::read_all;
using testing::write_all;

const std::string kPull = R"({"id":"compact","offset":0,"progress":{"__channel":1}})";
const std::string kStories = "stories260K.gguf";

std::string pull_args(std::uint64_t offset, int channel = 1, std::string id = "compact") {
  return R"({"id":")" + id + R"(","offset":)" + std::to_string(offset) +
         R"(,"progress":{"__channel":)" + std::to_string(channel) + "}}";
}

// Serves `file` as the name `name`, and sends every catalogue download
// there from the hub with the query `query` (the server's behaviour).
std::vector<std::string> delivered_as(const std::string& name, const fs::path& file,
                                      const std::string& query) {
  auto args = ModelServer::both_models();
  args.insert(args.end(), {"--serve", name + "=" + file.string(), "--redirect",
                           "/velmora-test/=/cdn/" + name + "?" + query + "&f="});
  return args;
}

std::vector<std::string> phases(const std::vector<json>& updates) {
  std::vector<std::string> out;
  for (const json& u : updates) out.push_back(u["phase"]);
  return out;
}

// Range headers of the requests that reached the delivery path.
std::vector<std::string> delivery_ranges(const ModelServer& server) {
  std::vector<std::string> out;
  for (const std::string& line : server.requests()) {
    if (line.find(" /cdn/") == std::string::npos) continue;
    const auto at = line.find(" range=") + 1;  // the header, not a query parameter
    out.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
  }
  return out;
}

bool wait_for_phase(testing::RecordingChannel& channel, const std::string& phase,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const json& u : channel.values()) {
      if (u["phase"] == phase) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until the download has written data to its partial file.
bool wait_for_data(const fs::path& part, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::file_size(part, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class PullTest : public testing::SetupTest {
 protected:
  const Model& compact() const { return catalogue()[0]; }
  fs::path file() const { return compact().file(models()); }
  fs::path part() const { return file().string() + ".part"; }
  fs::path meta() const { return file().string() + ".part.meta"; }
  bool any_partial_file() const {
    return fs::exists(part()) || fs::exists(meta()) || fs::exists(meta().string() + ".tmp");
  }
  // A copy of the model with something wrong, in the data folder.
  fs::path variant(const std::string& name, std::string data) {
    const fs::path p = data_ / name;
    write_all(p, data);
    return p;
  }
  std::string stories() const { return read_all(testing::test_model(kStories)); }
};

TEST_F(PullTest, DownloadsThroughTheDeliveryHost) {
  ModelServer server(delivered_as("plain", testing::test_model(kStories), "x=1"));
  BridgeHarness h;
  ASSERT_EQ(h.invoke("pull", kPull), Outcome(nullptr));

  const auto updates = h.channel(1)->values();
  const auto seen = phases(updates);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "downloading");
  EXPECT_EQ(seen.back(), "verifying");
  for (const auto& p : seen) EXPECT_TRUE(p == "downloading" || p == "verifying") << p;
  EXPECT_EQ(updates.back()["done"], compact().bytes);
  EXPECT_EQ(compact().verified(models()), file());
  EXPECT_FALSE(any_partial_file());
  EXPECT_EQ(delivery_ranges(server), std::vector<std::string>{"bytes=0-"});
}

// The download read the whole file to verify it, so the model check of the
// first start finds it remembered and reads nothing; a file altered after
// the download is still hashed and caught.
TEST_F(PullTest, ADownloadedModelIsNotHashedAgainUntilItChanges) {
  ModelServer server(ModelServer::both_models());
  BridgeHarness h;
  ASSERT_EQ(h.invoke("pull", kPull), Outcome(nullptr));
  ASSERT_TRUE(fs::exists(verified_record(compact(), models())));

  int hashes = 0;
  const auto check = [&] {
    return chat::checked_model(compact(), models(), [&](const fs::path& p) -> std::optional<std::string> {
      ++hashes;
      const auto digest = fetch::sha256_file(p);
      if (!digest) return std::nullopt;
      return fetch::to_hex(*digest);
    });
  };
  EXPECT_EQ(check(), file());
  EXPECT_EQ(hashes, 0) << "the record describes the file under its final name";

  // One bit flipped in place, same size, modification time put back. Change
  // times have the kernel's clock tick as their grain: let one pass.
  std::this_thread::sleep_for(20ms);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  std::string altered = stories();
  altered[700000] ^= 1;
  write_all(file(), altered);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  EXPECT_EQ(check(), std::unexpected(ReasonWord::fingerprint));
  EXPECT_EQ(hashes, 1);
  EXPECT_FALSE(fs::exists(verified_record(compact(), models())));
}

TEST_F(PullTest, PauseKeepsThePullPendingAndResumeAsksFromTheNewOffset) {
  // The server pauses 1.5 s at byte 400000 of a first request: time to pause.
  ModelServer server(
      delivered_as("slow", testing::test_model(kStories), "stall_at=400000&stall_ms=1500"));
  BridgeHarness h;
  auto pull = h.start("pull", kPull);
  ASSERT_TRUE(wait_for_data(part(), 10s));
  ASSERT_EQ(h.invoke("transfer", R"({"action":"pause"})"), Outcome(nullptr));
  ASSERT_TRUE(wait_for_phase(*h.channel(1), "paused", 10s));

  EXPECT_FALSE(pull.wait(300ms).has_value()) << "a paused pull stays pending";
  EXPECT_EQ(h.invoke("pull", pull_args(0, 2, "extended")), std::unexpected(std::string("busy")));
  EXPECT_TRUE(h.channel(2)->values().empty());
  EXPECT_TRUE(fs::exists(part()));

  ASSERT_EQ(h.invoke("transfer", R"({"action":"resume"})"), Outcome(nullptr));
  const auto settled = pull.wait(20s);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(*settled, Outcome(nullptr));
  const auto seen = phases(h.channel(1)->values());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "paused"), 1);
  const auto paused_at = std::find(seen.begin(), seen.end(), "paused");
  EXPECT_NE(std::find(paused_at, seen.end(), "downloading"), seen.end());
  EXPECT_EQ(seen.back(), "verifying");

  // A new request from where it stopped.
  std::uint64_t paused_done = 0;
  for (const json& u : h.channel(1)->values()) {
    if (u["phase"] == "paused") paused_done = u["done"];
  }
  EXPECT_GT(paused_done, 0u);
  const auto ranges = delivery_ranges(server);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes=0-");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(paused_done) + "-");
  EXPECT_EQ(compact().verified(models()), file());

  // Nothing runs now: another pull is accepted (and finds the file in place).
  EXPECT_EQ(h.invoke("pull", pull_args(0, 3)), Outcome(nullptr));
}

// A page loaded again while its download runs asks for that download again:
// the call follows the running one (its latest progress at once, then the
// rest, then its outcome) rather than being refused or starting another.
TEST_F(PullTest, APullOfTheRunningDownloadFollowsIt) {
  ModelServer server(
      delivered_as("slow", testing::test_model(kStories), "stall_at=400000&stall_ms=1500"));
  BridgeHarness h;
  auto first = h.start("pull", kPull);
  ASSERT_TRUE(wait_for_data(part(), 10s));
  ASSERT_EQ(h.invoke("transfer", R"({"action":"pause"})"), Outcome(nullptr));
  ASSERT_TRUE(wait_for_phase(*h.channel(1), "paused", 10s));

  auto follower = h.start("pull", pull_args(0, 2));
  ASSERT_TRUE(wait_for_phase(*h.channel(2), "paused", 10s)) << "the latest progress at once";
  EXPECT_FALSE(follower.wait(300ms).has_value()) << "it stays pending with the download";
  const auto to_first = h.channel(1)->values().size();

  ASSERT_EQ(h.invoke("transfer", R"({"action":"resume"})"), Outcome(nullptr));
  const auto followed = follower.wait(20s);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(*followed, Outcome(nullptr));
  const auto ended = first.wait(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, Outcome(nullptr));
  EXPECT_EQ(phases(h.channel(2)->values()).back(), "verifying");
  EXPECT_EQ(h.channel(1)->values().size(), to_first) << "the progress went to the follower only";
  EXPECT_EQ(delivery_ranges(server).size(), 2u) << "one download, resumed once";
  EXPECT_EQ(compact().verified(models()), file());
}

TEST_F(PullTest, CancelWhilePausedRemovesThePartialFiles) {
  ModelServer server(
      delivered_as("slow", testing::test_model(kStories), "stall_at=400000&stall_ms=1500"));
  BridgeHarness h;
  auto pull = h.start("pull", kPull);
  ASSERT_TRUE(wait_for_data(part(), 10s));
  h.invoke("transfer", R"({"action":"pause"})");
  ASSERT_TRUE(wait_for_phase(*h.channel(1), "paused", 10s));
  ASSERT_TRUE(fs::exists(part()));

  h.invoke("transfer", R"({"action":"cancel"})");
  const auto settled = pull.wait(10s);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(*settled, std::unexpected(std::string("cancelled")));
  EXPECT_FALSE(any_partial_file());
  EXPECT_FALSE(fs::exists(file()));
  // Nothing left to steer.
  EXPECT_EQ(h.invoke("transfer", R"({"action":"resume"})"), Outcome(nullptr));
}

TEST_F(PullTest, RetriesOnceAfterAStall) {
  // Silent for 8 s at byte 600000: longer than the test build's stall limit.
  ModelServer server(
      delivered_as("stall", testing::test_model(kStories), "stall_at=600000&stall_ms=8000"));
  BridgeHarness h;
  ASSERT_EQ(h.invoke("pull", kPull), Outcome(nullptr));
  const auto ranges = delivery_ranges(server);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes=0-");
  EXPECT_EQ(ranges[1], "bytes=600000-");
  EXPECT_EQ(compact().verified(models()), file());
}

TEST_F(PullTest, SecondInterruptionRejectsAndKeepsTheResumableFiles) {
  // Cut at 600000; the retry gets up to 900000, where this copy ends.
  const fs::path cut = variant("cut.gguf", stories().substr(0, 900000));
  std::optional<ModelServer> server;
  server.emplace(delivered_as(
      "cut", cut, "total=" + std::to_string(compact().bytes) + "&stall_at=600000&stall_ms=0&then=close"));
  BridgeHarness h;
  EXPECT_EQ(h.invoke("pull", kPull), std::unexpected(std::string("interrupted")));
  EXPECT_EQ(delivery_ranges(*server), (std::vector<std::string>{"bytes=0-", "bytes=600000-"}));
  ASSERT_EQ(fs::file_size(part()), 900000u);
  ASSERT_TRUE(fs::exists(meta()));

  // The report shows the trusted partial size; a pull with a stale offset
  // is refused without touching the files.
  auto report = h.invoke("inspect", R"({"progress":{"__channel":9}})");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["models"][0]["partial"], 900000);
  const std::string part_before = read_all(part()), meta_before = read_all(meta());
  const auto time_before = fs::last_write_time(part());
  EXPECT_EQ(h.invoke("pull", pull_args(0, 2)), std::unexpected(std::string("changed")));
  EXPECT_EQ(h.invoke("pull", pull_args(900001, 3)), std::unexpected(std::string("changed")));
  EXPECT_EQ(read_all(part()), part_before);
  EXPECT_EQ(read_all(meta()), meta_before);
  EXPECT_EQ(fs::last_write_time(part()), time_before);

  // With the right offset it resumes from there.
  server.reset();
  server.emplace(delivered_as("plain", testing::test_model(kStories), "x=1"));
  EXPECT_EQ(h.invoke("pull", pull_args(900000, 4)), Outcome(nullptr));
  EXPECT_EQ(delivery_ranges(*server), std::vector<std::string>{"bytes=900000-"});
  EXPECT_EQ(compact().verified(models()), file());
}

TEST_F(PullTest, HubThatIgnoresTheRangeGetsTheWholeFileOnce) {
  // A trusted partial download, which the delivery host will not continue.
  const Model& m = compact();
  fs::create_directories(models());
  write_all(part(), stories().substr(0, 400000));
  ASSERT_TRUE(fetch::store(meta(), {std::string(m.url), std::string(m.sha256), m.bytes}));
  ModelServer server(delivered_as("whole", testing::test_model(kStories), "range=ignore"));
  BridgeHarness h;
  EXPECT_EQ(h.invoke("pull", pull_args(400000)), Outcome(nullptr));
  EXPECT_EQ(delivery_ranges(server), (std::vector<std::string>{"bytes=400000-", "bytes=0-"}));
  EXPECT_EQ(m.verified(models()), file());
  EXPECT_FALSE(any_partial_file());
}

TEST_F(PullTest, DiskFillingMidwayRejectsWithSpaceAndKeepsWhatArrived) {
  // Room enough by the numbers, then the disk fills on the way (another
  // program took the room).
  SmallVolume small(models(), 512 * 1024);
  VELMORA_NEED_SMALL_VOLUME(small);
  ModelServer server(ModelServer::both_models());
  testing::FixedVolume volume(compact().bytes + space_margin);
  Machine machine{volume, [&] { return testing::probe_with_budget(compact().need()); }};
  Transfer record;
  EXPECT_EQ(pull("compact", 0, nullptr, record, machine), std::unexpected(ReasonWord::space));
  ASSERT_TRUE(fs::exists(part()));
  const std::uint64_t kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  const auto report = inspect(nullptr, machine);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->models[0].partial, kept);
}

// A command still pending after 10 s ends the program at once: the harness
// cannot be torn down around a blocked worker.
Outcome settled(BridgeHarness& h, std::string_view name, const std::string& args) {
  auto out = h.invoke(name, args, 10s);
  if (!out && out.error() == BridgeHarness::timed_out) {
    std::fprintf(stderr, "%.*s blocked for 10 s\n", static_cast<int>(name.size()), name.data());
    std::_Exit(1);
  }
  return out;
}

TEST_F(PullTest, WhatIsNotAFileAtThePartialNamesNeverBlocksAndIsClearedOrReported) {
  const Model& m = compact();
  const fs::path outside = data_ / "outside";
  const auto part_data = [&] { write_all(part(), stories().substr(0, 1000)); };
  const auto sidecar = [&] {
    ASSERT_TRUE(fetch::store(meta(), {std::string(m.url), std::string(m.sha256), m.bytes}));
  };
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> reason;  // nothing: the pull resolves
  };
  const Case cases[] = {
      {"FIFO as the sidecar", [&] { part_data(); fifo(meta()); }, std::nullopt},
      {"FIFO as the partial file", [&] { fifo(part()); sidecar(); }, std::nullopt},
      {"empty folder as the partial file", [&] { fs::create_directory(part()); sidecar(); }, std::nullopt},
      {"symlink to a folder as the sidecar",
       [&] { part_data(); fs::create_directory(outside); fs::create_symlink(outside, meta()); }, std::nullopt},
      {"folder with something in it as the partial file",
       [&] { fs::create_directory(part()); write_all(part() / "keep", "mine"); sidecar(); }, "storage"},
      {"folder at the model's own file name", [&] { fs::create_directory(file()); write_all(file() / "keep", "mine"); },
       "blocked"},
  };
  ModelServer server(ModelServer::both_models());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(models(), ec);
    fs::remove_all(outside, ec);
    fs::create_directories(models());
    c.make();
    const std::size_t before = server.requests().size();
    BridgeHarness h;

    const auto report = settled(h, "inspect", R"({"progress":{"__channel":9}})");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["models"][0]["partial"], 0);

    const auto done = settled(h, "pull", kPull);
    if (c.reason) {
      EXPECT_EQ(done, std::unexpected(*c.reason));
      EXPECT_EQ(server.requests().size(), before) << "refused before any request";
      EXPECT_EQ(read_all((fs::is_directory(part()) ? part() : file()) / "keep"), "mine");
    } else {
      EXPECT_EQ(done, Outcome(nullptr));
      EXPECT_EQ(m.verified(models()), file());
      EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
      EXPECT_FALSE(fs::exists(fs::symlink_status(meta())));
    }
    if (fs::exists(fs::symlink_status(outside))) {
      EXPECT_TRUE(fs::is_directory(outside));
    }
  }
}

TEST_F(PullTest, WrongSizeOrDigestIsAFingerprintFailure) {
  std::string flipped = stories();
  flipped[700000] ^= 1;
  struct Case {
    const char* label;
    fs::path file;
    std::string query;
  };
  const Case cases[] = {
      {"the server reports another size", testing::test_model(kStories),
       "total=" + std::to_string(compact().bytes + 1)},
      {"the content differs", variant("flipped.gguf", flipped), "x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModelServer server(delivered_as("odd", c.file, c.query));
    BridgeHarness h;
    EXPECT_EQ(h.invoke("pull", kPull), std::unexpected(std::string("fingerprint")));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(verified_record(compact(), models())));
    std::error_code ec;
    fs::remove_all(models(), ec);
  }
}

TEST_F(PullTest, RefusalsBeforeAnyWork) {
  testing::ServerLock nothing_listens;
  BridgeHarness h;
  EXPECT_EQ(h.invoke("pull", pull_args(0, 1, "Compact")), std::unexpected(std::string("missing")));
  EXPECT_EQ(h.invoke("transfer", R"({"action":"resume"})"), Outcome(nullptr));

  fs::remove(testing::Bundle::frameworks() / "libggml.so");
  EXPECT_EQ(h.invoke("pull", kPull), std::unexpected(std::string("runtime")));
  EXPECT_FALSE(fs::exists(models()));
}

// Exact limits, with a substituted volume and probe. None of these may reach
// the network: with the server lock held, nothing listens on the port, so a
// download attempt would end as "interrupted".
TEST_F(PullTest, LimitsAtTheirBoundaries) {
  const Model& m = compact();
  const std::uint64_t need = m.need();
  const std::uint64_t whole = m.bytes + space_margin;
  enum class Start { nothing, complete_partial, installed };
  struct Case {
    const char* label;
    Start start;
    std::optional<std::uint64_t> budget;
    std::uint64_t free;
    std::optional<ReasonWord> reason;  // nothing: resolves
  };
  const Case cases[] = {
      {"no budget", Start::nothing, std::nullopt, whole, ReasonWord::unknown},
      {"one MiB below need", Start::nothing, need - 1, whole, ReasonWord::memory},
      {"one byte short of room", Start::nothing, need, whole - 1, ReasonWord::space},
      {"complete partial file needs no room", Start::complete_partial, need, 0, std::nullopt},
      {"installed still needs room for the whole file", Start::installed, need, whole - 1, ReasonWord::space},
      {"installed, exactly enough room: verified without the network", Start::installed, need,
       whole, std::nullopt},
  };
  testing::ServerLock nothing_listens;
  Transfer record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(models(), ec);
    fs::create_directories(models());
    std::uint64_t offset = 0;
    if (c.start == Start::installed) write_all(file(), stories());
    if (c.start == Start::complete_partial) {
      write_all(part(), stories());
      ASSERT_TRUE(fetch::store(meta(), {std::string(m.url), std::string(m.sha256), m.bytes}));
      offset = m.bytes;
    }
    testing::FixedVolume volume(c.free);
    Machine machine{volume, [&] { return testing::probe_with_budget(c.budget); }};
    const auto done = pull("compact", offset, nullptr, record, machine);
    if (c.reason) {
      EXPECT_EQ(done, std::unexpected(*c.reason));
    } else {
      EXPECT_TRUE(done) << done.error();
      EXPECT_EQ(m.verified(models()), file());
      EXPECT_FALSE(any_partial_file());
    }
  }
}

// Exactly enough room for the rest of a fresh download is enough.
TEST_F(PullTest, ExactRoomIsEnough) {
  ModelServer server(ModelServer::both_models());
  testing::FixedVolume volume(compact().bytes + space_margin);
  Machine machine{volume, [&] { return testing::probe_with_budget(compact().need()); }};
  Transfer record;
  const auto done = pull("compact", 0, nullptr, record, machine);
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(compact().verified(models()), file());
}

TEST(ReasonFor, EveryDownloadError) {
  const std::pair<fetch::Error, ReasonWord> cases[] = {
      {fetch::Error(fetch::InsufficientDisk{1, 0}), ReasonWord::space},
      {fetch::Error(fetch::HashMismatch{"a", "b"}), ReasonWord::fingerprint},
      {fetch::Error(fetch::Cancelled{}), ReasonWord::cancelled},
      {fetch::Error(fetch::Interrupted{}), ReasonWord::interrupted},
      {fetch::Error(fetch::BadSha256{}), ReasonWord::interrupted},
      {fetch::Error(fetch::BadUrl{"x"}), ReasonWord::interrupted},
      {fetch::Error(fetch::SizeMismatch{1, 2}), ReasonWord::fingerprint},
      {fetch::Error(fetch::HttpStatus{404, ""}), ReasonWord::interrupted},
      {fetch::Error(fetch::Transport{"reset"}), ReasonWord::interrupted},
      {fetch::Error(fetch::Io{fetch::io_error(std::errc::io_error, "disk")}), ReasonWord::storage},
      {fetch::Error(fetch::Io{fetch::io_error(std::errc::is_a_directory, "folder")}), ReasonWord::blocked},
  };
  for (const auto& [error, reason] : cases) EXPECT_EQ(reason_for(error), reason);
}

}  // namespace
}  // namespace velmora::desktop::setup
