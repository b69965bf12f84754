#pragma once

// Checks that a call raises exceptions::Simulator with the given where-text
// and context.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/Exceptions.h"

namespace testing_support {

inline void ExpectSimulator(const std::function<void()>& f, const std::string& where, const std::string& context,
                            const char* name = "") {
  try {
    f();
    ADD_FAILURE() << name << ": nothing raised";
  } catch (const orbitra::exceptions::Simulator& e) {
    EXPECT_EQ(e.where(), where) << name;
    ASSERT_TRUE(e.context().has_value()) << name;
    EXPECT_EQ(*e.context(), context) << name;
  }
}

}  // namespace testing_support
