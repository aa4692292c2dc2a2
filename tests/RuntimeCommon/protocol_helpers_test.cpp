/*
 * Checks serializeMessage and parseMessage on the generated Zirk messages. Serialising writes
 * whatever fields are set, even when required ones are missing. Parsing rejects bytes that lack a
 * required field or are cut short. Protobuf's own diagnostics about a failed parse must reach the
 * library log at Error level. A log handler installed by the host process must stay in place.
 */
#include "RuntimeCommon/Protocol.h"
#include "ZirkRPC.pb.h"
#include "ZirkRPCCompositor.pb.h"
#include "support/LogCapture.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zirktest::LogCapture;

TEST(ProtocolHelpers, SerialisesWhatIsSetEvenWithoutRequiredFields) {
    Zirk::ServiceCommand command;
    command.set_datatype(3);
    const std::string bytes = serializeMessage(command);
    EXPECT_EQ(bytes, std::string("\x10\x03", 2));

    Zirk::CompositorClientRequest request;
    request.set_messagetype(Zirk::HEARTBEAT);
    request.mutable_clientinfo()->set_protocolversion(18);  // clientType missing
    // IsInitialized is false because a required field is unset, yet serialising still succeeds and
    // gives the exact bytes below.
    EXPECT_FALSE(request.IsInitialized());
    EXPECT_EQ(serializeMessage(request), std::string("\x08\x01\x1a\x02\x08\x12", 6));
}

TEST(ProtocolHelpers, ParsesCompleteMessagesOnly) {
    Zirk::ServerResponse reply;
    EXPECT_TRUE(parseMessage(reply, std::string("\x08\x00", 2)));
    EXPECT_FALSE(reply.error());
    // Well-formed bytes still fail when the required field is absent.
    EXPECT_FALSE(parseMessage(reply, std::string("\x18\x07", 2)));  // errorCode without Error
    EXPECT_FALSE(parseMessage(reply, std::string("\x08", 1)));       // cut short
}

TEST(ProtocolHelpers, ProtobufDiagnosticsGoToTheLog) {
    LogCapture log;
    Zirk::ServerResponse reply;
    ASSERT_FALSE(parseMessage(reply, std::string("\x18\x07", 2)));
    // The logged text must name both the message type and the missing field.
    EXPECT_TRUE(log.waitForText(LogSeverity::Error, "protobuf: Can't parse message of type \"Zirk.ServerResponse\" "
                                                    "because it is missing required fields: Error"));
}

// What the host application's own protobuf handler received.
std::vector<std::string>& hostMessages() {
    // Function-local static, so the plain function-pointer handler below has somewhere to record.
    static std::vector<std::string> messages;
    return messages;
}
void hostHandler(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    hostMessages().push_back(message);
}

// Protobuf's log handler is one per process: the host application's stays in place, and the library's own
// failed parses go to the library's log, not to the host's handler.
TEST(ProtocolHelpers, TheHostsProtobufLogHandlerIsLeftAlone) {
    LogCapture log;
    // Installed before any parse, so if the library replaced the process-wide handler, the
    // SetLogHandler check below would show it.
    google::protobuf::SetLogHandler(&hostHandler);
    Zirk::ServerResponse reply;
    EXPECT_FALSE(parseMessage(reply, std::string("\x18\x07", 2)));
    EXPECT_TRUE(parseMessage(reply, std::string("\x08\x00", 2)));
    Zirk::ServiceCommand command;
    command.set_datatype(3);
    serializeMessage(command);

    // SetLogHandler returns the handler it replaces, so this checks that ours survived and also
    // removes it for later tests.
    EXPECT_EQ(google::protobuf::SetLogHandler(nullptr), &hostHandler);
    EXPECT_TRUE(hostMessages().empty());
    EXPECT_TRUE(log.waitForText(LogSeverity::Error, "protobuf: Can't parse message of type \"Zirk.ServerResponse\""));
}

}  // namespace
