#pragma once

#include <gtest/gtest.h>

/// Root passes every permission check, so a refusal is tested in a copy of this test program run
/// again as "nobody" (uid 65534, no groups, no capabilities), with a home of its own. Runs the
/// current test there and answers whether it passed.
[[nodiscard]] ::testing::AssertionResult currentTestPassesAsNobody();
