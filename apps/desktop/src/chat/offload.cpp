#include "chat/offload.h"

#include <string>
#include <vector>

namespace velmora::desktop::chat {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t mib_up(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

}  // namespace

std::uint32_t card_layers(std::optional<std::uint64_t> free_mib, std::uint64_t bytes, std::uint64_t kv_bytes,
                          std::uint32_t layers) {
  if (!free_mib || layers == 0) return 0;
  // A tenth stays free: drivers and the desktop take their share while the
  // model loads, and what a card reports free is only a snapshot.
  const std::uint64_t usable = *free_mib * 90 / 100;
  if (usable <= card_compute_mib) return 0;
  const std::uint64_t room = usable - card_compute_mib;
  const std::uint64_t model = mib_up(bytes) + mib_up(kv_bytes * setup::context_tokens);
  if (model <= room) return layers + 1;
  // Blocks are alike in size; the output layer and the embeddings are
  // spread over them, which errs on the side of fewer.
  return static_cast<std::uint32_t>(room * layers / model);
}

std::optional<Offload> offload_for(const contracts::Probe& probe, const setup::Model& model) {
  const contracts::GpuReport* card = nullptr;
  for (const contracts::GpuReport& g : probe.graphics) {
    if (!g.excluded && g.vulkan_index && (card == nullptr || g.budget.value >= card->budget.value)) card = &g;
  }
  if (card == nullptr) return std::nullopt;
  Offload offload;
  offload.layers = card_layers(card->budget.value, model.bytes, model.kv_bytes, model.layers);
  if (probe.graphics.size() > 1) offload.pin = card->vulkan_index;
  offload.card = card->name;
  return offload;
}

void add_to_launch(const std::optional<Offload>& offload, engine::SupervisorConfig& config) {
  if (!offload || offload->layers == 0) {
    config.args.insert(config.args.end(), {"-ngl", "0"});
    config.device = "processor";
    return;
  }
  // The backend is loaded only for a card: ggml's own search passes it by
  // (the bundle ships it without its "lib" prefix), since merely loaded it
  // slows the processor's path.
  config.card_env.emplace_back("GGML_BACKEND_PATH", (config.dir / graphics_backend).string());
  if (offload->pin) config.card_env.emplace_back("GGML_VK_VISIBLE_DEVICES", std::to_string(*offload->pin));
  std::vector<std::string> processor = config.args;
  processor.insert(processor.end(), {"-ngl", "0"});
  config.args.insert(config.args.end(), {"-ngl", std::to_string(offload->layers)});
  config.fallback_args = std::move(processor);
  config.device = offload->card + " (" + std::to_string(offload->layers) + " layers)";
}

}  // namespace velmora::desktop::chat
