// Lists the Vulkan devices through libvulkan opened at run time: Velmora
// must start, and run on the processor, on a machine without it. Only the
// headers are used at build time; no symbol of libvulkan is linked.
#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "velmora/probe/probe.h"

namespace velmora::probe {
namespace {

struct LibraryClose {
  void operator()(void* handle) const { ::dlclose(handle); }
};

// The instance-level entry points the probe calls.
struct Calls {
  PFN_vkDestroyInstance destroy_instance = nullptr;
  PFN_vkEnumeratePhysicalDevices enumerate = nullptr;
  PFN_vkGetPhysicalDeviceProperties properties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties memory = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties2 memory2 = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 properties2 = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 features2 = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties extensions = nullptr;
};

template <typename F>
F instance_call(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name) {
  return reinterpret_cast<F>(get(instance, name));
}

bool has_extension(const Calls& calls, VkPhysicalDevice device, const char* name) {
  std::uint32_t count = 0;
  if (calls.extensions(device, nullptr, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> all(count);
  if (calls.extensions(device, nullptr, &count, all.data()) < VK_SUCCESS) return false;
  all.resize(count);
  return std::any_of(all.begin(), all.end(),
                     [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

VulkanDevice describe(const Calls& calls, VkPhysicalDevice handle, bool instance_1_1) {
  VulkanDevice d;
  VkPhysicalDeviceProperties props{};
  calls.properties(handle, &props);
  d.name = std::string(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName));
  d.type = props.deviceType <= VK_PHYSICAL_DEVICE_TYPE_CPU ? static_cast<VulkanDevice::Type>(props.deviceType)
                                                           : VulkanDevice::Type::other;
  d.vendor = props.vendorID;
  // The 1.1 calls exist for this device only when both sides speak 1.1.
  const bool device_1_1 = instance_1_1 && props.apiVersion >= VK_API_VERSION_1_1;

  if (device_1_1 && calls.properties2 != nullptr) {
    VkPhysicalDeviceIDProperties id{};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 props2{};
    props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props2.pNext = &id;
    calls.properties2(handle, &props2);
    std::copy(std::begin(id.deviceUUID), std::end(id.deviceUUID), d.uuid.begin());
  }
  if (device_1_1 && calls.features2 != nullptr && props.apiVersion >= VK_API_VERSION_1_2) {
    VkPhysicalDeviceVulkan11Features f11{};
    f11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &f11;
    calls.features2(handle, &features);
    d.capable = f11.storageBuffer16BitAccess == VK_TRUE;
  }

  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
  budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 memory{};
  memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  const bool with_budget = device_1_1 && calls.memory2 != nullptr &&
                           has_extension(calls, handle, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  if (with_budget) {
    memory.pNext = &budget;
    calls.memory2(handle, &memory);
  } else {
    calls.memory(handle, &memory.memoryProperties);
  }
  const VkPhysicalDeviceMemoryProperties& heaps = memory.memoryProperties;
  std::uint32_t best = VK_MAX_MEMORY_HEAPS;
  for (std::uint32_t i = 0; i < heaps.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
    if ((heaps.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
    if (best == VK_MAX_MEMORY_HEAPS || heaps.memoryHeaps[i].size > heaps.memoryHeaps[best].size) best = i;
  }
  if (best == VK_MAX_MEMORY_HEAPS) return d;
  d.heap = heaps.memoryHeaps[best].size;
  if (with_budget) {
    const VkDeviceSize limit = budget.heapBudget[best];
    const VkDeviceSize used = budget.heapUsage[best];
    // A driver that fills in nothing leaves a zero budget: not a reading.
    if (limit != 0) d.heap_budget = limit > used ? limit - used : 0;
  }
  return d;
}

}  // namespace

std::vector<VulkanDevice> collect_vulkan() {
  std::unique_ptr<void, LibraryClose> library(::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL));
  if (!library) return {};
  auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(library.get(), "vkGetInstanceProcAddr"));
  if (get == nullptr) return {};

  // Ask for 1.1 where the loader has it: the memory budget and the device's
  // identity need its calls.
  std::uint32_t loader_version = VK_API_VERSION_1_0;
  if (auto version = instance_call<PFN_vkEnumerateInstanceVersion>(get, nullptr, "vkEnumerateInstanceVersion")) {
    if (version(&loader_version) != VK_SUCCESS) loader_version = VK_API_VERSION_1_0;
  }
  const bool instance_1_1 = loader_version >= VK_API_VERSION_1_1;
  auto create = instance_call<PFN_vkCreateInstance>(get, nullptr, "vkCreateInstance");
  if (create == nullptr) return {};
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "velmora-probe";
  app.apiVersion = instance_1_1 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  // Fails quickly where no driver is installed.
  if (create(&info, nullptr, &instance) != VK_SUCCESS) return {};

  Calls calls;
  calls.destroy_instance = instance_call<PFN_vkDestroyInstance>(get, instance, "vkDestroyInstance");
  calls.enumerate = instance_call<PFN_vkEnumeratePhysicalDevices>(get, instance, "vkEnumeratePhysicalDevices");
  calls.properties = instance_call<PFN_vkGetPhysicalDeviceProperties>(get, instance, "vkGetPhysicalDeviceProperties");
  calls.memory =
      instance_call<PFN_vkGetPhysicalDeviceMemoryProperties>(get, instance, "vkGetPhysicalDeviceMemoryProperties");
  calls.extensions =
      instance_call<PFN_vkEnumerateDeviceExtensionProperties>(get, instance, "vkEnumerateDeviceExtensionProperties");
  if (instance_1_1) {
    calls.memory2 = instance_call<PFN_vkGetPhysicalDeviceMemoryProperties2>(get, instance,
                                                                             "vkGetPhysicalDeviceMemoryProperties2");
    calls.properties2 =
        instance_call<PFN_vkGetPhysicalDeviceProperties2>(get, instance, "vkGetPhysicalDeviceProperties2");
    calls.features2 = instance_call<PFN_vkGetPhysicalDeviceFeatures2>(get, instance, "vkGetPhysicalDeviceFeatures2");
  }

  std::vector<VulkanDevice> devices;
  if (calls.destroy_instance == nullptr) return devices;  // not a working loader
  struct Destroy {
    PFN_vkDestroyInstance destroy;
    VkInstance instance;
    ~Destroy() { destroy(instance, nullptr); }
  } destroy{calls.destroy_instance, instance};

  if (calls.enumerate == nullptr || calls.properties == nullptr || calls.memory == nullptr ||
      calls.extensions == nullptr) {
    return devices;
  }
  std::uint32_t count = 0;
  if (calls.enumerate(instance, &count, nullptr) != VK_SUCCESS) return devices;
  std::vector<VkPhysicalDevice> handles(count);
  if (calls.enumerate(instance, &count, handles.data()) < VK_SUCCESS) return devices;
  handles.resize(count);
  for (VkPhysicalDevice handle : handles) devices.push_back(describe(calls, handle, instance_1_1));
  return devices;
}

}  // namespace velmora::probe
