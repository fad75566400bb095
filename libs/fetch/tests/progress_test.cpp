#include "velmora/fetch/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "velmora/fetch/disk.h"
#include "server_fixture.h"

namespace velmora::fetch {
namespace {

// A clock that moves only when the test says so.
struct FakeClock {
  Reporter::Clock::time_point t{std::chrono::seconds(1000)};
  void advance(std::chrono::milliseconds d) { t += d; }
};

struct Recorder {
  std::vector<Progress> records;
  FakeClock clock;
  Reporter make(std::uint64_t total) {
    return Reporter([this](Progress p) { records.push_back(std::move(p)); }, total, [this] { return clock.t; });
  }
};

TEST(Reporter, ThrottlesUnforcedRecordsButNeverForcedOnes) {
  using std::chrono::milliseconds;
  Recorder r;
  Reporter rep = r.make(100);
  rep.emit(Phase::Downloading, std::nullopt, false);
  r.clock.advance(Reporter::kInterval - milliseconds(1));
  rep.emit(Phase::Downloading, std::nullopt, false);  // inside the interval: dropped
  rep.emit(Phase::Paused, std::nullopt, true);        // forced: kept, and restarts the interval
  EXPECT_EQ(r.records.size(), 2u);
  r.clock.advance(Reporter::kInterval - milliseconds(1));
  rep.emit(Phase::Downloading, std::nullopt, false);
  EXPECT_EQ(r.records.size(), 2u);
  r.clock.advance(milliseconds(1));  // exactly one interval after the last record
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
  r.clock.advance(std::chrono::seconds(5));  // time before the restart never counts
  rep.restart();
  rep.emit(Phase::Downloading, std::nullopt, true);  // nothing received in this attempt yet
  EXPECT_FALSE(r.records.back().speed);
  EXPECT_FALSE(r.records.back().eta);

  r.clock.advance(std::chrono::milliseconds(2000));
  rep.downloaded = 600;
  rep.emit(Phase::Downloading, std::nullopt, true);
  const Progress& d = r.records.back();
  // Only the 400 bytes of this attempt count: 400 bytes in 2 s, 400 to go.
  ASSERT_TRUE(d.speed);
  ASSERT_TRUE(d.eta);
  EXPECT_DOUBLE_EQ(*d.speed, 200.0);
  EXPECT_EQ(*d.eta, 2000u);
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

TEST(Reporter, NoSpeedWhenNoTimeHasPassed) {
  Recorder r;
  Reporter rep = r.make(1000);
  rep.downloaded = 500;
  rep.emit(Phase::Downloading, std::nullopt, true);
  EXPECT_FALSE(r.records.back().speed);
  EXPECT_FALSE(r.records.back().eta);
}

TEST(Reporter, PercentIsExactlyHundredWhenNothingIsLeft) {
  struct Case { std::uint64_t downloaded, total; };
  for (Case c : {Case{50, 50}, Case{0, 0}, Case{70, 50}}) {
    Recorder r;
    Reporter rep = r.make(c.total);
    rep.downloaded = c.downloaded;
    r.clock.advance(std::chrono::milliseconds(2));
    rep.emit(Phase::Downloading, std::nullopt, true);
    EXPECT_EQ(r.records.back().percent, 100.0);
    EXPECT_FALSE(r.records.back().eta);
  }
}

TEST(Error, SnapshotCopiesFieldsAndTurnsIoIntoTransport) {
  Error io{Io{errno_error(ENOSPC)}};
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
