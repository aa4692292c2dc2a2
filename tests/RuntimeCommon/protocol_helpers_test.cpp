#include "RuntimeCommon/Protocol.h"
#include "ZirkRPC.pb.h"
#include "ZirkRPCCompositor.pb.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(request.IsInitialized());
    EXPECT_EQ(serializeMessage(request), std::string("\x08\x01\x1a\x02\x08\x12", 6));
}

TEST(ProtocolHelpers, ParsesCompleteMessagesOnly) {
    Zirk::ServerResponse reply;
    EXPECT_TRUE(parseMessage(reply, std::string("\x08\x00", 2)));
    EXPECT_FALSE(reply.error());
    EXPECT_FALSE(parseMessage(reply, std::string("\x18\x07", 2)));  // errorCode without Error
    EXPECT_FALSE(parseMessage(reply, std::string("\x08", 1)));       // cut short
}

TEST(ProtocolHelpers, ProtobufDiagnosticsGoToTheLog) {
    LogCapture log;
    Zirk::ServerResponse reply;
    ASSERT_FALSE(parseMessage(reply, std::string("\x18\x07", 2)));
    EXPECT_TRUE(log.waitForText(LogSeverity::Error, "protobuf: Can't parse message of type \"Zirk.ServerResponse\""));
}

}  // namespace
