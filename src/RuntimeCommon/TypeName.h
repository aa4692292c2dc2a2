#pragma once
// Readable run-time type names for messages.

#include <string>
#include <typeinfo>

std::string demangledTypeName(const std::type_info& type);

template <class T>
std::string typeName() {
    return demangledTypeName(typeid(T));
}
