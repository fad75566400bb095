/*
 * Runs download end to end against the shared local test server and checks the files left at the
 * destination, partial, sidecar and temporary names. It also checks the range requests in the
 * server log and the Progress records received. Each test serves its own 300000-byte pattern file
 * and filters the log by that file's name. Query options in the URL shape the server's answer:
 * stalls, shifted ranges, statuses, headers and redirects. FixedVolume sets the free space the
 * download sees, while Steering and worker threads drive pause, resume and cancel through Control
 * during a run.
 */
#include "velmora/fetch/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "velmora/fetch/sidecar.h"
#include "server_fixture.h"
#include "small_volume.h"

extern char** environ;

namespace velmora::fetch {
namespace {

using testing::SmallVolume;
using testing::TestServer;
namespace fs = std::filesystem;

// Larger than the 128 KiB small volume, so the test using that volume runs out of room partway
// through.
constexpr std::size_t kSize = 300000;

// Reports the same free-space figure for any path, so a space check can be made to pass or fail by
// exactly one byte.
class FixedVolume final : public VolumeSpace {
 public:
  explicit FixedVolume(std::uint64_t bytes) : bytes_(bytes) {}
  std::expected<std::uint64_t, IoError> available_bytes(const fs::path&) override { return bytes_; }

 private:
  std::uint64_t bytes_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each run of a test serves its own file, so the request log can be
    // filtered by name even when the program repeats its tests.
    static int runs = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name = std::string(info->name()) + "-" + std::to_string(++runs) + ".bin";
    // Keeps the name a single path component, both on the server and in the URL.
    for (char& c : name)
      if (c == '/') c = '_';
    // Seeding the pattern from the name gives each test different bytes, so data left over from
    // another test cannot pass verification.
    content = testing::pattern(kSize, static_cast<unsigned>(std::hash<std::string>{}(name)));
    testing::write_file(server.root() / name, content);
    dest = dir / "model.gguf";
    // These names are spelled out rather than taken from part_paths, so the tests also pin down
    // the .part and .part.meta naming.
    part = dir / "model.gguf.part";
    meta = dir / "model.gguf.part.meta";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string url(std::string_view folder = "plain", std::string_view query = "") const {
    std::string u = server.origin() + "/" + std::string(folder) + "/" + name;
    if (!query.empty()) u += "?" + std::string(query);
    return u;
  }
  // By default the request carries the true digest and size; a non-empty sha replaces the digest,
  // for example with the digest of an empty file.
  Request request(const std::string& u, std::uint64_t bytes = kSize, std::string sha = "") const {
    auto r = Request::make(u, dest, sha.empty() ? testing::sha256_hex(content) : sha, bytes);
    EXPECT_TRUE(r);
    return *r;
  }
  // A partial download left by an earlier run, with its sidecar.
  void leave_partial(const Request& r, std::size_t length, std::string_view data = {}) {
    testing::write_file(part, data.empty() ? std::string_view(content).substr(0, length) : data);
    ASSERT_TRUE(store(meta, Sidecar{r.url, to_hex(r.sha256), r.bytes}));
  }
  // The default free space of UINT64_MAX means a space check only fails when a test asks for it.
  // Every Progress record is appended to records.
  std::expected<void, Error> run(const Request& r, Control control = {}, std::uint64_t free = UINT64_MAX) {
    FixedVolume volume(free);
    return download(r, std::move(control), volume, [this](Progress p) { records.push_back(std::move(p)); },
                    server.settings());
  }
  std::vector<std::string> requests() const { return server.requests("/" + name); }
  bool has(const fs::path& p) const { return fs::exists(p); }

  TestServer& server = TestServer::get();
  // Each fixture instance gets its own directory, which TearDown deletes.
  fs::path dir = testing::make_temp_dir();
  std::string name, content;
  fs::path dest, part, meta;
  std::vector<Progress> records;
};

TEST_F(DownloadTest, FreshDownloadEndsVerifiedInPlace) {
  const Request r = request(url());
  auto result = run(r);
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(testing::read_file(dest), content);
  EXPECT_FALSE(has(part));
  EXPECT_FALSE(has(meta));
  ASSERT_EQ(requests().size(), 1u);
  // Even a fresh start asks for a range, starting at byte 0.
  EXPECT_NE(requests()[0].find("range=bytes=0-"), std::string::npos);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.front().phase, Phase::Downloading);
  // The first record has no speed, because nothing has been measured yet.
  EXPECT_FALSE(records.front().speed);
  EXPECT_EQ(records[records.size() - 2].phase, Phase::Verifying);
  EXPECT_EQ(records.back().phase, Phase::Done);
  EXPECT_EQ(records.back().downloaded, kSize);
}

TEST_F(DownloadTest, ExistingDestinationIsOnlyVerified) {
  const Request r = request(url());
  testing::write_file(dest, content);
  // The partial file should be ignored, since an existing destination is only hashed and never
  // fetched.
  leave_partial(r, 1000);
  ASSERT_TRUE(run(r));
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(has(part));
  EXPECT_FALSE(has(meta));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].phase, Phase::Downloading);
  EXPECT_EQ(records[1].phase, Phase::Verifying);
  EXPECT_EQ(records[2].phase, Phase::Done);

  // A wrong file someone put there is reported and left alone.
  testing::write_file(dest, "not the model");
  leave_partial(r, 1000);
  auto wrong = run(r);
  ASSERT_FALSE(wrong);
  // The error carries the expected digest first and the actual one second.
  EXPECT_EQ(wrong.error(), (Error{HashMismatch{testing::sha256_hex(content), testing::sha256_hex("not the model")}}));
  EXPECT_EQ(testing::read_file(dest), "not the model");
  // A failed check of the destination leaves both the destination and the partial untouched.
  EXPECT_TRUE(has(part));
  EXPECT_TRUE(requests().empty());
}

// Only a sidecar that matches url, digest text, size and the partial's length allows a resume;
// anything else restarts from byte 0.
TEST_F(DownloadTest, PartialFileIsTrustedOnlyWithItsOwnSidecar) {
  const Request r = request(url());
  const std::string other_sha = testing::sha256_hex("other");
  struct Case {
    const char* what;
    std::string sidecar;  // empty: none
    std::size_t partial;
    std::uint64_t resume_from;
  };
  const auto sidecar = [&](const std::string& u, const std::string& sha, std::uint64_t bytes) {
    return "velmora-part-1\nurl=" + u + "\nsha256=" + sha + "\nbytes=" + std::to_string(bytes) + "\n";
  };
  const std::string mine = to_hex(r.sha256);
  std::string upper = mine;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 123457 is a point in the middle. The case longer than the file writes kSize + 1 bytes, and the
  // upper-case digest shows the comparison is on exact text.
  const Case cases[] = {
      {"matching", sidecar(r.url, mine, kSize), 123457, 123457},
      {"another url", sidecar(r.url + "x", mine, kSize), 123457, 0},
      {"another digest", sidecar(r.url, other_sha, kSize), 123457, 0},
      {"upper-case digest", sidecar(r.url, upper, kSize), 123457, 0},
      {"another size", sidecar(r.url, mine, kSize + 1), 123457, 0},
      {"no sidecar", "", 123457, 0},
      {"damaged sidecar", "velmora-part-1\nurl=", 123457, 0},
      {"longer than the file", sidecar(r.url, mine, kSize), kSize + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    records.clear();
    const std::size_t before = requests().size();
    testing::write_file(part, c.partial <= kSize ? content.substr(0, c.partial) : content + "x");
    if (!c.sidecar.empty()) testing::write_file(meta, c.sidecar);
    // resumable_bytes predicts the starting offset before any request is made.
    EXPECT_EQ(r.resumable_bytes(), c.resume_from);
    auto result = run(r);
    ASSERT_TRUE(result) << describe(result.error());
    EXPECT_EQ(testing::read_file(dest), content);
    const auto log = requests();
    ASSERT_EQ(log.size(), before + 1);
    // The server log records the range asked for, in the form range=bytes=N-.
    EXPECT_NE(log.back().find("range=bytes=" + std::to_string(c.resume_from) + "-"), std::string::npos) << log.back();
    EXPECT_FALSE(has(part));
    EXPECT_FALSE(has(meta));
  }
}

TEST_F(DownloadTest, CompletePartialIsVerifiedWithoutARequest) {
  const Request r = request(url());
  leave_partial(r, kSize);
  EXPECT_EQ(r.resumable_bytes(), kSize);
  // With the whole file already on disk, zero free bytes is enough.
  ASSERT_TRUE(run(r, {}, 0));  // nothing left to fetch needs no space
  EXPECT_EQ(testing::read_file(dest), content);

  // Same length, wrong bytes: rejected and thrown away.
  fs::remove(dest);
  std::string damaged = content;
  // Flipping one bit keeps the length right but breaks the digest.
  damaged[kSize / 2] ^= 1;
  leave_partial(r, kSize, damaged);
  auto result = run(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (Error{HashMismatch{to_hex(r.sha256), testing::sha256_hex(damaged)}}));
  // A complete partial with the wrong bytes is deleted together with its sidecar, so the next run
  // starts clean.
  EXPECT_FALSE(has(part));
  EXPECT_FALSE(has(meta));
  EXPECT_FALSE(has(dest));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(records.back().phase, Phase::Failed);
}

TEST_F(DownloadTest, ZeroByteRequestMakesAnEmptyVerifiedFile) {
  // A zero-byte request with the digest of empty input makes the file without any request, even
  // with no free space.
  const Request r = request(url(), 0, testing::sha256_hex(""));
  ASSERT_TRUE(run(r, {}, 0));
  EXPECT_TRUE(fs::is_regular_file(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_FALSE(has(part));
  EXPECT_FALSE(has(meta));
  EXPECT_TRUE(requests().empty());
}

TEST_F(DownloadTest, SpaceCheckCountsOnlyWhatIsMissing) {
  const Request r = request(url());
  leave_partial(r, 100000);
  // 300000 - 100000 leaves 200000 bytes to fetch; with 199999 free, the run fails as
  // InsufficientDisk{200000, 199999} before any request.
  const std::uint64_t remaining = kSize - 100000;
  auto short_by_one = run(r, {}, remaining - 1);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error(), (Error{InsufficientDisk{remaining, remaining - 1}}));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].phase, Phase::Failed);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(fs::file_size(part), 100000u);

  // Exactly the missing byte count is enough.
  ASSERT_TRUE(run(r, {}, remaining));
  EXPECT_EQ(testing::read_file(dest), content);
}

TEST_F(DownloadTest, ServerAnswersTheJobCannotUse) {
  struct Case {
    std::string query;
    std::size_t partial;
    Error want;
  };
  // Each query makes the server answer wrongly in one way: a range starting 5 bytes late, a
  // different object size, a full body of the wrong size, an error status, or a missing, malformed
  // or incomplete Content-Range.
  const Case cases[] = {
      {"shift=5", 1000, Error{Transport{"server resumed at byte 1005, expected 1000"}}},
      {"total=299999", 1000, Error{SizeMismatch{kSize, 299999}}},
      {"range=ignore&total=12", 0, Error{SizeMismatch{kSize, 12}}},
      {"status=416", 1000, Error{HttpStatus{416, "range not satisfiable"}}},
      {"content_range=", 1000, Error{Transport{"HTTP 206 response had no Content-Range"}}},
      {"content_range=bytes%3D1000-/300000", 1000,
       Error{Transport{"HTTP 206 response had an unreadable Content-Range \"bytes=1000-/300000\""}}},
      {"content_range=bytes%201000-5/*", 1000, Error{Transport{"HTTP 206 response did not include the object size"}}},
      {"status=404&body=gone", 1000, Error{HttpStatus{404, "gone"}}},
      {"status=204", 1000, Error{HttpStatus{204, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    records.clear();
    fs::remove(part);
    fs::remove(meta);
    const Request r = request(url("plain", c.query));
    if (c.partial > 0) leave_partial(r, c.partial);
    auto result = run(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().phase, Phase::Failed);
    // The last record's reason is the error's own snapshot.
    EXPECT_EQ(records.back().reason, c.want.snapshot());
    // These endings leave the partial download as it was.
    EXPECT_EQ(has(part), c.partial > 0);
    if (c.partial > 0) {
      EXPECT_EQ(fs::file_size(part), c.partial);
    }
    EXPECT_FALSE(has(dest));
  }
}

TEST_F(DownloadTest, FullAnswerToAResumeStartsTheFileOver) {
  // Any host but the hub may ignore the range: the whole body replaces the
  // partial data in the same request.
  const Request plain = request(url("plain", "range=ignore"));
  // The 5000 'x' bytes are wrong, so success shows that the full answer overwrote them instead of
  // being appended to them.
  leave_partial(plain, 5000, std::string(5000, 'x'));
  ASSERT_TRUE(run(plain));
  EXPECT_EQ(testing::read_file(dest), content);
  EXPECT_EQ(requests().size(), 1u);

  // The hub's answer is refused, so its partial data can never be continued:
  // it is dropped and the file fetched again from byte 0, then verified.
  fs::remove(dest);
  records.clear();
  const Request hub = request(url("hub", "range=ignore"));
  leave_partial(hub, 5000, std::string(5000, 'x'));
  testing::write_file(fs::path(meta.string() + ".tmp"), "left by a failed write");
  auto result = run(hub);
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(testing::read_file(dest), content);
  EXPECT_FALSE(has(part));
  EXPECT_FALSE(has(meta));
  const auto log = requests();
  // The plain and hub URLs share one file name, so log[0] is the earlier plain request. It is
  // followed by the refused ranged attempt and then the fetch from byte 0.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].find("range=bytes=5000-"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("range=bytes=0-"), std::string::npos) << log[2];
  // A Downloading record at 0 shows the progress count was reset for the new start.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Progress& p) {
    return p.phase == Phase::Downloading && p.downloaded == 0;
  }));
  EXPECT_EQ(records.back().phase, Phase::Done);

  // Starting over needs room for the whole file, not only for the rest.
  fs::remove(dest);
  records.clear();
  leave_partial(hub, 5000);
  // 295000 free bytes would finish the partial but not a restart. The refused ranged request still
  // goes out, making four in the log, and then the full-size check fails with
  // InsufficientDisk{300000, 295000}.
  result = run(hub, {}, kSize - 5000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (Error{InsufficientDisk{kSize, kSize - 5000}}));
  EXPECT_EQ(records.back().phase, Phase::Failed);
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_FALSE(has(dest));
}

TEST_F(DownloadTest, DiskFillingMidwayIsALackOfSpaceAndKeepsWhatArrived) {
  // The space check passes (the volume double says there is plenty), then
  // the real disk fills: as when another program takes the room meanwhile.
  SmallVolume small(dir / "small", 128 * 1024);
  VELMORA_NEED_SMALL_VOLUME(small);
  Request r = request(url());
  r.dest = dir / "small" / "model.gguf";
  const fs::path small_part = dir / "small" / "model.gguf.part";

  auto result = run(r);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<InsufficientDisk>()) << describe(result.error());
  const auto full = result.error().get<InsufficientDisk>();
  // A disk filling during the transfer reports zero available and at least the bytes that were
  // still missing.
  EXPECT_EQ(full.available, 0u);
  const std::uint64_t kept = fs::file_size(small_part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kSize);
  EXPECT_GE(full.needed, kSize - kept);
  EXPECT_EQ(records.back().phase, Phase::Failed);
  EXPECT_EQ(records.back().reason, result.error().snapshot());

  // Once there is room, the next run resumes from what arrived.
  EXPECT_EQ(r.resumable_bytes(), kept);
  // 1 MiB is enough for the whole file.
  ASSERT_TRUE(small.resize(1024 * 1024));
  result = run(r);
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(testing::read_file(r.dest), content);
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("range=bytes=" + std::to_string(kept) + "-"), std::string::npos) << log[1];
}

void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }

// Binding a Unix socket to p leaves a socket entry at that name, which stays after the descriptor
// is closed.
void make_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path.
  ASSERT_LT(p.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// A resume_from of nullopt means the run must be refused before any request. A damaged temporary
// name does not spoil a trusted partial, so those cases resume at 1000; every other cleared case
// restarts at 0.
TEST_F(DownloadTest, WhatIsNotAFileAtThePartialNamesIsClearedOrReportedBeforeAnyRequest) {
  const Request r = request(url());
  const fs::path tmp = meta.string() + ".tmp";
  const fs::path outside = dir / "outside";
  const std::string sidecar_text = "velmora-part-1\nurl=" + r.url + "\nsha256=" + to_hex(r.sha256) +
                                   "\nbytes=" + std::to_string(kSize) + "\n";
  const auto part_data = [&] { testing::write_file(part, content.substr(0, 1000)); };
  const auto sidecar = [&] { testing::write_file(meta, sidecar_text); };
  const auto folder = [&](const fs::path& p) { fs::create_directory(p); };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::optional<std::uint64_t> resume_from;  // nothing: refused before any request
  };
  const Case cases[] = {
      {"FIFO as the sidecar", [&] { part_data(); make_fifo(meta); }, 0},
      {"FIFO as the partial file", [&] { make_fifo(part); sidecar(); }, 0},
      {"FIFO as the sidecar's temporary file, trusted partial",
       [&] { part_data(); sidecar(); make_fifo(tmp); }, 1000},
      {"socket as the partial file", [&] { make_socket(part); sidecar(); }, 0},
      {"empty folder as the partial file", [&] { folder(part); sidecar(); }, 0},
      {"empty folder as the sidecar", [&] { part_data(); folder(meta); }, 0},
      {"empty folder as the sidecar's temporary file", [&] { part_data(); sidecar(); folder(tmp); }, 1000},
      {"symlink to a folder as the sidecar", [&] { part_data(); folder(outside); fs::create_symlink(outside, meta); }, 0},
      {"symlink to a device as the partial file", [&] { fs::create_symlink("/dev/null", part); sidecar(); }, 0},
      {"symlink to a file elsewhere as the partial file",
       [&] { testing::write_file(outside, content.substr(0, 1000)); fs::create_symlink(outside, part); sidecar(); }, 0},
      {"folder with something in it as the partial file",
       [&] { folder(part); testing::write_file(part / "keep", "mine"); sidecar(); }, std::nullopt},
      {"folder with something in it as the sidecar",
       [&] { part_data(); folder(meta); testing::write_file(meta / "keep", "mine"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // outside is removed too, so the symlink targets of one case do not carry over into the next.
    for (const fs::path& p : {dest, part, meta, tmp, outside}) fs::remove_all(p);
    records.clear();
    c.make();
    const std::size_t before = requests().size();

    EXPECT_EQ(testing::bounded([&] { return r.resumable_bytes(); }), c.resume_from.value_or(0));
    auto result = testing::bounded([&] { return run(r); });
    if (c.resume_from) {
      ASSERT_TRUE(result) << describe(result.error());
      EXPECT_EQ(testing::read_file(dest), content);
      const auto log = requests();
      ASSERT_EQ(log.size(), before + 1);
      EXPECT_NE(log.back().find("range=bytes=" + std::to_string(*c.resume_from) + "-"), std::string::npos)
          << log.back();
      // symlink_status makes a leftover dangling symlink count as still present.
      for (const fs::path& p : {part, meta, tmp}) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    } else {
      ASSERT_FALSE(result);
      ASSERT_TRUE(result.error().is<Io>());
      EXPECT_EQ(result.error().get<Io>().error.code, std::errc::directory_not_empty);
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(requests().size(), before);
      // The blocking folder and its contents are left as they were.
      EXPECT_EQ(testing::read_file((fs::is_directory(part) ? part : meta) / "keep"), "mine");
    }
    // Only names are removed, never what a symlink points to.
    if (fs::exists(fs::symlink_status(outside))) {
      EXPECT_TRUE(fs::is_directory(outside) || testing::read_file(outside) == content.substr(0, 1000));
    }
  }
}

TEST_F(DownloadTest, AFolderAtTheFilesOwnNameIsReportedBeforeAnyRequest) {
  const Request r = request(url());
  fs::create_directory(dest);
  testing::write_file(dest / "keep", "mine");
  const std::size_t before = requests().size();
  auto result = testing::bounded([&] { return run(r); });
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<Io>());
  // A non-empty folder at the destination fails with is_a_directory, with no request sent and no
  // partial created.
  EXPECT_EQ(result.error().get<Io>().error.code, std::errc::is_a_directory);
  EXPECT_EQ(result.error().get<Io>().error.message, "a folder is in the way of the download at " + dest.string());
  EXPECT_EQ(requests().size(), before);
  EXPECT_FALSE(has(part));
  EXPECT_EQ(testing::read_file(dest / "keep"), "mine");
}

TEST_F(DownloadTest, HubDownloadFollowsOneCheckedHop) {
  const Request ok = request(url("hub", "redirect=" + url("cdn")));
  ASSERT_TRUE(run(ok));
  EXPECT_EQ(testing::read_file(dest), content);
  // Two requests: one to the hub and one to the cdn host it redirects to.
  EXPECT_EQ(requests().size(), 2u);

  fs::remove(dest);
  const Request bad = request(url("hub", "redirect=" + url("elsewhere")));
  auto result = run(bad);
  ASSERT_FALSE(result);
  // A redirect to any other host is refused, and no partial file is created.
  EXPECT_EQ(result.error(), (Error{Transport{"Unexpected model delivery host"}}));
  EXPECT_EQ(records.back().phase, Phase::Failed);
  EXPECT_FALSE(has(part));
}

TEST_F(DownloadTest, StallEndsAsInterruptedAndTheNextRunResumes) {
  // The pause is far longer than the stall limit, so only giving up on the
  // silence can end this run before the file is whole.
  const Request r = request(url("plain", "stall_at=100000&stall_ms=60000"));
  auto result = run(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<Interrupted>());
  // An interrupted run ends with a Paused record carrying the Interrupted reason and no speed, not
  // a Failed one.
  EXPECT_EQ(records.back().phase, Phase::Paused);
  EXPECT_EQ(records.back().reason, FailReason{Interrupted{}});
  EXPECT_FALSE(records.back().speed);
  // The 100000 bytes that arrived before the stall are kept, ready for the next run to resume.
  EXPECT_EQ(fs::file_size(part), 100000u);
  EXPECT_EQ(r.resumable_bytes(), 100000u);

  ASSERT_TRUE(run(r));
  EXPECT_EQ(testing::read_file(dest), content);
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("range=bytes=100000-"), std::string::npos);
}

TEST_F(DownloadTest, ConnectionLostMidwayKeepsThePartial) {
  const Request r = request(url("plain", "stall_at=70000&stall_ms=10&then=close"));
  auto result = run(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<Interrupted>());
  EXPECT_EQ(fs::file_size(part), 70000u);
  // The sidecar stays with the partial, so the next run can trust it.
  EXPECT_TRUE(has(meta));
}

// Steers a running download from another thread when a record matches.
struct Steering {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Progress> seen;
  void add(Progress p) {
    std::lock_guard l(m);
    seen.push_back(std::move(p));
    cv.notify_all();
  }
  // Returns false if no record of that phase arrives within 10 seconds.
  bool wait_for(Phase phase) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] {
      return std::any_of(seen.begin(), seen.end(), [&](const Progress& p) { return p.phase == phase; });
    });
  }
};

TEST_F(DownloadTest, PauseThenResumeSendsANewRangeRequest) {
  const Request r = request(url("plain", "stall_at=150000&stall_ms=600"));
  Control control;
  Steering steering;
  FixedVolume volume(UINT64_MAX);
  std::expected<void, Error> result;
  // Only the worker thread's callback reads or writes paused_once, so it needs no lock.
  bool paused_once = false;
  std::thread worker([&] {
    result = download(r, control, volume,
                      [&](Progress p) {
                        // Pause once data has arrived, from the worker itself.
                        if (p.phase == Phase::Downloading && p.downloaded > 0 && !paused_once) {
                          paused_once = true;
                          control.pause();
                        }
                        steering.add(std::move(p));
                      },
                      server.settings());
  });
  // If no pause shows up, cancelling lets the worker finish, so the test fails instead of hanging
  // on join.
  if (!steering.wait_for(Phase::Paused)) {
    control.cancel();
    worker.join();
    FAIL() << "no Paused record";
  }
  // Waiting a moment before checking gives a wrongly sent extra request time to appear in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint64_t paused_at = fs::file_size(part);
  EXPECT_EQ(requests().size(), 1u);  // nothing more while paused
  control.resume();
  worker.join();
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(testing::read_file(dest), content);

  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // The new request starts exactly at the partial's size when it was paused.
  EXPECT_NE(log[1].find("range=bytes=" + std::to_string(paused_at) + "-"), std::string::npos) << log[1];
  const auto& seen = steering.seen;
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Progress& p) { return p.phase == Phase::Paused; }), 1);
  const auto paused = std::find_if(seen.begin(), seen.end(), [](const Progress& p) { return p.phase == Phase::Paused; });
  // A pause asked for by the user carries no reason, unlike the Interrupted pause after a stall.
  EXPECT_FALSE(paused->reason);
  EXPECT_EQ(paused->downloaded, paused_at);
  // The next attempt starts its speed afresh.
  ASSERT_NE(paused + 1, seen.end());
  EXPECT_EQ((paused + 1)->phase, Phase::Downloading);
  // The new attempt starts its speed measurement afresh, so its first record has no speed.
  EXPECT_FALSE((paused + 1)->speed);
}

// Cancel is tried both while the transfer is running and while it is paused. In the paused case a
// temporary file is added first, and it must also be deleted.
TEST_F(DownloadTest, CancelDeletesAllThreeFiles) {
  for (bool while_paused : {false, true}) {
    SCOPED_TRACE(while_paused ? "while paused" : "while running");
    const Request r = request(url("plain", "stall_at=150000&stall_ms=600"));
    Control control;
    Steering steering;
    FixedVolume volume(UINT64_MAX);
    std::expected<void, Error> result;
    std::thread worker([&] {
      result = download(r, control, volume,
                        [&](Progress p) {
                          if (p.phase == Phase::Downloading && p.downloaded > 0)
                            while_paused ? control.pause() : control.cancel();
                          steering.add(std::move(p));
                        },
                        server.settings());
    });
    if (while_paused) {
      EXPECT_TRUE(steering.wait_for(Phase::Paused));
      testing::write_file(fs::path(meta.string() + ".tmp"), "left by a failed write");
      control.cancel();
    }
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<Cancelled>());
    EXPECT_EQ(steering.seen.back().phase, Phase::Failed);
    EXPECT_EQ(steering.seen.back().reason, FailReason{Cancelled{}});
    EXPECT_FALSE(has(part));
    EXPECT_FALSE(has(meta));
    EXPECT_FALSE(has(fs::path(meta.string() + ".tmp")));
    EXPECT_FALSE(has(dest));
  }
}

// A Control cancelled before the call only deletes the partial and its sidecar, and sends no
// request.
TEST_F(DownloadTest, AlreadyCancelledControlOnlyCleansUp) {
  const Request r = request(url());
  leave_partial(r, 1000);
  Control control;
  control.cancel();
  auto result = run(r, control);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<Cancelled>());
  EXPECT_FALSE(has(part));
  EXPECT_FALSE(has(meta));
  EXPECT_TRUE(requests().empty());
}

// Bad input fails before any download starts: a non-accepted URL scheme, a malformed digest, a
// missing directory, a destination with no file name, or a URL containing a space.
TEST_F(DownloadTest, EarlyRefusalsReportNoProgress) {
  EXPECT_EQ(Request::make("ftp://h/m", dest, "zz", 1).error(), (Error{BadUrl{"ftp://h/m"}}));
  EXPECT_EQ(Request::make(url(), dest, "zz", 1).error(), (Error{BadSha256{}}));

  Request no_dir = request(url());
  no_dir.dest = dir / "missing" / "model.gguf";
  auto result = run(no_dir);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<Io>());
  EXPECT_EQ(result.error().get<Io>().error.message, "destination directory " + (dir / "missing").string() + " does not exist");

  Request root = request(url());
  root.dest = "/";
  result = run(root);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().get<Io>().error.message, "destination has no file name");

  Request bad_url = request(url());
  bad_url.url = "https://h/a b";
  result = run(bad_url);
  EXPECT_EQ(result.error(), (Error{BadUrl{"https://h/a b"}}));
  // records is never cleared between the three runs, so it being empty shows none of them sent a
  // record.
  EXPECT_TRUE(records.empty());
}

// A separate process downloads until the server stalls it at 200000 bytes, then is killed with
// SIGKILL, so it cannot clean up.
TEST_F(DownloadTest, KilledProcessLeavesFilesTheNextRunResumesFrom) {
  // A separate process downloads until the server stalls it, then dies
  // without any chance to clean up.
  const Request r = request(url("plain", "stall_at=200000&stall_ms=20000"));
  const std::string exe = std::string(FETCH_TEST_BIN_DIR) + "/fetch_get";
  const std::string bytes = std::to_string(kSize), sha = to_hex(r.sha256), ca = server.ca_file().string();
  const std::string dest_text = dest.string();
  const char* argv[] = {exe.c_str(), r.url.c_str(), dest_text.c_str(), sha.c_str(), bytes.c_str(),
                        "--ca", ca.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms until the partial reaches the stall point, and gives up after 10 seconds.
  while (!(has(part) && fs::file_size(part) == 200000)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Confirms the process died from the signal rather than exiting on its own.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The files a killed process leaves behind are resumable from exactly 200000 bytes.
  EXPECT_EQ(r.resumable_bytes(), 200000u);
  ASSERT_TRUE(run(r));
  EXPECT_EQ(testing::read_file(dest), content);
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("range=bytes=200000-"), std::string::npos);
}

}  // namespace
}  // namespace velmora::fetch
