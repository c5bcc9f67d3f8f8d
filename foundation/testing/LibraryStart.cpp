// The library start for every test suite linking the foundation (the host hooks come apart: the
// plain ones, or the plug-in's own).
#include "OSThread.h"

#include <gtest/gtest.h>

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
