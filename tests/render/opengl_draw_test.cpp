// The OpenGL back end's objects on Mesa: texture uploads read back, the application's textures, fences,
// meshes, and passes drawn into a framebuffer of the test and read back; the application's state around
// all of it.
#include "render/ICamera.h"
#include "render/IEntity.h"
#include "render/IFence.h"
#include "render/IRenderPass.h"
#include "render/IRenderTarget.h"
#include "render/Image.h"
#include "render/TextureRef.h"
#include "render/opengl/GlDraw.h"
#include "render/opengl/GlFunctions.h"
#include "render/opengl/GlObjects.h"
#include "render/opengl/GlShaderProgram.h"
#include "support/LogCapture.h"

#include "GlFixture.h"
#include "GlTargets.h"

#include "support/Expect.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zirktest;
using Zirk::GlContext;
using Zirk::GlTextureType;
using Zirk::Image;
using Zirk::Texture_OGL;


// The texture's level 0 (face `target`) as `format` bytes, rows bottom-up.
std::vector<std::uint8_t> readTexture(GLenum bindTarget, GLuint name, GLenum target, GLenum format, std::size_t bytes) {
    std::vector<std::uint8_t> pixels(bytes);
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindTexture")(bindTarget, name);
    testGl<void(APIENTRY*)(GLenum, GLint)>("glPixelStorei")(GL_PACK_ALIGNMENT, 1);
    testGl<void(APIENTRY*)(GLenum, GLint, GLenum, GLenum, void*)>("glGetTexImage")(target, 0, format, GL_UNSIGNED_BYTE,
                                                                                  pixels.data());
    return pixels;
}

GLint texParameter(GLenum target, GLenum name) {
    GLint value = 0;
    testGl<void(APIENTRY*)(GLenum, GLenum, GLint*)>("glGetTexParameteriv")(target, name, &value);
    return value;
}

Image imageOf(std::int32_t format, std::uint64_t width, std::uint64_t height, int layers,
              const std::vector<std::uint8_t>& bytes) {
    Image image(format, Zirk::ImageSize{width, height}, layers);
    for (int i = 0; i < layers; ++i) std::memcpy(image.layer(i), bytes.data(), image.layerBytes());
    return image;
}

Rgba pixelOf(FramebufferTarget& target, int x, int yFromTop) {
    return pixelAt(target, testGl<void(APIENTRY*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels"),
                   x, yFromTop);
}

class GlDrawTest : public GlTest {
protected:
    // 2 by 2 RGBA, top row red then green, bottom row blue then white (image rows run top-down).
    static Image quadrantImage() {
        return imageOf(Zirk::kPixelFormatRGBA8, 2, 2, 1,
                       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
    }

    // `texture` drawn on the full quad into a new 2 by 2 target, which then shows the quadrant image.
    void drawsTheQuadrants(const std::shared_ptr<TestGlBackend>& backend, const std::shared_ptr<Zirk::ITexture>& texture) {
        auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
        auto pass = target->createRenderPass();
        pass->addCamera(wholeTargetCamera(*backend));
        pass->addEntity(texturedQuad(*backend, texture));
        pass->executeAndWait(0);
        expectQuadrants(*target);
    }

    // The application's own texture on `target` holding the quadrant image, its filters left as GL made
    // them; left bound.
    static GLuint applicationQuadrantTexture(GLenum target) {
        GLuint name = 0;
        testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenTextures")(1, &name);
        testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindTexture")(target, name);
        // GL rows bottom-up: blue, white, then red, green.
        const std::uint8_t pixels[] = {0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255};
        testGl<void(APIENTRY*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>(
            "glTexImage2D")(target, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        return name;
    }

    void expectQuadrants(FramebufferTarget& target) {
        EXPECT_EQ(pixelOf(target, 0, 0), (Rgba{255, 0, 0, 255})) << "top left";
        EXPECT_EQ(pixelOf(target, 1, 0), (Rgba{0, 255, 0, 255})) << "top right";
        EXPECT_EQ(pixelOf(target, 0, 1), (Rgba{0, 0, 255, 255})) << "bottom left";
        EXPECT_EQ(pixelOf(target, 1, 1), (Rgba{255, 255, 255, 255})) << "bottom right";
    }
};

// ---- textures

TEST_F(GlDrawTest, UploadsOfEachPixelFormatReadBackFlipped) {
    auto backend = makeBackend(false);
    // One DXT1 block of a single colour: both end points pure red (RGB565 0xF800), every index 0.
    const std::vector<std::uint8_t> dxt1{0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0};
    struct Case {
        std::int32_t format;
        std::uint64_t width, height;
        std::vector<std::uint8_t> bytes;
        GLenum readFormat;
        std::vector<std::uint8_t> expected;  // bottom-up, as GL holds them
    };
    const Case cases[] = {
        {Zirk::kPixelFormatR8, 3, 2, {1, 2, 3, 4, 5, 6}, GL_RED, {4, 5, 6, 1, 2, 3}},
        {Zirk::kPixelFormatRGB8, 1, 2, {1, 2, 3, 4, 5, 6}, GL_RGB, {4, 5, 6, 1, 2, 3}},
        {Zirk::kPixelFormatRGBA8, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}, GL_RGBA, {5, 6, 7, 8, 1, 2, 3, 4}},
        {Zirk::kPixelFormatDXT1, 4, 4, dxt1, GL_RGB, std::vector<std::uint8_t>(48, 0)},
    };
    for (const auto& c : cases) {
        auto texture = std::dynamic_pointer_cast<Texture_OGL>(backend->createTexture());
        EXPECT_FALSE(texture->isValid());
        // What the application left of the unpack state neither changes the upload nor is changed by it.
        const LeftUnpackState left;
        texture->loadImage(imageOf(c.format, c.width, c.height, 1, c.bytes));
        EXPECT_EQ(left.changes(), "") << c.format;
        left.putBack();
        ASSERT_TRUE(texture->isValid());
        EXPECT_EQ(texture->size(), glm::ivec2(c.width, c.height));
        EXPECT_EQ(texture->type(), GlTextureType::Texture2D);
        auto read = readTexture(GL_TEXTURE_2D, texture->glName(), GL_TEXTURE_2D, c.readFormat, c.expected.size());
        if (c.format == Zirk::kPixelFormatDXT1) {
            for (std::size_t i = 0; i < read.size(); i += 3)
                EXPECT_EQ((Rgba{read[i], read[i + 1], read[i + 2], 0}), (Rgba{255, 0, 0, 0})) << i;
        } else {
            EXPECT_EQ(read, c.expected) << c.format;
        }
        EXPECT_EQ(texParameter(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    }
}

TEST_F(GlDrawTest, CubeMapsAndRecreatedTextures) {
    auto backend = makeBackend(false);
    auto texture = std::dynamic_pointer_cast<Texture_OGL>(backend->createTexture());
    std::vector<std::uint8_t> bytes{10, 20, 30, 40};
    texture->loadImage(imageOf(Zirk::kPixelFormatRGBA8, 1, 1, 6, bytes));
    EXPECT_EQ(texture->type(), GlTextureType::CubeMap);
    const GLuint cube = texture->glName();
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindTexture")(GL_TEXTURE_CUBE_MAP, cube);
    for (const GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        EXPECT_EQ(texParameter(GL_TEXTURE_CUBE_MAP, wrap), GL_CLAMP_TO_EDGE);
    EXPECT_EQ(readTexture(GL_TEXTURE_CUBE_MAP, cube, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, GL_RGBA, 4), bytes);

    // A new layout: a new 2D name, the cube map deleted.
    texture->loadImage(imageOf(Zirk::kPixelFormatRGBA8, 1, 1, 1, bytes));
    EXPECT_EQ(texture->type(), GlTextureType::Texture2D);
    EXPECT_NE(texture->glName(), cube);
    EXPECT_FALSE(testGl<GLboolean(APIENTRY*)(GLuint)>("glIsTexture")(cube));

    // The same layout again: same name, new pixels.
    const GLuint name = texture->glName();
    texture->loadImage(imageOf(Zirk::kPixelFormatRGBA8, 1, 1, 1, {1, 2, 3, 4}));
    EXPECT_EQ(texture->glName(), name);
    EXPECT_EQ(readTexture(GL_TEXTURE_2D, name, GL_TEXTURE_2D, GL_RGBA, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));

    EXPECT_EQ(messageOf([&] { texture->loadImage(imageOf(Zirk::kPixelFormatRGBA8, 1, 1, 2, bytes)); }),
              "Invalid number of layers for a texture 2");
}

TEST_F(GlDrawTest, LoadedImagesAreFlippedOnACopyTakenOnesConsumed) {
    auto backend = makeBackend(false);
    auto texture = backend->createTexture();
    const Image original = imageOf(Zirk::kPixelFormatR8, 1, 2, 1, {1, 2});
    texture->loadImage(original);
    EXPECT_EQ(original.layer(0)[0], 1);
    Image taken = imageOf(Zirk::kPixelFormatR8, 1, 2, 1, {1, 2});
    texture->takeImage(taken);
    EXPECT_EQ(taken.layerCount(), 0);
    EXPECT_EQ(readTexture(GL_TEXTURE_2D, std::dynamic_pointer_cast<Texture_OGL>(texture)->glName(), GL_TEXTURE_2D,
                          GL_RED, 2),
              (std::vector<std::uint8_t>{2, 1}));
}

TEST_F(GlDrawTest, ApplicationTexturesAreProbedAndNeverDeleted) {
    auto backend = makeBackend(false);
    LogCapture capture;
    GLuint names[2] = {0, 0};
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenTextures")(2, names);
    auto bind = testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindTexture");
    auto image = testGl<void(APIENTRY*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>(
        "glTexImage2D");
    bind(GL_TEXTURE_RECTANGLE, names[0]);
    image(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, 5, 3, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    bind(GL_TEXTURE_2D, names[1]);
    image(GL_TEXTURE_2D, 0, GL_RGBA, 7, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    bind(GL_TEXTURE_RECTANGLE, 0);
    bind(GL_TEXTURE_2D, 0);

    {
        const Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, names[0], nullptr};
        auto texture = std::dynamic_pointer_cast<Texture_OGL>(backend->createTextureFromPointer(record.parent));
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->type(), GlTextureType::Rectangle);
        EXPECT_EQ(texture->size(), glm::ivec2(5, 3));
        const Zirk_GLTexture other{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, names[1], nullptr};
        auto plain = std::dynamic_pointer_cast<Texture_OGL>(backend->createTextureFromPointer(other.parent));
        EXPECT_EQ(plain->type(), GlTextureType::Texture2D);
        EXPECT_EQ(plain->size(), glm::ivec2(7, 2));
        auto reference = texture->createTextureRef();
        const auto* gl = reinterpret_cast<const Zirk_GLTexture*>(reference->texture);
        EXPECT_EQ(gl->textureId, names[0]);
        EXPECT_EQ(gl->parent.graphicsAPI, Zirk_GraphicsAPI_OpenGL);
    }
    // The failed binds of the probe were consumed, not reported.
    EXPECT_EQ(linesAt(capture, LogSeverity::Warning, "Unchecked GL error"), 0);
    EXPECT_TRUE(testGl<GLboolean(APIENTRY*)(GLuint)>("glIsTexture")(names[0]));
    EXPECT_TRUE(testGl<GLboolean(APIENTRY*)(GLuint)>("glIsTexture")(names[1]));

    const Zirk_GLTexture missing{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, 4242u, nullptr};
    EXPECT_EQ(backend->createTextureFromPointer(missing.parent), nullptr);
    EXPECT_EQ(linesAt(capture, LogSeverity::Error, "Invalid GL texture id: 4242"), 1);
    const Zirk_GLTexture wrongApi{Zirk_CompositorTexture{Zirk_GraphicsAPI_DirectX}, names[0], nullptr};
    EXPECT_EQ(messageOf([&] { backend->createTextureFromPointer(wrongApi.parent); })
                  .rfind("Invalid SZKL_CompositorTexture cast", 0),
              0u);
}

// The size of an application's cube map is asked of its first face; asked of the cube map as a whole,
// GL refuses the query and every valid cube map would be refused as "GetTextureSize -1 -1".
TEST_F(GlDrawTest, AnApplicationCubeMapIsSizedOnItsFaces) {
    auto backend = makeBackend(false);
    LogCapture capture;
    GLuint cube = 0;
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenTextures")(1, &cube);
    auto bind = testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindTexture");
    auto image = testGl<void(APIENTRY*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>(
        "glTexImage2D");
    bind(GL_TEXTURE_CUBE_MAP, cube);
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z; ++face)
        image(face, 0, GL_RGBA, 6, 6, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    bind(GL_TEXTURE_CUBE_MAP, 0);

    const Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, cube, nullptr};
    auto texture = std::dynamic_pointer_cast<Texture_OGL>(backend->createTextureFromPointer(record.parent));
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->type(), GlTextureType::CubeMap);
    EXPECT_EQ(texture->size(), glm::ivec2(6, 6));
    EXPECT_EQ(linesAt(capture, LogSeverity::Warning, "Unchecked GL error"), 0);
}

// ---- fences and meshes

// A sync GL could not make (glFenceSync answering 0) leaves the fence without one: made without error, it
// fails its wait with "null id" instead of waiting on sync 0.
TEST_F(GlDrawTest, AFenceWithoutItsSyncFailsItsWait) {
    auto backend = makeBackend(false);
    answerNextGlCalls("glFenceSync", 0);
    auto fence = backend->createFence();
    EXPECT_EQ(messageOf([&] { fence->wait(); }), "null id");
    EXPECT_EQ(glCallCount("glClientWaitSync"), 0);
}

TEST_F(GlDrawTest, FencesCanBeWaitedOnAgain) {
    auto backend = makeBackend(false);
    auto fence = backend->createFence();
    EXPECT_FALSE(fence->deferred);
    fence->wait();
    fence->wait();
}

TEST_F(GlDrawTest, MeshesKeepTheApplicationsArrayBufferAndEmptyOnesDrawNothing) {
    auto backend = makeBackend(false);
    GLuint buffer = 0;
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenBuffers")(1, &buffer);
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindBuffer")(GL_ARRAY_BUFFER, buffer);
    auto mesh = std::dynamic_pointer_cast<Zirk::Mesh_OGL>(fullQuad(*backend));
    EXPECT_EQ(glInteger(GL_ARRAY_BUFFER_BINDING), static_cast<GLint>(buffer));
    EXPECT_EQ(mesh->indexCount(), 6u);
    EXPECT_NE(backend->boundState().vertexArray, 0);

    auto empty = std::dynamic_pointer_cast<Zirk::Mesh_OGL>(backend->createMesh({}, {0, 1, 2}));
    EXPECT_EQ(messageOf([&] { empty->select(); }), "null id");
}

// ---- passes

TEST_F(GlDrawTest, ATexturedQuadIsDrawnTheRightWayUp) {
    auto backend = makeBackend(false);
    auto texture = backend->createTexture();
    texture->loadImage(quadrantImage());
    drawsTheQuadrants(backend, texture);
}

// An application that left another texture unit active: the renderer's texture is bound there, and the
// sampler reads that unit.
TEST_F(GlDrawTest, TheSamplerReadsTheUnitTheApplicationLeftActive) {
    auto backend = makeBackend(true);
    testGl<void(APIENTRY*)(GLenum)>("glActiveTexture")(GL_TEXTURE3);
    auto texture = backend->createTexture();
    texture->loadImage(quadrantImage());
    drawsTheQuadrants(backend, texture);
    EXPECT_EQ(glInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
}

// A sampler the application left on the active unit, with a filter that wants mipmaps, and an application
// texture left at GL's default filter, which wants them too, with only level 0: the renderer's own texture
// and the application's are both drawn, each from its level 0, and the application's sampler is bound again
// afterwards.
TEST_F(GlDrawTest, TexturesAreDrawnWhateverSamplerOrFilterTheApplicationLeft) {
    auto backend = makeBackend(true);
    GLuint sampler = 0;
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenSamplers")(1, &sampler);
    testGl<void(APIENTRY*)(GLuint, GLenum, GLint)>("glSamplerParameteri")(sampler, GL_TEXTURE_MIN_FILTER,
                                                                          GL_NEAREST_MIPMAP_NEAREST);
    testGl<void(APIENTRY*)(GLenum)>("glActiveTexture")(GL_TEXTURE2);
    testGl<void(APIENTRY*)(GLuint, GLuint)>("glBindSampler")(2, sampler);

    auto own = backend->createTexture();
    own->loadImage(quadrantImage());
    const GLuint name = applicationQuadrantTexture(GL_TEXTURE_2D);
    const Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, name, nullptr};
    auto applications = backend->createTextureFromPointer(record.parent);

    for (const auto& texture : {own, applications}) {
        SCOPED_TRACE(texture == own ? "the renderer's texture" : "the application's texture");
        backend->CacheState();
        drawsTheQuadrants(backend, texture);
        backend->RestoreState();
        EXPECT_EQ(glInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE2);
        EXPECT_EQ(glInteger(GL_SAMPLER_BINDING), static_cast<GLint>(sampler));
    }
    EXPECT_EQ(texParameter(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER), GL_NEAREST_MIPMAP_LINEAR);
}

TEST_F(GlDrawTest, RectangleTexturesAreSampledInPixels) {
    auto backend = makeBackend(false);
    const Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL},
                                applicationQuadrantTexture(GL_TEXTURE_RECTANGLE), nullptr};
    drawsTheQuadrants(backend, backend->createTextureFromPointer(record.parent));
}

// The application's face culling and scissor test would cut the quad away: the pass draws without them
// and gives them back.
TEST_F(GlDrawTest, TheApplicationsCullingAndScissorDoNotCutThePass) {
    auto backend = makeBackend(true);
    auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
    auto texture = backend->createTexture();
    texture->loadImage(quadrantImage());
    auto entity = texturedQuad(*backend, texture);
    // The application's own framebuffer binding: the target's, which making it left bound, is the library's.
    // (With the library's framebuffer bound for drawing and reading, Mesa draws nothing there with a program
    // made meanwhile.)
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindFramebuffer")(GL_FRAMEBUFFER, 0);
    testGl<void(APIENTRY*)(GLenum)>("glCullFace")(GL_FRONT_AND_BACK);
    testGl<void(APIENTRY*)(GLenum)>("glEnable")(GL_CULL_FACE);
    testGl<void(APIENTRY*)(GLint, GLint, GLsizei, GLsizei)>("glScissor")(0, 0, 1, 1);
    testGl<void(APIENTRY*)(GLenum)>("glEnable")(GL_SCISSOR_TEST);
    auto pass = target->createRenderPass();
    pass->addCamera(wholeTargetCamera(*backend));
    pass->addEntity(entity);
    target->setClearColor(glm::vec4(0.0f, 0.0f, 0.0f, 0.0f));
    pass->executeAndWait(1);
    expectQuadrants(*target);
    EXPECT_TRUE(glEnabled(GL_CULL_FACE));
    EXPECT_TRUE(glEnabled(GL_SCISSOR_TEST));
}

// An error the application left pending is logged and does not fail the pass; an error that GL raises in
// the pass's own draw fails it: here the application deleted the texture of the target's framebuffer (a
// program that deletes names it never made), which leaves the framebuffer incomplete and draws nothing.
TEST_F(GlDrawTest, AnErrorOfTheDrawFailsThePassAndOneLeftByTheApplicationDoesNot) {
    auto backend = makeBackend(true);
    auto texture = backend->createTexture();
    texture->loadImage(quadrantImage());
    struct Case {
        const char* name;
        bool deleteTargetTexture;
        const char* failure;  // empty when the pass draws
    };
    const Case cases[] = {
        {"an error left pending", false, ""},
        {"the target's texture deleted", true,
         "Rendering error: OpenGL error in the renderer's draw: GL_INVALID_FRAMEBUFFER_OPERATION"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
        testGl<void(APIENTRY*)(GLenum)>("glEnable")(0xFFFF);  // GL_INVALID_ENUM, left pending
        if (c.deleteTargetTexture) {
            const GLuint name = target->textureName();
            testGl<void(APIENTRY*)(GLsizei, const GLuint*)>("glDeleteTextures")(1, &name);
        }
        auto pass = target->createRenderPass();
        pass->addCamera(wholeTargetCamera(*backend));
        pass->addEntity(texturedQuad(*backend, texture));
        if (*c.failure == '\0') {
            pass->executeAndWait(0);
            expectQuadrants(*target);
        } else {
            EXPECT_EQ(messageOf([&] { pass->executeAndWait(0); }), c.failure);
        }
        EXPECT_EQ(linesAt(capture, LogSeverity::Warning, "Unchecked GL error: GL_INVALID_ENUM"), 1);
        EXPECT_EQ(testGl<GLenum(APIENTRY*)()>("glGetError")(), GLenum(GL_NO_ERROR));
    }
}

// What the application had bound is bound again after the renderer's drawing, read back with glGet; so are
// the row alignment and the array buffer that uploads and meshes change.
TEST_F(GlDrawTest, TheApplicationsStateIsGivenBackAsItWasFound) {
    auto backend = makeBackend(true);
    GLuint textures[3] = {0, 0, 0};
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenTextures")(3, textures);
    auto bind = testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindTexture");
    bind(GL_TEXTURE_2D, textures[0]);
    bind(GL_TEXTURE_CUBE_MAP, textures[1]);
    bind(GL_TEXTURE_RECTANGLE, textures[2]);
    GLuint framebuffer = 0;
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenFramebuffers")(1, &framebuffer);
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindFramebuffer")(GL_FRAMEBUFFER, framebuffer);
    GLuint vertexArray = 0;
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenVertexArrays")(1, &vertexArray);
    testGl<void(APIENTRY*)(GLuint)>("glBindVertexArray")(vertexArray);
    GLuint buffer = 0;
    testGl<void(APIENTRY*)(GLsizei, GLuint*)>("glGenBuffers")(1, &buffer);
    testGl<void(APIENTRY*)(GLenum, GLuint)>("glBindBuffer")(GL_ARRAY_BUFFER, buffer);
    Zirk::GlShaderProgram applicationProgram(*backend, Zirk::glShaderSources(Zirk::Shader::PureColor));
    const GLuint program = applicationProgram.variant(false).program.glName();
    testGl<void(APIENTRY*)(GLuint)>("glUseProgram")(program);
    testGl<void(APIENTRY*)(GLint, GLint, GLsizei, GLsizei)>("glViewport")(1, 2, 3, 4);
    testGl<void(APIENTRY*)(GLenum)>("glEnable")(GL_BLEND);
    // Neither the default pair nor the one alpha blending sets, and not symmetric: a restore that swaps the
    // two factors or keeps the renderer's shows.
    testGl<void(APIENTRY*)(GLenum, GLenum)>("glBlendFunc")(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    testGl<void(APIENTRY*)(GLenum, GLint)>("glPixelStorei")(GL_UNPACK_ALIGNMENT, 2);

    backend->CacheState();
    auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
    auto texture = backend->createTexture();
    texture->loadImage(quadrantImage());
    auto pass = target->createRenderPass();
    auto entity = texturedQuad(*backend, texture);
    entity->setBlendMode(Zirk::IEntity::kBlendOpaque);
    // Blended over the first with the image's full alpha, so the picture stays; the renderer's blend
    // function changes.
    auto blended = texturedQuad(*backend, texture);
    blended->setBlendMode(Zirk::IEntity::kBlendAlpha);
    pass->addCamera(wholeTargetCamera(*backend));
    pass->addEntity(entity);
    pass->addEntity(blended);
    pass->executeAndWait(1);
    expectQuadrants(*target);
    backend->RestoreState();

    EXPECT_EQ(glInteger(GL_TEXTURE_BINDING_2D), static_cast<GLint>(textures[0]));
    EXPECT_EQ(glInteger(GL_TEXTURE_BINDING_CUBE_MAP), static_cast<GLint>(textures[1]));
    EXPECT_EQ(glInteger(GL_TEXTURE_BINDING_RECTANGLE), static_cast<GLint>(textures[2]));
    EXPECT_EQ(glInteger(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(framebuffer));
    EXPECT_EQ(glInteger(GL_VERTEX_ARRAY_BINDING), static_cast<GLint>(vertexArray));
    EXPECT_EQ(glInteger(GL_CURRENT_PROGRAM), static_cast<GLint>(program));
    GLint viewport[4] = {0, 0, 0, 0};
    testGl<void(APIENTRY*)(GLenum, GLint*)>("glGetIntegerv")(GL_VIEWPORT, viewport);
    EXPECT_EQ((std::array<GLint, 4>{viewport[0], viewport[1], viewport[2], viewport[3]}),
              (std::array<GLint, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(glEnabled(GL_BLEND));
    EXPECT_EQ(glInteger(GL_BLEND_SRC), GL_ONE);
    EXPECT_EQ(glInteger(GL_BLEND_DST), GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(glInteger(GL_UNPACK_ALIGNMENT), 2);
    EXPECT_EQ(glInteger(GL_ARRAY_BUFFER_BINDING), static_cast<GLint>(buffer));
}

TEST_F(GlDrawTest, CamerasSetTheViewportOnceAndClearOnlyWhenAsked) {
    auto backend = makeBackend(false);
    auto target = std::make_shared<FramebufferTarget>(backend, 150, 200);
    auto pass = target->createRenderPass();
    const glm::mat4 identity(1.0f);
    auto camera = backend->createCamera(glm::ivec4(10, 20, 110, 70), &identity);
    pass->addCamera(camera);
    pass->addCamera(backend->createCamera(glm::ivec4(10, 20, 110, 70), &identity));
    resetGlCalls();
    pass->executeAndWait(0);
    EXPECT_EQ(glCallCount("glClear"), 0);
    EXPECT_EQ(backend->renderState().viewport, (std::array<float, 4>{10, 130, 100, 50}));

    target->setClearColor(glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
    pass->clearCommands();
    pass->executeAndWait(1);
    EXPECT_EQ(glCallCount("glClear"), 1);
    EXPECT_EQ(pixelOf(*target, 3, 3), (Rgba{0, 255, 0, 255}));
}

TEST_F(GlDrawTest, DrawModesOfEntitiesAndTheirChildren) {
    auto backend = makeBackend(false);
    auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
    auto makeEntity = [&](std::uint32_t visibility) {
        auto entity = backend->createEntity();
        entity->setMesh(fullQuad(*backend));
        entity->setShader(Zirk::Shader::PureColor);
        entity->setVisibility(visibility);
        return entity;
    };
    const struct {
        std::uint32_t parent;
        int draws;
    } cases[] = {{0, 2}, {1, 1}, {2, 0}};
    for (const auto& c : cases) {
        auto parent = makeEntity(c.parent);
        parent->addChild(makeEntity(0));
        auto pass = target->createRenderPass();
        pass->addEntity(parent);
        resetGlCalls();
        pass->executeAndWait(0);
        EXPECT_EQ(glCallCount("glDrawElements"), c.draws) << c.parent;
    }
}

TEST_F(GlDrawTest, TimingOfTextureAndBackbufferPasses) {
    auto backend = makeBackend(false, 4, 4);
    auto target = std::make_shared<FramebufferTarget>(backend, 2, 2);
    auto pass = target->createRenderPass();
    resetGlCalls();
    EXPECT_FALSE(pass->render(0, false));
    EXPECT_EQ(glCallCount("glFenceSync"), 0);
    auto timing = pass->render(0, true);
    ASSERT_TRUE(timing);
    EXPECT_EQ(glCallCount("glFenceSync"), 1);
    EXPECT_GT(timing().timestamp, 0);

    auto backbuffer = backend->getBackbuffer();
    ASSERT_TRUE(backbuffer);
    EXPECT_EQ(backbuffer->size(), glm::ivec2(4, 4));
    auto present = backbuffer->createRenderPass();
    EXPECT_FALSE(present->render(0, false));
    EXPECT_EQ(backend->swapCalls, 1);
    auto presented = present->render(0, true);
    EXPECT_EQ(backend->swapCalls, 2);
    ASSERT_TRUE(presented);
    EXPECT_GT(presented().timestamp, 0);
}

}  // namespace
