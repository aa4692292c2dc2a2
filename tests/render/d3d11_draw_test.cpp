// Drawing with the Direct3D 11 back end on the software device: shader programs, entities, meshes and the
// render pass, observed through the target's pixels, the context's bound state, call counts and the
// stand-in's lists of draws and misuse.
#include "render/ICamera.h"
#include "render/IRenderTexture.h"
#include "render/ITexture.h"
#include "render/Image.h"
#include "render/IFence.h"
#include "render/d3d11/Backend_D3D.h"
#include "render/d3d11/D3D11RenderPass.h"
#include "render/d3d11/D3DShaderProgram.h"
#include "render/d3d11/Entity_D3D.h"
#include "render/d3d11/Texture_D3D.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/TestControl.h"

#include "D3D11Fixture.h"
#include "RenderFakes.h"

#include "support/Expect.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using zirktest::messageOf;

using win32::ComRef;
using zirktest::makeDevice;
using zirktest::readPixels;

// The side of every target in this file. Each column spans 0.25 in clip space, so a quad from x =
// -1 to -0.5 covers exactly columns 0 and 1.
constexpr int kSize = 8;

// One pixel of an R8G8B8A8 target as readPixels gives it.
struct Rgba {
    int r, g, b, a;
};

Rgba unpack(std::uint32_t pixel) {
    // readPixels packs red in the lowest byte and alpha in the highest, so the channels are
    // unpacked by shifting.
    return Rgba{int(pixel & 0xff), int((pixel >> 8) & 0xff), int((pixel >> 16) & 0xff), int(pixel >> 24)};
}

// Channels may differ by one step of rounding.
::testing::AssertionResult near(std::uint32_t pixel, Rgba want) {
    const Rgba got = unpack(pixel);
    // Each channel may differ by at most one, to absorb rounding in the blend and sampling
    // arithmetic.
    if (std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1 &&
        std::abs(got.a - want.a) <= 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << got.r << ", " << got.g << ", " << got.b << ", " << got.a
                                         << "), wanted (" << want.r << ", " << want.g << ", " << want.b << ", "
                                         << want.a << ")";
}

const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
// Alpha 0, matching kBlackF: a cleared target is transparent black.
const Rgba kBlack{0, 0, 0, 0};
const float kBlueF[4] = {0, 0, 1, 1};
const float kBlackF[4] = {0, 0, 0, 0};

// A target over a view of the test's own texture; its passes are the back end's render-texture passes.
class ViewTarget : public Zirk::IRenderTarget {
public:
    ViewTarget(std::shared_ptr<Zirk::IRenderingBackend> owner, glm::ivec2 size,
               ComRef<win32::ID3D11RenderTargetView> view)
        : IRenderTarget(std::move(owner), false), size_(size), view_(std::move(view)) {}
    glm::ivec2 size() override { return size_; }
    std::unique_ptr<Zirk::IRenderPass> createRenderPass() override {
        return std::make_unique<Zirk::D3D11RenderTexturePass>(shared_from_this(), view_);
    }

private:
    glm::ivec2 size_;
    ComRef<win32::ID3D11RenderTargetView> view_;
};

// A pass made without a view: it draws into what renderTargetView answers.
class ViewOnDemandPass : public Zirk::D3D11RenderPass {
public:
    // The base class receives no view. Drawing must therefore get its view from renderTargetView,
    // and `asked` counts how often that happens.
    ViewOnDemandPass(std::shared_ptr<Zirk::IRenderTarget> target, ComRef<win32::ID3D11RenderTargetView> later)
        : D3D11RenderPass(std::move(target), nullptr), later_(std::move(later)) {}
    ComRef<win32::ID3D11RenderTargetView> renderTargetView() override {
        ++asked;
        return later_;
    }
    // Records the draw commands directly and answers with no timing function, leaving only the
    // view lookup to be observed.
    TimingFunction render(std::int32_t clearMode, bool) override {
        drawCommands(clearMode);
        return nullptr;
    }
    int asked = 0;

private:
    ComRef<win32::ID3D11RenderTargetView> later_;
};

// Steady-clock nanoseconds, the scale the timing test uses to bracket a pass's reported timestamp.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class D3DDraw : public ::testing::Test {
protected:
    // Baselines are read after the fixture's members are built, so calls() excludes the device,
    // target, view and back end creation done before the test body.
    void SetUp() override {
        win32::testing::clearD3D11Misuses();
        win32::testing::startCountingCalls();
        for (const char* name : kCounted) baseline_[name] = win32::testing::callCount(name);
    }

    // Any Direct3D misuse recorded during the test becomes a test failure.
    void TearDown() override {
        win32::testing::stopCountingCalls();
        for (const auto& m : win32::testing::d3d11Misuses())
            ADD_FAILURE() << "misuse in " << m.call << ": " << m.detail;
        win32::testing::clearD3D11Misuses();
    }

    ComRef<win32::ID3D11Texture2D> makeTexture(win32::ID3D11Device* on, int width, int height) {
        const auto desc = zirktest::textureDesc(width, height);
        ComRef<win32::ID3D11Texture2D> made;
        EXPECT_EQ(on->CreateTexture2D(&desc, nullptr, made.ReleaseAndGetAddressOf()), win32::S_OK);
        return made;
    }
    // A view with the default description over the whole texture.
    ComRef<win32::ID3D11RenderTargetView> viewOf(win32::ID3D11Texture2D* of) {
        ComRef<win32::ID3D11RenderTargetView> made;
        EXPECT_EQ(device->CreateRenderTargetView(of, nullptr, made.ReleaseAndGetAddressOf()), win32::S_OK);
        return made;
    }
    // A back end on the device of `texture`, as the compositor client makes it from an application texture.
    static std::shared_ptr<Zirk::Backend_D3D> backendFor(win32::ID3D11Texture2D* on) {
        Zirk_DX11Texture record{{Zirk_GraphicsAPI_DirectX}, on};
        return std::make_shared<Zirk::Backend_D3D_NoDisplay>(record.parent);
    }

    // A rectangle in clip space at depth 0.5, two triangles, texture coordinates (0, 0) at the top left.
    static std::vector<Zirk::Vertex> quadVertices(float left, float top, float right, float bottom) {
        // Depth 0.5. All three coordinate pairs carry the corner's texture coordinate, and alpha
        // is 1.
        auto v = [](float x, float y, float u, float w) {
            return Zirk::Vertex{{x, y, 0.5f}, {u, w}, {u, w}, {u, w}, 1.0f};
        };
        // Bottom left, top left, top right, bottom right. The indices {0, 1, 2, 2, 3, 0} make the
        // two triangles.
        return {v(left, bottom, 0, 1), v(left, top, 0, 0), v(right, top, 1, 0), v(right, bottom, 1, 1)};
    }
    std::shared_ptr<Zirk::IMesh> quad(float left = -1, float top = 1, float right = 1, float bottom = -1) {
        return backend->createMesh(quadVertices(left, top, right, bottom), {0, 1, 2, 2, 3, 0});
    }
    std::shared_ptr<Zirk::Entity_D3D> entity(Zirk::Shader shader, glm::vec4 color,
                                             std::shared_ptr<Zirk::IMesh> mesh) {
        // createEntity on this back end is expected to return an Entity_D3D, which the cast relies
        // on.
        auto made = std::static_pointer_cast<Zirk::Entity_D3D>(backend->createEntity());
        made->setShader(shader);
        made->setColor(color);
        made->setMesh(std::move(mesh));
        return made;
    }
    std::shared_ptr<Zirk::Entity_D3D> colored(glm::vec4 color, std::shared_ptr<Zirk::IMesh> mesh) {
        return entity(Zirk::Shader::PureColor, color, std::move(mesh));
    }
    std::shared_ptr<Zirk::ICamera> camera(Util::Optional<glm::ivec4> viewport = {},
                                          const glm::mat4& projection = glm::mat4(1.0f)) {
        // An empty viewport means the whole target. The projection is passed by address and
        // defaults to the identity.
        return backend->createCamera(std::move(viewport), &projection);
    }
    std::unique_ptr<Zirk::IRenderPass> pass() { return target->createRenderPass(); }
    // A pass of one camera over the whole target and the given entities.
    std::unique_ptr<Zirk::IRenderPass> passOf(std::vector<std::shared_ptr<Zirk::Entity_D3D>> entities) {
        auto made = pass();
        made->addCamera(camera());
        for (auto& e : entities) made->addEntity(e);
        return made;
    }

    // An application texture of kSize x kSize on the test's device, texel (x, y) = texel(x, y), wrapped by the
    // back end as the compositor client wraps the application's eye texture.
    std::shared_ptr<Zirk::ITexture> applicationTexture() {
        // Texels are packed the way unpack reads them: red lowest, alpha highest.
        std::vector<std::uint32_t> texels(kSize * kSize);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const Rgba t = texel(x, y);
                texels[y * kSize + x] = std::uint32_t(t.r) | std::uint32_t(t.g) << 8 | std::uint32_t(t.b) << 16 |
                                        std::uint32_t(t.a) << 24;
            }
        const auto desc = zirktest::textureDesc(kSize, kSize);
        // Row pitch is kSize * 4 bytes. Target and texture are both kSize wide, so each pixel
        // centre samples exactly one texel.
        const win32::D3D11_SUBRESOURCE_DATA init{texels.data(), kSize * 4, 0};
        // Kept in `appTexture` so the fixture holds the application's reference while the back end
        // wraps it.
        EXPECT_EQ(device->CreateTexture2D(&desc, &init, appTexture.ReleaseAndGetAddressOf()), win32::S_OK);
        Zirk_DX11Texture record{{Zirk_GraphicsAPI_DirectX}, appTexture.Get()};
        return backend->createTextureFromPointer(record.parent);
    }
    // Distinct values per position. For example, texel(1, 0) is (40, 10, 20, 200).
    static Rgba texel(int x, int y) { return Rgba{30 * x + 10, 30 * y + 10, 15 * (x + y) + 5, 200}; }

    // Clears through the context, outside any pass. Clear counts include these calls.
    void fill(const float color[4]) { context->ClearRenderTargetView(view.Get(), color); }
    std::vector<std::uint32_t> pixels() { return readPixels(device.Get(), context.Get(), targetTexture.Get()); }
    // Every pixel whose column lies in [first, last] is `inside`, every other one `outside`.
    void expectColumns(int first, int last, Rgba inside, Rgba outside) {
        const auto p = pixels();
        ASSERT_EQ(p.size(), std::size_t(kSize * kSize));
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                EXPECT_TRUE(near(p[y * kSize + x], x >= first && x <= last ? inside : outside))
                    << "at " << x << ", " << y;
    }
    // The draws recorded on the fixture's context since it was made.
    std::size_t draws() { return win32::testing::recordedDraws(context.Get()).size(); }
    // Calls since the test began.
    unsigned long calls(const char* name) { return win32::testing::callCount(name) - baseline_.at(name); }

    // Each member is built from earlier ones, so the declaration order is required. `backend` is
    // made through the target texture and therefore uses the fixture's device.
    ComRef<win32::ID3D11DeviceContext> context;  // filled by makeDevice
    ComRef<win32::ID3D11Device> device = makeDevice(&context);
    ComRef<win32::ID3D11Texture2D> targetTexture = makeTexture(device.Get(), kSize, kSize);
    ComRef<win32::ID3D11RenderTargetView> view = viewOf(targetTexture.Get());
    std::shared_ptr<Zirk::Backend_D3D> backend = backendFor(targetTexture.Get());
    std::shared_ptr<ViewTarget> target = std::make_shared<ViewTarget>(backend, glm::ivec2(kSize, kSize), view);
    // Empty until applicationTexture fills it.
    ComRef<win32::ID3D11Texture2D> appTexture;

private:
    // Every name passed to calls() must appear here.
    static constexpr const char* kCounted[] = {
        "CreateVertexShader", "CreatePixelShader", "CreateInputLayout", "CreateBuffer", "CreateBlendState",
        "CreateFence",        "CreateQuery",       "DrawIndexed",       "RSSetViewports", "OMSetRenderTargets",
        "ClearRenderTargetView"};
    std::map<std::string, unsigned long> baseline_;
};

// Shader programs ----------------------------------------------------------------------------------------------

TEST_F(D3DDraw, EachShaderIsMadeOnceAndBoundAgainOnTheNextSelection) {
    // Every one of the six shader values, selected, then another selected, then the first selected
    // again.
    for (int value = 0; value < 6; ++value) {
        const auto shader = static_cast<Zirk::Shader>(value);
        const auto before = calls("CreateVertexShader");
        const auto beforePs = calls("CreatePixelShader");
        const auto beforeLayout = calls("CreateInputLayout");
        backend->selectShader(shader);
        ComRef<win32::ID3D11VertexShader> vs;
        ComRef<win32::ID3D11PixelShader> ps;
        ComRef<win32::ID3D11InputLayout> layout;
        context->VSGetShader(vs.ReleaseAndGetAddressOf(), nullptr, nullptr);
        context->PSGetShader(ps.ReleaseAndGetAddressOf(), nullptr, nullptr);
        context->IAGetInputLayout(layout.ReleaseAndGetAddressOf());
        ASSERT_TRUE(vs && ps && layout) << "shader " << value;

        // Something else bound in between, then the same program again.
        backend->selectShader(static_cast<Zirk::Shader>((value + 1) % 6));
        backend->selectShader(shader);
        ComRef<win32::ID3D11VertexShader> vsAgain;
        ComRef<win32::ID3D11PixelShader> psAgain;
        ComRef<win32::ID3D11InputLayout> layoutAgain;
        context->VSGetShader(vsAgain.ReleaseAndGetAddressOf(), nullptr, nullptr);
        context->PSGetShader(psAgain.ReleaseAndGetAddressOf(), nullptr, nullptr);
        context->IAGetInputLayout(layoutAgain.ReleaseAndGetAddressOf());
        EXPECT_EQ(vsAgain.Get(), vs.Get()) << "shader " << value;
        EXPECT_EQ(psAgain.Get(), ps.Get()) << "shader " << value;
        EXPECT_EQ(layoutAgain.Get(), layout.Get()) << "shader " << value;
        // This shader's objects, and at most the next one's, were made once.
        const unsigned long expected = value == 0 ? 2 : value == 5 ? 0 : 1;
        EXPECT_EQ(calls("CreateVertexShader") - before, expected) << "shader " << value;
        EXPECT_EQ(calls("CreatePixelShader") - beforePs, expected) << "shader " << value;
        EXPECT_EQ(calls("CreateInputLayout") - beforeLayout, expected) << "shader " << value;
    }
}

TEST_F(D3DDraw, BuiltInBytecodeStaysAtOneAddress) {
    for (int value = 0; value < 6; ++value) {
        const auto shader = static_cast<Zirk::Shader>(value);
        // Asked for twice, the bytecode comes from the same storage both times.
        const auto first = Zirk::builtInShader(shader);
        const auto second = Zirk::builtInShader(shader);
        EXPECT_EQ(first.vertex.data, second.vertex.data);
        EXPECT_EQ(first.vertex.length, 16u);
        EXPECT_EQ(first.pixel.length, 16u);
        const auto tagV = win32::d3d11::readShaderBlob(first.vertex.data, first.vertex.length);
        const auto tagP = win32::d3d11::readShaderBlob(first.pixel.data, first.pixel.length);
        ASSERT_TRUE(tagV && tagP);
        EXPECT_EQ(tagV->stage, win32::d3d11::ShaderStage::Vertex);
        EXPECT_EQ(tagP->stage, win32::d3d11::ShaderStage::Pixel);
        // The tag read from each blob names its stage and the shader value it belongs to.
        EXPECT_EQ(tagV->shaderId, value);
        EXPECT_EQ(tagP->shaderId, value);
    }
}

TEST_F(D3DDraw, ShaderValuesOutsideTheSixAreRefusedByNumber) {
    // 6 is one past the last valid value. Refused values never reach shader creation.
    for (const std::int32_t value : {6, -1, 1000}) {
        EXPECT_EQ(messageOf([&] { backend->selectShader(static_cast<Zirk::Shader>(value)); }),
                  "Invalid shader: " + std::to_string(value));
    }
    EXPECT_EQ(calls("CreateVertexShader"), 0u);
}

TEST_F(D3DDraw, AProgramThatCannotBeMadeIsReportedAndMadeAgainNextTime) {
    struct Case {
        const char* call;
        win32::HRESULT hr;
        const char* prefix;
    };
    const Case cases[] = {
        {"CreateVertexShader", win32::E_OUTOFMEMORY, "Unable to create vertex shader: "},
        {"CreatePixelShader", win32::E_INVALIDARG, "Unable to create pixel shader: "},
        {"CreateInputLayout", win32::E_FAIL, "Unable to create input layout: "},
    };
    int value = 0;
    // Each failing call is tried on a different shader, so a program cached by an earlier case
    // cannot hide the failure.
    for (const Case& c : cases) {
        const auto shader = static_cast<Zirk::Shader>(value++);
        win32::testing::failNextCalls(c.call, static_cast<win32::DWORD>(c.hr));
        EXPECT_EQ(messageOf([&] { backend->selectShader(shader); }), c.prefix + hresultText(c.hr));
        const auto before = calls(c.call);
        backend->selectShader(shader);
        // Exactly one new call of the failed step. The failed program was not kept, and the retry
        // built it.
        EXPECT_EQ(calls(c.call) - before, 1u) << c.call << ": the failed program must not have been kept";
        ComRef<win32::ID3D11VertexShader> vs;
        context->VSGetShader(vs.ReleaseAndGetAddressOf(), nullptr, nullptr);
        EXPECT_TRUE(vs) << c.call;
    }
}

// A Create call that answers success but hands out no object fails the program as well, with the text of
// what the call answered.
TEST_F(D3DDraw, AProgramWhoseCreateCallHandsOutNothingNamesTheCallsAnswer) {
    const struct {
        const char* call;
        const char* prefix;
    } calls[] = {
        {"CreateVertexShader", "Unable to create vertex shader: "},
        {"CreatePixelShader", "Unable to create pixel shader: "},
        {"CreateInputLayout", "Unable to create input layout: "},
    };
    // Three calls with two answers each use shaders 0 to 5, one per attempt, so no attempt meets a
    // program already built.
    int value = 0;
    for (const auto& c : calls) {
        for (const win32::HRESULT answer : {win32::S_OK, win32::S_FALSE}) {
            const auto shader = static_cast<Zirk::Shader>(value++);
            win32::testing::failNextCalls(c.call, static_cast<win32::DWORD>(answer));
            // The message carries the text of the success code itself, since no failure code
            // exists here.
            EXPECT_EQ(messageOf([&] { backend->selectShader(shader); }), c.prefix + hresultText(answer)) << c.call;
        }
    }
}

// Entities and meshes --------------------------------------------------------------------------------------------

TEST_F(D3DDraw, PureColorFillsTheTarget) {
    fill(kBlackF);
    // One quad over the whole clip space, in green, as a single draw.
    passOf({colored({0, 1, 0, 1}, quad())})->executeAndWait(0);
    expectColumns(0, kSize - 1, kGreen, kGreen);
    EXPECT_EQ(draws(), 1u);
}

TEST_F(D3DDraw, CameraAndEntityTransformsPlaceTheQuad) {
    // A quad over columns 0 and 1, moved by the camera's projection, the entity's and its parent's positions.
    struct Case {
        const char* name;
        float projectionX;
        float parentX;  // the quad's entity is a child of a parent without mesh when not 0
        float entityX;
        int firstColumn;
    };
    // A projection shift of 0.5 moves the quad two columns and an entity position of 1 moves it
    // four. With a parent, the child's 1 adds to the parent's 0.5 for six columns.
    const Case cases[] = {
        {"unmoved", 0, 0, 0, 0},
        {"camera", 0.5f, 0, 0, 2},
        {"entity", 0, 0, 1.0f, 4},
        {"camera and entity", 0.5f, 0, 1.0f, 6},
        {"parent and child", 0, 0.5f, 1.0f, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(kBlackF);
        auto drawn = colored({1, 0, 0, 1}, quad(-1, 1, -0.5f, -1));
        drawn->transform().position.x = c.entityX;
        // The test recomputes the model matrix after each position change, before drawing.
        drawn->transform().updateModelMatrix();
        std::shared_ptr<Zirk::Entity_D3D> top = drawn;
        if (c.parentX != 0) {
            // The parent has no mesh, so it draws nothing. Its blue never appears, and only the
            // position it passes on shows.
            top = colored({0, 0, 1, 1}, nullptr);
            top->transform().position.x = c.parentX;
            top->transform().updateModelMatrix();
            top->addChild(drawn);
        }
        auto p = pass();
        p->addCamera(camera({}, glm::translate(glm::mat4(1.0f), glm::vec3(c.projectionX, 0, 0))));
        p->addEntity(top);
        p->executeAndWait(0);
        expectColumns(c.firstColumn, c.firstColumn + 1, kRed, kBlack);
    }
}

TEST_F(D3DDraw, ConstantBufferHoldsTheMatricesRowByRowThenTheColour) {
    glm::mat4 projection(1.0f);
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) projection[col][row] = float(1 + row * 4 + col) / 16.0f;
    auto drawn = colored({0.25f, 0.5f, 0.75f, 1}, quad());
    drawn->transform().position = {1, 2, 3};
    drawn->transform().scale = {2, 3, 4};
    drawn->transform().updateModelMatrix();
    auto p = pass();
    auto cam = camera({}, projection);
    p->addCamera(cam);
    p->addEntity(drawn);
    p->executeAndWait(0);

    ComRef<win32::ID3D11Buffer> bound;
    context->VSGetConstantBuffers(0, 1, bound.ReleaseAndGetAddressOf());
    ASSERT_TRUE(bound);
    win32::D3D11_BUFFER_DESC desc{};
    bound->GetDesc(&desc);
    // 144 bytes is 36 floats: two 4x4 matrices, then the colour.
    EXPECT_EQ(desc.ByteWidth, 144u);
    EXPECT_EQ(desc.Usage, win32::D3D11_USAGE_DEFAULT);
    EXPECT_EQ(desc.BindFlags, win32::UINT(win32::D3D11_BIND_CONSTANT_BUFFER));
    EXPECT_EQ(desc.CPUAccessFlags, 0u);
    // The bound buffer has default usage and no CPU access, so it is copied to a staging buffer
    // before it can be read.
    const win32::D3D11_BUFFER_DESC stagingDesc{144, win32::D3D11_USAGE_STAGING, 0, win32::D3D11_CPU_ACCESS_READ, 0, 0};
    ComRef<win32::ID3D11Buffer> staging;
    ASSERT_EQ(device->CreateBuffer(&stagingDesc, nullptr, staging.ReleaseAndGetAddressOf()), win32::S_OK);
    context->CopyResource(staging.Get(), bound.Get());
    win32::D3D11_MAPPED_SUBRESOURCE mapped{};
    ASSERT_EQ(context->Map(staging.Get(), 0, win32::D3D11_MAP_READ, 0, &mapped), win32::S_OK);
    float got[36];
    std::memcpy(got, mapped.pData, sizeof got);
    context->Unmap(staging.Get(), 0);

    const glm::mat4 model = drawn->transform().model;
    const glm::mat4 mvp = cam->projection * cam->view * model;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            // glm stores matrices by column, so element [col][row] is compared with the buffer's
            // row-major position row * 4 + col.
            EXPECT_FLOAT_EQ(got[row * 4 + col], mvp[col][row]) << "mvp row " << row << " column " << col;
            EXPECT_FLOAT_EQ(got[16 + row * 4 + col], model[col][row]) << "model row " << row << " column " << col;
        }
    EXPECT_FLOAT_EQ(got[32], 0.25f);
    EXPECT_FLOAT_EQ(got[33], 0.5f);
    EXPECT_FLOAT_EQ(got[34], 0.75f);
    EXPECT_FLOAT_EQ(got[35], 1.0f);
}

TEST_F(D3DDraw, VisibilityDecidesWhetherTheEntityAndItsChildrenAreDrawn) {
    struct Case {
        std::uint32_t visibility;
        Rgba left;   // the parent's half
        Rgba right;  // the child's half
        std::size_t draws;
    };
    // Visibility 1 hides only the parent, and its child is still drawn. 2 and 7 hide both.
    const Case cases[] = {
        {0, kGreen, kRed, 2},
        {1, kBlack, kRed, 1},
        {2, kBlack, kBlack, 0},
        {7, kBlack, kBlack, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("visibility " + std::to_string(c.visibility));
        fill(kBlackF);
        auto parent = colored({0, 1, 0, 1}, quad(-1, 1, 0, -1));
        parent->setVisibility(c.visibility);
        parent->addChild(colored({1, 0, 0, 1}, quad(0, 1, 1, -1)));
        const auto before = draws();
        passOf({parent})->executeAndWait(0);
        EXPECT_EQ(draws() - before, c.draws);
        const auto p = pixels();
        // Pixel 0 lies in the parent's left half, and the last pixel in the child's right half.
        EXPECT_TRUE(near(p[0], c.left));
        EXPECT_TRUE(near(p[kSize * kSize - 1], c.right));
    }
}

TEST_F(D3DDraw, BlendModeZeroUnbindsOneBlendsAndOthersKeepTheBoundState) {
    // The application's blend state: red channel only.
    win32::D3D11_BLEND_DESC redOnlyDesc{};
    // Blending off and write mask 0x1, so a draw under this state changes only red.
    redOnlyDesc.RenderTarget[0] = {0,
                                   win32::D3D11_BLEND_ONE,
                                   win32::D3D11_BLEND_ZERO,
                                   win32::D3D11_BLEND_OP_ADD,
                                   win32::D3D11_BLEND_ONE,
                                   win32::D3D11_BLEND_ZERO,
                                   win32::D3D11_BLEND_OP_ADD,
                                   0x1};
    ComRef<win32::ID3D11BlendState> redOnly;
    ASSERT_EQ(device->CreateBlendState(&redOnlyDesc, redOnly.ReleaseAndGetAddressOf()), win32::S_OK);

    struct Case {
        std::int32_t mode;
        bool applicationState;
        Rgba want;  // (1, 0, 0, 0.5) drawn over blue
    };
    // (1, 0, 0, 0.5) over blue. Mode 0 unbinds, writing (255, 0, 0, 128). Mode 1 blends rgb half
    // and half to (128, 0, 128), and its alpha takes the larger value, 255. Other modes keep what
    // is bound: red-only leaves the blue and alpha, and no state at all writes the source
    // unchanged.
    const Case cases[] = {
        {0, true, {255, 0, 0, 128}},
        {1, true, {128, 0, 128, 255}},
        {2, true, {255, 0, 255, 255}},
        {2, false, {255, 0, 0, 128}},
        {-3, true, {255, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blend mode " + std::to_string(c.mode) + (c.applicationState ? " over red-only" : ""));
        fill(kBlueF);
        // The application's state, or none, with a null blend factor and a full sample mask.
        context->OMSetBlendState(c.applicationState ? redOnly.Get() : nullptr, nullptr, 0xffffffffu);
        auto drawn = colored({1, 0, 0, 0.5f}, quad());
        drawn->setBlendMode(c.mode);
        passOf({drawn})->executeAndWait(0);
        expectColumns(0, kSize - 1, c.want, c.want);
        ComRef<win32::ID3D11BlendState> bound;
        win32::UINT mask = 0;
        context->OMGetBlendState(bound.ReleaseAndGetAddressOf(), nullptr, &mask);
        win32::ID3D11BlendState* const wantBound = c.mode == 0   ? nullptr
                                                   : c.mode == 1 ? backend->alphaBlendState.Get()
                                                   : c.applicationState ? redOnly.Get()
                                                                        : nullptr;
        EXPECT_EQ(bound.Get(), wantBound);
        // Whichever state is bound, the sample mask stays all ones.
        EXPECT_EQ(mask, 0xffffffffu);
    }
}

TEST_F(D3DDraw, AlphaBlendStateIsMadeOnceFromItsDescription) {
    const auto before = calls("CreateBlendState");
    auto drawn = colored({1, 0, 0, 0.5f}, quad());
    drawn->setBlendMode(1);
    auto p = passOf({drawn});
    p->executeAndWait(0);
    // Two passes, but the alpha blend state is created only once.
    p->executeAndWait(0);
    EXPECT_EQ(calls("CreateBlendState") - before, 1u);
    ASSERT_TRUE(backend->alphaBlendState);

    win32::D3D11_BLEND_DESC want{};
    auto& rt = want.RenderTarget[0];
    rt.BlendEnable = 1;
    rt.SrcBlend = win32::D3D11_BLEND_SRC_ALPHA;
    rt.DestBlend = win32::D3D11_BLEND_INV_SRC_ALPHA;
    rt.BlendOp = win32::D3D11_BLEND_OP_ADD;
    rt.SrcBlendAlpha = win32::D3D11_BLEND_ONE;
    rt.DestBlendAlpha = win32::D3D11_BLEND_ONE;
    rt.BlendOpAlpha = win32::D3D11_BLEND_OP_MAX;
    rt.RenderTargetWriteMask = 0xF;
    win32::D3D11_BLEND_DESC got{};
    backend->alphaBlendState->GetDesc(&got);
    // The whole description is compared, including the fields left at zero.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
}

TEST_F(D3DDraw, AMeshWithoutIndicesHasNoBuffersAndDrawsNothing) {
    fill(kBlackF);
    const auto buffersBefore = calls("CreateBuffer");
    // Without indices, no buffer is made at all, not even the vertex buffer.
    auto mesh = backend->createMesh(quadVertices(-1, 1, 1, -1), {});
    EXPECT_EQ(calls("CreateBuffer"), buffersBefore);
    EXPECT_EQ(std::static_pointer_cast<Zirk::Mesh_D3D>(mesh)->indexCount(), 0u);
    auto drawn = colored({1, 0, 0, 1}, mesh);
    const auto drawsBefore = draws();
    passOf({drawn})->executeAndWait(0);
    EXPECT_EQ(draws(), drawsBefore);
    EXPECT_EQ(calls("DrawIndexed"), 0u);
    expectColumns(0, kSize - 1, kBlack, kBlack);

    // With indices: one vertex and one index buffer.
    const auto withIndices = calls("CreateBuffer");
    // A quad with indices makes one vertex buffer and one index buffer.
    quad();
    EXPECT_EQ(calls("CreateBuffer") - withIndices, 2u);
}

TEST_F(D3DDraw, BuffersThatCannotBeMadeAreReportedWithTheCallsName) {
    const auto text = "CreateBuffer: " + hresultText(win32::E_OUTOFMEMORY);
    win32::testing::failNextCalls("CreateBuffer", static_cast<win32::DWORD>(win32::E_OUTOFMEMORY));
    // createEntity makes a buffer of its own. Its failure carries the same text as a mesh's.
    EXPECT_EQ(messageOf([&] { backend->createEntity(); }), text);
    win32::testing::failNextCalls("CreateBuffer", static_cast<win32::DWORD>(win32::E_OUTOFMEMORY));
    EXPECT_EQ(messageOf([&] { quad(); }), text);
    // Indices but no vertices: a vertex buffer of no bytes is not a buffer.
    EXPECT_EQ(messageOf([&] { backend->createMesh({}, {0, 1, 2}); }), "CreateBuffer: " + hresultText(win32::E_INVALIDARG));
}

TEST_F(D3DDraw, ABlendStateThatCannotBeMadeIsReportedAndMadeOnTheNextDraw) {
    auto drawn = colored({1, 0, 0, 0.5f}, quad());
    drawn->setBlendMode(1);
    auto p = passOf({drawn});
    win32::testing::failNextCalls("CreateBlendState", static_cast<win32::DWORD>(win32::E_OUTOFMEMORY));
    EXPECT_EQ(messageOf([&] { p->render(0, false); }), "CreateBlendState: " + hresultText(win32::E_OUTOFMEMORY));
    // After the failed creation, no state is kept.
    EXPECT_FALSE(backend->alphaBlendState);
    // The next render makes the state.
    p->render(0, false);
    EXPECT_TRUE(backend->alphaBlendState);
}

TEST_F(D3DDraw, ObjectsThatAreNotThisBackEndsAreRefusedBeforeAnythingIsDrawn) {
    ComRef<win32::ID3D11DeviceContext> otherContext;
    auto otherDevice = makeDevice(&otherContext);
    auto otherTexture = makeTexture(otherDevice.Get(), 4, 4);
    // A second back end on a device of its own, the source of the objects that belong elsewhere.
    auto other = backendFor(otherTexture.Get());

    struct Case {
        const char* name;
        std::function<void(Zirk::Entity_D3D&)> spoil;
        const char* error;
    };
    const char* meshError = "Entity mesh is not a mesh of its Direct3D 11 back end";
    const char* textureError = "Entity texture is not a texture of its Direct3D 11 back end";
    const Case cases[] = {
        {"mesh of another back end",
         [&](Zirk::Entity_D3D& e) { e.setMesh(other->createMesh(quadVertices(-1, 1, 1, -1), {0, 1, 2})); },
         meshError},
        {"mesh of another kind",
         [&](Zirk::Entity_D3D& e) {
             // A mesh tied to this back end, but not a Direct3D 11 mesh, refused with the same
             // message.
             e.setMesh(std::make_shared<zirktest::FakeMesh>(backend, quadVertices(-1, 1, 1, -1),
                                                            std::vector<std::uint32_t>{0, 1, 2}));
         },
         meshError},
        {"texture of another back end",
         [&](Zirk::Entity_D3D& e) {
             Zirk_DX11Texture record{{Zirk_GraphicsAPI_DirectX}, otherTexture.Get()};
             e.setTexture(other->createTextureFromPointer(record.parent));
         },
         textureError},
        {"texture of another kind",
         [&](Zirk::Entity_D3D& e) { e.setTexture(std::make_shared<zirktest::FakeTexture>(backend)); }, textureError},
        {"child of another kind",
         [&](Zirk::Entity_D3D& e) { e.addChild(std::make_shared<zirktest::FakeEntity>(backend)); },
         "Entity child is not an entity of its Direct3D 11 back end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(kBlackF);
        auto drawn = colored({1, 0, 0, 1}, quad());
        c.spoil(*drawn);
        const auto before = draws();
        EXPECT_EQ(messageOf([&] { passOf({drawn})->render(0, false); }), c.error);
        // For mesh and texture the refusal comes before any draw, so the target stays black. The
        // child case checks only the message.
        if (std::string(c.name).rfind("child", 0) != 0) {
            EXPECT_EQ(draws(), before);
            expectColumns(0, kSize - 1, kBlack, kBlack);
        }
    }
    // Nothing was drawn on the other back end's context either.
    EXPECT_TRUE(win32::testing::recordedDraws(otherContext.Get()).empty());
}

// The built-in shaders, drawn ---------------------------------------------------------------------------------------

// Vertices of a quad over the whole target whose three coordinate pairs and alpha are given per corner from
// the corner's own coordinate (u, v) in 0..1.
std::vector<Zirk::Vertex> fullQuad(const std::function<Zirk::Vertex(float u, float v)>& at) {
    std::vector<Zirk::Vertex> vertices;
    // The same corner order as quadVertices. Whatever position `at` returns is overwritten: u from
    // 0 to 1 maps x from -1 to 1, and v from 0 to 1 maps y from 1 to -1.
    const float corners[4][2] = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};
    for (const auto& c : corners) {
        Zirk::Vertex vertex = at(c[0], c[1]);
        vertex.pos = {c[0] * 2 - 1, 1 - c[1] * 2, 0.5f};
        vertices.push_back(vertex);
    }
    return vertices;
}

TEST_F(D3DDraw, TexturedShadersDrawWhatTheyCompute) {
    // One texel in texture coordinates, 1/8.
    const float step = 1.0f / kSize;
    struct Case {
        const char* name;
        Zirk::Shader shader;
        glm::vec4 color;
        std::function<Zirk::Vertex(float, float)> vertex;
        std::function<Rgba(int x, int y)> want;
        int rows;  // rows checked from the top
    };
    // Rounds to nearest, matching an 8-bit result.
    auto scale = [](int channel, float by) { return int(channel * by + 0.5f); };
    const Case cases[] = {
        {"PureTexture: the texture times the colour", Zirk::Shader::PureTexture, {1, 0.5f, 0.25f, 1},
         [](float u, float v) { return Zirk::Vertex{{}, {u, v}, {0, 0}, {0, 0}, 1}; },
         [&](int x, int y) {
             const Rgba t = texel(x, y);
             // For example, texel(1, 0) = (40, 10, 20, 200) times (1, 0.5, 0.25, 1) gives (40, 5,
             // 5, 200).
             return Rgba{t.r, scale(t.g, 0.5f), scale(t.b, 0.25f), t.a};
         },
         kSize},
        {"ChromaticAberration: each channel from its own coordinate, times alpha, opaque",
         Zirk::Shader::ChromaticAberration, {1, 1, 1, 1},
         [step](float u, float v) { return Zirk::Vertex{{}, {u, v}, {u, v + step}, {u, v}, 0.5f}; },
         [&](int x, int y) {
             return Rgba{scale(texel(x, y).r, 0.5f), scale(texel(x, y + 1).g, 0.5f), scale(texel(x, y).b, 0.5f), 255};
         },
         kSize - 1},
        {"Text: the glyph colour from the vertex, coverage from the texture's red times the colour's alpha",
         Zirk::Shader::Text, {0, 0, 0, 0.5f},
         [](float u, float v) { return Zirk::Vertex{{}, {u, v}, {1.0f, 0.5f}, {0.25f, 0}, 1}; },
         [&](int x, int y) { return Rgba{255, 128, 64, scale(texel(x, y).r, 0.5f)}; },
         kSize},
    };
    auto texture = applicationTexture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(kBlackF);
        auto drawn = entity(c.shader, c.color, backend->createMesh(fullQuad(c.vertex), {0, 1, 2, 2, 3, 0}));
        drawn->setTexture(texture);
        passOf({drawn})->executeAndWait(0);
        const auto p = pixels();
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < kSize; ++x) EXPECT_TRUE(near(p[y * kSize + x], c.want(x, y))) << "at " << x << ", " << y;
    }
}

TEST_F(D3DDraw, SkyboxSamplesTheCubeFaceOfEachDirection) {
    // Faces +X, -X, +Y, -Y, +Z, -Z in solid colours.
    const Rgba faces[6] = {{255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                           {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}};
    // Six 2x2 RGBA8 layers, one solid colour per face, so any sample within a face gives that
    // face's colour.
    Zirk::Image cube(Zirk::kPixelFormatRGBA8, {2, 2}, 6);
    for (int face = 0; face < 6; ++face)
        for (int i = 0; i < 4; ++i) {
            std::uint8_t* texel = cube.layer(face) + 4 * i;
            texel[0] = std::uint8_t(faces[face].r), texel[1] = std::uint8_t(faces[face].g);
            texel[2] = std::uint8_t(faces[face].b), texel[3] = std::uint8_t(faces[face].a);
        }
    auto texture = backend->createTexture();
    texture->loadImage(cube);
    auto drawn = entity(Zirk::Shader::Skybox, {1, 1, 1, 1}, quad());
    drawn->setTexture(texture);
    fill(kBlackF);
    passOf({drawn})->executeAndWait(0);
    // The direction is the quad's position (x, y, 0.5): the middle looks along +Z, the edges sideways.
    const auto p = pixels();
    // Pixel (4, 3) is at x = y = 0.125 with z = 0.5, so +Z dominates. Each edge pixel has x or y
    // at ±0.875, which beats z.
    EXPECT_TRUE(near(p[3 * kSize + 4], faces[4])) << "middle";
    EXPECT_TRUE(near(p[3 * kSize + 7], faces[0])) << "right edge";
    EXPECT_TRUE(near(p[4 * kSize + 0], faces[1])) << "left edge";
    EXPECT_TRUE(near(p[0 * kSize + 3], faces[2])) << "top edge";
    EXPECT_TRUE(near(p[7 * kSize + 4], faces[3])) << "bottom edge";
}

TEST_F(D3DDraw, ChaperoneFadesWithDistanceFromTheCentre) {
    auto texture = applicationTexture();
    // The wall's normal (texG.x, texG.y, texB.x) is +Z; every point lies 0.5 in front of the centre.
    auto drawn = entity(Zirk::Shader::Chaperone, {1, 1, 1, 1},
                        backend->createMesh(fullQuad([](float u, float v) {
                                                return Zirk::Vertex{{}, {u, v}, {0, 0}, {1, 0}, 1};
                                            }),
                                            {0, 1, 2, 2, 3, 0}));
    drawn->setTexture(texture);
    fill(kBlackF);
    passOf({drawn})->executeAndWait(0);
    const auto p = pixels();
    // 0.2 - 0.2 * min(0.75, 1) = 0.05, the smallest alpha expected.
    const double fade = 0.2 - 0.2 * std::min(2.5 * (0.5 - 0.2), 1.0);
    for (const auto& at : {std::pair<int, int>{3, 4}, {0, 0}, {7, 2}}) {
        const double x = (at.first + 0.5) / kSize * 2 - 1, y = 1 - (at.second + 0.5) / kSize * 2;
        // At (3, 4), x = y = -0.125, so the root is about 0.530 and alpha about 0.337, or 86. At
        // (0, 0) the formula goes negative, so the floor of 0.05 gives 13.
        const double alpha = std::max(1 - 1.25 * std::sqrt(x * x + y * y + 0.25), fade);
        const Rgba t = texel(at.first, at.second);
        EXPECT_TRUE(near(p[at.second * kSize + at.first], Rgba{t.r, t.g, t.b, int(alpha * 255 + 0.5)}))
            << "at " << at.first << ", " << at.second;
    }
}

TEST_F(D3DDraw, WhatARenderTexturesPassDrewIsSampledByTheNext) {
    auto renderTexture = backend->createRenderTexture(kSize, kSize, Zirk::SharedTextureAccess::None);
    renderTexture->setClearColor({0, 0, 1, 1});
    auto first = renderTexture->createRenderPass();
    first->addCamera(camera());
    first->addEntity(colored({0, 1, 0, 1}, quad(-1, 1, 0, -1)));
    // Clear mode 1 fills the render texture with its blue clear colour before green covers the
    // left half.
    first->executeAndWait(1);

    auto sampled = entity(Zirk::Shader::PureTexture, {1, 1, 1, 1}, quad());
    sampled->setTexture(renderTexture->texture());
    fill(kBlackF);
    passOf({sampled})->executeAndWait(0);
    // Sampled onto the target, columns 0 to 3 come out green and 4 to 7 blue.
    expectColumns(0, kSize / 2 - 1, kGreen, kBlue);
}

// The render pass ------------------------------------------------------------------------------------------------

TEST_F(D3DDraw, OnlyClearModeOneClearsToTheTargetsClearColour) {
    struct Case {
        std::int32_t mode;
        bool green;  // clear colour set to green first
        Rgba want;   // over blue
    };
    // Only mode 1 clears. A clear colour of (1, 1, 1, 1) or green shows which colour was used.
    // Modes 0, 2 and -1 leave the blue fill.
    const Case cases[] = {
        {0, false, kBlue}, {1, false, {255, 255, 255, 255}}, {1, true, kGreen}, {2, true, kBlue}, {-1, true, kBlue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("clear mode " + std::to_string(c.mode));
        fill(kBlueF);
        // Both branches set a colour, so no case depends on a default clear colour.
        target->setClearColor(c.green ? glm::vec4(0, 1, 0, 1) : glm::vec4(1, 1, 1, 1));
        pass()->executeAndWait(c.mode);
        expectColumns(0, kSize - 1, c.want, c.want);
    }
}

TEST_F(D3DDraw, AViewportIsSetOncePerChangeAndNeverEmpty) {
    using Rect = Util::Optional<glm::ivec4>;
    struct Case {
        const char* name;
        std::vector<Rect> cameras;
        unsigned long sets;
        win32::D3D11_VIEWPORT last;  // bound afterwards
    };
    const win32::D3D11_VIEWPORT application{1, 1, 2, 2, 0, 1};
    // A viewport is set only when it differs from the last one the pass set. An empty rectangle is
    // skipped and leaves the application's viewport. Viewports the pass sets have MinDepth and
    // MaxDepth both 0.
    const Case cases[] = {
        {"one camera without rectangle", {Rect{}}, 1, {0, 0, 8, 8, 0, 0}},
        {"the same rectangle twice", {Rect(glm::ivec4(0, 0, 4, 8)), Rect(glm::ivec4(0, 0, 4, 8))}, 1, {0, 0, 4, 8, 0, 0}},
        {"the whole target given and implied", {Rect(glm::ivec4(0, 0, 8, 8)), Rect{}}, 1, {0, 0, 8, 8, 0, 0}},
        {"three changes",
         {Rect(glm::ivec4(0, 0, 4, 8)), Rect(glm::ivec4(4, 2, 8, 8)), Rect(glm::ivec4(0, 0, 4, 8))},
         3,
         {0, 0, 4, 8, 0, 0}},
        // (left, top, right, bottom): the size is right - left by bottom - top.
        {"a rectangle off the origin", {Rect(glm::ivec4(3, 2, 7, 8))}, 1, {3, 2, 4, 6, 0, 0}},
        {"an empty rectangle", {Rect(glm::ivec4(0, 0, 0, 0))}, 0, application},
        {"empty then whole", {Rect(glm::ivec4(0, 0, 0, 0)), Rect{}}, 1, {0, 0, 8, 8, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebound each case, so the "empty" cases can show it was left untouched.
        context->RSSetViewports(1, &application);
        auto p = pass();
        for (const auto& rect : c.cameras) {
            p->addCamera(camera(rect));
            p->addEntity(colored({1, 0, 0, 1}, quad()));
        }
        const auto before = calls("RSSetViewports");
        p->executeAndWait(0);
        EXPECT_EQ(calls("RSSetViewports") - before, c.sets);
        win32::UINT count = 1;
        win32::D3D11_VIEWPORT bound{};
        context->RSGetViewports(&count, &bound);
        EXPECT_EQ(count, 1u);
        // The whole viewport is compared bytewise, depth range included.
        EXPECT_EQ(std::memcmp(&bound, &c.last, sizeof bound), 0)
            << bound.TopLeftX << ' ' << bound.TopLeftY << ' ' << bound.Width << ' ' << bound.Height << ' '
            << bound.MinDepth << ' ' << bound.MaxDepth;
    }
}

TEST_F(D3DDraw, AnEntityBeforeAnyCameraDrawsWithTheIdentityInTheBoundViewport) {
    fill(kBlackF);
    const win32::D3D11_VIEWPORT application{0, 0, 8, 8, 0, 1};
    context->RSSetViewports(1, &application);
    auto p = pass();
    p->addEntity(colored({1, 0, 0, 1}, quad(-1, 1, -0.5f, -1)));
    p->executeAndWait(0);
    // The only set is the test's own: the pass set no viewport of its own.
    EXPECT_EQ(calls("RSSetViewports"), 1u);  // the application's
    // With the identity transform, the quad keeps columns 0 and 1.
    expectColumns(0, 1, kRed, kBlack);
}

TEST_F(D3DDraw, TheApplicationsCullingAndScissorDoNotReachThePass) {
    struct Case {
        const char* name;
        win32::D3D11_CULL_MODE cull;
        bool scissor;
    };
    // Either cull mode would drop one side, and a one-pixel scissor would clip all but one pixel.
    // A fully red target shows none of them applied.
    const Case cases[] = {
        {"back faces culled", win32::D3D11_CULL_BACK, false},
        {"front faces culled", win32::D3D11_CULL_FRONT, false},
        {"one-pixel scissor", win32::D3D11_CULL_NONE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(kBlackF);
        win32::D3D11_RASTERIZER_DESC desc{};
        desc.FillMode = win32::D3D11_FILL_SOLID;
        desc.CullMode = c.cull;
        desc.DepthClipEnable = 1;
        desc.ScissorEnable = c.scissor;
        ComRef<win32::ID3D11RasterizerState> application;
        ASSERT_EQ(device->CreateRasterizerState(&desc, application.ReleaseAndGetAddressOf()), win32::S_OK);
        context->RSSetState(application.Get());
        const win32::D3D11_RECT scissor{0, 0, 1, 1};
        context->RSSetScissorRects(1, &scissor);

        // Saves the application's rasterizer state, so the restore below can bring it back after
        // the pass changes it.
        backend->CacheState();
        passOf({colored({1, 0, 0, 1}, quad())})->executeAndWait(0);
        backend->RestoreState();

        expectColumns(0, kSize - 1, kRed, kRed);
        ComRef<win32::ID3D11RasterizerState> bound;
        context->RSGetState(bound.ReleaseAndGetAddressOf());
        // The application's own state is bound again after the restore.
        EXPECT_EQ(bound.Get(), application.Get());
    }
}

TEST_F(D3DDraw, APassWithoutAViewFailsBeforeBindingOrClearingAnything) {
    fill(kBlueF);
    win32::ID3D11RenderTargetView* const applicationViews[] = {view.Get()};
    // The application's view stays bound, since the failed pass must not touch it.
    context->OMSetRenderTargets(1, applicationViews, nullptr);
    auto empty = std::make_shared<ViewTarget>(backend, glm::ivec2(kSize, kSize), nullptr);
    auto p = empty->createRenderPass();
    p->addCamera(camera());
    p->addEntity(colored({1, 0, 0, 1}, quad()));
    const auto binds = calls("OMSetRenderTargets");
    // Clear mode 1 and timing are both requested, and the pass still fails before either happens.
    EXPECT_EQ(messageOf([&] { p->render(1, true); }), "No render target view to draw into");
    EXPECT_EQ(calls("OMSetRenderTargets"), binds);
    // One clear: the test's own fill, none from the pass.
    EXPECT_EQ(calls("ClearRenderTargetView"), 1u);  // the test's fill
    EXPECT_EQ(calls("DrawIndexed"), 0u);
    expectColumns(0, kSize - 1, kBlue, kBlue);
}

TEST_F(D3DDraw, APassWithoutAViewOfItsOwnDrawsIntoTheOneItIsGiven) {
    fill(kBlackF);
    auto p = std::make_unique<ViewOnDemandPass>(target, view);
    p->addCamera(camera());
    p->addEntity(colored({0, 1, 0, 1}, quad()));
    p->render(0, false);
    // One render asks for the view once.
    EXPECT_EQ(p->asked, 1);
    expectColumns(0, kSize - 1, kGreen, kGreen);
}

TEST_F(D3DDraw, WithoutTimingThePassAnswersNothingAndMakesNoFence) {
    auto p = passOf({colored({1, 0, 0, 1}, quad())});
    // Without timing the pass returns an empty function. No fence or query is made.
    EXPECT_FALSE(p->render(0, false));
    EXPECT_EQ(calls("CreateFence"), 0u);
    EXPECT_EQ(calls("CreateQuery"), 0u);
    EXPECT_EQ(draws(), 1u);
}

TEST_F(D3DDraw, TimingWaitsOnAFenceMadeAfterTheDrawing) {
    struct Case {
        const char* name;
        bool device5;       // the deferrable fence; else the event query
        bool fenceFails;    // no fence at all
        const char* madeBy;
    };
    const Case cases[] = {
        {"fence", true, false, "CreateFence"},
        {"event query", false, false, "CreateQuery"},
        {"no fence", true, true, "CreateFence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A back end of its own per case: the interface probes are made once per back end.
        auto caseTexture = makeTexture(device.Get(), kSize, kSize);
        win32::testing::setDeviceInterfaces(device.Get(), {true, c.device5, true});
        auto caseBackend = backendFor(caseTexture.Get());
        // The pass draws into the fixture's view, on the same device as this case's back end.
        auto caseTarget = std::make_shared<ViewTarget>(caseBackend, glm::ivec2(kSize, kSize), view);
        auto p = caseTarget->createRenderPass();
        auto drawn = std::static_pointer_cast<Zirk::Entity_D3D>(caseBackend->createEntity());
        drawn->setShader(Zirk::Shader::PureColor);
        drawn->setMesh(caseBackend->createMesh(quadVertices(-1, 1, 1, -1), {0, 1, 2, 2, 3, 0}));
        p->addCamera(caseBackend->createCamera({}, nullptr));
        p->addEntity(drawn);

        for (int frame = 0; frame < 2; ++frame) {
            const auto made = calls(c.madeBy);
            const auto drawsBefore = draws();
            // Injected every frame, so each render's fence creation fails.
            if (c.fenceFails) win32::testing::failNextCalls("CreateFence", static_cast<win32::DWORD>(win32::E_FAIL));
            const auto before = nowNs();
            auto timing = p->render(0, true);
            // A timing function comes back even when no fence could be made.
            ASSERT_TRUE(timing);
            EXPECT_EQ(draws() - drawsBefore, 1u);
            EXPECT_EQ(calls(c.madeBy) - made, 1u);
            const auto info = timing();
            const auto after = nowNs();
            // The reported timestamp falls between the readings taken just before the render and
            // just after calling the timing function.
            EXPECT_GE(info.timestamp, before);
            EXPECT_LE(info.timestamp, after);
            // The first frame reports an interval of 0. Later frames report a non-negative
            // interval, and every interval stays at or below 50000.
            if (frame == 0) EXPECT_EQ(info.interval, 0);
            else EXPECT_GE(info.interval, 0);
            EXPECT_LE(info.interval, 50000);
        }
    }
}

}  // namespace
