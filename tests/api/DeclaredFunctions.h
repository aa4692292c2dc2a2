#pragma once
// The exported functions the public C header declares, for tests that check a table of them is complete.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zirktest {

// The names in src/api/ZirkApi.h that match `pattern` (its first group) followed by an opening parenthesis.
inline std::set<std::string> declaredFunctions(const std::string& pattern) {
    // Named by the build: __FILE__ may be relative to wherever the compiler ran (a compiler cache makes it so).
    const std::filesystem::path header = ZIRK_PUBLIC_C_HEADER;
    std::ifstream in(header);
    if (!in) throw std::runtime_error("cannot read " + header.string());
    std::stringstream text;
    text << in.rdbuf();
    const std::string declarations = text.str();
    const std::regex name("\\b(" + pattern + ")\\s*\\(");
    std::set<std::string> declared;
    for (auto it = std::sregex_iterator(declarations.begin(), declarations.end(), name); it != std::sregex_iterator();
         ++it)
        declared.insert((*it)[1].str());
    return declared;
}

}  // namespace zirktest
