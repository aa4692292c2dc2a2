#pragma once
// The fixture of the C interface's tests that make headsets: a fake runtime service on a free port, a
// configuration naming it in a folder of the test's own, and every headset the test made destroyed at its
// end.

#include "api/ZirkApi.h"

#include "RuntimeCommon/ZmqSocket.h"
#include "doubles/FakeRuntimeService.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirktest {

class HeadsetsAgainstFakeService : public ::testing::Test {
protected:
    void SetUp() override {
        folder.writeConfig("RUNTIME_IPC_PORT=" + std::to_string(fake.port()) + "\nAUTOSTART_SERVICE=FALSE\n");
        // The client's context first, so that stopping the fake never ends the last context of the process.
        zmqContext();
    }

    void TearDown() override {
        // Those destroyed already give 103; a create that reused an address comes after the handle it
        // replaced, so each object is deleted once.
        for (Zirk_Headset* handle : made_) zirk_Headset_destroy(handle);
    }

    // A new headset, destroyed at the end of the test unless the test destroyed it; null when the create
    // failed (a test failure already).
    Zirk_Headset* create(Zirk_ClientCapabilities capabilities) {
        Zirk_Headset* handle = nullptr;
        EXPECT_EQ(zirk_createHeadset(capabilities, &handle), Zirk_ErrorCode_None);
        if (handle != nullptr) made_.push_back(handle);
        return handle;
    }

    ProgramDataFolder folder;
    FakeRuntimeService fake;

private:
    std::vector<Zirk_Headset*> made_;
};

}  // namespace zirktest
