#include "HandleTable.h"
#include "KernelObjects.h"
#include "Utf.h"

#include "platform/Forks.h"
#include "platform/ServiceManager.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace win32 {
namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kUnitSuffix = ".service";
// systemd's limit for a whole unit name, suffix included.
constexpr std::size_t kMaxUnitName = 255;

// --- D-Bus plumbing ---------------------------------------------------------------------------------------

struct BusError {
    sd_bus_error error{};
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// One connection, shared by a manager handle and every service handle opened through it. sd-bus objects are
// not thread-safe, so each exchange holds the mutex, for as long as the manager takes to answer. A connection
// belongs to the process that opened it (sd-bus refuses it in a forked child), so a child never takes the
// mutex, which a thread of the parent may have held at the fork.
class Bus {
public:
    explicit Bus(sd_bus* bus) : bus_(bus), owner_(::getpid()) {}
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus() { sd_bus_flush_close_unref(bus_); }

    std::mutex mutex;
    sd_bus* get() const { return bus_; }
    bool ofThisProcess() const { return owner_ == ::getpid(); }

private:
    sd_bus* bus_;
    pid_t owner_;
};

struct ErrorNameMapping {
    const char* name;
    DWORD error;
};

// What a Windows client would see for each refusal of the bus or of systemd.
constexpr ErrorNameMapping kErrorNames[] = {
    {"org.freedesktop.DBus.Error.AccessDenied", ERROR_ACCESS_DENIED},
    {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", ERROR_ACCESS_DENIED},
    {"org.freedesktop.systemd1.NoSuchUnit", ERROR_SERVICE_DOES_NOT_EXIST},
    {"org.freedesktop.systemd1.UnitMasked", ERROR_SERVICE_DISABLED},
    {"org.freedesktop.DBus.Error.ServiceUnknown", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.NoReply", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.NoServer", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.Disconnected", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.Timeout", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.TimedOut", RPC_S_SERVER_UNAVAILABLE},
    {"org.freedesktop.DBus.Error.NoMemory", ERROR_NOT_ENOUGH_MEMORY},
};

// A failed exchange: the error name the peer sent, or else the local errno sd-bus returned.
DWORD windowsError(const sd_bus_error& error, int result) {
    if (error.name != nullptr) {
        for (const auto& m : kErrorNames)
            if (std::strcmp(error.name, m.name) == 0) return m.error;
        return ERROR_GEN_FAILURE;
    }
    switch (-result) {
    case ENOENT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
    case ETIMEDOUT:
    case EHOSTUNREACH:
        return RPC_S_SERVER_UNAVAILABLE;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// No peer error: windowsError then goes by the local errno alone.
const sd_bus_error kNoBusError{};

BOOL fail(DWORD error) {
    SetLastError(error);
    return 0;
}

SC_HANDLE failHandle(DWORD error) {
    SetLastError(error);
    return nullptr;
}

std::shared_ptr<Bus> connect(const std::string& address, DWORD* error) {
    sd_bus* raw = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_system(&raw);
    } else {
        r = sd_bus_new(&raw);
        if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0) r = sd_bus_start(raw);
    }
    if (r < 0) {
        sd_bus_flush_close_unref(raw);
        *error = windowsError(kNoBusError, r);
        // Whatever kept us from the bus, the client sees a manager it cannot reach.
        if (*error == ERROR_GEN_FAILURE) *error = RPC_S_SERVER_UNAVAILABLE;
        return nullptr;
    }
    auto bus = std::make_shared<Bus>(raw);
    // Connecting to the bus succeeds without systemd; the manager must answer itself.
    BusError busError;
    r = sd_bus_call_method(raw, kManagerName, kManagerPath, "org.freedesktop.DBus.Peer", "Ping", &busError.error,
                           nullptr, "");
    if (r < 0) {
        *error = windowsError(busError.error, r);
        if (*error == ERROR_GEN_FAILURE) *error = RPC_S_SERVER_UNAVAILABLE;
        return nullptr;
    }
    return bus;
}

// Reads one string property of a unit; false with *error set on failure.
bool unitProperty(Bus& bus, const std::string& path, const char* property, std::string* value, DWORD* error) {
    BusError busError;
    char* raw = nullptr;
    const int r = sd_bus_get_property_string(bus.get(), kManagerName, path.c_str(), kUnitInterface, property,
                                             &busError.error, &raw);
    CText text(raw);
    if (r < 0) {
        *error = windowsError(busError.error, r);
        return false;
    }
    *value = text.get();
    return true;
}

// --- names ---------------------------------------------------------------------------------------------

bool unitNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
           c == '_' || c == '.' || c == '\\' || c == '@';
}

// The unit that stands for a service name, or empty when no unit can carry the name: a character systemd
// does not allow, a unit name over its length limit, or an "@" that does not make a full instance name
// ("prefix@instance"), which systemd would refuse to load or start.
std::string unitNameOf(LPCWSTR serviceName) {
    if (serviceName == nullptr) return {};
    std::string name;
    if (!detail::utf16ToUtf8(std::u16string_view(serviceName, detail::wideLength(serviceName)), name)) return {};
    if (name.empty() || name.size() + std::strlen(kUnitSuffix) > kMaxUnitName) return {};
    for (char c : name)
        if (!unitNameCharacter(c)) return {};
    const auto at = name.find('@');
    if (at != std::string::npos &&
        (at == 0 || at + 1 == name.size() || name.find('@', at + 1) != std::string::npos))
        return {};
    return name + kUnitSuffix;
}

bool localMachine(LPCWSTR machineName) { return machineName == nullptr || machineName[0] == 0; }

bool activeDatabase(LPCWSTR databaseName) {
    return databaseName == nullptr || std::u16string_view(databaseName) == u"ServicesActive";
}

// --- handles -------------------------------------------------------------------------------------------

std::string& busAddressOverride() {
    static auto* address = new std::string;  // never destroyed: handles may be used during exit
    return *address;
}

std::mutex& busAddressMutex() {
    static auto* m = new std::mutex;
    return *m;
}

const bool busAddressTakesPartInForks =
    detail::takePartInForks({detail::ForkOrder::ServiceBusAddress, &busAddressMutex()});

}  // namespace

struct ServiceControlObject {
    ServiceControlObject(std::shared_ptr<Bus> connection, DWORD grantedAccess)
        : bus(std::move(connection)), access(grantedAccess) {}
    virtual ~ServiceControlObject() = default;

    std::shared_ptr<Bus> bus;
    DWORD access;
};

namespace {

struct ManagerObject final : ServiceControlObject {
    using ServiceControlObject::ServiceControlObject;
};

struct ServiceObject final : ServiceControlObject {
    ServiceObject(std::shared_ptr<Bus> connection, DWORD grantedAccess, std::string unitName, std::string unitPath)
        : ServiceControlObject(std::move(connection), grantedAccess), unit(std::move(unitName)),
          path(std::move(unitPath)) {}
    std::string unit;
    std::string path;
};

using HandleTable = detail::HandleTable<SC_HANDLE, ServiceControlObject>;

HandleTable& handleTable() {
    static auto* table = new HandleTable;  // never destroyed, like the kernel handle table
    return *table;
}

const bool handlesTakePartInForks =
    detail::takePartInForks({detail::ForkOrder::ServiceHandles, &handleTable().mutex()});

SC_HANDLE addHandle(std::shared_ptr<ServiceControlObject> object) { return handleTable().add(std::move(object)); }

// The live object of the wanted kind behind a handle, or null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> findHandle(SC_HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(handleTable().find(handle));
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    DWORD error = 0;
    if (detail::injectedFailure("OpenSCManagerW", &error)) return nullptr;
    // A machine other than this one is one whose manager we cannot reach.
    if (!localMachine(machineName)) return failHandle(RPC_S_SERVER_UNAVAILABLE);
    if (!activeDatabase(databaseName)) return failHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    std::string address;
    {
        std::lock_guard<std::mutex> lock(busAddressMutex());
        address = busAddressOverride();
    }
    auto bus = connect(address, &error);
    if (!bus) return failHandle(error);
    // Connecting grants SC_MANAGER_CONNECT whether asked for or not.
    return addHandle(std::make_shared<ManagerObject>(std::move(bus), desiredAccess | SC_MANAGER_CONNECT));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    DWORD error = 0;
    if (detail::injectedFailure("OpenServiceW", &error)) return nullptr;
    auto managerObject = findHandle<ManagerObject>(manager);
    if (!managerObject) return nullptr;
    const std::string unit = unitNameOf(serviceName);
    if (unit.empty()) return failHandle(ERROR_INVALID_NAME);

    Bus& bus = *managerObject->bus;
    // A forked child opens a manager of its own.
    if (!bus.ofThisProcess()) return failHandle(RPC_S_SERVER_UNAVAILABLE);
    std::lock_guard<std::mutex> lock(bus.mutex);
    BusError busError;
    sd_bus_message* rawReply = nullptr;
    int r = sd_bus_call_method(bus.get(), kManagerName, kManagerPath, kManagerInterface, "LoadUnit",
                               &busError.error, &rawReply, "s", unit.c_str());
    Message reply(rawReply);
    if (r < 0) return failHandle(windowsError(busError.error, r));
    const char* path = nullptr;
    r = sd_bus_message_read(reply.get(), "o", &path);
    if (r < 0) return failHandle(windowsError(kNoBusError, r));
    const std::string unitPath = path;

    // systemd answers LoadUnit for any valid name; a unit without a file is "not-found". Other states
    // (masked, bad settings) are services that exist but fail to start.
    std::string loadState;
    if (!unitProperty(bus, unitPath, "LoadState", &loadState, &error)) return failHandle(error);
    if (loadState == "not-found") return failHandle(ERROR_SERVICE_DOES_NOT_EXIST);
    return addHandle(std::make_shared<ServiceObject>(managerObject->bus, desiredAccess, unit, unitPath));
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    DWORD error = 0;
    if (detail::injectedFailure("StartServiceW", &error)) return 0;
    auto serviceObject = findHandle<ServiceObject>(service);
    if (!serviceObject) return 0;
    if ((serviceObject->access & SERVICE_START) == 0) return fail(ERROR_ACCESS_DENIED);
    if (argc != 0 || argv != nullptr) return fail(ERROR_INVALID_PARAMETER);

    Bus& bus = *serviceObject->bus;
    if (!bus.ofThisProcess()) return fail(RPC_S_SERVER_UNAVAILABLE);
    std::lock_guard<std::mutex> lock(bus.mutex);
    // StartUnit would accept an active unit and do nothing, where Windows refuses.
    std::string activeState;
    if (!unitProperty(bus, serviceObject->path, "ActiveState", &activeState, &error)) return fail(error);
    if (activeState == "active" || activeState == "reloading") return fail(ERROR_SERVICE_ALREADY_RUNNING);

    BusError busError;
    sd_bus_message* rawReply = nullptr;
    const int r = sd_bus_call_method(bus.get(), kManagerName, kManagerPath, kManagerInterface, "StartUnit",
                                     &busError.error, &rawReply, "ss", serviceObject->unit.c_str(), "replace");
    Message reply(rawReply);
    if (r < 0) return fail(windowsError(busError.error, r));
    return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    DWORD injected = 0;
    const bool failInjected = detail::injectedFailure("CloseServiceHandle", &injected);
    auto object = handleTable().remove(handle);
    if (!object) return fail(failInjected ? injected : ERROR_INVALID_HANDLE);
    // An injected failure still releases, as a failing close does, so a caller's error path shows no leak.
    object.reset();
    return failInjected ? fail(injected) : 1;
}

void testing::setServiceBusAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(busAddressMutex());
    busAddressOverride() = address;
}

std::size_t testing::openServiceHandleCount() { return handleTable().size(); }

}  // namespace win32
