#pragma once
// A test's verdict on a body run in a /dev/shm of its own (support/PrivateSharedFolder.h).

#include "support/PrivateSharedFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace platformtest {

// The child's exit status and streams, then each text it sent, for a failure message.
inline std::string describe(const zirktest::ChildResult& result) {
    std::string text = result.describe();
    for (const auto& report : result.reports) text += "\n  " + report;
    return text;
}

// Skips, saying why, where no folder of its own could be had or the body sent a text "skip: <why>" (no second
// user); otherwise expects the body to have ended with 0.
inline void expectPassed(const zirktest::PrivateFolderRun& run) {
    if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
    for (const auto& report : run.child.reports)
        if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    EXPECT_TRUE(run.child.exited && run.child.exitCode == 0) << describe(run.child);
}

}  // namespace platformtest
