#pragma once
// The pixel-store parameters of OpenGL, and a scope that gives a transfer between a texture and client
// memory tightly packed rows whatever an application left set: every parameter the context has (extension
// ones too) at the value such a transfer needs, and no pixel buffer bound. The application's values and
// buffer are put back when the scope ends. One table serves the system OpenGL library's interop copies and
// the renderer's uploads, each through its own GL functions.

#include <GL/glcorearb.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace win32::opengl32 {

enum class PixelDirection : std::uint8_t { Pack, Unpack };

// One parameter in both directions (GL_NONE where a direction lacks it).
struct PixelStoreParameter {
    GLenum pack;
    GLenum unpack;
    // The value of a tightly packed transfer; alignment and row length are the caller's to choose.
    GLint packed;
    // The version that has it (0 for none: only its extension), or the extension.
    int major;
    int minor;
    const char* extension;
    // Read only for compressed images.
    bool compressedOnly;
};

constexpr GLenum kGlPackInvertMesa = 0x8758;
constexpr const char* kCompressedPixelStorage = "GL_ARB_compressed_texture_pixel_storage";

constexpr PixelStoreParameter kPixelStoreParameters[] = {
    {GL_PACK_ALIGNMENT, GL_UNPACK_ALIGNMENT, 4, 1, 0, nullptr, false},
    {GL_PACK_ROW_LENGTH, GL_UNPACK_ROW_LENGTH, 0, 1, 0, nullptr, false},
    {GL_PACK_SKIP_ROWS, GL_UNPACK_SKIP_ROWS, 0, 1, 0, nullptr, false},
    {GL_PACK_SKIP_PIXELS, GL_UNPACK_SKIP_PIXELS, 0, 1, 0, nullptr, false},
    {GL_PACK_IMAGE_HEIGHT, GL_UNPACK_IMAGE_HEIGHT, 0, 1, 2, nullptr, false},
    {GL_PACK_SKIP_IMAGES, GL_UNPACK_SKIP_IMAGES, 0, 1, 2, nullptr, false},
    {GL_PACK_SWAP_BYTES, GL_UNPACK_SWAP_BYTES, GL_FALSE, 1, 0, nullptr, false},
    {GL_PACK_LSB_FIRST, GL_UNPACK_LSB_FIRST, GL_FALSE, 1, 0, nullptr, false},
    // Rows written last to first.
    {kGlPackInvertMesa, GL_NONE, GL_FALSE, 0, 0, "GL_MESA_pack_invert", false},
    {GL_PACK_COMPRESSED_BLOCK_WIDTH, GL_UNPACK_COMPRESSED_BLOCK_WIDTH, 0, 4, 2, kCompressedPixelStorage, true},
    {GL_PACK_COMPRESSED_BLOCK_HEIGHT, GL_UNPACK_COMPRESSED_BLOCK_HEIGHT, 0, 4, 2, kCompressedPixelStorage, true},
    {GL_PACK_COMPRESSED_BLOCK_DEPTH, GL_UNPACK_COMPRESSED_BLOCK_DEPTH, 0, 4, 2, kCompressedPixelStorage, true},
    {GL_PACK_COMPRESSED_BLOCK_SIZE, GL_UNPACK_COMPRESSED_BLOCK_SIZE, 0, 4, 2, kCompressedPixelStorage, true},
};
constexpr std::size_t kPixelStoreParameterCount = std::size(kPixelStoreParameters);
static_assert(kPixelStoreParameterCount <= 32, "a bit per parameter");
// The two rows whose values the caller chooses.
constexpr std::size_t kAlignmentRow = 0;
constexpr std::size_t kRowLengthRow = 1;
static_assert(kPixelStoreParameters[kAlignmentRow].pack == GL_PACK_ALIGNMENT &&
                  kPixelStoreParameters[kRowLengthRow].pack == GL_PACK_ROW_LENGTH,
              "alignment and row length first");

// A bit per parameter of the table (in its order) that a context of this version and extensions has.
template <class HasExtension>
std::uint32_t pixelStoreParametersOf(int major, int minor, HasExtension hasExtension) {
    std::uint32_t present = 0;
    for (std::size_t i = 0; i < kPixelStoreParameterCount; ++i) {
        const PixelStoreParameter& p = kPixelStoreParameters[i];
        const bool byVersion = p.major > 0 && (major > p.major || (major == p.major && minor >= p.minor));
        if (byVersion || (p.extension != nullptr && hasExtension(p.extension))) present |= 1u << i;
    }
    return present;
}

// `Gl` has getIntegerv(GLenum, GLint*), pixelStorei(GLenum, GLint) and bindBuffer(GLenum, GLuint), callable
// as members. Only what differs is set, and only what was set is put back.
template <class Gl>
class PixelStoreScope {
public:
    // `present` from pixelStoreParametersOf for the current context.
    PixelStoreScope(const Gl& gl, PixelDirection direction, std::uint32_t present, GLint alignment, GLint rowLength,
                    bool compressed = false)
        : gl_(gl), direction_(direction) {
        const bool pack = direction == PixelDirection::Pack;
        gl_.getIntegerv(pack ? GL_PIXEL_PACK_BUFFER_BINDING : GL_PIXEL_UNPACK_BUFFER_BINDING, &buffer_);
        if (buffer_ != 0) gl_.bindBuffer(pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER, 0);
        for (std::size_t i = 0; i < kPixelStoreParameterCount; ++i) {
            const PixelStoreParameter& p = kPixelStoreParameters[i];
            const GLenum name = pack ? p.pack : p.unpack;
            if (name == GL_NONE || (present & (1u << i)) == 0 || (p.compressedOnly && !compressed)) continue;
            const GLint wanted = i == kAlignmentRow ? alignment : i == kRowLengthRow ? rowLength : p.packed;
            GLint value = wanted;
            gl_.getIntegerv(name, &value);
            if (value == wanted) continue;
            gl_.pixelStorei(name, wanted);
            saved_[i] = value;
            changed_ |= 1u << i;
        }
    }
    ~PixelStoreScope() {
        const bool pack = direction_ == PixelDirection::Pack;
        for (std::size_t i = 0; i < kPixelStoreParameterCount; ++i) {
            const PixelStoreParameter& p = kPixelStoreParameters[i];
            if ((changed_ & (1u << i)) != 0) gl_.pixelStorei(pack ? p.pack : p.unpack, saved_[i]);
        }
        if (buffer_ != 0)
            gl_.bindBuffer(pack ? GL_PIXEL_PACK_BUFFER : GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(buffer_));
    }
    PixelStoreScope(const PixelStoreScope&) = delete;
    PixelStoreScope& operator=(const PixelStoreScope&) = delete;

private:
    const Gl& gl_;
    PixelDirection direction_;
    GLint buffer_ = 0;
    std::uint32_t changed_ = 0;
    GLint saved_[kPixelStoreParameterCount] = {};
};

}  // namespace win32::opengl32
