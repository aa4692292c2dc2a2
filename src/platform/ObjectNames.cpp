#include "ObjectNames.h"

#include "Utf.h"

namespace win32::detail {
namespace {

constexpr std::size_t kMaxNameBytes = 200;  // keeps the whole name within NAME_MAX

bool startsWith(const std::string& text, const char* prefix, std::size_t& length) {
    length = std::char_traits<char>::length(prefix);
    return text.compare(0, length, prefix) == 0;
}

}  // namespace

bool posixObjectName(ObjectKind kind, const std::string& windowsName, std::string& posixName, DWORD& error) {
    std::size_t prefix = 0;
    char space = 'l';
    if (startsWith(windowsName, "Global\\", prefix))
        space = 'g';
    else if (!startsWith(windowsName, "Local\\", prefix))
        prefix = 0;
    const std::string name = windowsName.substr(prefix);
    std::u16string ignored;
    if (name.empty() || name.find_first_of("/\\", 0) != std::string::npos ||
        name.find('\0') != std::string::npos || !utf8ToUtf16(name, ignored)) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    if (name.size() > kMaxNameBytes) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    posixName = std::string("/zirk.") + (kind == ObjectKind::Event ? "evt" : "map") + "." + space + "." + name;
    return true;
}

}  // namespace win32::detail
