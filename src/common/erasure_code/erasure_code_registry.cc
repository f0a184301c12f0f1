/*
 * Keeps a separate plugin registry for each thread and turns a plugin name into a ready code. A
 * caller starts at instance(), which creates the registry on demand, and factory() then looks the
 * name up, adds the plugin if it is absent and asks it for the code. The map holds plain pointers
 * that it does not own, so destroying a registry or removing a name leaves the plugin itself
 * alive.
 */
#include <atomic>
#include <cerrno>

#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "tevo_log.h"

namespace moruk::tevo::common {
namespace {

// Plugin objects are never freed (the codes they made point into their
// caches, and may outlive a registry); this process-wide list keeps them
// reachable. Pushed without a lock, never popped.
struct KeptPlugin {
    ErasureCodePlugin* plugin;
    KeptPlugin* next;
};
std::atomic<KeptPlugin*> g_kept_plugins{nullptr};

void KeepForever(ErasureCodePlugin* plugin) {
    auto* node = new KeptPlugin{plugin, g_kept_plugins.load(std::memory_order_relaxed)};
    // A failed exchange stores the current head in node->next, so the empty loop retries with the
    // right link. Release order makes the node's fields visible to a thread that reads the head
    // with acquire order.
    while (!g_kept_plugins.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
}

// Frees the thread's registry (its names only) when the thread ends.
struct RegistryReaper {
    ~RegistryReaper() { ErasureCodePluginRegistry::destroy(); }
};

}  // namespace

thread_local ErasureCodePluginRegistry* ErasureCodePluginRegistry::singleton = nullptr;

ErasureCodePluginRegistry::~ErasureCodePluginRegistry() = default;

ErasureCodePluginRegistry& ErasureCodePluginRegistry::instance() {
    if (singleton == nullptr) {
        // The singleton is a plain pointer with no destructor of its own. The reaper is built once
        // per thread, even if the registry is destroyed and created again.
        thread_local RegistryReaper reaper;
        (void)reaper;
        singleton = new ErasureCodePluginRegistry();
    }
    return *singleton;
}

void ErasureCodePluginRegistry::destroy() {
    delete singleton;
    // Lets instance() start afresh, and makes a second destroy() delete a null pointer, which does
    // nothing.
    singleton = nullptr;
}

int ErasureCodePluginRegistry::add(const std::string& name, ErasureCodePlugin** plugin) {
    // Tested before anything is allocated, so a duplicate leaves *plugin as it was and adds
    // nothing to the kept list.
    if (plugins.count(name) != 0) return -EEXIST;
    if (name == "isa") {
        auto* isa = new ErasureCodePluginIsa();
        KeepForever(isa);
        *plugin = isa;
        plugins[name] = isa;
        return 0;
    }
    if (name == "zqv") {
        TEVO_LOG(common_logger, error, "plugin zqv is supported only on the ARM platform");
        return -EINVAL;
    }
    TEVO_LOG(common_logger, error, "invalid name " << name);
    return -EINVAL;
}

ErasureCodePlugin* ErasureCodePluginRegistry::get(const std::string& name) {
    const auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : it->second;
}

int ErasureCodePluginRegistry::remove(const std::string& name) {
    // Only the name goes; a later add creates a different plugin object.
    return plugins.erase(name) == 0 ? -ENOENT : 0;
}

int ErasureCodePluginRegistry::factory(const std::string& plugin_name,
                                       const std::string& matrix_type, unsigned k, unsigned m,
                                       ErasureCodeInterfaceRef* out) {
    TEVO_LOG(common_logger, info,
             "plugin_name is " << plugin_name << ", matrix_type is " << matrix_type);
    ErasureCodePlugin* plugin = get(plugin_name);
    if (plugin == nullptr) {
        const int r = add(plugin_name, &plugin);
        if (r != 0) {
            TEVO_LOG(common_logger, error, "add plugin fail, r = " << r);
            return r;
        }
    }
    // A failure here leaves a plugin that was just added registered for the next call.
    const int r = plugin->factory(matrix_type, k, m, out);
    if (r != 0) {
        TEVO_LOG(common_logger, error, "factory fail, plugin_name=" << plugin_name);
        return r;
    }
    return 0;
}

}  // namespace moruk::tevo::common
