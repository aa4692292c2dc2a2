#pragma once
// The renderer's GL entry points for tests, forwarded to the system's OpenGL through EGL, and an EGL
// context without a surface to run them in. Every call is counted by name.

#include <string>

namespace zirktest {

// How many times the named entry point was called since the last reset.
int glCallCount(const std::string& name);
void resetGlCalls();

// A desktop GL context on Mesa's surfaceless platform; current on the creating thread while it lives.
class EglTestContext {
public:
    EglTestContext();
    ~EglTestContext();
    EglTestContext(const EglTestContext&) = delete;
    EglTestContext& operator=(const EglTestContext&) = delete;

    bool valid() const { return context_ != nullptr; }
    const std::string& failure() const { return failure_; }
    void makeCurrent();
    void release();

private:
    void* display_ = nullptr;
    void* context_ = nullptr;
    std::string failure_;
};

}  // namespace zirktest
