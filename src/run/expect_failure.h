// For tests: checks that an action fails with a given message at a given step.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run/failure.h"

namespace wktally {

// Runs `action` and expects it to throw a Failure with `message` at `step`; `what` names the case.
template <typename Action>
void expectFailure(Action&& action, const char* message, Step step, const std::string& what = "") {
  try {
    action();
    ADD_FAILURE() << "no failure: " << what;
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.message, message) << what;
    EXPECT_EQ(failure.step, step) << what;
  }
}

}  // namespace wktally
