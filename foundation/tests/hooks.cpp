// The library start for every test of this suite (the host hooks come from foundation_plain_hooks).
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
