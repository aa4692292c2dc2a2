#pragma once
// Serialising and parsing the protocol messages. Serialising writes whatever fields are set, required or
// not (the bytes the peers expect; this protobuf release's SerializeToString would refuse a message missing
// a required field). Parsing fails on bytes that are not a whole valid message or lack a required field.
// Protobuf's own diagnostics (a failed parse names the missing fields) go to the system log, not the console.

#include <google/protobuf/message_lite.h>

#include <string>

// Throws std::runtime_error when the message cannot be encoded (over 2 GB).
std::string serializeMessage(const google::protobuf::MessageLite& message);
bool parseMessage(google::protobuf::MessageLite& message, const std::string& bytes);

// Sends protobuf's log output to the system log. Idempotent; the two functions above call it.
void routeProtobufLogs();
