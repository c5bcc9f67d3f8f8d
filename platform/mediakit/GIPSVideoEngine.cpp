/*
 * Creates and destroys the video engine behind its abstract class and hands out its
 * sub-interfaces. VideoEngineImpl implements them all, so an interface is the engine object itself
 * seen through another base and ends with it.
 */
#include "GIPSVideoEngine.h"
#include "KvMediaProbe.h"
#include "Trace.h"
#include "video/VideoEngineImpl.h"

using kv::mediakit::Trace;
using kv::mediakit::VideoEngineImpl;

GIPSVideoEngine* GIPSVideoEngine::Create() {
    if (kv::mediakit::probe::consumeStartFault(kv::mediakit::probe::StartStep::VideoCreate)) return nullptr;
    try {
        return new VideoEngineImpl();
    } catch (const std::exception& e) {
        Trace::write(GIPS_TRACE_CRITICAL, "video engine creation failed: %s", e.what());
        return nullptr;
    }
}

bool GIPSVideoEngine::Delete(GIPSVideoEngine*& engine) {
    if (!engine) return false;
    delete static_cast<VideoEngineImpl*>(engine);
    // Clears the caller's own pointer, so a second Delete through it answers false.
    engine = nullptr;
    return true;
}

int GIPSVideoEngine::SetTraceFile(const char* fileNameUTF8, bool) {
    return Trace::setFile(fileNameUTF8, false);
}

int GIPSVideoEngine::SetEncryptedTraceFile(const char* fileNameUTF8, bool) {
    return Trace::setFile(fileNameUTF8, true);
}

// The downcast is unchecked, so engine must come from Create(); the conversion to Iface then
// adjusts the pointer to that base.
#define KV_VIDEO_INTERFACE(Iface)                                        \
    Iface* Iface::GIPSViE_GetInterface(GIPSVideoEngine* engine) {        \
        return engine ? static_cast<VideoEngineImpl*>(engine) : nullptr; \
    }

KV_VIDEO_INTERFACE(GIPSViEBase)
KV_VIDEO_INTERFACE(GIPSViENetwork)
KV_VIDEO_INTERFACE(GIPSViERTP_RTCP)
KV_VIDEO_INTERFACE(GIPSViECodec)
KV_VIDEO_INTERFACE(GIPSViEEncryption)
KV_VIDEO_INTERFACE(GIPSViEImageProcess)
KV_VIDEO_INTERFACE(GIPSViERender)
KV_VIDEO_INTERFACE(GIPSViECapture)
KV_VIDEO_INTERFACE(GIPSViEMix)
