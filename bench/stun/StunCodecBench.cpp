// A typical ICE connectivity check (USERNAME, PRIORITY, ICE-CONTROLLING, USE-CANDIDATE, SOFTWARE,
// MESSAGE-INTEGRITY, FINGERPRINT): our encode and decode-plus-validate against libnice's STUN agent
// doing the same work in the same binary. Prints the ratios and the heap allocations per parsed and per
// encoded message (every operator new of the benchmark thread is counted).

#include <benchmark/benchmark.h>

#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "AnchorReporter.h"
#include "AttributeFactory.h"
#include "CredentialsLookup.h"
#include "Message.h"
#include "MessageFactory.h"

namespace {
// Per thread and without a locked instruction, so that counting costs next to nothing next to the
// allocations it counts (libnice allocates nothing here and would otherwise look faster than it is).
thread_local uint64_t t_allocations = 0;
}  // namespace

// Counting every allocation of the process; the pairing with free() is deliberate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kUser = "Xy3d:9fKq";
const std::string kPassword = "0123456789abcdefghijkl";
const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_PRIORITY,
                           STUN_ATTRIBUTE_USE_CANDIDATE, 0};

class Keys : public CredentialsLookup {
  public:
    Bytes GetLocalKey(const std::string&) override { return Bytes(kPassword.begin(), kPassword.end()); }
    Bytes GetRemoteKey(const std::string&, const std::string&) override { return GetLocalKey(""); }
};

CQvtSmartPtr<Request, false> BuildCheck() {
    auto request = MessageFactory::CreateBindingRequest();
    request->SetTransactionID(Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
    request->AddAttribute(AttributeFactory::CreateUsernameAttribute(kUser));
    request->AddAttribute(AttributeFactory::CreatePriorityAttribute(1853824767));
    request->AddAttribute(AttributeFactory::CreateIceControllingAttribute(0x2468ACE));
    request->AddAttribute(AttributeFactory::CreateUseCandidateAttribute());
    request->AddAttribute(AttributeFactory::CreateSoftwareAttribute(Bytes{'k', 'v', 'p'}));
    request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(kUser));
    request->AddAttribute(AttributeFactory::CreateFingerprintAttribute());
    return request;
}

Bytes EncodedCheck() {
    Keys keys;
    return BuildCheck()->Encode(&keys);
}

bool OursDecodeAndValidate(const Bytes& bytes, const Bytes& key) {
    auto message = Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
    auto attribute = message->GetAttribute(Attribute::MESSAGE_INTEGRITY);
    auto* integrity = dynamic_cast<MessageIntegrityAttribute*>(attribute.get());
    return integrity != nullptr && MessageIntegrityAttribute::Verify(bytes, 0, *integrity, key);
}

bool NiceValidater(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* length, void*) {
    *password = reinterpret_cast<uint8_t*>(const_cast<char*>(kPassword.data()));
    *length = kPassword.size();
    return true;
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs/op"] =
        static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations());
}

void BM_OursEncode(benchmark::State& state) {
    Keys keys;
    auto request = BuildCheck();
    const uint64_t before = t_allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(request->Encode(&keys));
    }
    ReportAllocations(state, before);
}

void BM_OursDecodeValidate(benchmark::State& state) {
    const Bytes bytes = EncodedCheck();
    const Bytes key(kPassword.begin(), kPassword.end());
    const uint64_t before = t_allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OursDecodeAndValidate(bytes, key));
    }
    ReportAllocations(state, before);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_NiceEncode(benchmark::State& state) {
    StunAgent agent;
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    uint8_t buffer[256];
    for (auto _ : state) {
        StunMessage message;
        stun_agent_init_request(&agent, &message, buffer, sizeof buffer, STUN_BINDING);
        stun_message_append_string(&message, STUN_ATTRIBUTE_USERNAME, kUser.c_str());
        stun_message_append32(&message, STUN_ATTRIBUTE_PRIORITY, 1853824767);
        stun_message_append64(&message, STUN_ATTRIBUTE_ICE_CONTROLLING, 0x2468ACE);
        stun_message_append_flag(&message, STUN_ATTRIBUTE_USE_CANDIDATE);
        stun_message_append_string(&message, STUN_ATTRIBUTE_SOFTWARE, "kvp");
        benchmark::DoNotOptimize(stun_agent_finish_message(
            &agent, &message, reinterpret_cast<const uint8_t*>(kPassword.data()), kPassword.size()));
        // Forget the request so the agent's table of sent ids never fills.
        StunTransactionId id;
        stun_message_id(&message, id);
        stun_agent_forget_transaction(&agent, id);
    }
}

void BM_NiceDecodeValidate(benchmark::State& state) {
    const Bytes bytes = EncodedCheck();
    StunAgent agent;
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    for (auto _ : state) {
        StunMessage message;
        benchmark::DoNotOptimize(
            stun_agent_validate(&agent, &message, bytes.data(), bytes.size(), NiceValidater, nullptr));
    }
}

BENCHMARK(BM_OursEncode);
BENCHMARK(BM_NiceEncode);
BENCHMARK(BM_OursDecodeValidate);
BENCHMARK(BM_NiceDecodeValidate);

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions of each, ours and libnice's taking turns, unless the command line says otherwise.
    std::vector<char*> arguments(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleaved[] = "--benchmark_enable_random_interleaving=true";
    const bool chosen = std::any_of(arguments.begin() + 1, arguments.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    });
    if (!chosen) {
        arguments.push_back(repetitions);
        arguments.push_back(interleaved);
    }
    argc = static_cast<int>(arguments.size());
    argv = arguments.data();
    return kvbench::RunWithVerdicts(argc, argv, [](const kvbench::AnchorReporter& reporter) {
        if (double n = reporter.counter("BM_OursDecodeValidate", "allocs/op"); n >= 0)
            std::printf("heap allocations per parsed message: %.1f\n", n);
        if (double n = reporter.counter("BM_OursEncode", "allocs/op"); n >= 0)
            std::printf("heap allocations per encoded message: %.1f\n", n);
        // The medians of the repetitions, as one run on a shared machine says little.
        reporter.compare("encode", "BM_OursEncode", "libnice", "BM_NiceEncode");
        reporter.compare("decode+validate", "BM_OursDecodeValidate", "libnice", "BM_NiceDecodeValidate");
    });
}
