#pragma once
// LogLine: a log message under construction. Append with <<; the line is sent when the LogLine is
// destroyed, normally at the end of the statement that made it. An empty line sends nothing.
//
//   LogLine(LogSeverity::Debug, "Created sync signal ") << name;

#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/LogSeverity.h"
#include "RuntimeCommon/TextForms.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

class LogLine {
public:
    template <class T>
    LogLine(LogSeverity level, T&& first) : level_(level) {
        *this << std::forward<T>(first);
    }
    LogLine(LogLine&& other) noexcept : level_(other.level_), text_(std::move(other.text_)) { other.text_.clear(); }
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    LogLine& operator=(LogLine&&) = delete;
    ~LogLine();

    // Strings and characters as they are; numbers in decimal (floats with six decimals); pointers as 16
    // upper-case hex digits; enums by their text form.
    template <class T>
    LogLine& operator<<(T&& value) {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, std::string>) {
            if constexpr (std::is_lvalue_reference_v<T>)
                appendText(value);
            else
                appendTemporary(std::move(value));
        } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
            appendCString(value);
        } else if constexpr (std::is_same_v<D, std::string_view>) {
            appendText(value);
        } else if constexpr (std::is_same_v<D, char>) {
            appendText(std::string_view(&value, 1));
        } else if constexpr (std::is_pointer_v<D>) {
            appendTemporary(pointerText(static_cast<const void*>(value)));
        } else if constexpr (std::is_enum_v<D>) {
            appendTemporary(toString(value));
        } else if constexpr (std::is_arithmetic_v<D>) {
            appendTemporary(std::to_string(value));
        } else {
            static_assert(std::is_void_v<T>, "no text form for this type");
        }
        return *this;
    }

    LogSeverity level() const { return level_; }
    const std::string& text() const { return text_; }

private:
    void appendText(std::string_view value);
    void appendCString(const char* value);
    void appendTemporary(std::string&& value);

    LogSeverity level_;
    std::string text_;
};
