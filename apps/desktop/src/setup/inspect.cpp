#include "setup/inspect.h"

#include <future>
#include <system_error>

#include "setup/checked_engine.h"
#include "setup/folders.h"
#include "setup/model.h"

namespace velmora::desktop::setup {
namespace fs = std::filesystem;
namespace {

// The usable device with the greatest budget; a later one wins a tie.
std::string device_of(const contracts::Probe& probe) {
  const contracts::GpuReport* best = nullptr;
  for (const contracts::GpuReport& g : probe.graphics) {
    if (g.excluded) continue;
    if (best == nullptr || g.budget.value >= best->budget.value) best = &g;
  }
  return best ? best->name : std::string();
}

}  // namespace

nlohmann::ordered_json to_json(const Choice& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["url"] = c.url;
  j["sha256"] = c.sha256;
  j["bytes"] = c.bytes;
  j["kv_bytes"] = c.kv_bytes;
  j["need"] = c.need;
  j["installed"] = c.installed;
  j["partial"] = c.partial;
  j["blocked"] = c.blocked ? nlohmann::ordered_json(to_text(*c.blocked)) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const Report& r) {
  nlohmann::ordered_json j;
  j["engine"] = r.engine;
  j["components"] = r.components;
  j["device"] = r.device;
  j["budget"] = r.budget ? nlohmann::ordered_json(*r.budget) : nlohmann::ordered_json(nullptr);
  j["free"] = r.free;
  j["models"] = nlohmann::ordered_json::array();
  for (const Choice& c : r.models) j["models"].push_back(to_json(c));
  return j;
}

namespace {

std::expected<Report, ReasonWord> inspection(const ChannelPtr& progress, Machine& machine) {
  const auto models = directory();
  if (!models) return std::unexpected(models.error());

  // Listing the graphics cards loads their drivers (a tenth of a second or
  // more): it runs beside the engine check, off the first screen's path. The
  // probe bounds its own wait.
  auto probing = std::async(std::launch::async, machine.probe);
  auto engine = checked_engine(progress);
  if (!engine) return std::unexpected(engine.error());

  Report report;
  report.components = std::move(engine->components);
  const contracts::Probe probe = probing.get();
  report.budget = probe.budget;
  report.device = device_of(probe);

  const auto free = machine.volume.available_bytes(*models);
  if (!free) return std::unexpected(ReasonWord::storage);
  report.free = *free;

  for (const Model& model : catalogue()) {
    const fetch::Request request = model.request(*models);
    std::error_code ec;
    const bool installed = fs::is_regular_file(request.dest, ec);
    const auto partial = request.resumable_bytes();
    if (!partial) return std::unexpected(ReasonWord::storage);
    const std::uint64_t remaining = installed ? 0 : model.bytes - *partial;
    report.models.push_back(Choice{
        std::string(model.id), std::string(model.name), std::string(model.url),
        std::string(model.sha256), model.bytes, model.kv_bytes, model.need(), installed, *partial,
        limit(report.budget, model.need(), remaining, report.free)});
  }
  return report;
}

}  // namespace

std::expected<Report, ReasonWord> inspect(const ChannelPtr& progress, Machine& machine) {
  try {
    return inspection(progress, machine);
  } catch (...) {
    return std::unexpected(ReasonWord::unknown);
  }
}

}  // namespace velmora::desktop::setup
