#pragma once
// Serialising and parsing the protocol messages. Serialising writes whatever fields are set, required or
// not (the bytes the peers expect; this protobuf release's SerializeToString would refuse a message missing
// a required field). Parsing fails on bytes that are not a whole valid message or lack a required field.
// A parse that misses required fields names them in one Error line of the system log ("protobuf: Can't parse
// message of type ..."). Protobuf's process-wide log handler is left to the host application.

#include <google/protobuf/message_lite.h>

#include <string>

// Throws std::runtime_error when the message cannot be encoded (over 2 GB).
std::string serializeMessage(const google::protobuf::MessageLite& message);
bool parseMessage(google::protobuf::MessageLite& message, const std::string& bytes);
