#include "compositor/ScriptedCompositor.h"

#include <utility>

namespace zirktest {

using Zirk::CompositorClientRequest;
using Zirk::CompositorServiceReply;

// `drop` stays false, so the reply is always sent; serialization happens once here rather than on
// each request.
ScriptedCompositor::Answer ScriptedCompositor::reply(const CompositorServiceReply& reply,
                                                     std::chrono::milliseconds delay) {
    Answer answer;
    reply.SerializeToString(&answer.bytes);
    answer.delay = delay;
    return answer;
}

ScriptedCompositor::Answer ScriptedCompositor::success(Zirk::MessageType type, std::string text,
                                                       std::chrono::milliseconds delay) {
    CompositorServiceReply message;
    message.set_messagetype(type);
    message.set_wassuccessful(true);
    message.set_responsestring(std::move(text));
    return reply(message, delay);
}

ScriptedCompositor::Answer ScriptedCompositor::refusal(Zirk::MessageType type,
                                                       Zirk::CompositorServiceReply_DetailType detail) {
    CompositorServiceReply message;
    message.set_messagetype(type);
    message.set_wassuccessful(false);
    message.set_responsedetail(detail);
    return reply(message);
}

ScriptedCompositor::Answer ScriptedCompositor::drop() {
    Answer answer;
    answer.drop = true;
    return answer;
}

// For example, low 0x89abcdef gives bytes ef cd ab 89. High -2 is taken as 0xfffffffe and gives fe
// ff ff ff. Bytes 8 onward keep the filler.
std::string ScriptedCompositor::adapterBytes(std::uint32_t low, std::int32_t high, std::size_t size) {
    std::string bytes(size, '\x5a');
    const auto highBits = static_cast<std::uint32_t>(high);
    for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<char>((low >> (8 * i)) & 0xff);
    // The `i + 4 < size` bound truncates the high part for short sizes; a size of 6 writes only
    // bytes 4 and 5.
    for (std::size_t i = 0; i < 4 && i + 4 < size; ++i) bytes[i + 4] = static_cast<char>((highBits >> (8 * i)) & 0xff);
    return bytes;
}

// The defaults are seeded before `start`, so no request can be handled before they exist; that is
// why no lock is taken here.
ScriptedCompositor::ScriptedCompositor()
    : server_("ScriptedCompositor", [this](const std::string& bytes) { return handle(bytes); }) {
    defaults_[{Zirk::NEW_CLIENT, false}] = success(Zirk::NEW_CLIENT);
    // The layer default has empty text, which `handle` replaces with the request's own GUID.
    defaults_[{Zirk::NEW_CLIENT, true}] = success(Zirk::NEW_CLIENT);
    defaults_[{Zirk::HEARTBEAT, false}] = success(Zirk::HEARTBEAT);
    defaults_[{Zirk::GET_ADAPTER_ID, false}] = success(Zirk::GET_ADAPTER_ID, adapterBytes(kAdapterLow, kAdapterHigh));
    server_.start();
}

ScriptedCompositor::~ScriptedCompositor() { server_.stop(); }

void ScriptedCompositor::script(Zirk::MessageType type, Answer answer, bool layer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answers queue first in, first out per kind, and each is used for one request only.
    scripts_[{type, layer}].push_back(std::move(answer));
}

void ScriptedCompositor::setDefault(Zirk::MessageType type, Answer answer, bool layer) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[{type, layer}] = std::move(answer);
}

// This returns a copy, so callers can inspect the record without holding the lock.
std::vector<CompositorClientRequest> ScriptedCompositor::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

ScriptedCompositor::Kind ScriptedCompositor::kindOf(const CompositorClientRequest& request) {
    // Only NEW_CLIENT can be a layer kind; a GUID on any other type still yields `false`.
    return {request.messagetype(), request.messagetype() == Zirk::NEW_CLIENT && request.has_clientguid()};
}

std::size_t ScriptedCompositor::countLocked(Kind kind) const {
    std::size_t n = 0;
    for (const auto& request : received_) n += kindOf(request) == kind;
    return n;
}

std::size_t ScriptedCompositor::count(Zirk::MessageType type, bool layer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked({type, layer});
}

bool ScriptedCompositor::waitForCount(Zirk::MessageType type, std::size_t count, bool layer,
                                      std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting and after each notify, so counts already reached
    // return at once.
    return arrived_.wait_for(lock, limit, [&] { return countLocked({type, layer}) >= count; });
}

RouterServer::Action ScriptedCompositor::handle(const std::string& bytes) {
    CompositorClientRequest request;
    // Unparsable bytes are neither recorded nor counted, and get no reply.
    if (!request.ParseFromString(bytes)) return RouterServer::Action::none();
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Kind kind = kindOf(request);
        // `operator[]` creates an empty queue for a kind seen for the first time.
        auto& script = scripts_[kind];
        if (!script.empty()) {
            answer = std::move(script.front());
            script.pop_front();
        } else {
            // The default is copied, so it stays in place for later requests. A kind with no
            // default gets an empty, non-dropped answer, so an empty message is sent.
            answer = defaults_[kind];
            // A layer is answered with its own GUID unless a script says otherwise.
            if (kind.second && !answer.drop) {
                CompositorServiceReply message;
                message.ParseFromString(answer.bytes);
                // Only successful replies with empty text are rewritten; failures and explicit
                // texts pass unchanged.
                if (message.wassuccessful() && message.responsestring().empty()) {
                    message.set_responsestring(request.clientguid());
                    message.SerializeToString(&answer.bytes);
                }
            }
        }
        // The request is recorded before the notify, so a woken waiter counts it.
        received_.push_back(request);
    }
    arrived_.notify_all();
    if (answer.drop) return RouterServer::Action::none();
    return RouterServer::Action::send({answer.bytes}, answer.delay);
}

}  // namespace zirktest
