// The audio-only bundle in this process: loaded by the bridge's NPAPI host (every scripting method
// with its errors, unloading without trace), and by the fake browser (two instances, the entry
// points' answers, hostile tables and arguments, a shutdown with legs still open).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Base64.h"
#include "BundleHostSupport.h"
#include "FakeBrowser.h"
#include "MediaPlugin.h"

namespace {

namespace fs = std::filesystem;
using bundletest::bundleMapped;
using bundletest::threadCount;
using bundletest::threadsBackTo;
using quorvant::media::CMediaPlugin;

const std::string kBundle = KV_KVS_BUNDLE;
const std::string kBinFolder = fs::path(kBundle).parent_path().string();
const std::string kExecutable = kBundle + "/Contents/MacOS/KestrelvaneAV";
const char* const kMime = "application/npkestrelvaneav-plugin";

std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

std::string base64(const std::vector<unsigned char>& bytes) {
    return quorvant::avcore::base64_encode(std::string(bytes.begin(), bytes.end()));
}

// A 16-bit mono 8000 Hz WAV of `ms` milliseconds of a 500 Hz tone.
std::vector<unsigned char> toneWav(unsigned ms) {
    std::vector<unsigned char> f(44 + ms * 16);
    auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    std::memcpy(f.data(), "RIFF", 4);
    put32(4, uint32_t(f.size() - 8));
    std::memcpy(f.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put32(20, 1 | (1u << 16));
    put32(24, 8000);
    put32(28, 16000);
    put32(32, 2 | (16u << 16));
    std::memcpy(f.data() + 36, "data", 4);
    put32(40, ms * 16);
    for (unsigned i = 0; i < ms * 8; ++i) {
        auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / 8000.0));
        f[44 + 2 * i] = static_cast<unsigned char>(s & 0xFF);
        f[45 + 2 * i] = static_cast<unsigned char>((s >> 8) & 0xFF);
    }
    return f;
}

TEST(KvsExports, OnlyTheFiveEntryPoints) {
    FILE* nm = ::popen(("nm -D --defined-only '" + kExecutable + "'").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        std::string s(line);
        auto space = s.rfind(' ');
        names.push_back(s.substr(space + 1, s.size() - space - 2));
    }
    ::pclose(nm);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"NP_GetEntryPoints", "NP_GetMIMEDescription", "NP_GetValue",
                                               "NP_Initialize", "NP_Shutdown"}));
}

class KvsBridgeHost : public bundletest::BridgeHostTest {
  protected:
    KvsBridgeHost() : BridgeHostTest(kBinFolder) {}
};

TEST_F(KvsBridgeHost, EveryMethodWithItsErrors) {
    ASSERT_TRUE(plugin->reinit("KVS"));
    CMediaPlugin& p = *plugin;
    EXPECT_EQ(p.getVersion(), "1.0.8.0");
    EXPECT_EQ(errorOf([&] { p.setLocalIP("127.0.0.1"); }), "");
    EXPECT_EQ(errorOf([&] { p.setLocalIP("127.0.0.1:5"); }), "Illegal local IP Address");
    EXPECT_EQ(errorOf([&] { p.setLocalPorts(50000, 50099, false); }), "");
    EXPECT_EQ(errorOf([&] { p.setLocalPorts(10, 10, false); }), "Illegal port range");
    EXPECT_EQ(errorOf([&] { p.setLogLevel(-1); }), "");
    EXPECT_NE(p.listDevices("audioOutput").find("Default Output"), std::string::npos);
    EXPECT_NE(p.listDevices("AUDIOINPUT").find("Default Input"), std::string::npos);
    EXPECT_EQ(p.listDevices("speakers"), "");

    EXPECT_EQ(errorOf([&] { p.createLeg("leg1", "", ""); }), "");
    EXPECT_EQ(errorOf([&] { p.createLeg("leg1", "", ""); }), "duplicated media leg name");
    EXPECT_EQ(errorOf([&] { p.createLeg("LEG1", "", ""); }), "") << "names differing in case are two legs";
    EXPECT_EQ(errorOf([&] { p.createLeg("leg2", "", "No Such Speaker"); }), "unknown audio playing device");
    std::string sdp = p.getLocalSDP("leg1");
    EXPECT_EQ(sdp.rfind("<sdp ", 0), 0u) << sdp;
    EXPECT_EQ(errorOf([&] { p.setRemoteSdp("leg1", p.getLocalSDP("LEG1")); }), "");
    EXPECT_NE(errorOf([&] { p.setRemoteSdp("leg1", "<sdp"); }), "");
    EXPECT_EQ(errorOf([&] { p.activate("leg1"); }), "");
    EXPECT_EQ(errorOf([&] { p.setOutputVolume("leg1", 2); }), "");
    EXPECT_EQ(errorOf([&] { p.setInputVolume("leg1", 1); }), "");
    EXPECT_EQ(errorOf([&] { p.sendDTMF("leg1", "5"); }), "");
    EXPECT_EQ(errorOf([&] { p.playToLocal("leg1", base64(toneWav(100)), 0); }), "");
    EXPECT_EQ(errorOf([&] { p.playToRemote("leg1", base64(toneWav(100)), 0); }), "");
    EXPECT_EQ(errorOf([&] {
                  p.playToLocal("leg1", base64({'n', 'o', 'p', 'e'}), 0);
              }),
              "WAVE file format error");
    EXPECT_EQ(errorOf([&] { p.playToRemote("leg1", "", 0); }), "");
    EXPECT_EQ(errorOf([&] { p.setHold("leg1", true); }), "");
    EXPECT_EQ(errorOf([&] { p.setHold("leg1", false); }), "");
    EXPECT_GE(p.getInputLevel("leg1"), 0);
    EXPECT_EQ(errorOf([&] { p.deactivate("leg1"); }), "");

    const std::string unknown = "unknown media leg name";
    EXPECT_EQ(errorOf([&] { p.activate("nope"); }), unknown);
    EXPECT_EQ(errorOf([&] { p.deactivate("nope"); }), unknown);
    EXPECT_EQ(errorOf([&] { p.setRemoteSdp("nope", sdp); }), unknown);
    EXPECT_EQ(errorOf([&] { p.setOutputVolume("nope", 1); }), unknown);
    EXPECT_EQ(errorOf([&] { p.setInputVolume("nope", 1); }), unknown);
    EXPECT_EQ(errorOf([&] { p.sendDTMF("nope", "1"); }), unknown);
    EXPECT_EQ(errorOf([&] { p.playToLocal("nope", "", 0); }), unknown);
    EXPECT_EQ(errorOf([&] { p.playToRemote("nope", "", 0); }), unknown);
    EXPECT_EQ(errorOf([&] { p.setHold("nope", true); }), unknown);
    EXPECT_EQ(errorOf([&] { p.destroyLeg("nope"); }), unknown);
    EXPECT_EQ(p.getLocalSDP("nope"), unknown);
    EXPECT_EQ(errorOf([&] { p.getInputLevel("nope"); }), unknown);

    EXPECT_EQ(errorOf([&] { p.destroyLeg("leg1"); }), "");
    EXPECT_EQ(errorOf([&] { p.destroyLeg("leg1"); }), unknown);
    // Methods the audio-only plug-in does not have fail cleanly.
    EXPECT_NE(errorOf([&] { p.setMute("LEG1", true); }), "");
}

// What a call writes to standard error (where the plug-in's scripting errors go), read back.
std::string StandardErrorOf(const std::function<void()>& call) {
    const std::string path =
        (fs::temp_directory_path() / ("kvs-stderr-" + std::to_string(::getpid()))).string();
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    call();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return text;
}

TEST_F(KvsBridgeHost, AMethodItLacksIsNamedInItsLog) {
    ASSERT_TRUE(plugin->reinit("KVS"));
    std::string error;
    const std::string log = StandardErrorOf([&] { error = errorOf([&] { plugin->GetStatus(); }); });
    EXPECT_EQ(error, "Failed to invoke GetStatus method");
    EXPECT_NE(log.find("MediaPlugin: unknown operation GetStatus"), std::string::npos) << log;
}

TEST_F(KvsBridgeHost, ReinitTwiceLeavesNoThreadAndNoMapping) {
    std::size_t threadsBefore = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(plugin->reinit("KVS")) << "round " << round;
        EXPECT_TRUE(bundleMapped("KestrelvaneAV.plugin"));
        EXPECT_EQ(plugin->getVersion(), "1.0.8.0");
        // A leg left open: the instance's destruction closes it.
        EXPECT_EQ(errorOf([&] { plugin->createLeg("open", "", ""); }), "");
        plugin->Clear();
        EXPECT_FALSE(bundleMapped("KestrelvaneAV.plugin")) << "round " << round;
        if (round == 0) {
            threadsBefore = threadCount();
        } else {
            EXPECT_TRUE(threadsBackTo(threadsBefore))
                << threadCount() << " threads, " << threadsBefore << " before";
        }
    }
}

// The bundle opened by the fake browser; the module is closed after each test.
class KvsFakeBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        module = std::make_unique<kvtest::PluginModule>(kExecutable);
        ASSERT_TRUE(module->isOpen()) << module->error();
        // A sanitizer's runtime starts a helper thread of its own with the first thread anyone
        // starts, and keeps it: one thread started and ended first leaves only the plug-in's to count.
        std::thread([] {}).join();
        threadsBefore = threadCount();
    }
    void TearDown() override {
        fake.reset();
        module.reset();
        EXPECT_FALSE(bundleMapped("KestrelvaneAV.plugin"));
    }
    const kvtest::PluginEntryPoints& entry() { return module->entryPoints(); }
    void load() { ASSERT_EQ(fake->load(entry()), NPERR_NO_ERROR); }
    kvtest::CallResult call(NPObject* o, const char* method, std::vector<NPVariant> args = {}) {
        return fake->invoke(o, method, args);
    }

    std::unique_ptr<kvtest::PluginModule> module;
    std::unique_ptr<kvtest::FakeBrowser> fake = std::make_unique<kvtest::FakeBrowser>();
    std::size_t threadsBefore = 0;
};

TEST_F(KvsFakeBrowser, EntryPointAnswers) {
    using kvtest::Str;
    ASSERT_NE(entry().mimeDescription, nullptr);
    EXPECT_STREQ(entry().mimeDescription(), "application/npkestrelvaneav-plugin::Kestrelvane Media Plugin");
    // Tables that do not reach every entry the plug-in calls, or of another major version, are refused.
    EXPECT_EQ(entry().initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPNetscapeFuncs table = fake->table();
    table.size = offsetof(NPNetscapeFuncs, releaseobject) + sizeof(table.releaseobject) - 1;
    EXPECT_EQ(entry().initialize(&table), NPERR_INVALID_FUNCTABLE_ERROR);
    table.size = sizeof(NPNetscapeFuncs);
    table.version = 0x0100;
    EXPECT_EQ(entry().initialize(&table), NPERR_INCOMPATIBLE_VERSION_ERROR);
    fake->tableSize = offsetof(NPNetscapeFuncs, releaseobject) + sizeof(table.releaseobject);
    load();

    NPPluginFuncs funcs{};
    funcs.javaClass = &funcs;
    ASSERT_EQ(entry().getEntryPoints(&funcs), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.size, offsetof(NPPluginFuncs, setvalue) + sizeof(funcs.setvalue));
    EXPECT_EQ(funcs.version, 16);
    EXPECT_EQ(funcs.javaClass, &funcs) << "the entry between URL-notify and get-value is the caller's";
    EXPECT_EQ(entry().getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);

    const char* name = nullptr;
    EXPECT_EQ(funcs.getvalue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "npKestrelvaneAV");
    NPObject* none = nullptr;
    EXPECT_EQ(funcs.getvalue(nullptr, NPPVpluginScriptableNPObject, &none), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(funcs.newp(const_cast<char*>(kMime), nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);

    EXPECT_EQ(fake->unload(), NPERR_NO_ERROR);
    // Stopped once per load of the bundle.
    table = fake->table();
    EXPECT_EQ(entry().initialize(&table), NPERR_MODULE_LOAD_FAILED_ERROR);
    EXPECT_TRUE(threadsBackTo(threadsBefore));
}

TEST_F(KvsFakeBrowser, TwoInstancesScriptingAndHostileArguments) {
    using namespace kvtest;
    load();
    const std::size_t objectsBefore = fake->liveObjects();
    NPP_t first{}, second{};
    ASSERT_EQ(fake->newInstance(first, kMime), NPERR_NO_ERROR);
    ASSERT_EQ(fake->newInstance(second, kMime), NPERR_NO_ERROR);
    EXPECT_EQ(fake->valuesSet().count(NPPVpluginKeepLibraryInMemory), 1u);
    NPObject* a = fake->scriptableObject(first);
    NPObject* b = fake->scriptableObject(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(call(a, "SetLocalIP", {Str("127.0.0.1")}).ok);

    // Each instance has a leg table of its own.
    for (NPObject* o : {a, b}) {
        auto r = call(o, "CreateLeg", {Str("leg"), Str(""), Str("")});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.type, NPVariantType_Void);
    }
    EXPECT_EQ(call(a, "CreateLeg", {Str("leg"), Str(""), Str("")}).text, "duplicated media leg name");
    EXPECT_EQ(call(a, "CreateLeg", {Str(""), Str(""), Str("")}).type, NPVariantType_Void) << "nothing made";
    EXPECT_EQ(call(b, "DestroyLeg", {Str("leg")}).type, NPVariantType_Void);
    EXPECT_EQ(call(b, "Activate", {Str("leg")}).text, "unknown media leg name");
    EXPECT_EQ(call(a, "Deactivate", {Str("leg")}).type, NPVariantType_Void);

    EXPECT_EQ(call(a, "GetLocalSDP", {Str("leg"), Str("SDP")}).text.rfind("v=0", 0), 0u);
    EXPECT_EQ(call(a, "GetLocalSDP", {Str("leg"), Str("xml")}).text.rfind("<sdp ", 0), 0u);
    // Numbers: a Double in an Int32 slot is truncated, saturates at the Int32 limits, NaN is 0.
    EXPECT_EQ(call(a, "SetOutputVolume", {Str("leg"), Dbl(3.9)}).type, NPVariantType_Void);
    // A volume beyond 16 bits is refused, never taken by its low bits (65536 would stop the speaker).
    for (const char* method : {"SetOutputVolume", "SetInputVolume"}) {
        for (int32_t volume : {65536, 65537, -32769, INT32_MAX}) {
            EXPECT_EQ(call(a, method, {Str("leg"), Int(volume)}).text, "Illegal volume")
                << method << " " << volume;
        }
        EXPECT_EQ(call(a, method, {Str("leg"), Int(32767)}).type, NPVariantType_Void) << method;
        EXPECT_EQ(call(a, method, {Str("leg"), Int(1)}).type, NPVariantType_Void) << method;
    }
    EXPECT_EQ(call(a, "SetLocalPorts", {Dbl(std::nan("")), Int(10), Bool(false)}).text, "Illegal port range");
    EXPECT_EQ(call(a, "SetLocalPorts", {Int(1), Dbl(1e12), Bool(false)}).text, "Illegal port range");
    EXPECT_EQ(call(a, "SetLocalPorts", {Dbl(-1e12), Int(100), Bool(false)}).text, "Illegal port range");
    EXPECT_EQ(call(a, "SetLocalPorts", {Dbl(50000.9), Dbl(50099.2), Bool(false)}).type, NPVariantType_Void);
    EXPECT_EQ(call(a, "GetInputLevel", {Str("leg")}).type, NPVariantType_Int32);
    EXPECT_EQ(call(a, "ListDevices", {Str("speakers")}).type, NPVariantType_Void);
    EXPECT_TRUE(call(a, "ListDevices", {Str("speakers")}).ok);

    // Calls the table does not allow answer false and leave the result alone.
    EXPECT_FALSE(call(a, "GetVersion", {Int(1)}).ok);
    EXPECT_FALSE(call(a, "SetOutputVolume", {Str("leg"), Str("3")}).ok);
    EXPECT_FALSE(call(a, "getversion").ok);
    EXPECT_FALSE(fake->hasMethod(a, "getversion"));
    EXPECT_TRUE(fake->hasMethod(a, "GetVersion"));
    EXPECT_FALSE(call(a, "SetIceCallback", {Obj(a)}).ok);
    EXPECT_FALSE(fake->setProperty(a, "onUserAction", Obj(a)));
    EXPECT_FALSE(fake->invokeDefault(a).ok);

    // Without browser memory a text answer is refused cleanly.
    fake->memAllocFails = true;
    EXPECT_FALSE(call(a, "GetVersion").ok);
    EXPECT_FALSE(call(a, "Activate", {Str("nope")}).ok);
    fake->memAllocFails = false;
    EXPECT_EQ(call(a, "GetVersion").text, "1.0.8.0");

    // A scriptable object that outlives its instance no longer reaches the deleted plug-in.
    ASSERT_EQ(fake->destroyInstance(first), NPERR_NO_ERROR);
    EXPECT_EQ(first.pdata, nullptr);
    EXPECT_FALSE(call(a, "GetVersion").ok);
    FakeBrowser::ReleaseObject(a);
    ASSERT_EQ(fake->destroyInstance(second), NPERR_NO_ERROR);
    FakeBrowser::ReleaseObject(b);
    EXPECT_EQ(fake->liveObjects(), objectsBefore);
    EXPECT_EQ(fake->unload(), NPERR_NO_ERROR);
    EXPECT_TRUE(threadsBackTo(threadsBefore));
}

TEST_F(KvsFakeBrowser, ShutdownWithLegsStillOpenClosesThem) {
    using namespace kvtest;
    load();
    NPP_t npp{};
    ASSERT_EQ(fake->newInstance(npp, kMime), NPERR_NO_ERROR);
    NPObject* o = fake->scriptableObject(npp);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(call(o, "SetLocalIP", {Str("127.0.0.1")}).ok);
    for (const char* leg : {"x", "y", "z"}) {
        ASSERT_EQ(call(o, "CreateLeg", {Str(leg), Str(""), Str("")}).type, NPVariantType_Void) << leg;
        ASSERT_EQ(call(o, "Activate", {Str(leg)}).type, NPVariantType_Void) << leg;
    }
    // The host stops the library without destroying the instance first.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fake->unload(), NPERR_NO_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << threadCount() << " threads, " << threadsBefore << " before";
    // What is left of the instance goes without reaching the stopped media layer.
    fake->destroyInstance(npp);
    FakeBrowser::ReleaseObject(o);
}

}  // namespace
