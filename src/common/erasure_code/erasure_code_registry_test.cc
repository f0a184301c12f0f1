/*
 * Tests the lifetime of per-thread registries and the errors they return, using real "isa" codes.
 * Cases go through instance() on the test's thread, and one starts a second thread to show that
 * nothing is shared between the two. Some encode with a code after its registry is gone, which
 * works only because plugins outlive registries. Results are compared as plain numbers: -2 is
 * -ENOENT, -17 is -EEXIST and -22 is -EINVAL.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/erasure_code/erasure_code.h"
#include "fixtures/log_capture.h"

namespace moruk::tevo::common {
namespace {

using Registry = ErasureCodePluginRegistry;

// Each case starts from an empty registry on its thread.
class RegistryTest : public ::testing::Test {
protected:
    // The cases share a thread, so a registry left by an earlier one would still hold its plugins.
    void SetUp() override { Registry::destroy(); }
    void TearDown() override { Registry::destroy(); }
};

TEST_F(RegistryTest, OnePluginPerThreadAndANewCodePerCall) {
    Registry& reg = Registry::instance();
    EXPECT_EQ(&Registry::instance(), &reg);
    EXPECT_EQ(reg.get("isa"), nullptr);
    ErasureCodeInterfaceRef a, b;
    ASSERT_EQ(reg.factory("isa", "cauchy", 4, 2, &a), 0);
    ErasureCodePlugin* plugin = reg.get("isa");
    ASSERT_NE(plugin, nullptr);
    // A different matrix type still goes through the same plugin, so the map keeps one entry while
    // each call yields its own code.
    ASSERT_EQ(reg.factory("isa", "reed_sol_van", 4, 2, &b), 0);
    EXPECT_EQ(reg.get("isa"), plugin);
    EXPECT_EQ(reg.plugins.size(), 1u);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);

    ErasureCodePlugin* out = nullptr;
    EXPECT_EQ(reg.add("isa", &out), -17);
    // A refused add must not hand out the plugin that is already registered.
    EXPECT_EQ(out, nullptr);
}

TEST_F(RegistryTest, TwoThreadsGetTwoPlugins) {
    ErasureCodeInterfaceRef here;
    ASSERT_EQ(Registry::instance().factory("isa", "cauchy", 4, 2, &here), 0);
    ErasureCodePlugin* mine = Registry::instance().get("isa");
    ErasureCodePlugin* theirs = nullptr;
    Registry* their_registry = nullptr;
    ErasureCodeInterfaceRef there;
    std::thread t([&] {
        their_registry = &Registry::instance();
        // The main thread has registered "isa" by now, yet this thread starts with an empty map.
        EXPECT_EQ(their_registry->get("isa"), nullptr);
        EXPECT_EQ(their_registry->factory("isa", "cauchy", 4, 2, &there), 0);
        theirs = their_registry->get("isa");
        // The thread's registry goes with the thread; its plugin stays.
    });
    t.join();
    // Only the address is compared, as that registry was deleted when its thread ended. The two
    // existed at the same time, so their addresses must differ.
    EXPECT_NE(their_registry, &Registry::instance());
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    // A code outlives the thread and registry that made it.
    ASSERT_TRUE(there);
    // Six shards of 64 bytes lie back to back, four of data and two that receive the parity.
    std::vector<char> data(6 * 64, 3);
    std::vector<void*> ptrs;
    for (int i = 0; i < 6; ++i) ptrs.push_back(&data[static_cast<size_t>(i) * 64]);
    EXPECT_EQ(there->encode(&ptrs, 64), 0);
}

TEST_F(RegistryTest, UnknownAndArmOnlyNamesAreRefused) {
    // Created before the calls so that it captures every line they log.
    test::LogCapture log;
    ErasureCodeInterfaceRef out;
    EXPECT_EQ(Registry::instance().factory("jerasure", "cauchy", 4, 2, &out), -22);
    EXPECT_FALSE(out);
    EXPECT_EQ(Registry::instance().factory("zqv", "zqv", 4, 2, &out), -22);
    EXPECT_FALSE(out);
    EXPECT_EQ(Registry::instance().factory("", "", 4, 2, &out), -22);
    EXPECT_TRUE(Registry::instance().plugins.empty());

    std::vector<std::string> errors;
    for (const auto& l : log.Lines()) {
        // factory() also logs an info line per call, which would upset the count and the positions
        // checked below.
        if (l.severity == severity::error) errors.push_back(l.message);
    }
    // Each of the three refused calls logs two errors, first the reason from add() and then the
    // failure from factory(), so even positions hold reasons and odd ones results.
    ASSERT_EQ(errors.size(), 6u) << log.Text();
    EXPECT_NE(errors[0].find("invalid name jerasure"), std::string::npos);
    EXPECT_NE(errors[1].find("add plugin fail, r = -22"), std::string::npos);
    EXPECT_NE(errors[2].find("plugin zqv is supported only on the ARM platform"),
              std::string::npos);
    EXPECT_NE(errors[3].find("add plugin fail, r = -22"), std::string::npos);
    EXPECT_NE(errors[4].find("invalid name "), std::string::npos);
    EXPECT_NE(log.Text().find("plugin_name is zqv, matrix_type is zqv"), std::string::npos);
}

TEST_F(RegistryTest, FailedCodeKeepsThePluginAndTheOutPointer) {
    test::LogCapture log;
    ErasureCodeInterfaceRef out;
    ASSERT_EQ(Registry::instance().factory("isa", "cauchy", 4, 2, &out), 0);
    // A second reference to the first code, to compare with after the failing call: out must keep
    // its old code and not be reset to null.
    ErasureCodeInterfaceRef kept = out;
    EXPECT_EQ(Registry::instance().factory("isa", "reed_sol_van", 8, 5, &out), -22);
    EXPECT_EQ(out, kept);
    EXPECT_NE(Registry::instance().get("isa"), nullptr);
    EXPECT_NE(log.Text().find("factory fail, plugin_name=isa"), std::string::npos);
}

TEST_F(RegistryTest, RemoveThenANewPlugin) {
    Registry& reg = Registry::instance();
    EXPECT_EQ(reg.remove("isa"), -2);
    ErasureCodeInterfaceRef a;
    ASSERT_EQ(reg.factory("isa", "cauchy", 4, 2, &a), 0);
    ErasureCodePlugin* first = reg.get("isa");
    EXPECT_EQ(reg.remove("isa"), 0);
    EXPECT_EQ(reg.get("isa"), nullptr);
    ErasureCodeInterfaceRef b;
    ASSERT_EQ(reg.factory("isa", "cauchy", 4, 2, &b), 0);
    // The first plugin is never freed, so its address cannot be reused and a different address
    // proves a new object.
    EXPECT_NE(reg.get("isa"), first);
    // add() works directly as well as through factory(), and returns the same pointer that it
    // registers.
    ErasureCodePlugin* added = nullptr;
    EXPECT_EQ(reg.remove("isa"), 0);
    EXPECT_EQ(reg.add("isa", &added), 0);
    EXPECT_EQ(reg.get("isa"), added);
}

TEST_F(RegistryTest, DestroyThenAFreshRegistry) {
    Registry::destroy();  // none: nothing happens
    ErasureCodeInterfaceRef code;
    ASSERT_EQ(Registry::instance().factory("isa", "cauchy", 4, 2, &code), 0);
    // The code is still held here, so it now outlives the registry that made it.
    Registry::destroy();
    EXPECT_TRUE(Registry::instance().plugins.empty());
    EXPECT_EQ(Registry::instance().get("isa"), nullptr);
    // The old code still works: its plugin's cache is never freed.
    std::vector<char> data(6 * 32, 1);
    std::vector<void*> ptrs;
    for (int i = 0; i < 6; ++i) ptrs.push_back(&data[static_cast<size_t>(i) * 32]);
    EXPECT_EQ(code->encode(&ptrs, 32), 0);
}

}  // namespace
}  // namespace moruk::tevo::common
