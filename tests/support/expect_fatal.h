// The check the unit tests make of a captured run that must end the process.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

// A run that ended the process with status -1 after printing exactly out.
inline void expect_fatal(const Outcome& outcome, const std::string& out) {
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.out, native_text(out));
}
