/*
 * Formats pointers as fixed-width hex and type_info as demangled names, for use in diagnostic
 * text.
 */
#include "RuntimeCommon/TextForms.h"
#include "RuntimeCommon/TypeName.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

std::string pointerText(const void* pointer) {
    char digits[17];
    // 16 digits plus NUL fill the 17 chars. For example, 0x1A2B gives "0000000000001A2B".
    std::snprintf(digits, sizeof digits, "%016" PRIXPTR, reinterpret_cast<std::uintptr_t>(pointer));
    return digits;
}

std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    // Falls back to the mangled name when demangling fails.
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}
