// Downloading a catalogue model: one at a time, with the inspection's checks
// repeated first so that a page acting on an outdated report is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channel.h"
#include "setup/machine.h"
#include "setup/transfer.h"
#include "velmora/fetch/error.h"

namespace velmora::desktop::setup {

// Progress of a pull as the page sees it.
struct Update {
  std::string phase;  // "downloading", "paused" or "verifying"
  std::uint64_t done = 0;
  std::optional<std::uint64_t> speed;  // bytes per second
};
nlohmann::ordered_json to_json(const Update& update);

// The page's reason word for a download error.
ReasonWord reason_for(const fetch::Error& error);

// Downloads the entry `id` into the models folder and verifies it. `offset`
// is the partial size the page was last shown; a different one means the
// page is out of date ("changed"). Blocks until the download ends; while it
// runs, `transfer` steers it through `record`. While a download of `id` runs,
// a pull of the same id follows it (its progress, then its outcome) instead
// of being refused as "busy": a page loaded again finds its download so.
std::expected<void, ReasonWord> pull(std::string_view id, std::uint64_t offset,
                                      const ChannelPtr& progress, Transfer& record,
                                      Machine& machine);

}  // namespace velmora::desktop::setup
