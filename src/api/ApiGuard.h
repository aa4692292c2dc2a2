#pragma once
// The guard every exported function runs in: a handle that is not live gives 103 and one "Invalid object: "
// line; any exception gives 9000 and one "Unknown error: " line. Nothing ever leaves as an exception.

#include "api/HandleRegistry.h"

#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

namespace Zirk::api {

template <class Work>
Zirk_ErrorCode guardApiCall(Work&& work) noexcept {
    try {
        return static_cast<Zirk_ErrorCode>(work());
    } catch (...) {
        try {
            LogLine(LogSeverity::Error, "Unknown error: ") << currentExceptionText();
        } catch (...) {
        }
        return Zirk_ErrorCode_UnknownError;
    }
}

// The answer to a handle that is not live.
inline Zirk_ErrorCode refuseHandle(const void* handle) {
    LogLine(LogSeverity::Error, "Invalid object: ") << handle;
    return Zirk_ErrorCode_API_InvalidArgument;
}

// The answer to a refused call: a handle that is not live, or one that this process inherited through fork.
template <class Call>
Zirk_ErrorCode refuseCall(const Call& call, const void* handle) {
    if (!call.inherited()) return refuseHandle(handle);
    LogLine(LogSeverity::Error, "Invalid object: ")
        << handle << " (made before this process was forked; a child makes its own and may only destroy this one)";
    return Zirk_ErrorCode_API_InvalidArgument;
}

// `work` gets the live handle; it runs without the registry's lock, and the handle's object is not deleted
// before it returns.
template <class Handle, class Work>
Zirk_ErrorCode guardApiCall(HandleRegistry<Handle>& registry, Handle* handle, Work&& work) noexcept {
    return guardApiCall([&]() -> Zirk_ErrorCode {
        const auto call = registry.beginCall(handle);
        if (!call) return refuseCall(call, handle);
        return static_cast<Zirk_ErrorCode>(work(handle));
    });
}

}  // namespace Zirk::api
