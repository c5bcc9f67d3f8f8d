// The plug-in instance and the module hooks: one facade for all instances of the process.
#include "GIPSAVPlugin.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "AvLog.h"
#include "CVideoHome.h"
#include "Desktop.h"
#include "GIPSAV.h"
#include "GIPSAVScriptable.h"
#include "IVideoRender.h"
#include "IceLog.h"
#include "MainRunLoop.h"
#include "UpdateRequest.h"
#include "VideoRenderFactory.h"
#include "WindowSystem.h"

using quorvant::avcore::CVideoHome;
using quorvant::avcore::IVideoRender;
using quorvant::avcore::RenderPoint;
using quorvant::avcore::RenderRect;

const char* const GIPSAVPlugin::MimeType =
    "application/npKestrelvaneAV-plugin-GIPS:rtp:Kestrelvane AV Plugin/GIPS";
const char* const GIPSAVPlugin::Name = "Kestrelvane AV Plugin/GIPS";

namespace {

// Module state. av_mutex guards av, av_use and the list of started instances; it is held while the
// facade is made or deleted and no other lock is taken under it.
std::mutex av_mutex;
GIPSAV* av = nullptr;
int av_use = 0;                      // -1 after a failed facade start, for the rest of the process
std::string failedStart;             // why the facade did not start, while av_use is -1
std::vector<GIPSAVPlugin*> started;  // instances bound to the facade, oldest first
GIPSAVPlugin::FacadeFactory facadeFactory;
const char moduleToken = 0;

// The libraries this module brought into the process stay loaded when the module goes: several keep
// allocations from their start-up that unloading them would lose (JACK under PortAudio, pixman under
// Cairo), so a host that reloads the plug-in would leak them at every reload. Only the module's own
// code is unmapped.
int collectLibrary(struct dl_phdr_info* info, std::size_t, void* names) {
    if (info->dlpi_name && *info->dlpi_name)
        static_cast<std::vector<std::string>*>(names)->push_back(info->dlpi_name);
    return 0;
}

struct KeepLibrariesLoaded {
    KeepLibrariesLoaded() {
        Dl_info self{};
        if (!::dladdr(reinterpret_cast<void*>(&collectLibrary), &self) || !self.dli_fname) return;
        std::vector<std::string> names;
        ::dl_iterate_phdr(&collectLibrary, &names);
        for (const std::string& name : names) {
            if (name != self.dli_fname) ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        }
    }
} keepLibrariesLoaded;

}  // namespace

GIPSAVPlugin::GIPSAVPlugin(NPP npp) : NPlugin(npp) {}

int GIPSAVPlugin::UseCount() {
    std::lock_guard<std::mutex> guard(av_mutex);
    return av_use;
}

GIPSAV* GIPSAVPlugin::Facade() {
    std::lock_guard<std::mutex> guard(av_mutex);
    return av;
}

void GIPSAVPlugin::SetFacadeFactory(FacadeFactory factory) {
    std::lock_guard<std::mutex> guard(av_mutex);
    facadeFactory = std::move(factory);
}

void GIPSAVPlugin::ResetFailedStart() {
    std::lock_guard<std::mutex> guard(av_mutex);
    if (av_use < 0) av_use = 0;
    failedStart.clear();
}

const void* GIPSAVPlugin::ModuleToken() {
    return &moduleToken;
}

NPError GIPSAVPlugin::takeFacadeUse() {
    std::lock_guard<std::mutex> guard(av_mutex);
    if (av_use < 0) return NPERR_GENERIC_ERROR;
    if (av_use == 0) {
        try {
            av = facadeFactory ? facadeFactory() : new GIPSAV();
        } catch (const std::exception& e) {
            failedStart = std::string("the engines did not start: ") + e.what();
            quorvant::avcore::LogInfo("GIPSAVPlugin: " + failedStart + "\n");
            av = nullptr;
        } catch (...) {
            failedStart = "the engines did not start";
            av = nullptr;
        }
        if (!av) {
            av_use = -1;
            return NPERR_GENERIC_ERROR;
        }
    }
    ++av_use;
    m_holdsUse = true;
    m_facade = av;
    return NPERR_NO_ERROR;
}

NPError GIPSAVPlugin::Init(char*, uint16_t, int16_t, char**, char**, NPSavedData*) {
    NPBool coreAnimation = 0;
    if (NPN_GetValue(m_npp, NPNVsupportsCoreAnimationBool, &coreAnimation) != NPERR_NO_ERROR ||
        !coreAnimation)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    NPError model = NPN_SetValue(m_npp, NPPVpluginDrawingModel,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(NPDrawingModelCoreAnimation)));
    if (model != NPERR_NO_ERROR) return model;
    NPN_SetValue(m_npp, NPPVpluginEventModel,
                 reinterpret_cast<void*>(static_cast<intptr_t>(NPEventModelCocoa)));

    NPError use = takeFacadeUse();
    if (use != NPERR_NO_ERROR) {
        // The plug-in's log starts only when a page asks for it, which a page without an instance
        // cannot: the host is told why, on its status line (the bridge, in its answers and on its
        // standard error), at this start and every later one.
        std::string why;
        {
            std::lock_guard<std::mutex> guard(av_mutex);
            why = failedStart;
        }
        if (!why.empty()) NPN_Status(m_npp, why.c_str());
        return use;
    }

    GIPSAVScriptable::InitializeIdents();
    m_scriptable = NPScriptable::newInstance<GIPSAVScriptable>(m_npp);
    // Without a scriptable object the page could not drive the instance: the start fails.
    if (!m_scriptable) return NPERR_OUT_OF_MEMORY_ERROR;
    // The facade stays while this instance holds its use.
    m_scriptable->Init(m_facade);
    {
        std::lock_guard<std::mutex> guard(av_mutex);
        started.push_back(this);
    }

    try {
        quorvant::util::UpdateRequest::Instance()->Request(m_npp, kv::appkit::Desktop::processName());
    } catch (const std::exception&) {
        // The update check never fails the start.
    }
    return NPERR_NO_ERROR;
}

GIPSAVPlugin::~GIPSAVPlugin() {
    // The page functions and the facade go with the instance, not with the object: a host that
    // keeps the object (as its own callback, say) holds it for ever.
    if (m_scriptable) m_scriptable->InstanceEnded();
    quorvant::util::UpdateRequest::InstanceGone(m_npp);
    {
        std::lock_guard<std::mutex> guard(av_mutex);
        started.erase(std::remove(started.begin(), started.end(), this), started.end());
        // Events and user actions go to the most recent instance still alive, or nowhere.
        GIPSAVScriptable* next = started.empty() ? nullptr : started.back()->m_scriptable;
        if (av && m_scriptable) {
            if (av->GetCallback() == m_scriptable) av->SetCallback(next);
            CVideoHome* home = CVideoHome::GetInstance();
            if (home->GetScriptableObject() == m_scriptable) home->Init(av, next);
        }
        if (m_holdsUse && --av_use == 0) {
            delete av;
            av = nullptr;
        }
    }
    if (m_scriptable) NPN_ReleaseObject(m_scriptable->npobject());
}

NPError GIPSAVPlugin::SetWindow(NPWindow* window) {
    if (window && window->type == NPWindowTypeDrawable) {
        RenderRect rect;
        rect.width = static_cast<float>(window->width);
        rect.height = static_cast<float>(window->height);
        CVideoHome::GetInstance()->InitContextRect(m_npp, rect);
    }
    return NPERR_NO_ERROR;
}

NPError GIPSAVPlugin::NewStream(char*, NPStream*, NPBool, uint16_t* stype) {
    if (stype) *stype = NP_NORMAL;
    return NPERR_NO_ERROR;
}

int32_t GIPSAVPlugin::Write(NPStream*, int32_t, int32_t len, void* buffer) {
    if (len < 0) return -1;
    std::string text =
        buffer ? std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(len)) : "";
    quorvant::util::UpdateRequest::Instance()->SetAvailableVersion(m_npp, text);
    return len;
}

NPError GIPSAVPlugin::DestroyStream(NPStream*, NPReason reason) {
    quorvant::util::UpdateRequest::Instance()->StreamDone(m_npp, reason);
    return NPERR_NO_ERROR;
}

namespace {

bool isMouseEvent(NPCocoaEventType type) {
    switch (type) {
        case NPCocoaEventMouseDown:
        case NPCocoaEventMouseUp:
        case NPCocoaEventMouseMoved:
        case NPCocoaEventMouseDragged:
        case NPCocoaEventMouseEntered:
        case NPCocoaEventMouseExited:
            return true;
        default:
            return false;
    }
}

void passMouse(IVideoRender& render, const NPCocoaEvent& event) {
    RenderPoint point;
    point.x = static_cast<float>(event.data.mouse.pluginX);
    point.y = render.GetContextRect().height - static_cast<float>(event.data.mouse.pluginY);
    switch (event.type) {
        case NPCocoaEventMouseDown:
            if (event.data.mouse.buttonNumber == 0) {
                render.onMouseDown(point);
            } else if (event.data.mouse.buttonNumber == 1) {
                kv::appkit::Point where = kv::appkit::Desktop::mouseLocation();
                render.onShowMenu(RenderPoint{static_cast<float>(where.x), static_cast<float>(where.y)});
            }
            break;
        case NPCocoaEventMouseUp:
            render.onMouseUp(point);
            break;
        case NPCocoaEventMouseMoved:
        case NPCocoaEventMouseDragged:
            render.onMouseMoved(point);
            break;
        case NPCocoaEventMouseEntered:
            render.onMouseEntered(point);
            break;
        case NPCocoaEventMouseExited:
            render.onMouseExited(point);
            break;
        default:
            break;
    }
}

}  // namespace

int16_t GIPSAVPlugin::HandleEvent(void* data) {
    if (!data) return 0;
    const auto& event = *static_cast<const NPCocoaEvent*>(data);
    if (!isMouseEvent(event.type) && event.type != NPCocoaEventKeyUp) return 0;
    IVideoRender* render = CVideoHome::GetInstance()->GetRender();
    try {
        if (event.type == NPCocoaEventKeyUp) {
            if (render) render->onKeyUp(event.data.key.keyCode);
            return 1;
        }
        // In the window mode the render's own window gets the mouse; a host that also hands those
        // events to the instance (the bridge does) must not have them acted on twice.
        if (render && render->GetRenderingMode() == quorvant::avcore::RENDERING_MODE_PLUGIN &&
            render->GetWindowFrame() && !render->IsFullScreen()) {
            passMouse(*render, event);
        }
    } catch (...) {
        // Whatever the render throws stays here.
    }
    return 1;
}

NPError GIPSAVPlugin::GetValue(NPPVariable variable, void* value) {
    if (!value) return NPERR_INVALID_PARAM;
    switch (variable) {
        case NPPVpluginNameString:
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = Name;
            return NPERR_NO_ERROR;
        case NPPVpluginWindowBool:
        case NPPVpluginTransparentBool:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject:
            *static_cast<NPObject**>(value) =
                m_scriptable ? NPN_RetainObject(m_scriptable->npobject()) : nullptr;
            return NPERR_NO_ERROR;
        case NPPVpluginCoreAnimationLayer: {
            void* layer = nullptr;
            IVideoRender* render = quorvant::avcore::MakeVideoRender(&layer);
            if (!render) return NPERR_GENERIC_ERROR;
            render->Init(m_facade);
            CVideoHome::GetInstance()->SetRender(render);
            *static_cast<void**>(value) = layer;
            return NPERR_NO_ERROR;
        }
        default:
            return NPERR_GENERIC_ERROR;
    }
}

// Module hooks.

NPError InitPlugin() {
    return NPERR_NO_ERROR;
}

NPError ShutdownPlugin() {
    // A deferred NAT-type query runs on a thread of the module's own.
    GIPSAV::AwaitNatQueries();
    // Work the module handed to the main loop must not outlive its code: its own, and that of the
    // windows and renders it drew with (a picture's redraw, a window's display or event).
    kv::appkit::MainRunLoop::main().purge(GIPSAVPlugin::ModuleToken());
    kv::appkit::MainRunLoop::main().purge(kv::gfx::WindowSystem::taskOwner());
    // With no facade no thread of ours is left to log; the log goes with the module.
    if (!GIPSAVPlugin::Facade()) IceLog::Release();
    return NPERR_NO_ERROR;
}

const char* GetPluginMimeType() {
    return GIPSAVPlugin::MimeType;
}

void InitPluginDescriptor(NPPluginFuncs* f) {
    f->version = 11;
    f->size = static_cast<uint16_t>(offsetof(NPPluginFuncs, setvalue) + sizeof(f->setvalue));
    f->newp = &NPlugin::NPP_New<GIPSAVPlugin>;
    f->destroy = &NPlugin::NPP_Destroy<GIPSAVPlugin>;
    f->setwindow = &NPlugin::NPP_SetWindow<GIPSAVPlugin>;
    f->newstream = &NPlugin::NPP_NewStream<GIPSAVPlugin>;
    f->destroystream = &NPlugin::NPP_DestroyStream<GIPSAVPlugin>;
    f->asfile = &NPlugin::NPP_StreamAsFile<GIPSAVPlugin>;
    f->writeready = &NPlugin::NPP_WriteReady<GIPSAVPlugin>;
    f->write = &NPlugin::NPP_Write<GIPSAVPlugin>;
    f->print = &NPlugin::NPP_Print<GIPSAVPlugin>;
    f->event = &NPlugin::NPP_HandleEvent<GIPSAVPlugin>;
    f->urlnotify = &NPlugin::NPP_URLNotify<GIPSAVPlugin>;
    f->getvalue = &NPlugin::NPP_GetValue<GIPSAVPlugin>;
    f->setvalue = &NPlugin::NPP_SetValue<GIPSAVPlugin>;
}
