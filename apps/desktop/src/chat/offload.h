// Which graphics card the engine runs on, and how much of the model goes
// there. The rest of the model stays in system memory and runs on the
// processor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "setup/model.h"
#include "velmora/contracts/probe.h"
#include "velmora/engine/supervisor_config.h"

namespace velmora::desktop::chat {

// Kept free on the card for the engine's compute buffers, in MiB: at the
// catalogue's context they take several hundred MiB, and a card that runs
// out of memory while it loads fails the whole start.
inline constexpr std::uint64_t card_compute_mib = 1024;

// How many layers go to a card with `free_mib` free for a model of `bytes`
// of weights, `kv_bytes` of attention cache per token and `layers` blocks.
// All of them, with the output layer (`layers` + 1), when weights, cache and
// compute buffers fit in 90 % of the free memory; the share of the blocks
// that fits when part does; 0 when nothing fits or there is no card.
std::uint32_t card_layers(std::optional<std::uint64_t> free_mib, std::uint64_t bytes, std::uint64_t kv_bytes,
                          std::uint32_t layers);

struct Offload {
  std::uint32_t layers = 0;
  // The card's place in the Vulkan loader's list, where the engine could
  // otherwise pick another device (or several) by itself.
  std::optional<std::uint32_t> pin;
  std::string card;  // its name, for the engine log
};

// The card the probe found usable and the layers `model` puts there; nothing
// without one.
std::optional<Offload> offload_for(const contracts::Probe& probe, const setup::Model& model);

// The engine's Vulkan backend in the folder the engine runs in.
inline constexpr const char* graphics_backend = "ggml-vulkan.so";

// Puts the choice on the launch line: "-ngl N" with the backend named in
// GGML_BACKEND_PATH (`config.dir` must be set), and "-ngl 0" for the
// relaunch after a start on the card failed. Without a card "-ngl 0" all the
// same: an engine built with graphics backends would otherwise choose a
// device by itself.
void add_to_launch(const std::optional<Offload>& offload, engine::SupervisorConfig& config);

}  // namespace velmora::desktop::chat
