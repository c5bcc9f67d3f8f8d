#include "AvLog.h"

#if defined(AVCORE_HAVE_ICELOG)
#include "IceLog.h"
#endif

namespace quorvant::avcore {

namespace {
constexpr const char* kTag = "plugin";
}

void LogInfo(const std::string& text)
{
#if defined(AVCORE_HAVE_ICELOG)
    IceLog::Instance().I(kTag, text);
#else
    (void)kTag;
    (void)text;
#endif
}

void LogDebug(const std::string& text)
{
#if defined(AVCORE_HAVE_ICELOG)
    IceLog::Instance().D(kTag, text);
#else
    (void)text;
#endif
}

} // namespace quorvant::avcore
