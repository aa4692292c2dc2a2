#pragma once
// The process-wide configuration store: text values by key from the file "ZirkVR.config" in the machine's
// configuration folder, with the built-in defaults behind it. The file is read on the first lookup, and
// again on the first lookup after expireIfStale found the cached copy older than 100 ms. Only a regular file
// of at most 1 MiB is read; any other file counts as one that cannot be opened.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class Config {
public:
    static Config& instance();

    // The file's value of the key, else its default; throws "no such key".
    std::string get(const std::string& key);
    // Marks the cached file values stale when the last successful load is more than 100 ms old.
    void expireIfStale();

    // For programs that show the configuration; neither changes what a lookup answers. Each loads the file
    // first when no load has happened yet.
    // Why the last load did not read the file ("File not found.", "Not a regular file: <path>", ...), or
    // empty when it did. A failed load keeps the values of the last one that read the file.
    std::string fileProblem();
    // The keys the file gives, as given: a key the library does not know is only kept, never looked up.
    std::vector<std::string> fileKeys();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

private:
    Config();
    void load();

    std::int64_t loadTime_ = 0;
    bool loaded_ = false;
    std::string loadFailure_;
    // One per process, whose fork holds it (the store is made on first use, the lock while the library loads).
    std::mutex& fileLock_;
    std::map<std::string, std::string> fileValues_;
    const std::map<std::string, std::string> defaults_;
};

// Typed getters. Every failure of the three converting ones is rethrown as
// "error getting config value <key>: <reason>". A float is a finite number: "nan" and "inf" are refused.
std::string getConfigString(const std::string& key);
std::int32_t getConfigInt(const std::string& key);
float getConfigFloat(const std::string& key);
bool getConfigBool(const std::string& key);

template <class T>
T getConfig(const std::string& key);
template <>
inline int getConfig<int>(const std::string& key) {
    return getConfigInt(key);
}
template <>
inline float getConfig<float>(const std::string& key) {
    return getConfigFloat(key);
}
template <>
inline bool getConfig<bool>(const std::string& key) {
    return getConfigBool(key);
}
