#pragma once
// A headset pointed at a fake runtime service of its own, with the log captured, and the helpers its tests
// share: the data-stream commands the service saw, record reads and log-line queries.

#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/TextForms.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "doubles/FakeRuntimeService.h"
#include "support/CommandTimeoutSet.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zirktest {

using Command = Zirk::ServiceCommand;

inline std::int32_t codeOf(EZKL_ErrorCode code) { return static_cast<std::int32_t>(code); }

// The data types that have a record (and so a view).
inline constexpr EZKL_DataType kRecordTypes[] = {
    EZKL_DataType::HeadsetState, EZKL_DataType::Orientation,   EZKL_DataType::Position, EZKL_DataType::Gaze,
    EZKL_DataType::EyeImage,     EZKL_DataType::PositionImage, EZKL_DataType::Metrics};

class HeadsetWithFakeService : public ::testing::Test {
protected:
    void SetUp() override {
        folder.writeConfig("RUNTIME_IPC_PORT=" + std::to_string(fake.port()) + "\nAUTOSTART_SERVICE=FALSE\n");
        // The client's context comes first, so that stopping the fake never ends the last context of the
        // process: libpgm would shut down and start again, ordered in ways the thread sanitizer cannot see.
        zmqContext();
        headset = std::make_unique<Zirk::ZKLHeadset>();
    }

    // As the headset writes its own address into its log lines.
    std::string address() const { return pointerText(static_cast<const void*>(headset.get())); }

    // The REQUESTDATA and STOPDATA commands from received index `from` on, without those of the
    // heartbeat's forced syncs (a run of eleven, one per data type 0..10 in order), which may fall into
    // any window of a test that runs longer than five seconds on a loaded machine.
    std::vector<Command> dataCommands(std::size_t from = 0) const {
        const auto all = fake.received();
        std::vector<std::size_t> data;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].op() == Command::REQUESTDATA || all[i].op() == Command::STOPDATA) data.push_back(i);
        std::vector<Command> kept;
        for (std::size_t k = 0; k < data.size();) {
            bool forcedRun = k + 11 <= data.size();
            for (std::size_t t = 0; forcedRun && t < 11; ++t)
                forcedRun = all[data[k + t]].command.datatype() == static_cast<std::int32_t>(t);
            if (forcedRun) {
                k += 11;
                continue;
            }
            if (data[k] >= from) kept.push_back(all[data[k]].command);
            ++k;
        }
        return kept;
    }

    // Waits until every registered stream that has a record is mapped. The first exchanges of a headset
    // include connecting, and on a loaded machine one of them can miss its 100 ms deadline; the
    // heartbeat's next sync then makes good what Initialise (or any sync) could not.
    bool streamsMapped(std::chrono::milliseconds patience = std::chrono::seconds(30)) const {
        return eventually(
            [&] {
                for (EZKL_DataType type : kRecordTypes)
                    if (headset->isRegistered(type) && headset->mappedName(type).empty()) return false;
                return true;
            },
            patience);
    }

    // Makes every exchange from now on wait patiently, and returns once the heartbeat has ended any it began
    // with the shorter deadline: it sends a keep-alive only after the last one ended, so the second to
    // arrive from now on was sent after the change. For an initialised headset and a running fake.
    bool patientFromNow() {
        commandTimeout.patient();
        return fake.waitFor(Command::KEEPALIVE, fake.received(Command::KEEPALIVE).size() + 2);
    }

    // The first answer that arrives: a command that missed its deadline (7) is sent again.
    EZKL_ErrorCode answered(Command::Operation op, Zirk::ServerResponse* response = nullptr,
                            Command* command = nullptr) {
        EZKL_ErrorCode result = EZKL_ErrorCode::Connect_NotConnected;
        eventually([&] {
            result = headset->sendCommand(op, response, command);
            return result != EZKL_ErrorCode::Connect_NotConnected;
        });
        return result;
    }

    template <class Record>
    Record read(bool force = false) {
        Record record{};
        headset->readRecord(record, force);
        return record;
    }

    bool logged(LogSeverity level, const std::string& exact) const {
        return log.waitFor([&](const CapturedLine& l) { return l.level == level && l.text == exact; });
    }
    std::size_t linesContaining(const std::string& part) const {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
            return l.text.find(part) != std::string::npos;
        }));
    }

    // Put back after the headset has gone, so that its last exchanges wait as long as the test's did.
    CommandTimeoutSet commandTimeout;
    ProgramDataFolder folder;
    FakeRuntimeService fake;
    LogCapture log;
    std::unique_ptr<Zirk::ZKLHeadset> headset;  // goes before the fake
};

}  // namespace zirktest
