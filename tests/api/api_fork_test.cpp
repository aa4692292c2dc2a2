// A child made by fork through the C interface, against a fake runtime service that runs in the parent:
// the child's own headset is made, read and destroyed while a thread of the parent is inside a read, and
// the handles the child inherited are refused with the line a user reads, research handles included.
#include "api/ZirkApi.h"
#include "headset/ReadGate.h"

#include "RuntimeCommon/TextForms.h"
#include "HeadsetsAgainstFakeService.h"
#include "support/ChildProcess.h"
#include "support/CommandTimeoutSet.h"
#include "support/Expect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using zirktest::ChildChannel;
using zirktest::ChildOptions;
using zirktest::ChildProcess;
using zirktest::ChildResult;

// Far more than the child's work takes on a loaded machine: only a hang reaches it.
constexpr std::chrono::seconds kChildBound{60};

// The line a refused inherited handle writes, as the README shows it.
std::string inheritedRefusalLine(const void* handle) {
    return "Invalid object: " + pointerText(handle) +
           " (made before this process was forked; a child makes its own and may only destroy this one)";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// In a child: the first code of `read` other than 7 (the stream not mapped yet), within the bound.
Zirk_ErrorCode firstAnswer(const std::function<Zirk_ErrorCode()>& read) {
    Zirk_ErrorCode code = Zirk_ErrorCode_Connect_NotConnected;
    zirktest::eventually([&] {
        code = read();
        return code != Zirk_ErrorCode_Connect_NotConnected;
    });
    return code;
}

// The sanitizers' runtimes do not follow a fork made while other threads run (here the fake's and the
// headsets'): this toolchain's AddressSanitizer does not take its allocator's locks across it, and
// ThreadSanitizer ends a child that starts a thread after it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizerCannotFollow =
    "the sanitizer's runtime does not follow a fork made while other threads run";
#else
constexpr const char* kSanitizerCannotFollow = nullptr;
#endif

class ForkedChild : public zirktest::HeadsetsAgainstFakeService {
protected:
    void SetUp() override {
        if (kSanitizerCannotFollow != nullptr) GTEST_SKIP() << kSanitizerCannotFollow;
        HeadsetsAgainstFakeService::SetUp();
    }

    // A loaded machine may answer later than the product's 100 ms; a missed exchange would only delay a read.
    const zirktest::CommandTimeoutSet patientCommands{zirktest::kPatientCommandTimeout};
};

void expectEndedWell(const ChildResult& result) {
    EXPECT_FALSE(result.timedOut) << "the child hung: " << result.describe();
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
}

// A thread of the parent inside a record read at the fork (as the read gate sees it: holding a pass) never
// leaves it in the child; the child's own headset waits, when it closes its views, only for reads of the
// child's own threads.
TEST_F(ForkedChild, MakesReadsAndDestroysItsOwnHeadsetWhileAParentThreadIsInsideARead) {
    Zirk_Headset* parents = create(Zirk_ClientCapabilities_Gaze);
    ASSERT_NE(parents, nullptr);
    Zirk_GazeVector left{}, right{};
    ASSERT_EQ(firstAnswer([&] { return zirk_Headset_getGazeVectors(parents, &left, &right); }), Zirk_ErrorCode_None);

    std::promise<void> inside;
    std::promise<void> leave;
    std::thread reader([&] {
        const Zirk::ReadGate::Pass pass;
        inside.set_value();
        leave.get_future().wait();
    });
    inside.get_future().wait();

    ChildProcess child([](const ChildChannel& test) -> int {
        Zirk_Headset* own = nullptr;
        Zirk_ErrorCode code = zirk_createHeadset(Zirk_ClientCapabilities_Gaze, &own);
        if (code != Zirk_ErrorCode_None) {
            test.sendText("zirk_createHeadset gave " + std::to_string(code));
            return 1;
        }
        Zirk_GazeVector l{}, r{};
        code = firstAnswer([&] { return zirk_Headset_getGazeVectors(own, &l, &r); });
        if (code != Zirk_ErrorCode_None) test.sendText("its own headset reads " + std::to_string(code));
        const Zirk_ErrorCode destroyed = zirk_Headset_destroy(own);
        if (destroyed != Zirk_ErrorCode_None) test.sendText("zirk_Headset_destroy gave " + std::to_string(destroyed));
        return code == Zirk_ErrorCode_None && destroyed == Zirk_ErrorCode_None ? 0 : 2;
    });
    const ChildResult result = child.finish(kChildBound);
    leave.set_value();
    reader.join();
    expectEndedWell(result);
    EXPECT_TRUE(result.reports.empty()) << ::testing::PrintToString(result.reports);
}

// Every call with a headset or research handle the child inherited is refused with 103 and the README's
// line, before anything of the parent's object is touched (its threads are not in the child).
TEST_F(ForkedChild, RefusesTheInheritedHeadsetAndResearchHandlesWithTheLineThatSaysWhy) {
    struct InheritedCall {
        const char* name;
        Zirk_ErrorCode (*call)(Zirk_Headset* headset, Zirk_ResearchHeadset* research);
    };
    static const InheritedCall kCalls[] = {
        {"zirk_ResearchHeadset_registerCapabilities",
         [](Zirk_Headset*, Zirk_ResearchHeadset* research) {
             return zirk_ResearchHeadset_registerCapabilities(research, Zirk_ResearchCapabilities_EyeImage);
         }},
        {"zirk_ResearchHeadset_getGaze",
         [](Zirk_Headset*, Zirk_ResearchHeadset* research) {
             Zirk_ResearchGaze gaze{};
             return zirk_ResearchHeadset_getGaze(research, &gaze);
         }},
        {"zirk_Headset_getResearchHeadset",
         [](Zirk_Headset* headset, Zirk_ResearchHeadset*) {
             Zirk_ResearchHeadset* out = nullptr;
             const Zirk_ErrorCode code =
                 zirk_Headset_getResearchHeadset(headset, Zirk_ResearchCapabilities_EyeImage, &out);
             return out == nullptr ? code : Zirk_ErrorCode_UnknownError;
         }},
        {"zirk_Headset_getGazeVectors",
         [](Zirk_Headset* headset, Zirk_ResearchHeadset*) {
             Zirk_GazeVector left{}, right{};
             return zirk_Headset_getGazeVectors(headset, &left, &right);
         }},
    };
    Zirk_Headset* headset = create(Zirk_ClientCapabilities_Gaze);
    ASSERT_NE(headset, nullptr);
    Zirk_ResearchHeadset* research = nullptr;
    ASSERT_EQ(zirk_Headset_getResearchHeadset(headset, Zirk_ResearchCapabilities_EyeImage, &research),
              Zirk_ErrorCode_None);
    ASSERT_EQ(zirk_ResearchHeadset_registerCapabilities(research, Zirk_ResearchCapabilities_EyeImage),
              Zirk_ErrorCode_None);

    ChildOptions captured;
    captured.captureOutput = true;
    ChildProcess child(
        [&](const ChildChannel& test) {
            for (const InheritedCall& c : kCalls) {
                const Zirk_ErrorCode code = c.call(headset, research);
                if (code != Zirk_ErrorCode_API_InvalidArgument)
                    test.sendText(std::string(c.name) + " gave " + std::to_string(code));
            }
        },
        captured);
    const ChildResult result = child.finish(kChildBound);
    expectEndedWell(result);
    EXPECT_TRUE(result.reports.empty()) << ::testing::PrintToString(result.reports);
    // The research handle is the headset's address, so every line names the same value.
    EXPECT_EQ(occurrences(result.err, inheritedRefusalLine(headset) + "\n"), std::size(kCalls)) << result.err;
}

// The destroy of an inherited headset forgets its research handle too: a headset the child makes next may
// take the same address, and its research handle must then be its own, not the parent's refused one.
TEST_F(ForkedChild, ANewHeadsetAtTheAddressOfADestroyedInheritedOneHasAResearchHandleOfItsOwn) {
    Zirk_Headset* inherited = create(Zirk_ClientCapabilities_Gaze);
    ASSERT_NE(inherited, nullptr);
    Zirk_ResearchHeadset* research = nullptr;
    ASSERT_EQ(zirk_Headset_getResearchHeadset(inherited, Zirk_ResearchCapabilities_EyeImage, &research),
              Zirk_ErrorCode_None);

    ChildProcess child([&](const ChildChannel& test) -> int {
        if (zirk_Headset_destroy(inherited) != Zirk_ErrorCode_None) return 1;
        // The allocator gives the freed memory to a later headset of the same size; a few are kept until one
        // takes it.
        constexpr int kTries = 8;
        std::vector<Zirk_Headset*> made;
        Zirk_Headset* sameAddress = nullptr;
        for (int i = 0; i < kTries && sameAddress == nullptr; ++i) {
            Zirk_Headset* own = nullptr;
            if (zirk_createHeadset(Zirk_ClientCapabilities_Gaze, &own) != Zirk_ErrorCode_None) return 2;
            made.push_back(own);
            if (own == inherited) sameAddress = own;
        }
        int failed = 0;
        if (sameAddress == nullptr) {
            test.sendText("skip: no new headset took the address of the destroyed one");
        } else {
            Zirk_ResearchHeadset* ownResearch = nullptr;
            Zirk_ErrorCode code =
                zirk_Headset_getResearchHeadset(sameAddress, Zirk_ResearchCapabilities_EyeImage, &ownResearch);
            if (code == Zirk_ErrorCode_None)
                code = zirk_ResearchHeadset_registerCapabilities(ownResearch, Zirk_ResearchCapabilities_EyeImage);
            if (code != Zirk_ErrorCode_None) {
                test.sendText("the new headset's research handle gave " + std::to_string(code));
                failed = 3;
            }
        }
        for (Zirk_Headset* own : made)
            if (zirk_Headset_destroy(own) != Zirk_ErrorCode_None) failed = 4;
        return failed;
    });
    const ChildResult result = child.finish(kChildBound);
    expectEndedWell(result);
    if (result.reports.size() == 1 && result.reports[0].rfind("skip: ", 0) == 0) GTEST_SKIP() << result.reports[0];
    EXPECT_TRUE(result.reports.empty()) << ::testing::PrintToString(result.reports);
}

}  // namespace
