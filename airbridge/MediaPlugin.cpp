#include "MediaPlugin.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Hash.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "AIROutput.h"
#include "MainRunLoop.h"

namespace quorvant::media {

const char* const LibraryType_KVS_Str = "KVS";
const char* const LibraryType_GIPS_Str = "GIPS";
const char* const INVALID_EXPORT_MSG = "Library doesn't export %s function";
const char* const ASYNC_PREFIX = "ASYNC ";

NP_InitializeFunc NP_Initialize = nullptr;
NP_GetEntryPointsFunc NP_GetEntryPoints = nullptr;
NP_ShutdownFunc NP_Shutdown = nullptr;
NPP_NewProcPtr NPP_NewProc = nullptr;
NPP_DestroyProcPtr NPP_DestroyProc = nullptr;
NPP_SetWindowProcPtr NPP_SetWindowProc = nullptr;
NPP_NewStreamProcPtr NPP_NewStreamProc = nullptr;
NPP_DestroyStreamProcPtr NPP_DestroyStreamProc = nullptr;
NPP_StreamAsFileProcPtr NPP_StreamAsFileProc = nullptr;
NPP_WriteReadyProcPtr NPP_WriteReadyProc = nullptr;
NPP_WriteProcPtr NPP_WriteProc = nullptr;
NPP_PrintProcPtr NPP_PrintProc = nullptr;
NPP_HandleEventProcPtr NPP_HandleEventProc = nullptr;
::NPP_URLNotifyProcPtr NPP_URLNotifyProcPtr = nullptr;
NPP_GetValueProcPtr NPP_GetValueProc = nullptr;
NPP_SetValueProcPtr NPP_SetValueProc = nullptr;

CMediaPlugin* CMediaPlugin::s_instance = nullptr;
std::mutex CMediaPlugin::s_lock;

namespace {

const char* const kOnUserAction = "onUserAction";

const char* const kMethodNames[] = {
#define KV_PLUGIN_METHOD_NAME(name) #name,
    KV_PLUGIN_METHODS(KV_PLUGIN_METHOD_NAME)
#undef KV_PLUGIN_METHOD_NAME
};

const char* const kMimeTypes[] = {"application/npKestrelvaneAV-plugin:rtp:Kestrelvane AV",
                                  "application/npKestrelvaneAV-plugin-GIPS:rtp:Kestrelvane AV Plugin/GIPS"};

const char* const kBundlePaths[] = {"KestrelvaneAV.plugin/Contents/MacOS/KestrelvaneAV",
                                    "KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS"};

std::string executableFolder() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    std::string path(buffer, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string withSlash(const std::string& folder) {
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + '/';
}

std::uint64_t key(void* id) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

}  // namespace

NPIdentifier StringIdentifier(const std::string& name) {
    auto value = static_cast<std::uint32_t>(Poco::hash(name));
    return reinterpret_cast<NPIdentifier>(static_cast<std::uintptr_t>(value));
}

NPIdentifier IntIdentifier(int32_t value) {
    auto id = static_cast<std::uint32_t>(value) * 0x9E3779B1u;
    return reinterpret_cast<NPIdentifier>(static_cast<std::uintptr_t>(id));
}

CMediaPlugin* CMediaPlugin::Instance() {
    std::lock_guard<std::mutex> guard(s_lock);
    if (!s_instance) s_instance = new CMediaPlugin();
    return s_instance;
}

void CMediaPlugin::Release() {
    std::lock_guard<std::mutex> guard(s_lock);
    delete s_instance;
    s_instance = nullptr;
}

CMediaPlugin::CMediaPlugin()
    : m_npp(static_cast<NPP>(std::calloc(1, sizeof(NPP_t)))),
      m_savedData(static_cast<NPSavedData*>(std::calloc(1, sizeof(NPSavedData)))) {
    m_folders[LibraryLoadingPlace_ExecutableFolder] = executableFolder();
    m_folders[LibraryLoadingPlace_UserPlugins] = withSlash(Poco::Path::home()) + ".mozilla/plugins/";
    m_folders[LibraryLoadingPlace_SystemPlugins] = "/usr/lib/mozilla/plugins/";
}

CMediaPlugin::~CMediaPlugin() {
    Clear();
    std::free(m_npp);
    std::free(m_savedData);
}

void CMediaPlugin::setApplication(Poco::Util::Application* application) {
    m_application = application;
}

void CMediaPlugin::setOutput(airplugin::AIROutput* output) {
    m_output = output;
}

void CMediaPlugin::setLibraryFolder(LibraryLoadingPlace place, const std::string& folder) {
    if (place >= LibraryLoadingPlace_ExecutableFolder && place <= LibraryLoadingPlace_SystemPlugins) {
        m_folders[place] = withSlash(folder);
    }
}

std::string CMediaPlugin::libraryFolder(LibraryLoadingPlace place) const {
    if (place < LibraryLoadingPlace_ExecutableFolder || place > LibraryLoadingPlace_SystemPlugins) {
        return std::string();
    }
    return m_folders[place];
}

std::string CMediaPlugin::bundlePath(LibraryType type) {
    return kBundlePaths[type == LibraryType_KVS ? 0 : 1];
}

void CMediaPlugin::setQuit() {
    m_quit = true;
}

bool CMediaPlugin::isQuit() const {
    return m_quit;
}

std::string CMediaPlugin::startFailure() const {
    std::lock_guard<std::mutex> guard(m_idLock);
    return m_startFailure;
}

Poco::Logger& CMediaPlugin::logger() const {
    return m_application ? m_application->logger() : Poco::Logger::get("CMediaPlugin");
}

void CMediaPlugin::LoadPlugin(LibraryType type) {
    m_type = type;
    LoadLibrary();
}

void CMediaPlugin::LoadPlugin() {
    LoadLibrary();
}

std::string CMediaPlugin::getLibraryPath(LibraryLoadingPlace place) const {
    if (place < LibraryLoadingPlace_ExecutableFolder || place > LibraryLoadingPlace_SystemPlugins) {
        return std::string();
    }
    const std::string& folder = m_folders[place];
    if (folder.empty()) return std::string();
    return folder + bundlePath(m_type);
}

void CMediaPlugin::LoadLibrary() {
    if (m_library.isLoaded()) return;
    {
        std::lock_guard<std::mutex> guard(m_idLock);
        m_startFailure.clear();
    }
    // Without a plug-in every request fails alike, so the places tried and why each failed are
    // written whatever the log level: they are what a user needs to put the bundle right.
    std::vector<std::string> tried;
    for (int place = LibraryLoadingPlace_ExecutableFolder; place <= LibraryLoadingPlace_SystemPlugins;
         ++place) {
        std::string path = getLibraryPath(static_cast<LibraryLoadingPlace>(place));
        if (path.empty()) continue;
        logger().information("Loading plugin from " + path);
        std::string why;
        try {
            loadAt(path);
            return;
        } catch (const Poco::Exception& e) {
            why = e.displayText();
        } catch (const std::exception& e) {
            why = e.what();
        }
        logger().error(why);
        tried.push_back(path + ": " + why);
        Clear();
    }
    // The log lists one place a line; an answer has one line, so there they are joined.
    std::string logged = "every loading place is configured empty", answered = logged;
    if (!tried.empty()) {
        logged = "tried, in this order:";
        answered = "tried, in this order: ";
        for (std::size_t i = 0; i < tried.size(); ++i) {
            logged += "\n  " + tried[i];
            answered += (i ? "; " : "") + tried[i];
        }
    }
    logger().critical("No plug-in could be loaded; " + logged);
    std::string why;
    {
        // A plug-in's own words for why it did not start stay the reason; otherwise every answer
        // names the places tried, as the log does.
        std::lock_guard<std::mutex> guard(m_idLock);
        if (m_startFailure.empty()) m_startFailure = "no plug-in could be loaded; " + answered;
        why = m_startFailure;
    }
    throw std::runtime_error("Failed to load library: " + why);
}

namespace {

// How far the file must reach for `count` entries of `entry` bytes from `offset`, saturating.
std::uint64_t Reach(std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
    const std::uint64_t length = count * entry;  // both at most 16 bits wide (32 for a segment's)
    return offset > std::numeric_limits<std::uint64_t>::max() - length
               ? std::numeric_limits<std::uint64_t>::max()
               : offset + length;
}

// A shared object cut short (a partial copy, an update written in place while the bridge starts)
// is mapped past the end of its file, and the loader's first touch there ends the process with
// SIGBUS before it can say anything. Its headers say how far the file must reach: one that does
// not is refused with that reason, as any other place that does not load. A file that is no ELF
// object of this class is left to the loader, whose own reason names it.
void RequireWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto read = [&](void* into, std::size_t bytes, std::uint64_t at) {
        return at <= size && ::pread(fd, into, bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(bytes);
    };
    auto cut = [&](std::uint64_t need) {
        return std::runtime_error("the file is cut short: " + std::to_string(size) +
                                  " bytes where its ELF headers reach " + std::to_string(need));
    };
    unsigned char ident[EI_NIDENT] = {};
    if (size < SELFMAG || !read(ident, SELFMAG, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return;
    Elf64_Ehdr header{};
    if (!read(&header, sizeof header, 0)) throw cut(sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64) return;
    std::uint64_t need = sizeof header;
    need = std::max(need, Reach(header.e_phoff, header.e_phnum, header.e_phentsize));
    // With more sections than the header can count, the first section header holds the count.
    need = std::max(need, Reach(header.e_shoff, std::max<std::uint64_t>(header.e_shnum, header.e_shoff != 0),
                                header.e_shentsize));
    if (need > size) throw cut(need);
    if (header.e_phentsize < sizeof(Elf64_Phdr)) return;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read(&segment, sizeof segment, header.e_phoff + std::uint64_t{i} * header.e_phentsize))
            throw cut(need);
        need = std::max(need, Reach(segment.p_offset, 1, segment.p_filesz));
    }
    if (need > size) throw cut(need);
}

}  // namespace

void CMediaPlugin::loadAt(const std::string& path) {
    RequireWholeFile(path);
    // Local binding: the plug-in's own symbols must never satisfy or override another module's.
    m_library.load(path, Poco::SharedLibrary::SHLIB_LOCAL);
    CheckEntryPoints();
    InitNPAPIInterface();
}

void CMediaPlugin::CheckEntryPoints() {
    for (const char* name : {"NP_Initialize", "NP_Shutdown", "NP_GetEntryPoints"}) {
        if (!m_library.hasSymbol(name))
            throw std::runtime_error(Poco::format(INVALID_EXPORT_MSG, std::string(name)));
    }
}

void CMediaPlugin::InitNPAPIInterface() {
    NP_Initialize = reinterpret_cast<NP_InitializeFunc>(m_library.getSymbol("NP_Initialize"));
    NP_GetEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(m_library.getSymbol("NP_GetEntryPoints"));
    NP_Shutdown = reinterpret_cast<NP_ShutdownFunc>(m_library.getSymbol("NP_Shutdown"));

    std::memset(&m_browserFuncs, 0, sizeof(m_browserFuncs));
    FillBrowserFuncs(m_browserFuncs);
    if (NP_Initialize(&m_browserFuncs) != NPERR_NO_ERROR) throw std::runtime_error("Failed to init plugin");
    m_initialized = true;

    NPPluginFuncs funcs;
    std::memset(&funcs, 0, sizeof(funcs));
    funcs.size = sizeof(NPPluginFuncs);
    funcs.version = NP_VERSION_MINOR;
    if (NP_GetEntryPoints(&funcs) != NPERR_NO_ERROR) throw std::runtime_error("Failed to get entry points");
    NPP_NewProc = funcs.newp;
    NPP_DestroyProc = funcs.destroy;
    NPP_SetWindowProc = funcs.setwindow;
    NPP_NewStreamProc = funcs.newstream;
    NPP_DestroyStreamProc = funcs.destroystream;
    NPP_StreamAsFileProc = funcs.asfile;
    NPP_WriteReadyProc = funcs.writeready;
    NPP_WriteProc = funcs.write;
    NPP_PrintProc = funcs.print;
    NPP_HandleEventProc = funcs.event;
    NPP_URLNotifyProcPtr = funcs.urlnotify;
    NPP_GetValueProc = funcs.getvalue;
    NPP_SetValueProc = funcs.setvalue;

    std::string mime = kMimeTypes[m_type == LibraryType_KVS ? 0 : 1];
    TakeStatusMessage();
    if (!NPP_NewProc ||
        NPP_NewProc(mime.data(), m_npp, NP_EMBED, 0, nullptr, nullptr, m_savedData) != NPERR_NO_ERROR) {
        // The plug-in's own words for why it did not start (a device setting it could not open) are
        // all a user has to go on: they stay with every answer until a plug-in starts.
        const std::string why = TakeStatusMessage();
        {
            std::lock_guard<std::mutex> guard(m_idLock);
            m_startFailure = why;
        }
        throw std::runtime_error(why.empty() ? std::string("Failed to create plugin instance")
                                             : "Failed to create plugin instance: " + why);
    }
    NPObject* object = nullptr;
    if (!NPP_GetValueProc ||
        NPP_GetValueProc(m_npp, NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR || !object) {
        throw std::runtime_error("Failed to get plugin object");
    }
    m_object = object;
    {
        std::lock_guard<std::mutex> guard(m_idLock);
        m_startFailure.clear();
    }

    NPWindow window;
    std::memset(&window, 0, sizeof(window));
    window.width = 640;
    window.height = 480;
    window.clipRect.bottom = 480;
    window.clipRect.right = 640;
    window.type = NPWindowTypeWindow;
    if (!NPP_SetWindowProc || NPP_SetWindowProc(m_npp, &window) != NPERR_NO_ERROR) {
        throw std::runtime_error("Failed to set window");
    }
    InitMethodIdentifiers();
    setOnUserAction();
    setIceCallbackAction();
    logger().information("Plugin version: " + getVersion());
}

void CMediaPlugin::InitMethodIdentifiers() {
    // Known to the browser functions like those the plug-in makes, so that a plug-in can turn any
    // identifier it is called with back into its name (NPN_UTF8FromIdentifier), to report it.
    for (int m = 0; m < Method_Count; ++m) {
        m_methodIds[static_cast<std::size_t>(m)] = StringIdentifier(kMethodNames[m]);
        AppendIdForString(m_methodIds[static_cast<std::size_t>(m)], kMethodNames[m]);
    }
    m_onUserActionId = StringIdentifier(kOnUserAction);
    AppendIdForString(m_onUserActionId, kOnUserAction);
}

void CMediaPlugin::ClearMethodIdentifiers() {
    m_methodIds.fill(nullptr);
    m_onUserActionId = nullptr;
}

// A plug-in without GetStatus (the audio-only one) cannot explain why a callback was refused; it
// still serves its commands, so the set-up goes on.
void CMediaPlugin::statusAfterFailedSetup(const char* what) {
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    // Asked only when the plug-in has it, so that a plug-in without it has no unknown call to report.
    if (!objectHasMethod(Method_GetStatus) || !invoke(Method_GetStatus, {}, result)) {
        logger().warning(std::string(what) + " refused and GetStatus is missing; going on without it");
        return;
    }
    if (!NPVARIANT_IS_STRING(result)) return;
    const NPString& s = result.value.stringValue;
    std::string text =
        s.UTF8Characters && s.UTF8Length >= 2 ? std::string(s.UTF8Characters, s.UTF8Length) : std::string();
    NPN_MemFreeProc(const_cast<NPUTF8*>(s.UTF8Characters));
    auto semi = text.find(';');
    if (semi != std::string::npos) text = text.substr(semi + 1);
    throw std::runtime_error(text);
}

void CMediaPlugin::setOnUserAction() {
    if (!m_onUserActionId) throw std::runtime_error("onUserAction property is not defined");
    NPVariant value;
    OBJECT_TO_NPVARIANT(m_object, value);
    if (m_object->_class && m_object->_class->setProperty &&
        m_object->_class->setProperty(m_object, m_onUserActionId, &value)) {
        return;
    }
    statusAfterFailedSetup("onUserAction");
}

void CMediaPlugin::setIceCallbackAction() {
    if (!methodId(Method_SetIceCallback)) return;
    if (!objectHasMethod(Method_SetIceCallback)) {
        logger().information("The plug-in has no SetIceCallback; it raises no ICE events");
        return;
    }
    NPVariant arg;
    OBJECT_TO_NPVARIANT(m_object, arg);
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    if (invoke(Method_SetIceCallback, {arg}, result)) {
        if (NPVARIANT_IS_STRING(result))
            NPN_MemFreeProc(const_cast<NPUTF8*>(result.value.stringValue.UTF8Characters));
        return;
    }
    statusAfterFailedSetup("SetIceCallback");
}

void CMediaPlugin::Clear() {
    if (!m_library.isLoaded()) return;
    // The plug-in's teardown runs on the main thread, where its scripting calls run: its threads and
    // the work it handed to the main loop end there before its code is unmapped. From another thread
    // (a load that failed on the reading thread) it goes through the loop, so that a task already
    // running finishes first.
    auto& loop = kv::appkit::MainRunLoop::main();
    loop.postAndWait([this, &loop] {
        if (m_object) {
            NPN_ReleaseObjectProc(m_object);
            m_object = nullptr;
        }
        if (m_npp->pdata && NPP_DestroyProc) NPP_DestroyProc(m_npp, &m_savedData);
        // Only a plug-in that started may be told to stop: one whose NP_Initialize failed has
        // nothing to retire.
        if (m_initialized && NP_Shutdown) NP_Shutdown();
        m_initialized = false;
        loop.purge(m_npp);
    });
    m_library.unload();
    ClearNPAPIInterface();
    m_npp->pdata = nullptr;
    m_npp->ndata = nullptr;
    m_savedData->len = 0;
    m_savedData->buf = nullptr;
    std::lock_guard<std::mutex> guard(m_idLock);
    m_stringIds.clear();
    m_intIds.clear();
}

void CMediaPlugin::ClearNPAPIInterface() {
    NP_Initialize = nullptr;
    NP_GetEntryPoints = nullptr;
    NP_Shutdown = nullptr;
    NPP_NewProc = nullptr;
    NPP_DestroyProc = nullptr;
    NPP_SetWindowProc = nullptr;
    NPP_NewStreamProc = nullptr;
    NPP_DestroyStreamProc = nullptr;
    NPP_StreamAsFileProc = nullptr;
    NPP_WriteReadyProc = nullptr;
    NPP_WriteProc = nullptr;
    NPP_PrintProc = nullptr;
    NPP_HandleEventProc = nullptr;
    NPP_URLNotifyProcPtr = nullptr;
    NPP_GetValueProc = nullptr;
    NPP_SetValueProc = nullptr;
    ClearMethodIdentifiers();
}

std::optional<LibraryType> CMediaPlugin::libraryTypeNamed(const std::string& name) {
    if (name == LibraryType_KVS_Str) return LibraryType_KVS;
    if (name.empty() || name == LibraryType_GIPS_Str) return LibraryType_GIPS;
    return std::nullopt;
}

std::string CMediaPlugin::unknownLibraryText(const std::string& name) {
    return std::string("unknown plug-in ") + name + ", should be " + LibraryType_KVS_Str + " or " +
           LibraryType_GIPS_Str;
}

bool CMediaPlugin::reinit(const std::string& type) {
    const std::optional<LibraryType> named = libraryTypeNamed(type);
    if (!named) throw std::invalid_argument(unknownLibraryText(type));
    m_type = *named;
    Clear();
    LoadLibrary();
    return m_library.isLoaded();
}

void CMediaPlugin::SendCocoaEvent(void* event) {
    if (event && m_library.isLoaded() && NPP_HandleEventProc && m_npp->pdata)
        NPP_HandleEventProc(m_npp, event);
}

void CMediaPlugin::OnUserAction(const std::string& a0, const std::string& a1, const std::string& a2) {
    std::string line = ASYNC_PREFIX + a0;
    if (!a1.empty()) line += " " + a1;
    if (!a2.empty()) line += " " + a2;
    if (m_output) m_output->event(line);
}

void CMediaPlugin::OnIceAction(const std::string&, const std::string&) {}

void CMediaPlugin::AppendIdForString(void* id, const std::string& name) {
    std::lock_guard<std::mutex> guard(m_idLock);
    m_stringIds[key(id)] = name;
}

void CMediaPlugin::AppendIdForInt(void* id, int value) {
    std::lock_guard<std::mutex> guard(m_idLock);
    m_intIds[key(id)] = value;
}

bool CMediaPlugin::IsIdIsString(void* id) const {
    std::lock_guard<std::mutex> guard(m_idLock);
    return m_stringIds.count(key(id)) != 0;
}

bool CMediaPlugin::IsIdIsInt(void* id) const {
    std::lock_guard<std::mutex> guard(m_idLock);
    return m_intIds.count(key(id)) != 0;
}

char* CMediaPlugin::getStringForId(void* id) const {
    std::lock_guard<std::mutex> guard(m_idLock);
    auto it = m_stringIds.find(key(id));
    if (it == m_stringIds.end()) return nullptr;
    char* copy = static_cast<char*>(std::malloc(it->second.size() + 1));
    if (copy) std::memcpy(copy, it->second.c_str(), it->second.size() + 1);
    return copy;
}

bool CMediaPlugin::getIntForId(void* id, int& value) const {
    std::lock_guard<std::mutex> guard(m_idLock);
    auto it = m_intIds.find(key(id));
    if (it == m_intIds.end()) return false;
    value = it->second;
    return true;
}

}  // namespace quorvant::media
