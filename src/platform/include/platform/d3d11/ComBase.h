#pragma once
// The COM base of the Direct3D 11 and DXGI stand-ins: interface identifiers, IUnknown and the HRESULTs
// these interfaces answer. Interface identifiers are our own values (no binary compatibility is offered);
// code names them through iidOf<T>() or the IID_ constants, as it would through __uuidof.

#include "platform/Win32Types.h"

#include <cstddef>

namespace win32 {

using ULONG = std::uint32_t;
using UINT64 = std::uint64_t;
using SIZE_T = std::size_t;
using FLOAT = float;
using INT = std::int32_t;
using LPCSTR = const char*;
using IID = GUID;
using REFIID = const IID&;

constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Every interface of the stand-ins. AddRef and Release answer the new count; QueryInterface adds a
// reference to what it hands out and leaves *object null on failure. The destructor is not public:
// objects end through Release.
class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// The identifier of interface T (as __uuidof(T)): specialised next to each interface.
template <class T>
struct InterfaceId;

template <class T>
constexpr const IID& iidOf() {
    return InterfaceId<T>::value;
}

// Our identifiers: one family, told apart by the last byte.
constexpr IID zirkInterfaceId(BYTE family, BYTE index) {
    return IID{0x5A49524Bu, 0xD3D1u, 0x0011u, {0x80, 0x5A, 0x49, 0x52, 0x4B, 0x00, family, index}};
}

#define ZIRK_WIN32_INTERFACE_ID(Interface, family, index)                        \
    class Interface;                                                             \
    inline constexpr IID IID_##Interface = ::win32::zirkInterfaceId(family, index); \
    template <>                                                                  \
    struct InterfaceId<Interface> {                                              \
        static constexpr const IID& value = IID_##Interface;                     \
    }

ZIRK_WIN32_INTERFACE_ID(IUnknown, 0, 0);

}  // namespace win32
