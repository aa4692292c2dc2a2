#pragma once
// Text forms of the internal enums, as they appear in log lines and error messages: "Type::Name" for a
// named value, "Type(number)" for any other; bit sets list their bits: "Type(3, Gaze, Orientation)".

#include "RuntimeCommon/Enums.h"

#include <cstdint>
#include <string>

std::string toString(EZKL_ErrorCode value);
std::string toString(EZKL_DataType value);
std::string toString(EZKL_ClientCapabilities value);
std::string toString(EZKL_ResearchCapabilities value);
std::string toString(EZKL_GraphicsAPI value);
std::string toString(PlayingState value);
std::string toString(RecordingOptions value);
std::string toString(RecordingState value);
std::string toString(VideoType value);
std::string toString(std::int32_t value);
