#pragma once
// Text forms shared by log lines and error streams.

#include <string>

// A pointer as 16 upper-case hexadecimal digits, zero-padded, without prefix.
std::string pointerText(const void* pointer);
