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
    const auto header = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "src" / "api" / "ZirkApi.h";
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
