#pragma once

// How the windows, views and the render reach the process's video home: its render, its user-action
// sink and its record of the separate window's place. One place, so that every event handler
// reaches them the same way.
//
// Threads: the main thread.

#include <exception>
#include <string>

#include "IVideoRender.h"

class IUserActionSink;

namespace quorvant::avcore::render_home {

// The video home's render, or null.
IVideoRender* Render();
// The video home's scriptable object (where user actions go), or null.
IUserActionSink* Sink();
// Reports a user action to the page; dropped without a scriptable object.
void ReportUserAction(const std::string& name, const std::string& first, const std::string& second);
// The video home takes over the separate window's place. Outside the window mode, or while the
// window is being made, there is none: that failure is expected and ignored.
void UpdateSizePos();

void LogEventFailure(const char* where, const char* what);

// Runs `call` for an event handler: an exception is logged with `where` and goes no further, as
// nothing may escape into the host's event loop.
template <class Call>
void AtEventBoundary(const char* where, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        LogEventFailure(where, e.what());
    } catch (...) {
        LogEventFailure(where, "unknown exception");
    }
}
}  // namespace quorvant::avcore::render_home
