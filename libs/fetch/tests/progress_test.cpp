#include "velmora/fetch/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velmora/fetch/disk.h"
#include "server_fixture.h"

namespace velmora::fetch {
namespace {

struct Recorder {
  std::vector<Progress> records;
  Reporter make(std::uint64_t total) {
    return Reporter([this](Progress p) { records.push_back(std::move(p)); }, total);
  }
};

TEST(Reporter, ThrottlesUnforcedRecordsButNeverForcedOnes) {
  Recorder r;
  Reporter rep = r.make(100);
  rep.emit(Phase::Downloading, std::nullopt, false);
  rep.emit(Phase::Downloading, std::nullopt, false);  // within 200 ms: dropped
  rep.emit(Phase::Paused, std::nullopt, true);
  EXPECT_EQ(r.records.size(), 2u);
  std::this_thread::sleep_for(Reporter::kInterval + std::chrono::milliseconds(10));
  rep.emit(Phase::Downloading, std::nullopt, false);
  EXPECT_EQ(r.records.size(), 3u);
  rep.restart();  // a new attempt is never throttled
  rep.emit(Phase::Downloading, std::nullopt, false);
  EXPECT_EQ(r.records.size(), 4u);
}

TEST(Reporter, SpeedAndEtaOnlyWhereTheyMeanSomething) {
  Recorder r;
  Reporter rep = r.make(1000);
  rep.downloaded = 200;
  rep.restart();
  rep.emit(Phase::Downloading, std::nullopt, true);  // nothing received in this attempt yet
  EXPECT_FALSE(r.records.back().speed);
  EXPECT_FALSE(r.records.back().eta);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rep.downloaded = 600;
  rep.emit(Phase::Downloading, std::nullopt, true);
  const Progress& d = r.records.back();
  ASSERT_TRUE(d.speed);
  ASSERT_TRUE(d.eta);
  // Only the 400 bytes of this attempt count; 400 bytes are left, so the
  // time to go is about the time taken so far.
  const double elapsed_ms = 400.0 / *d.speed * 1000.0;
  EXPECT_NEAR(static_cast<double>(*d.eta), elapsed_ms, 1.0);
  EXPECT_DOUBLE_EQ(d.percent, 60.0);

  rep.emit(Phase::Verifying, std::nullopt, true);
  EXPECT_TRUE(r.records.back().speed);
  EXPECT_FALSE(r.records.back().eta);
  for (Phase p : {Phase::Paused, Phase::Failed}) {
    rep.emit(p, FailReason{Interrupted{}}, true);
    EXPECT_FALSE(r.records.back().speed);
    EXPECT_FALSE(r.records.back().eta);
    EXPECT_TRUE(r.records.back().reason->is<Interrupted>());
  }
}

TEST(Reporter, PercentIsExactlyHundredWhenNothingIsLeft) {
  struct Case { std::uint64_t downloaded, total; };
  for (Case c : {Case{50, 50}, Case{0, 0}, Case{70, 50}}) {
    Recorder r;
    Reporter rep = r.make(c.total);
    rep.downloaded = c.downloaded;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rep.emit(Phase::Downloading, std::nullopt, true);
    EXPECT_EQ(r.records.back().percent, 100.0);
    EXPECT_FALSE(r.records.back().eta);
  }
}

TEST(Error, SnapshotCopiesFieldsAndTurnsIoIntoTransport) {
  Error io{Io{io_from_errno(ENOSPC)}};
  ASSERT_TRUE(io.snapshot().is<Transport>());
  EXPECT_EQ(io.snapshot().get<Transport>().detail, io.get<Io>().error.message);
  EXPECT_FALSE(io.snapshot().get<Transport>().detail.empty());
  Error mismatch{HashMismatch{"aa", "bb"}};
  EXPECT_EQ(mismatch.snapshot(), (FailReason{HashMismatch{"aa", "bb"}}));
  EXPECT_EQ((Error{HttpStatus{416, "x"}}.snapshot()), (FailReason{HttpStatus{416, "x"}}));
}

TEST(SystemVolume, MissingFoldersCountAsTheirNearestExistingAncestor) {
  SystemVolume v;
  const auto dir = testing::make_temp_dir();
  auto here = v.available_bytes(dir);
  ASSERT_TRUE(here) << here.error().message;
  EXPECT_GT(*here, 0u);
  // Same volume, so nearly the same figure (other writers may move it a little).
  auto deeper = v.available_bytes(dir / "not" / "yet" / "made");
  ASSERT_TRUE(deeper);
  EXPECT_NEAR(static_cast<double>(*deeper), static_cast<double>(*here), 64.0 * 1024 * 1024);
  EXPECT_TRUE(v.available_bytes("no-such-relative-folder/x"));
  EXPECT_TRUE(v.available_bytes(""));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::fetch
