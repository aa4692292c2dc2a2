/*
 * Turns the collected text into a std::runtime_error thrown from the destructor.
 */
#include "RuntimeCommon/ErrorStream.h"

#include <exception>
#include <stdexcept>

ErrorStream::ErrorStream(std::unique_ptr<std::ostringstream> stream)
    : stream_(std::move(stream)), uncaughtAtStart_(std::uncaught_exceptions()) {}

ErrorStream::~ErrorStream() noexcept(false) {
    if (!stream_) return;
    std::string text = stream_->str();
    stream_.reset();
    // A higher count than at construction means another exception is unwinding, and throwing now
    // would call std::terminate.
    if (std::uncaught_exceptions() > uncaughtAtStart_) return;
    throw std::runtime_error(text);
}
