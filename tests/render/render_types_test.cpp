// Adapter identity, the shared enum texts and what every back end inherits from the base.
#include "RenderFakes.h"

#include "RuntimeCommon/LogLine.h"
#include "render/AdapterId.h"
#include "render/RenderTypes.h"
#include "render/window/WindowBase.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <cstring>

namespace {

using namespace zirktest;
using Zirk::AdapterId;

// The constructor takes the low part first and the high part second, while the text prints the
// high part first: AdapterId(7u, 1) reads "Adapter(1, 7)". With all eight bytes 0xFF, the high
// part shows as signed -1 and the low part as unsigned 4294967295.
TEST(AdapterIdText, HighPartSignedFirstThenLowPartUnsigned) {
    const std::array<std::uint8_t, 8> allSet = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        AdapterId id;
        const char* text;
    } cases[] = {
        {AdapterId(50081u, 0), "Adapter(0, 50081)"},
        {AdapterId(allSet), "Adapter(-1, 4294967295)"},
        {AdapterId(0u, -2), "Adapter(-2, 0)"},
        {AdapterId(7u, 1), "Adapter(1, 7)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Zirk::adapterIdText(c.id), c.text);

    // The stream form appends the same text to a log line, on a named line and on a temporary one.
    LogCapture capture;
    {
        // The captured text includes everything streamed after construction, so a log line is
        // written only when it ends: the named one at the closing brace, the temporary at the end
        // of its statement.
        LogLine line(LogSeverity::Debug, "on ");
        // A non-const named id sits next to the const element taken from cases, so both kinds of
        // operand must stream the same text.
        AdapterId mutableId(50081u, 0);
        line << mutableId << " and " << cases[1].id;
    }
    LogLine(LogSeverity::Debug, "gpu ") << AdapterId(3u, 4);
    const auto lines = capture.lines();
    // Exactly two lines are expected: one per LogLine, however many pieces each one received.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "on Adapter(0, 50081) and Adapter(-1, 4294967295)");
    EXPECT_EQ(lines[1].text, "gpu Adapter(4, 3)");
}

// Bytes 01 02 00 00 give the low part 0x0201 and bytes FE FF FF FF give the high part -2. A
// default id equals (0, 0).
TEST(AdapterIdValue, EightLittleEndianBytesLowPartFirst) {
    const std::array<std::uint8_t, 8> bytes = {0x01, 0x02, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF};
    const AdapterId id(bytes);
    EXPECT_EQ(id.lowPart, 0x0201u);
    EXPECT_EQ(id.highPart, -2);
    EXPECT_EQ(AdapterId(), AdapterId(0u, 0));
}

// Equality needs both parts to match, and != must always be its exact negation, including at the
// all-ones extremes.
TEST(AdapterIdValue, EqualExactlyWhenBothPartsAreEqual) {
    const struct {
        AdapterId a;
        AdapterId b;
        bool equal;
    } cases[] = {
        {AdapterId(1u, 2), AdapterId(1u, 2), true},
        {AdapterId(1u, 2), AdapterId(1u, 3), false},  // only the high part differs
        {AdapterId(1u, 2), AdapterId(5u, 2), false},
        {AdapterId(0xFFFFFFFFu, -1), AdapterId(0xFFFFFFFFu, -1), true},
    };
    for (const auto& c : cases) {
        // On failure both ids are streamed, so the message shows which pair broke.
        EXPECT_EQ(c.a == c.b, c.equal) << Zirk::adapterIdText(c.a) << " " << Zirk::adapterIdText(c.b);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

// Copying the public record's bytes into eight bytes and reading them back through the byte
// constructor must give the same id. This ties the record's layout to the byte form: the low part
// first, then the high part.
TEST(AdapterIdValue, PublicRecordRoundTripsBitForBit) {
    for (const AdapterId id : {AdapterId(50081u, 0), AdapterId(0xDEADBEEFu, -123456), AdapterId(0u, 0x7FFFFFFF)}) {
        const Zirk_AdapterId pub = id.toPublicAdapterId();
        EXPECT_EQ(pub.lowPart, id.lowPart);
        EXPECT_EQ(pub.highPart, id.highPart);
        std::array<std::uint8_t, 8> bytes{};
        std::memcpy(bytes.data(), &pub, sizeof pub);
        EXPECT_EQ(AdapterId(bytes), id);
        EXPECT_EQ(AdapterId(pub), id);
    }
}

// Known values print as qualified names. Any other value, including negative ones, prints as the
// enum name followed by the number in parentheses, for example "Zirk::Shader(6)".
TEST(RenderEnumNames, NamedValuesAndNumbersForTheRest) {
    const std::pair<std::int32_t, const char*> shaders[] = {
        {0, "Zirk::Shader::ChromaticAberration"}, {1, "Zirk::Shader::Skybox"},
        {2, "Zirk::Shader::PureTexture"},         {3, "Zirk::Shader::PureColor"},
        {4, "Zirk::Shader::Text"},                {5, "Zirk::Shader::Chaperone"},
        {6, "Zirk::Shader(6)"},                   {9, "Zirk::Shader(9)"},
        {-1, "Zirk::Shader(-1)"},
    };
    for (const auto& [value, text] : shaders) EXPECT_EQ(Zirk::shaderName(static_cast<Zirk::Shader>(value)), text);

    const std::pair<std::int32_t, const char*> accesses[] = {
        {0, "Zirk::SharedTextureAccess::None"},  {1, "Zirk::SharedTextureAccess::Read"},
        {2, "Zirk::SharedTextureAccess::Write"}, {3, "Zirk::SharedTextureAccess::ReadWrite"},
        {4, "Zirk::SharedTextureAccess(4)"},     {-1, "Zirk::SharedTextureAccess(-1)"},
    };
    for (const auto& [value, text] : accesses)
        EXPECT_EQ(Zirk::sharedTextureAccessName(static_cast<Zirk::SharedTextureAccess>(value)), text);
}

// A window that counts its own destruction through a caller's int. The test can then see that the
// back end destroys the window it was given exactly once. Every query returns a constant.
class CountedWindow : public Zirk::WindowBase {
public:
    explicit CountedWindow(int& destroyed) : destroyed_(destroyed) {}
    ~CountedWindow() override { ++destroyed_; }

    glm::ivec2 size() override { return {0, 0}; }
    bool quitRequested() override { return false; }
    glm::ivec2 mouseDownPosition() override { return {0, 0}; }
    glm::ivec2 mousePosition() override { return {0, 0}; }
    std::int32_t mouseButtonsHeld() override { return 0; }
    std::int32_t takeMouseButtonsPressed() override { return 0; }
    std::int32_t takeMouseButtonsReleased() override { return 0; }

private:
    // Refers to a counter owned by the test, which must outlive the window.
    int& destroyed_;
};

// The back end takes ownership of the window through the unique_ptr, and window() returns that
// same address. The base answers null for device and the back buffer, and false for both reserved
// queries. Dropping the only shared pointer destroys the back end and, with it, the window.
TEST(RenderingBackendBase, AnswersOfTheBaseAndTheOwnedWindow) {
    int destroyed = 0;
    auto window = std::make_unique<CountedWindow>(destroyed);
    Zirk::IWindow* const windowAddress = window.get();
    auto backend = std::make_shared<FakeBackend>(Zirk_GraphicsAPI_OpenGL, std::move(window));
    EXPECT_EQ(backend->graphicsApi, Zirk_GraphicsAPI_OpenGL);
    EXPECT_EQ(backend->window(), windowAddress);
    EXPECT_EQ(backend->device(), nullptr);
    EXPECT_FALSE(backend->firstReservedQuery());
    EXPECT_FALSE(backend->secondReservedQuery());
    EXPECT_EQ(backend->getBackbuffer(), nullptr);
    backend.reset();
    EXPECT_EQ(destroyed, 1);

    // A back end from makeBackend answers null for its window.
    EXPECT_EQ(makeBackend()->window(), nullptr);
}

// The slot of a virtual function in its class's table, from the pointer-to-member form of the C++ ABI this
// project is built with: one more than the slot's byte offset.
template <class Member>
std::ptrdiff_t vtableSlot(Member member) {
    // The pointer to a member function must be two words: a function word and an adjustment. Only
    // the first word is read.
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    // An odd first word marks a virtual function. A non-virtual member would hold a code address
    // here instead.
    EXPECT_EQ(raw[0] % 2, 1) << "not virtual";
    // For example, with 8-byte pointers a first word of 25 gives (25 - 1) / 8 = slot 3.
    return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(RenderingBackendBase, VirtualOperationsKeepTheirOrder) {
    // A C++ caller may hand its own back end to the compositor client, so the table is an external
    // interface. Slots 0 and 1 are the two destructor entries.
    using B = Zirk::IRenderingBackend;
    // The cast names the non-const IWindow* () form of window explicitly.
    const std::ptrdiff_t slots[] = {
        vtableSlot(&B::device),
        vtableSlot(&B::adapterId),
        vtableSlot(&B::CacheState),
        vtableSlot(&B::RestoreState),
        vtableSlot(&B::createFence),
        vtableSlot(&B::createTexture),
        vtableSlot(&B::createTextureFromPointer),
        vtableSlot(&B::createRenderTexture),
        vtableSlot(&B::openSharedRenderTexture),
        vtableSlot(&B::createEntity),
        vtableSlot(&B::createMesh),
        vtableSlot(&B::createCamera),
        vtableSlot(&B::firstReservedQuery),
        vtableSlot(&B::secondReservedQuery),
        vtableSlot(static_cast<Zirk::IWindow* (B::*)()>(&B::window)),
        vtableSlot(&B::getBackbuffer),
    };
    // Operation i must sit at slot i + 2, after the two destructor entries. The failure message
    // counts operations from 1.
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(std::size(slots)); ++i)
        EXPECT_EQ(slots[i], i + 2) << "operation " << i + 1;
}

// Each created object holds a shared pointer to its back end, so the back end outlives its last
// local owner. Creation takes a shared pointer from the back end itself, which throws
// std::bad_weak_ptr when no shared_ptr owns it.
TEST(RenderingBackendBase, ObjectsKeepTheirBackendAliveAndNeedItSharedFirst) {
    std::weak_ptr<FakeBackend> weak;
    std::shared_ptr<Zirk::IEntity> entity;
    {
        auto backend = makeBackend();
        weak = backend;
        entity = backend->createEntity();
        EXPECT_EQ(entity->backend.get(), backend);
    }
    // Only the entity still holds the back end here, and releasing the entity lets it expire.
    EXPECT_FALSE(weak.expired());
    entity.reset();
    EXPECT_TRUE(weak.expired());

    FakeBackend unshared;
    EXPECT_THROW(unshared.createCamera({}, nullptr), std::bad_weak_ptr);
    EXPECT_THROW(unshared.createEntity(), std::bad_weak_ptr);
}

// Each object type, including a directly built ICamera, rejects a null back end in its constructor
// with a runtime_error.
TEST(RenderingBackendBase, EmptyBackendPointerIsRefusedByEveryObject) {
    const std::string prefix = "null ptr of type ";
    const std::function<void()> makers[] = {
        [] { FakeEntity entity(nullptr); },
        [] { FakeTexture texture(nullptr); },
        [] { FakeTarget target(nullptr, false); },
        [] { Zirk::ICamera camera(nullptr, {}, nullptr); },
        [] { FakeMesh mesh(nullptr, {}, {}); },
    };
    // rfind from position 0 can only match at the start, so a result of 0 means the message begins
    // with the prefix, and npos means it does not.
    for (const auto& make : makers) EXPECT_EQ(messageOf<std::runtime_error>(make).rfind(prefix, 0), 0u);
}

}  // namespace
