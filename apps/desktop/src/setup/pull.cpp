#include "setup/pull.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "setup/checked_engine.h"
#include "setup/folders.h"
#include "setup/model.h"
#include "setup/verified_record.h"
#include "velmora/fetch/download.h"

namespace velmora::desktop::setup {
namespace fs = std::filesystem;
namespace {

std::unexpected<ReasonWord> refuse(ReasonWord reason) { return std::unexpected(reason); }

// Forwards the records the page shows; an interruption, the end and a
// failure reach it through the settlement of pull instead.
fetch::ProgressCallback updates(Transfer& record) {
  return [&record](fetch::Progress p) {
    const char* phase = nullptr;
    switch (p.phase) {
      case fetch::Phase::Downloading: phase = "downloading"; break;
      case fetch::Phase::Paused: phase = p.reason ? nullptr : "paused"; break;
      case fetch::Phase::Verifying: phase = "verifying"; break;
      case fetch::Phase::Done:
      case fetch::Phase::Failed: break;
    }
    if (phase == nullptr) return;
    std::optional<std::uint64_t> speed;
    if (p.speed && std::isfinite(*p.speed) && *p.speed >= 0) {
      speed = static_cast<std::uint64_t>(std::llround(*p.speed));
    }
    record.progress(to_json(Update{phase, p.downloaded, speed}));
  };
}

std::expected<void, ReasonWord> download_work(const Model& model, const fs::path& models,
                                               std::uint64_t offset, Transfer& record,
                                               const fetch::Control& control, Machine& machine) {
  // A folder under the model's own file name would let the whole download
  // run and fail at its last step: say so before anything is asked for.
  std::error_code in_the_way;
  if (fs::symlink_status(model.file(models), in_the_way).type() == fs::file_type::directory) {
    return refuse(ReasonWord::blocked);
  }
  if (auto engine = checked_engine(nullptr); !engine) return refuse(engine.error());

  const fetch::Request request = model.request(models);
  const auto partial = request.resumable_bytes();
  if (!partial) return refuse(ReasonWord::storage);
  if (*partial != offset) return refuse(ReasonWord::changed);

  const auto free = machine.volume.available_bytes(models);
  if (!free) return refuse(ReasonWord::storage);
  const contracts::Probe probe = machine.probe();
  if (auto blocked = limit(probe.budget, model.need(), model.bytes - *partial, *free)) {
    return refuse(*blocked);
  }

  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec == std::errc::no_space_on_device || ec == std::error_code(EDQUOT, std::generic_category())) {
    return refuse(ReasonWord::space);
  }
  if (ec) return refuse(ReasonWord::storage);

  const fetch::Settings& settings = download_settings();
  auto done = fetch::download(request, control, machine.volume, updates(record), settings);
  // One automatic retry after a stall or a dropped connection; it resumes
  // from the partial file.
  if (!done && done.error().is<fetch::Interrupted>() && !control.is_cancelled()) {
    done = fetch::download(request, control, machine.volume, updates(record), settings);
  }
  if (!done) return refuse(reason_for(done.error()));
  // The download has just read the whole file to verify it: the first
  // start need not read it again. Taken after the file is in place under
  // its final name, since the rename there changed its change time.
  if (const auto file = identify(model.file(models))) remember(model, models, *file);
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const Update& u) {
  nlohmann::ordered_json j;
  j["phase"] = u.phase;
  j["done"] = u.done;
  j["speed"] = u.speed ? nlohmann::ordered_json(*u.speed) : nlohmann::ordered_json(nullptr);
  return j;
}

ReasonWord reason_for(const fetch::Error& error) {
  return std::visit(
      [](const auto& e) -> ReasonWord {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, fetch::InsufficientDisk>) return ReasonWord::space;
        if constexpr (std::is_same_v<E, fetch::HashMismatch>) return ReasonWord::fingerprint;
        if constexpr (std::is_same_v<E, fetch::SizeMismatch>) return ReasonWord::fingerprint;
        if constexpr (std::is_same_v<E, fetch::Cancelled>) return ReasonWord::cancelled;
        if constexpr (std::is_same_v<E, fetch::Io>) {
          return e.error.code == std::errc::is_a_directory ? ReasonWord::blocked : ReasonWord::storage;
        }
        // Interrupted, BadSha256, BadUrl, ResumeRefused, HttpStatus, Transport
        return ReasonWord::interrupted;
      },
      error.value);
}

std::expected<void, ReasonWord> pull(std::string_view id, std::uint64_t offset,
                                      const ChannelPtr& progress, Transfer& record,
                                      Machine& machine) {
  const Model* model = lookup(id);
  if (model == nullptr) return refuse(ReasonWord::missing);
  const auto models = directory();
  if (!models) return refuse(models.error());

  fetch::Control control;
  if (!record.claim(control, id, progress)) {
    // The same download, asked for by a page loaded again while it runs,
    // is followed to its end; any other is refused.
    if (auto followed = record.follow(id, progress)) return *followed;
    return refuse(ReasonWord::busy);
  }
  Transfer::Outcome outcome = refuse(ReasonWord::interrupted);
  try {
    outcome = download_work(*model, *models, offset, record, control, machine);
  } catch (...) {
    // reported as interrupted
  }
  record.release(outcome);
  return outcome;
}

}  // namespace velmora::desktop::setup
