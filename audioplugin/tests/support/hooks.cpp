// The hooks that the plug-in defines for the foundation library, in their plain test form, and the
// library start for every test of this suite.
#include "OSThread.h"
#include "ZBData.h"
#include "ZTCharset.h"

#include <gtest/gtest.h>

void ZTObject::delayedRelease(ZTObject* obj) {
    if (obj) obj->release();
}

bool ZTCharset::toUTF8(ZBData const& in, ZTString const*, ZBMutableData& out) {
    out.setBytes(in.bytes, in.length);
    return true;
}

void ZTMarkOpenFD(int) {}
void ZTMarkCloseFD(int) {}
void ZTCloseAllFDs() {}
char const* OSProcess::productName = "KestrelvaneAV-tests";

namespace {
class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        OSThread::allowHighPriority = false;
        OSProcess::initLibrary();
    }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
}  // namespace
