#pragma once
// Every pixel-store parameter of a context of Mesa, in both directions, with GL's initial value and another
// that an application may leave: rows aligned, cut, skipped, swapped, written upside down
// (GL_MESA_pack_invert), and compressed blocks described. What the library's copies must neither read nor
// change.

#include <GL/glcorearb.h>

namespace zirktest {

struct LeftPixelStoreParameter {
    const char* name;
    GLenum pack;
    GLenum unpack;  // GL_NONE where unpacking lacks it
    GLint initial;
    GLint left;
};

constexpr GLenum kGlPackInvertMesa = 0x8758;

constexpr LeftPixelStoreParameter kLeftPixelStore[] = {
    {"alignment", GL_PACK_ALIGNMENT, GL_UNPACK_ALIGNMENT, 4, 8},
    {"row length", GL_PACK_ROW_LENGTH, GL_UNPACK_ROW_LENGTH, 0, 7},
    {"skip rows", GL_PACK_SKIP_ROWS, GL_UNPACK_SKIP_ROWS, 0, 2},
    {"skip pixels", GL_PACK_SKIP_PIXELS, GL_UNPACK_SKIP_PIXELS, 0, 3},
    {"image height", GL_PACK_IMAGE_HEIGHT, GL_UNPACK_IMAGE_HEIGHT, 0, 9},
    {"skip images", GL_PACK_SKIP_IMAGES, GL_UNPACK_SKIP_IMAGES, 0, 1},
    {"swap bytes", GL_PACK_SWAP_BYTES, GL_UNPACK_SWAP_BYTES, 0, 1},
    {"LSB first", GL_PACK_LSB_FIRST, GL_UNPACK_LSB_FIRST, 0, 1},
    {"invert", kGlPackInvertMesa, GL_NONE, 0, 1},
    {"compressed block width", GL_PACK_COMPRESSED_BLOCK_WIDTH, GL_UNPACK_COMPRESSED_BLOCK_WIDTH, 0, 4},
    {"compressed block height", GL_PACK_COMPRESSED_BLOCK_HEIGHT, GL_UNPACK_COMPRESSED_BLOCK_HEIGHT, 0, 4},
    {"compressed block depth", GL_PACK_COMPRESSED_BLOCK_DEPTH, GL_UNPACK_COMPRESSED_BLOCK_DEPTH, 0, 1},
    {"compressed block size", GL_PACK_COMPRESSED_BLOCK_SIZE, GL_UNPACK_COMPRESSED_BLOCK_SIZE, 0, 8},
};

}  // namespace zirktest
