#pragma once
// What a back end that draws in a context of the application's throws when it is used on a thread where
// another context, or none, is current: its objects are not that context's, and nothing of the back end's
// touched it.

#include <stdexcept>
#include <string>

namespace Zirk {

class OtherContextCurrent : public std::runtime_error {
public:
    OtherContextCurrent(const std::string& what, bool backendContextGone)
        : std::runtime_error(what), backendContextGone_(backendContextGone) {}

    // The back end's own context no longer exists: its objects went with it, and it never draws again.
    bool backendContextGone() const { return backendContextGone_; }

private:
    bool backendContextGone_;
};

}  // namespace Zirk
