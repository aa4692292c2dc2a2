// What other registration steps use of the vector, quaternion and hardware-information classes: the text
// forms of the records, for the text forms of the classes that contain them, and the native value behind
// "HeadsetHardwareInfo", for the module function that fills it.
#pragma once

#include <ostream>
#include <string>

#include "api/ZirkTypes.h"

// In the global namespace, beside the records, so that argument-dependent lookup finds them from any
// template. Each writes the class's whole text form, e.g. "<Vec3: 1.5, -2, 1e-07>".
std::ostream& operator<<(std::ostream& out, const Zirk_Quaternion& value);
std::ostream& operator<<(std::ostream& out, const Zirk_Vec3& value);
std::ostream& operator<<(std::ostream& out, const Zirk_Vec2& value);
std::ostream& operator<<(std::ostream& out, const Zirk_Vec2i& value);

namespace ZirkPython {

// Unlike the C record, each text is owned and of any length; it holds UTF-8 bytes, not necessarily valid.
struct Python_HeadsetHardwareInfo {
    std::string serialNumber;
    std::string manufacturer;
    std::string modelName;
};

}  // namespace ZirkPython
