/*
 * Lookups go to the CVideoHome singleton anew on each call and nothing is cached here, so a caller
 * gets the current render or sink and must test it for null.
 */
#include "RenderHome.h"

#include "AvLog.h"
#include "CVideoHome.h"
#include "IUserActionSink.h"

namespace quorvant::avcore::render_home {

IVideoRender* Render() {
    return CVideoHome::GetInstance()->GetRender();
}

IUserActionSink* Sink() {
    return CVideoHome::GetInstance()->GetScriptableObject();
}

void ReportUserAction(const std::string& name, const std::string& first, const std::string& second) {
    if (IUserActionSink* sink = Sink()) sink->CallUserAction(name, first, second);
}

void UpdateSizePos() {
    try {
        // Only std::runtime_error ends here; another exception type goes on to the caller.
        CVideoHome::GetInstance()->UpdateSizePos();
    } catch (const std::runtime_error& e) {
        LogDebug(std::string("no window position to take over: ") + e.what());
    }
}

void LogEventFailure(const char* where, const char* what) {
    LogInfoF("%s: %s", where, what);
}

}  // namespace quorvant::avcore::render_home
