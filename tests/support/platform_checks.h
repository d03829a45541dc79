// What every fixture checks at teardown beside its pool balance: that the
// platform reported no violation.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/bugcheck.h"

namespace testing_support {

inline void expectNoViolation() {
    EXPECT_EQ(plat::bugChecksReported(), 0u) << "the platform reported a violation";
}

}  // namespace testing_support
