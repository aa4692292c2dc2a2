/*
 * Makes fresh folders under TMPDIR, or /tmp when that is unset or empty, and removes each with its
 * contents when its object goes. ProgramDataFolder builds on one such folder: it claims the
 * process, points PROGRAMDATA at the folder, and creates the ZIRK sub-folder that holds the
 * configuration file.
 */
#include "support/TempFolder.h"

#include "support/OwnProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zirktest {

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zirk-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // Removal errors land in the error code, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::writeFile(const std::string& name, const std::string& content) const {
    const std::filesystem::path full = std::filesystem::path(path_) / name;
    // Sub-folders in name, such as "a/b.txt", are created first.
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full.string();
}

ProgramDataFolder::ProgramDataFolder() {
    claimOwnProcess("ProgramDataFolder", "the configuration");
    ::setenv("PROGRAMDATA", folder_.path().c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(folder_.path()) / "ZIRK");
}

std::string ProgramDataFolder::configPath() const { return folder_.path() + "/ZIRK/ZirkVR.config"; }

void ProgramDataFolder::writeConfig(const std::string& content) const { folder_.writeFile("ZIRK/ZirkVR.config", content); }

void ProgramDataFolder::removeConfig() const { std::filesystem::remove(configPath()); }

}  // namespace zirktest
