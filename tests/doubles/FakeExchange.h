#pragma once
// One exchange with a fake peer on a fresh REQ socket, as a client that is not the library would make it.

#include "RuntimeCommon/ZmqSocket.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zirktest {

// The reply's bytes; nothing when no reply came within the time. A socket whose reply never came is of no
// further use, so each exchange has its own.
inline std::optional<std::string> exchangeBytes(const std::string& endpoint, const std::string& bytes,
                                                std::int64_t timeoutMs) {
    ZmqReqSocket socket(endpoint);
    const auto reply =
        socket.request(ByteSpan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), timeoutMs);
    if (!reply) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(reply->data()), reply->size());
}

// True when no reply came within `timeoutMs` and the fake has the request, of kind `kind`. The socket stays
// open until the request arrived: closing it drops a request that its I/O thread has not sent yet.
template <class Fake, class Kind>
bool unansweredWithin(const Fake& fake, Kind kind, const std::string& bytes, std::int64_t timeoutMs) {
    const std::size_t before = fake.received(kind).size();
    ZmqReqSocket socket(fake.endpoint());
    const bool replied =
        socket.request(ByteSpan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), timeoutMs)
            .engaged();
    return !replied && fake.waitFor(kind, before + 1);
}

}  // namespace zirktest
