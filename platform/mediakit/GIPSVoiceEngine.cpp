/*
 * Creates and destroys the VoiceEngineImpl behind the abstract GIPSVoiceEngine and hands out its
 * sub-interfaces. Each interface is obtained through addRef(), and Delete reads the reference
 * count, so holders release before the engine goes. The trace setters need no engine: they act on
 * the process-wide Trace.
 */
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"
#include "Trace.h"
#include "voice/VoiceEngineImpl.h"

using kv::mediakit::Trace;
using kv::mediakit::VoiceEngineImpl;

GIPSVoiceEngine* GIPSVoiceEngine::Create() {
    if (kv::mediakit::probe::consumeStartFault(kv::mediakit::probe::StartStep::VoiceCreate)) return nullptr;
    try {
        return new VoiceEngineImpl();
    } catch (const std::exception& e) {
        Trace::write(GIPS_TRACE_CRITICAL, "voice engine creation failed: %s", e.what());
        return nullptr;
    }
}

bool GIPSVoiceEngine::Delete(GIPSVoiceEngine*& engine, bool ignoreRefCounters) {
    if (!engine) return false;
    auto* impl = static_cast<VoiceEngineImpl*>(engine);
    // Deleting under held interfaces would leave the holders with dangling pointers.
    if (impl->refCount() > 0 && !ignoreRefCounters) {
        Trace::write(GIPS_TRACE_ERROR, "Delete refused: %d interfaces still held", impl->refCount());
        return false;
    }
    // The base destructor is protected, so the delete goes through the implementation type.
    // Clearing the caller's pointer makes a second Delete on it answer false.
    delete impl;
    engine = nullptr;
    return true;
}

int GIPSVoiceEngine::SetTraceFile(const char* fileNameUTF8, bool) {
    return Trace::setFile(fileNameUTF8, false);
}

int GIPSVoiceEngine::SetEncryptedTraceFile(const char* fileNameUTF8, bool) {
    return Trace::setFile(fileNameUTF8, true);
}

int GIPSVoiceEngine::SetTraceFilter(unsigned int filter) {
    Trace::setFilter(filter);
    return 0;
}

// The result of addRef() converts to each interface listed below, so one body serves them all. A
// null engine yields null and takes no reference.
#define KV_GET_INTERFACE(Interface)                                                \
    Interface* Interface::GIPSVE_GetInterface(GIPSVoiceEngine* engine) {           \
        return engine ? static_cast<VoiceEngineImpl*>(engine)->addRef() : nullptr; \
    }

KV_GET_INTERFACE(GIPSVEBase)
KV_GET_INTERFACE(GIPSVECodec)
KV_GET_INTERFACE(GIPSVEDTMF)
KV_GET_INTERFACE(GIPSVEVQE)
KV_GET_INTERFACE(GIPSVEVolumeControl)
KV_GET_INTERFACE(GIPSVEFile)
KV_GET_INTERFACE(GIPSVEHardware)
KV_GET_INTERFACE(GIPSVENetwork)
KV_GET_INTERFACE(GIPSVERTP_RTCP)
KV_GET_INTERFACE(GIPSVECallReport)
KV_GET_INTERFACE(GIPSVEEncryption)
