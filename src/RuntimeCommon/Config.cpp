#include "RuntimeCommon/Config.h"

#include "RuntimeCommon/ConfigDefaults.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/FileAccess.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/PublishedOnce.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Forks.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* kConfigFileName = "ZirkVR.config";
constexpr std::int64_t kOpenTimeoutMs = 500;
constexpr std::size_t kMaxFileBytes = 1024 * 1024;  // far above any real configuration
constexpr std::int64_t kStaleAfterNs = 100'000'000;
constexpr std::size_t kQuotedLineBytes = 100;
constexpr const char* kBadCast = "bad lexical cast: source type value could not be interpreted as target";

// Loading runs with the store's lock held, and logging may itself read configuration values (the log
// client reads its settings on first use), so what a load has to say is logged from a thread of its own.
void logDetached(LogSeverity severity, std::string text) {
    try {
        std::thread([severity, text = std::move(text)] {
            try {
                LogLine(severity, text);
            } catch (...) {
                // nothing to report to: this is the report
            }
        }).detach();
    } catch (...) {
        // a thread that cannot be started loses its line, as a line the log client cannot send
    }
}

std::string trim(const std::string& line) {
    std::size_t begin = 0, end = line.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
    return line.substr(begin, end - begin);
}

[[noreturn]] void castFailure(const std::string& value) {
    throw std::runtime_error("unable to cast value " + value + ": " + kBadCast);
}

// The whole text must be one number: an optional sign, no blanks, nothing after it.
template <class T>
T parseNumber(const std::string& value) {
    const char* first = value.data();
    const char* last = first + value.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') castFailure(value);
    }
    T result{};
    std::from_chars_result r;
    if constexpr (std::is_floating_point_v<T>)
        r = std::from_chars(first, last, result, std::chars_format::general);
    else
        r = std::from_chars(first, last, result, 10);
    if (first == last || r.ec != std::errc() || r.ptr != last) castFailure(value);
    return result;
}

template <class F>
auto convertValue(const std::string& key, F convert) {
    try {
        return convert(Config::instance().get(key));
    } catch (...) {
        throw std::runtime_error("error getting config value " + key + ": " + currentExceptionText());
    }
}

}  // namespace

namespace {

std::mutex& storeLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// A load holds the lock only while it reads the file (at most 1 MiB, the open given up after 500 ms).
const bool storeTakesPartInForks =
    win32::detail::takePartInForks({win32::detail::ForkOrder::Configuration, &storeLock()});

}  // namespace

Config& Config::instance() {
    // Never destroyed: detached threads may read it during exit. Made on first use, not while the library
    // loads: the defaults depend on the environment the program has set by then.
    static std::atomic<Config*> config{nullptr};
    return Util::publishedOnce(config, [] { return new Config; });
}

Config::Config() : fileLock_(storeLock()), defaults_(makeConfigDefaults()) {}

std::string Config::get(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(fileLock_);
        if (!loaded_) load();
        auto it = fileValues_.find(key);
        if (it != fileValues_.end()) return it->second;
    }
    auto it = defaults_.find(key);
    if (it != defaults_.end()) return it->second;
    throw std::runtime_error("no such key");
}

void Config::expireIfStale() {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (steadyNowNs() - loadTime_ > kStaleAfterNs) loaded_ = false;
}

void Config::load() {
    std::string report;
    LogSeverity severity = LogSeverity::Debug;
    try {
        const std::string path = getCommonAppDataDir() + kConfigFileName;
        const FileHandle file = openFileWithTimeout(path, FileHandle::Read, kOpenTimeoutMs);
        // The store's lock is held while reading: a FIFO or a device in the file's place would keep every
        // reader of the configuration waiting, or fill the memory.
        requireRegularFile(file);
        const std::string content = readWholeFile(file, kMaxFileBytes).str();
        report = "Loaded config file at " + path + "\n";

        std::map<std::string, std::string> values;
        std::size_t start = 0;
        while (start <= content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string rawLine = content.substr(start, end - start);
            start = end + 1;

            const std::string line = trim(rawLine);
            if (line.empty() || line[0] == '#') continue;
            const char* error = nullptr;
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos)
                error = "No equals sign on line";
            else if (equals == 0)
                error = "Empty key";
            else if (equals + 1 == line.size())
                error = "Empty value";
            if (error != nullptr) {
                severity = LogSeverity::Error;
                report += "Unable to parse line \"" + rawLine.substr(0, kQuotedLineBytes) + "\": " + error + "\n";
                continue;
            }
            std::string key = line.substr(0, equals);
            if (!values.emplace(key, line.substr(equals + 1)).second) {
                if (severity != LogSeverity::Error) severity = LogSeverity::Warning;
                report += "Multiple values for " + key + "\n";
            }
        }
        fileValues_ = std::move(values);
        loadTime_ = steadyNowNs();
        loaded_ = true;
        loadFailure_.clear();
    } catch (...) {
        loaded_ = true;
        loadFailure_ = currentExceptionText();
        logDetached(LogSeverity::Debug, "Could not open config file: " + loadFailure_);
        return;
    }
    try {
        for (const auto& [key, value] : fileValues_) report += key + ": " + value + "\n";
    } catch (...) {
        // the values are loaded; only the report is short
    }
    logDetached(severity, std::move(report));
}

std::string Config::fileProblem() {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (!loaded_) load();
    return loadFailure_;
}

std::vector<std::string> Config::fileKeys() {
    std::lock_guard<std::mutex> lock(fileLock_);
    if (!loaded_) load();
    std::vector<std::string> keys;
    for (const auto& entry : fileValues_) keys.push_back(entry.first);
    return keys;
}

std::string getConfigString(const std::string& key) { return Config::instance().get(key); }

std::int32_t getConfigInt(const std::string& key) {
    return convertValue(key, [](const std::string& value) { return parseNumber<std::int32_t>(value); });
}

float getConfigFloat(const std::string& key) {
    return convertValue(key, [](const std::string& value) {
        const float number = parseNumber<float>(value);
        // The cast takes "nan" and "inf", which no setting can use: an offset of either makes every position
        // it is added to NaN or infinite.
        if (!std::isfinite(number)) throw std::runtime_error("value " + value + " is not a finite number");
        return number;
    });
}

bool getConfigBool(const std::string& key) {
    return convertValue(key, [](const std::string& value) {
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "t" || lower == "true") return true;
        if (lower == "f" || lower == "false") return false;
        throw std::runtime_error("invalid bool value " + lower);
    });
}
