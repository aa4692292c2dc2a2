#include "RuntimeCommon/Protocol.h"

#include "RuntimeCommon/LogLine.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <stdexcept>

namespace {

void protobufLogHandler(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                        const std::string& message) {
    LogSeverity severity = LogSeverity::Error;
    if (level == google::protobuf::LOGLEVEL_INFO)
        severity = LogSeverity::Debug;
    else if (level == google::protobuf::LOGLEVEL_WARNING)
        severity = LogSeverity::Warning;
    LogLine(severity, "protobuf: ") << message;
}

}  // namespace

void routeProtobufLogs() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&protobufLogHandler); });
}

std::string serializeMessage(const google::protobuf::MessageLite& message) {
    routeProtobufLogs();
    std::string bytes;
    if (!message.SerializePartialToString(&bytes))
        throw std::runtime_error("Unable to serialize " + message.GetTypeName());
    return bytes;
}

bool parseMessage(google::protobuf::MessageLite& message, const std::string& bytes) {
    routeProtobufLogs();
    return message.ParseFromString(bytes);
}
