#include "RuntimeCommon/Protocol.h"

#include "RuntimeCommon/LogLine.h"

#include <stdexcept>

std::string serializeMessage(const google::protobuf::MessageLite& message) {
    std::string bytes;
    if (!message.SerializePartialToString(&bytes))
        throw std::runtime_error("Unable to serialize " + message.GetTypeName());
    return bytes;
}

bool parseMessage(google::protobuf::MessageLite& message, const std::string& bytes) {
    // ParseFromString would report missing fields through protobuf's process-wide log handler, which belongs
    // to the host application; the same diagnostic goes to our own log instead.
    if (!message.ParsePartialFromString(bytes)) return false;
    if (message.IsInitialized()) return true;
    LogLine(LogSeverity::Error, "protobuf: Can't parse message of type \"")
        << message.GetTypeName() << "\" because it is missing required fields: " << message.InitializationErrorString();
    return false;
}
