#pragma once
// Temporary folders for tests, and a private machine configuration folder.

#include <string>

namespace zirktest {

// A new empty folder, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // Writes `content` to `name` below the folder (creating sub-folders) and returns the full path.
    std::string writeFile(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Points PROGRAMDATA at a new temporary folder for the rest of this process, so that the configuration
// file is <folder>/ZIRK/ZirkVR.config. Must be made before anything reads the configuration folder, and
// only once per process: the folder is cached for the life of the process (each CTest case runs in a
// process of its own). A second one fails the test that makes it (see OwnProcess.h).
class ProgramDataFolder {
public:
    ProgramDataFolder();
    const std::string& path() const { return folder_.path(); }
    std::string configPath() const;
    void writeConfig(const std::string& content) const;
    void removeConfig() const;

private:
    TempFolder folder_;
};

}  // namespace zirktest
