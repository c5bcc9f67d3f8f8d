#pragma once

#include <string>

// Where the call legs and the render report user actions for the page ("SRTP_ESTABLISHED", button
// clicks, menu items, "WindowSizeAdjusted"). GIPSAVScriptable implements it with its
// CallUserAction; the video home hands out the one of the most recently started instance
// (CVideoHome::GetScriptableObject), so neither legs nor render need the shell's classes.
//
// Threads: call it on the host's main thread. The implementation passes a call made on any other
// thread to the main thread with copies of its strings, without waiting. The strings are valid only
// during the call.
//
// Ownership: borrowed; the video home drops it when its instance goes away.
class IUserActionSink {
  public:
    virtual ~IUserActionSink() = default;
    virtual void CallUserAction(const std::string& action, const std::string& first,
                                const std::string& second) = 0;
};
