#pragma once
// ErrorStream: an error message under construction that throws std::runtime_error with its text at the end
// of the statement that made it.
//
//   makeErrorStream("Unable to open ") << name << ": " << lastErrorText();   // throws here
//
// Values are written with the standard stream formatting, except pointers (16 upper-case hex digits, as in
// log lines) and enums (their text form).

#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/TextForms.h"

#include <memory>
#include <sstream>
#include <type_traits>

class ErrorStream {
public:
    explicit ErrorStream(std::unique_ptr<std::ostringstream> stream);
    ErrorStream(ErrorStream&& other) noexcept = default;
    ErrorStream(const ErrorStream&) = delete;
    ErrorStream& operator=(const ErrorStream&) = delete;
    ErrorStream& operator=(ErrorStream&&) = delete;
    // Throws the composed text, unless the ErrorStream was moved from or an exception is already leaving
    // the statement (then that one wins).
    ~ErrorStream() noexcept(false);

    template <class T>
    ErrorStream& operator<<(const T& value) {
        using D = std::decay_t<T>;
        if constexpr (std::is_pointer_v<D> && !std::is_same_v<D, const char*> && !std::is_same_v<D, char*>)
            *stream_ << pointerText(static_cast<const void*>(value));
        else if constexpr (std::is_enum_v<D>)
            *stream_ << toString(value);
        else
            *stream_ << value;
        return *this;
    }

private:
    std::unique_ptr<std::ostringstream> stream_;
    int uncaughtAtStart_;
};

template <class T>
ErrorStream makeErrorStream(const T& first) {
    ErrorStream stream(std::make_unique<std::ostringstream>(std::ios_base::out));
    stream << first;
    return stream;
}
