// Gives the whole test process a root folder of its own, so the windows it publishes never meet
// those of other test processes or of the machine.
#include <gtest/gtest.h>

#include <memory>

#include "UiTestSupport.h"

namespace {

class ProcessRootEnvironment : public testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<uitest::TempRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<uitest::TempRoot> root_;
};

const testing::Environment* const kProcessRoot = testing::AddGlobalTestEnvironment(new ProcessRootEnvironment);

}  // namespace
