/*
 * Checks that, with no configuration file, getConfigInt gives 5394 for RUNTIME_IPC_PORT and a
 * debug line reports the file as not found.
 */
#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/SystemUtils.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

TEST(RuntimeSmoke, DefaultsWithoutFile) {
    zirktest::ProgramDataFolder folder;
    zirktest::LogCapture log;
    EXPECT_EQ(getConfigInt("RUNTIME_IPC_PORT"), 5394);
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "Could not open config file: File not found."));
}
