#pragma once
// A stand-in for systemd's manager on a message bus of the test's own: a private dbus-daemon on a socket in a
// temporary folder, and a manager object served with sd-bus from a thread. Needs neither systemd nor a
// system bus.

#include "support/TempFolder.h"

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace servicetest {

// A dbus-daemon for this process only, killed when the object goes (or when this process dies).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address clients connect to, "unix:path=...".
    const std::string& address() const { return address_; }

private:
    zirktest::TempFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

struct FakeUnit {
    std::string loadState = "loaded";
    std::string activeState = "inactive";
};

// Owns the name org.freedesktop.systemd1 on the bus and serves /org/freedesktop/systemd1
// (org.freedesktop.systemd1.Manager: LoadUnit, StartUnit) and the unit objects below
// /org/freedesktop/systemd1/unit (org.freedesktop.systemd1.Unit: LoadState, ActiveState) as systemd does:
// a unit it does not know loads as "not-found", and starting one that is not-found or masked fails.
class FakeSystemdManager {
public:
    explicit FakeSystemdManager(const std::string& busAddress);
    // Stops serving and gives the name up before returning, so later callers find no manager.
    ~FakeSystemdManager();
    FakeSystemdManager(const FakeSystemdManager&) = delete;
    FakeSystemdManager& operator=(const FakeSystemdManager&) = delete;

    void setUnit(const std::string& unitName, FakeUnit unit);
    FakeUnit unit(const std::string& unitName) const;
    // Makes every later call of the named manager method ("LoadUnit", "StartUnit") fail with this D-Bus error.
    void failMethod(const std::string& method, const std::string& errorName);
    // Holds the answers to the named method (after noting each call) until releaseMethod, or for at most a
    // minute: the caller waits in its exchange meanwhile.
    void holdMethod(const std::string& method);
    void releaseMethod(const std::string& method);

    // Every request seen, in order: "LoadUnit <unit>", "StartUnit <unit> <mode>", "Get <unit> <property>".
    std::vector<std::string> calls() const;

private:
    static int loadUnit(sd_bus_message* m, void* self, sd_bus_error* error);
    static int startUnit(sd_bus_message* m, void* self, sd_bus_error* error);
    static int findUnit(sd_bus* bus, const char* path, const char* interface, void* self, void** found,
                        sd_bus_error* error);
    static int unitProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                            sd_bus_message* reply, void* self, sd_bus_error* error);

    // The injected error of a method, or empty; records the call.
    std::string enter(const std::string& call, const std::string& method);
    void serve();

    sd_bus* bus_ = nullptr;
    int stopFd_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::map<std::string, FakeUnit> units_;
    std::map<std::string, std::string> failures_;
    std::set<std::string> held_;
    std::condition_variable released_;
    std::vector<std::string> calls_;
    unsigned jobs_ = 0;
};

}  // namespace servicetest
