/*
 * Declares the Direct3D 11 interfaces that callers program against: plain description structs and
 * enums that callers fill in, interface identifiers, and the abstract interfaces a device hands
 * out. Control starts at D3D11CreateDevice, which yields an ID3D11Device and its
 * ID3D11DeviceContext. The device's Create calls turn descriptions into device children; the
 * context binds those children into per-stage slots, draws, copies and maps resources. Every
 * interface derives from IUnknown, so lifetimes run on reference counts, usually held in ComRef
 * owners. Queries and fence signals only move on at a flush, so code that waits on them must call
 * Flush, or GetData without D3D11_ASYNC_GETDATA_DONOTFLUSH, before polling.
 */
#pragma once
// Direct3D 11 stand-in: a software device with its immediate context (docs/platform.md, "Direct3D 11 and
// DXGI"). Declares what the renderer calls and what tests acting as an application need; the numbers of
// enums and flags are the Windows ones.

#include "platform/d3d11/Dxgi.h"

namespace win32 {

// Passed as D3D11CreateDevice's sdkVersion; any other value is refused with E_INVALIDARG, so
// callers pass this constant rather than a literal.
constexpr UINT D3D11_SDK_VERSION = 7;

// With a null adapter only HARDWARE makes a device, UNKNOWN gives E_INVALIDARG, and REFERENCE
// through WARP give DXGI_ERROR_UNSUPPORTED; with an adapter only UNKNOWN is accepted.
enum D3D_DRIVER_TYPE : UINT {
    D3D_DRIVER_TYPE_UNKNOWN = 0,
    D3D_DRIVER_TYPE_HARDWARE = 1,
    D3D_DRIVER_TYPE_REFERENCE = 2,
    D3D_DRIVER_TYPE_NULL = 3,
    D3D_DRIVER_TYPE_SOFTWARE = 4,
    D3D_DRIVER_TYPE_WARP = 5,
};

// The values grow with the level, so 10_0 < 10_1 < 11_0 < 11_1 compare in order. D3D11CreateDevice
// needs the caller's list to hold an entry at or below 11_0: {11_1, 10_0} is accepted, {11_1}
// alone is refused.
enum D3D_FEATURE_LEVEL : UINT {
    D3D_FEATURE_LEVEL_10_0 = 0xa000,
    D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000,
    D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

// Bits, combined with |, passed as D3D11CreateDevice's flags; for example DEBUG | BGRA_SUPPORT is
// 0x22.
constexpr UINT D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
constexpr UINT D3D11_CREATE_DEVICE_DEBUG = 0x2;
constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;

// Slot counts of the pipeline.
constexpr UINT D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT = 14;
// Per-stage slot counts bound what the stage Set and Get calls accept. A range past the count is
// refused and changes nothing: PSSetShaderResources(120, 10, ...) would reach slot 129 of slots 0
// to 127.
constexpr UINT D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT = 128;
constexpr UINT D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT = 16;
constexpr UINT D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT = 32;
// Bound on viewports and scissor rectangles; it is the 16 that RSGetViewports and
// RSGetScissorRects fill at most.
constexpr UINT D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE = 16;
// OMSetRenderTargets binds at most this many views, and D3D11_BLEND_DESC keeps one blend entry for
// each, hence its eight-entry array.
constexpr UINT D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT = 8;
// Class instances one stage holds here (the shader's interface slots).
constexpr UINT D3D11_SHADER_MAX_CLASS_INSTANCES = 256;
// Largest Width or Height of a D3D11_TEXTURE2D_DESC, in texels.
constexpr UINT D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION = 16384;
// Largest ArraySize of a D3D11_TEXTURE2D_DESC.
constexpr UINT D3D11_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION = 2048;
// Counted in 16-byte vectors of four 32-bit values, so the largest constant buffer is 4096 × 16 =
// 65536 bytes.
constexpr UINT D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT = 4096;
// Put in AlignedByteOffset to place an element right after the previous element of the same slot
// instead of at a fixed offset; with all bits set it cannot equal a real offset.
constexpr UINT D3D11_APPEND_ALIGNED_ELEMENT = 0xffffffffu;
// Passed as OMSetBlendState's sampleMask to enable every sample: all 32 bits set.
constexpr UINT D3D11_DEFAULT_SAMPLE_MASK = 0xffffffffu;

// Usage decides who may touch a resource: an IMMUTABLE one is fixed at creation (UpdateSubresource
// into it is misuse), DYNAMIC is written by the CPU through Map, and STAGING serves as a copy
// target the CPU maps to read back.
enum D3D11_USAGE : UINT {
    D3D11_USAGE_DEFAULT = 0,
    D3D11_USAGE_IMMUTABLE = 1,
    D3D11_USAGE_DYNAMIC = 2,
    D3D11_USAGE_STAGING = 3,
};

// Bits combined in BindFlags, each naming a kind of slot that may hold the resource; for example
// SHADER_RESOURCE | RENDER_TARGET is 0x28, for a texture that is both drawn into and sampled.
enum D3D11_BIND_FLAG : UINT {
    D3D11_BIND_VERTEX_BUFFER = 0x1,
    D3D11_BIND_INDEX_BUFFER = 0x2,
    D3D11_BIND_CONSTANT_BUFFER = 0x4,
    D3D11_BIND_SHADER_RESOURCE = 0x8,
    D3D11_BIND_STREAM_OUTPUT = 0x10,
    D3D11_BIND_RENDER_TARGET = 0x20,
    D3D11_BIND_DEPTH_STENCIL = 0x40,
    D3D11_BIND_UNORDERED_ACCESS = 0x80,
};

// Bits for CPUAccessFlags. They are bits 16 and 17, clear of every bind bit.
enum D3D11_CPU_ACCESS_FLAG : UINT {
    D3D11_CPU_ACCESS_WRITE = 0x10000,
    D3D11_CPU_ACCESS_READ = 0x20000,
};

// Bits for MiscFlags. SHARED gives a texture the legacy handle that OpenSharedResource opens; the
// keyed-mutex and NT-handle bits are further sharing modes.
enum D3D11_RESOURCE_MISC_FLAG : UINT {
    D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
    D3D11_RESOURCE_MISC_SHARED = 0x2,
    D3D11_RESOURCE_MISC_TEXTURECUBE = 0x4,
    D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
    D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800,
};

// What ID3D11Resource::GetType reports. Code that holds only an ID3D11Resource can use it to tell
// a buffer (1) from a 2D texture (3) before asking QueryInterface for the concrete interface.
enum D3D11_RESOURCE_DIMENSION : UINT {
    D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
    D3D11_RESOURCE_DIMENSION_BUFFER = 1,
    D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
    D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
    D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

// The description a texture is created from and that ID3D11Texture2D::GetDesc writes back.
struct D3D11_TEXTURE2D_DESC {
    UINT Width;
    UINT Height;
    UINT MipLevels;
    // Subresources are counted as mip + slice × MipLevels; with MipLevels 3 and ArraySize 2 there
    // are 6, and subresource 4 is mip 1 of slice 1.
    UINT ArraySize;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D11_USAGE Usage;
    // The three flag fields are plain UINT, not the enum types: OR-ing two enumerators gives an
    // integer that an enum-typed field could not take without a cast.
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
};

// ByteWidth is the whole size in bytes. StructureByteStride is the element size of a structured
// buffer and 0 for other buffers; vertex strides are given to IASetVertexBuffers, not here.
struct D3D11_BUFFER_DESC {
    UINT ByteWidth;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
    UINT StructureByteStride;
};

// Initial contents for a Create call. pSysMem points at the first byte, SysMemPitch is the byte
// distance between texture rows (64 texels of a 4-byte format need at least 256), and
// SysMemSlicePitch is the distance between depth slices. A buffer uses only pSysMem.
struct D3D11_SUBRESOURCE_DATA {
    const void* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
};

// A region of one subresource, used by UpdateSubresource. left, top and front are inclusive and
// right, bottom and back exclusive, so {0, 0, 0, 16, 4, 1} covers 16 × 4 texels of one slice.
struct D3D11_BOX {
    UINT left;
    UINT top;
    UINT front;
    UINT right;
    UINT bottom;
    UINT back;
};

// Maps clip space onto the target: TopLeftX, TopLeftY, Width and Height are in pixels, and
// MinDepth and MaxDepth give the depth range, commonly 0 and 1.
struct D3D11_VIEWPORT {
    FLOAT TopLeftX;
    FLOAT TopLeftY;
    FLOAT Width;
    FLOAT Height;
    FLOAT MinDepth;
    FLOAT MaxDepth;
};

using D3D11_RECT = RECT;

// Tells which union member of D3D11_SHADER_RESOURCE_VIEW_DESC holds the range: TEXTURE2D reads
// Texture2D, TEXTURE2DARRAY reads Texture2DArray and TEXTURECUBE reads TextureCube. BUFFER has no
// member declared here.
enum D3D11_SRV_DIMENSION : UINT {
    D3D11_SRV_DIMENSION_UNKNOWN = 0,
    D3D11_SRV_DIMENSION_BUFFER = 1,
    D3D11_SRV_DIMENSION_TEXTURE2D = 4,
    D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D11_SRV_DIMENSION_TEXTURECUBE = 9,
};

// Only a single 2D render-target view can be described; TEXTURE2D selects the Texture2D member.
enum D3D11_RTV_DIMENSION : UINT {
    D3D11_RTV_DIMENSION_UNKNOWN = 0,
    D3D11_RTV_DIMENSION_TEXTURE2D = 4,
};

// For depth-stencil views TEXTURE2D is 3, not the 4 that render-target and shader-resource views
// use, so a dimension value cannot be carried from one view kind to another.
enum D3D11_DSV_DIMENSION : UINT {
    D3D11_DSV_DIMENSION_UNKNOWN = 0,
    D3D11_DSV_DIMENSION_TEXTURE2D = 3,
};

// MostDetailedMip is the first mip the view sees and MipLevels is how many it sees from there;
// MostDetailedMip 1 with MipLevels 2 on a five-level texture shows mips 1 and 2.
struct D3D11_TEX2D_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
};
// Adds a range of slices to the mip range: FirstArraySlice 2 with ArraySize 3 selects slices 2, 3
// and 4.
struct D3D11_TEX2D_ARRAY_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
    UINT FirstArraySlice;
    UINT ArraySize;
};
// The mip range of a cube view; the six faces are not named in it.
struct D3D11_TEXCUBE_SRV {
    UINT MostDetailedMip;
    UINT MipLevels;
};
// The one mip level that a render-target view writes; D3D11_TEX2D_DSV has the same meaning for
// depth.
struct D3D11_TEX2D_RTV {
    UINT MipSlice;
};
struct D3D11_TEX2D_DSV {
    UINT MipSlice;
};

// The union members share storage, so only the member that ViewDimension names holds meaningful
// values; the caller sets that member after setting ViewDimension.
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_SRV_DIMENSION ViewDimension;
    union {
        D3D11_TEX2D_SRV Texture2D;
        D3D11_TEX2D_ARRAY_SRV Texture2DArray;
        D3D11_TEXCUBE_SRV TextureCube;
    };
};

struct D3D11_RENDER_TARGET_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_RTV_DIMENSION ViewDimension;
    union {
        D3D11_TEX2D_RTV Texture2D;
    };
};

// Flags comes before the union here, unlike in the other two view descriptions, so fields cannot
// be carried between them by position.
struct D3D11_DEPTH_STENCIL_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_DSV_DIMENSION ViewDimension;
    UINT Flags;
    union {
        D3D11_TEX2D_DSV Texture2D;
    };
};

// Only three filters are declared; the sampler's MaxAnisotropy is the one that ANISOTROPIC uses.
enum D3D11_FILTER : UINT {
    D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
    D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
    D3D11_FILTER_ANISOTROPIC = 0x55,
};

// Applies per axis through AddressU, AddressV and AddressW; BORDER takes the sampler's BorderColor
// for coordinates outside 0 to 1.
enum D3D11_TEXTURE_ADDRESS_MODE : UINT {
    D3D11_TEXTURE_ADDRESS_WRAP = 1,
    D3D11_TEXTURE_ADDRESS_MIRROR = 2,
    D3D11_TEXTURE_ADDRESS_CLAMP = 3,
    D3D11_TEXTURE_ADDRESS_BORDER = 4,
    D3D11_TEXTURE_ADDRESS_MIRROR_ONCE = 5,
};

// Shared by sampler comparison, the depth test and the stencil test. Numbering starts at 1, so a
// description left zero-filled holds no declared function.
enum D3D11_COMPARISON_FUNC : UINT {
    D3D11_COMPARISON_NEVER = 1,
    D3D11_COMPARISON_LESS = 2,
    D3D11_COMPARISON_EQUAL = 3,
    D3D11_COMPARISON_LESS_EQUAL = 4,
    D3D11_COMPARISON_GREATER = 5,
    D3D11_COMPARISON_NOT_EQUAL = 6,
    D3D11_COMPARISON_GREATER_EQUAL = 7,
    D3D11_COMPARISON_ALWAYS = 8,
};

// The largest finite float. Used as MaxLOD it leaves the mip range open at the top: MinLOD 0 with
// MaxLOD D3D11_FLOAT32_MAX lets the sampler reach every mip.
constexpr FLOAT D3D11_FLOAT32_MAX = 3.402823466e+38f;

// BorderColor is red, green, blue and alpha, read only with BORDER addressing; MinLOD and MaxLOD
// clamp the mip level the sampler picks.
struct D3D11_SAMPLER_DESC {
    D3D11_FILTER Filter;
    D3D11_TEXTURE_ADDRESS_MODE AddressU;
    D3D11_TEXTURE_ADDRESS_MODE AddressV;
    D3D11_TEXTURE_ADDRESS_MODE AddressW;
    FLOAT MipLODBias;
    UINT MaxAnisotropy;
    D3D11_COMPARISON_FUNC ComparisonFunc;
    FLOAT BorderColor[4];
    FLOAT MinLOD;
    FLOAT MaxLOD;
};

// Numbering starts at 1 and jumps from 11 to 14, so 0, 12 and 13 are not blend factors, and a
// zero-filled blend entry holds none.
enum D3D11_BLEND : UINT {
    D3D11_BLEND_ZERO = 1,
    D3D11_BLEND_ONE = 2,
    D3D11_BLEND_SRC_COLOR = 3,
    D3D11_BLEND_INV_SRC_COLOR = 4,
    D3D11_BLEND_SRC_ALPHA = 5,
    D3D11_BLEND_INV_SRC_ALPHA = 6,
    D3D11_BLEND_DEST_ALPHA = 7,
    D3D11_BLEND_INV_DEST_ALPHA = 8,
    D3D11_BLEND_DEST_COLOR = 9,
    D3D11_BLEND_INV_DEST_COLOR = 10,
    D3D11_BLEND_SRC_ALPHA_SAT = 11,
    D3D11_BLEND_BLEND_FACTOR = 14,
    D3D11_BLEND_INV_BLEND_FACTOR = 15,
    D3D11_BLEND_SRC1_COLOR = 16,
    D3D11_BLEND_INV_SRC1_COLOR = 17,
    D3D11_BLEND_SRC1_ALPHA = 18,
    D3D11_BLEND_INV_SRC1_ALPHA = 19,
};

// Joins the weighted source and destination: ADD gives source × SrcBlend + destination ×
// DestBlend. With SRC_ALPHA and INV_SRC_ALPHA, a source alpha of 0.25 keeps 75 % of the
// destination.
enum D3D11_BLEND_OP : UINT {
    D3D11_BLEND_OP_ADD = 1,
    D3D11_BLEND_OP_SUBTRACT = 2,
    D3D11_BLEND_OP_REV_SUBTRACT = 3,
    D3D11_BLEND_OP_MIN = 4,
    D3D11_BLEND_OP_MAX = 5,
};

// One bit per channel of RenderTargetWriteMask (red 1, green 2, blue 4, alpha 8): 0xF writes all
// four channels, 0 writes none.
constexpr BYTE D3D11_COLOR_WRITE_ENABLE_ALL = 0xF;

// Colour and alpha each have their own factors and operation. With BlendEnable FALSE the source is
// written as it is, still masked by RenderTargetWriteMask.
struct D3D11_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    D3D11_BLEND SrcBlend;
    D3D11_BLEND DestBlend;
    D3D11_BLEND_OP BlendOp;
    D3D11_BLEND SrcBlendAlpha;
    D3D11_BLEND DestBlendAlpha;
    D3D11_BLEND_OP BlendOpAlpha;
    BYTE RenderTargetWriteMask;
};

// With IndependentBlendEnable FALSE, RenderTarget[0] applies to every bound target; with TRUE each
// bound target uses its own entry.
struct D3D11_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    BOOL IndependentBlendEnable;
    D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

// Both the fill and the cull enums start above 0, so a zero-filled rasterizer description holds
// neither a declared fill mode nor a declared cull mode.
enum D3D11_FILL_MODE : UINT { D3D11_FILL_WIREFRAME = 2, D3D11_FILL_SOLID = 3 };
enum D3D11_CULL_MODE : UINT { D3D11_CULL_NONE = 1, D3D11_CULL_FRONT = 2, D3D11_CULL_BACK = 3 };

// DepthBias is an integer offset that DepthBiasClamp caps and SlopeScaledDepthBias scales with the
// triangle's slope. ScissorEnable makes the rectangles of RSSetScissorRects cut the draw.
struct D3D11_RASTERIZER_DESC {
    D3D11_FILL_MODE FillMode;
    D3D11_CULL_MODE CullMode;
    BOOL FrontCounterClockwise;
    INT DepthBias;
    FLOAT DepthBiasClamp;
    FLOAT SlopeScaledDepthBias;
    BOOL DepthClipEnable;
    BOOL ScissorEnable;
    BOOL MultisampleEnable;
    BOOL AntialiasedLineEnable;
};

// ZERO turns depth writes off while DepthEnable still lets the depth test reject pixels.
enum D3D11_DEPTH_WRITE_MASK : UINT { D3D11_DEPTH_WRITE_MASK_ZERO = 0, D3D11_DEPTH_WRITE_MASK_ALL = 1 };

// The _SAT forms stop at 0 and 255, while INCR and DECR wrap: INCR on 255 gives 0.
enum D3D11_STENCIL_OP : UINT {
    D3D11_STENCIL_OP_KEEP = 1,
    D3D11_STENCIL_OP_ZERO = 2,
    D3D11_STENCIL_OP_REPLACE = 3,
    D3D11_STENCIL_OP_INCR_SAT = 4,
    D3D11_STENCIL_OP_DECR_SAT = 5,
    D3D11_STENCIL_OP_INVERT = 6,
    D3D11_STENCIL_OP_INCR = 7,
    D3D11_STENCIL_OP_DECR = 8,
};

// The stencil rule of one face. StencilFunc compares the stencilRef of OMSetDepthStencilState with
// the stored value; the three ops apply when that test fails, when it passes but depth fails, and
// when both pass.
struct D3D11_DEPTH_STENCILOP_DESC {
    D3D11_STENCIL_OP StencilFailOp;
    D3D11_STENCIL_OP StencilDepthFailOp;
    D3D11_STENCIL_OP StencilPassOp;
    D3D11_COMPARISON_FUNC StencilFunc;
};

// StencilReadMask masks both values before the comparison and StencilWriteMask masks what is
// stored. FrontFace and BackFace let the two windings follow different rules, with the front taken
// from the rasterizer's FrontCounterClockwise.
struct D3D11_DEPTH_STENCIL_DESC {
    BOOL DepthEnable;
    D3D11_DEPTH_WRITE_MASK DepthWriteMask;
    D3D11_COMPARISON_FUNC DepthFunc;
    BOOL StencilEnable;
    BYTE StencilReadMask;
    BYTE StencilWriteMask;
    D3D11_DEPTH_STENCILOP_DESC FrontFace;
    D3D11_DEPTH_STENCILOP_DESC BackFace;
};

// A PER_INSTANCE element moves on once every InstanceDataStepRate instances; PER_VERTEX elements
// use a step rate of 0.
enum D3D11_INPUT_CLASSIFICATION : UINT {
    D3D11_INPUT_PER_VERTEX_DATA = 0,
    D3D11_INPUT_PER_INSTANCE_DATA = 1,
};

// SemanticName with SemanticIndex matches one vertex-shader input, for example TEXCOORD 1.
// InputSlot picks the bound vertex buffer, below D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT, and
// AlignedByteOffset is the element's byte offset within one vertex.
struct D3D11_INPUT_ELEMENT_DESC {
    LPCSTR SemanticName;
    UINT SemanticIndex;
    DXGI_FORMAT Format;
    UINT InputSlot;
    UINT AlignedByteOffset;
    D3D11_INPUT_CLASSIFICATION InputSlotClass;
    UINT InstanceDataStepRate;
};

// UNDEFINED (0) is the topology a context holds before IASetPrimitiveTopology; DrawIndexed draws
// triangle lists.
enum D3D11_PRIMITIVE_TOPOLOGY : UINT {
    D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
    D3D11_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
    D3D11_PRIMITIVE_TOPOLOGY_LINELIST = 2,
    D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP = 3,
    D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
    D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};

// An event query is done once all work sent before its End has been flushed, and GetData reports
// that; CreateQuery takes no other kind.
enum D3D11_QUERY : UINT {
    D3D11_QUERY_EVENT = 0,
    D3D11_QUERY_OCCLUSION = 1,
    D3D11_QUERY_TIMESTAMP = 2,
    D3D11_QUERY_TIMESTAMP_DISJOINT = 3,
};

struct D3D11_QUERY_DESC {
    D3D11_QUERY Query;
    UINT MiscFlags;
};

// Flag for GetData. With it the call only looks and does not flush, so a query whose End was never
// flushed stays S_FALSE however often it is polled; a loop that polls with this flag must call
// Flush somewhere.
constexpr UINT D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1;

// READ maps a resource the CPU may read. WRITE_DISCARD gives up the old contents of a dynamic
// resource, and WRITE_NO_OVERWRITE promises not to touch data that earlier work uses.
enum D3D11_MAP : UINT {
    D3D11_MAP_READ = 1,
    D3D11_MAP_WRITE = 2,
    D3D11_MAP_READ_WRITE = 3,
    D3D11_MAP_WRITE_DISCARD = 4,
    D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

// Map flag: with it, a map that would have to wait returns at once instead of waiting.
constexpr UINT D3D11_MAP_FLAG_DO_NOT_WAIT = 0x100000;

// pData points at the first byte. RowPitch can exceed width × texel size, so rows are reached
// through it: row y starts at pData + y × RowPitch. DepthPitch separates depth slices. The memory
// stays valid until the matching Unmap.
struct D3D11_MAPPED_SUBRESOURCE {
    void* pData;
    UINT RowPitch;
    UINT DepthPitch;
};

// Bits. Only D3D11_FENCE_FLAG_NONE (0) gets a fence from CreateFence here.
enum D3D11_FENCE_FLAG : UINT {
    D3D11_FENCE_FLAG_NONE = 0,
    D3D11_FENCE_FLAG_SHARED = 0x2,
    D3D11_FENCE_FLAG_SHARED_CROSS_ADAPTER = 0x4,
};

// Each identifier is zirkInterfaceId(2, index): family 2 for every interface of this header, with
// an index that differs per interface and is grouped by kind (1–5 devices, 16–20 contexts, 32–35
// resources, 40–43 views, 48–51 states, 64–69 shaders, 72–74 layout and classes, 80–82 queries and
// fences). Two interfaces with one index could not be told apart by QueryInterface. The macro also
// declares each class, so it can be named before its definition below.
ZIRK_WIN32_INTERFACE_ID(ID3D11Device, 2, 1);
ZIRK_WIN32_INTERFACE_ID(ID3D11Device1, 2, 2);
ZIRK_WIN32_INTERFACE_ID(ID3D11Device5, 2, 5);
ZIRK_WIN32_INTERFACE_ID(ID3D11DeviceContext, 2, 16);
ZIRK_WIN32_INTERFACE_ID(ID3D11DeviceContext4, 2, 20);
ZIRK_WIN32_INTERFACE_ID(ID3D11DeviceChild, 2, 32);
ZIRK_WIN32_INTERFACE_ID(ID3D11Resource, 2, 33);
ZIRK_WIN32_INTERFACE_ID(ID3D11Texture2D, 2, 34);
ZIRK_WIN32_INTERFACE_ID(ID3D11Buffer, 2, 35);
ZIRK_WIN32_INTERFACE_ID(ID3D11View, 2, 40);
ZIRK_WIN32_INTERFACE_ID(ID3D11ShaderResourceView, 2, 41);
ZIRK_WIN32_INTERFACE_ID(ID3D11RenderTargetView, 2, 42);
ZIRK_WIN32_INTERFACE_ID(ID3D11DepthStencilView, 2, 43);
ZIRK_WIN32_INTERFACE_ID(ID3D11SamplerState, 2, 48);
ZIRK_WIN32_INTERFACE_ID(ID3D11BlendState, 2, 49);
ZIRK_WIN32_INTERFACE_ID(ID3D11RasterizerState, 2, 50);
ZIRK_WIN32_INTERFACE_ID(ID3D11DepthStencilState, 2, 51);
ZIRK_WIN32_INTERFACE_ID(ID3D11VertexShader, 2, 64);
ZIRK_WIN32_INTERFACE_ID(ID3D11PixelShader, 2, 65);
ZIRK_WIN32_INTERFACE_ID(ID3D11GeometryShader, 2, 66);
ZIRK_WIN32_INTERFACE_ID(ID3D11HullShader, 2, 67);
ZIRK_WIN32_INTERFACE_ID(ID3D11DomainShader, 2, 68);
ZIRK_WIN32_INTERFACE_ID(ID3D11ComputeShader, 2, 69);
ZIRK_WIN32_INTERFACE_ID(ID3D11InputLayout, 2, 72);
ZIRK_WIN32_INTERFACE_ID(ID3D11ClassLinkage, 2, 73);
ZIRK_WIN32_INTERFACE_ID(ID3D11ClassInstance, 2, 74);
ZIRK_WIN32_INTERFACE_ID(ID3D11Asynchronous, 2, 80);
ZIRK_WIN32_INTERFACE_ID(ID3D11Query, 2, 81);
ZIRK_WIN32_INTERFACE_ID(ID3D11Fence, 2, 82);

// Every object a device makes derives from this, so any of them leads back to its device; the
// reference that GetDevice adds must be released.
class ID3D11DeviceChild : public IUnknown {
public:
    // Adds a reference to the device.
    virtual void GetDevice(ID3D11Device** device) = 0;
};

// The common base of buffers and textures, so context calls that take an ID3D11Resource
// (CopyResource, Map, UpdateSubresource) accept either; GetType tells which one it is.
class ID3D11Resource : public ID3D11DeviceChild {
public:
    virtual void GetType(D3D11_RESOURCE_DIMENSION* dimension) = 0;
};

class ID3D11Texture2D : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};

class ID3D11Buffer : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};

// The base of the three view kinds. A view reads or writes one resource, and GetResource leads
// from a bound view back to it.
class ID3D11View : public ID3D11DeviceChild {
public:
    // Adds a reference to the resource.
    virtual void GetResource(ID3D11Resource** resource) = 0;
};

class ID3D11ShaderResourceView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;
};

class ID3D11RenderTargetView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* desc) = 0;
};

class ID3D11DepthStencilView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_DEPTH_STENCIL_VIEW_DESC* desc) = 0;
};

class ID3D11SamplerState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_SAMPLER_DESC* desc) = 0;
};

class ID3D11BlendState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_BLEND_DESC* desc) = 0;
};

class ID3D11RasterizerState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_RASTERIZER_DESC* desc) = 0;
};

class ID3D11DepthStencilState : public ID3D11DeviceChild {
public:
    virtual void GetDesc(D3D11_DEPTH_STENCIL_DESC* desc) = 0;
};

// Shader objects expose nothing beyond their device; they are used by binding them with the
// SetShader call of the matching stage.
class ID3D11VertexShader : public ID3D11DeviceChild {};
class ID3D11PixelShader : public ID3D11DeviceChild {};
class ID3D11GeometryShader : public ID3D11DeviceChild {};
class ID3D11HullShader : public ID3D11DeviceChild {};
class ID3D11DomainShader : public ID3D11DeviceChild {};
class ID3D11ComputeShader : public ID3D11DeviceChild {};
// Made by CreateInputLayout against a vertex shader's bytecode and bound with IASetInputLayout.
class ID3D11InputLayout : public ID3D11DeviceChild {};

// Handed out by ID3D11ClassLinkage::CreateClassInstance and passed in the classInstances array of
// a stage's SetShader, at most D3D11_SHADER_MAX_CLASS_INSTANCES per stage.
class ID3D11ClassInstance : public ID3D11DeviceChild {};

// Made by the device's CreateClassLinkage and passed to its Create*Shader calls.
class ID3D11ClassLinkage : public ID3D11DeviceChild {
public:
    // A class instance of the named type (any non-empty name here: no shader declares classes).
    virtual HRESULT CreateClassInstance(LPCSTR classTypeName, UINT constantBufferOffset, UINT constantVectorOffset,
                                        UINT textureOffset, UINT samplerOffset, ID3D11ClassInstance** instance) = 0;
};

// The base type that the context's Begin, End and GetData take. GetDataSize is the size that
// GetData's data argument must have; for an event query that is one BOOL, 4 bytes here.
class ID3D11Asynchronous : public ID3D11DeviceChild {
public:
    virtual UINT GetDataSize() = 0;
};

class ID3D11Query : public ID3D11Asynchronous {
public:
    virtual void GetDesc(D3D11_QUERY_DESC* desc) = 0;
};

// A 64-bit counter that ID3D11DeviceContext4::Signal raises only at the next Flush, so after
// Signal(fence, 5), GetCompletedValue keeps its old value until the context is flushed.
class ID3D11Fence : public ID3D11DeviceChild {
public:
    // Sets `event` once the fence reaches `value` (at once when it has); with a null event the call itself
    // waits until then.
    virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
    virtual UINT64 GetCompletedValue() = 0;
};

// The immediate context keeps the bound pipeline state: each Set replaces slots, each Get reads
// them back, and ClearState resets all of them.
class ID3D11DeviceContext : public ID3D11DeviceChild {
public:
    // Shader stages. Get adds a reference to each object it hands out; Set references the new objects
    // before releasing the old ones. Slot ranges past a stage's slots are refused (nothing changes) and
    // listed as misuse.
#define ZIRK_D3D11_STAGE_CALLS(Prefix, Shader)                                                                   \
    virtual void Prefix##SetShader(Shader* shader, ID3D11ClassInstance* const* classInstances, UINT count) = 0;  \
    virtual void Prefix##GetShader(Shader** shader, ID3D11ClassInstance** classInstances, UINT* count) = 0;      \
    virtual void Prefix##SetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) = 0;           \
    virtual void Prefix##GetConstantBuffers(UINT start, UINT count, ID3D11Buffer** buffers) = 0;                 \
    virtual void Prefix##SetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) = 0; \
    virtual void Prefix##GetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView** views) = 0;       \
    virtual void Prefix##SetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) = 0;           \
    virtual void Prefix##GetSamplers(UINT start, UINT count, ID3D11SamplerState** samplers) = 0;
    // Each expansion declares the same eight calls for one stage, 48 pure virtual calls over the
    // six stages; the #undef keeps the macro from reaching code that includes this header.
    ZIRK_D3D11_STAGE_CALLS(VS, ID3D11VertexShader)
    ZIRK_D3D11_STAGE_CALLS(PS, ID3D11PixelShader)
    ZIRK_D3D11_STAGE_CALLS(GS, ID3D11GeometryShader)
    ZIRK_D3D11_STAGE_CALLS(HS, ID3D11HullShader)
    ZIRK_D3D11_STAGE_CALLS(DS, ID3D11DomainShader)
    ZIRK_D3D11_STAGE_CALLS(CS, ID3D11ComputeShader)
#undef ZIRK_D3D11_STAGE_CALLS

    // Input assembler.
    virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
    virtual void IAGetInputLayout(ID3D11InputLayout** layout) = 0;
    // strides and offsets run parallel to buffers, one entry per slot from start: start 1 with
    // count 2 sets slots 1 and 2 with strides[0] and strides[1].
    virtual void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                    const UINT* offsets) = 0;
    virtual void IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer** buffers, UINT* strides, UINT* offsets) = 0;
    // offset is the byte offset of the first index in the buffer; DrawIndexed's startIndex counts
    // indices on top of it.
    virtual void IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) = 0;
    virtual void IAGetIndexBuffer(ID3D11Buffer** buffer, DXGI_FORMAT* format, UINT* offset) = 0;
    virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
    virtual void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY* topology) = 0;

    // Rasterizer. RSGetViewports and RSGetScissorRects: *count receives the number bound; with an array,
    // its first *count entries (at most 16) receive the bound ones and zeros past them.
    virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
    // Call with a null array to learn *count, then with an array of that size. With 2 viewports
    // bound and *count 4, entries 0 and 1 receive the viewports, entries 2 and 3 are zeroed, and
    // *count becomes 2.
    virtual void RSGetViewports(UINT* count, D3D11_VIEWPORT* viewports) = 0;
    virtual void RSSetScissorRects(UINT count, const D3D11_RECT* rects) = 0;
    virtual void RSGetScissorRects(UINT* count, D3D11_RECT* rects) = 0;
    virtual void RSSetState(ID3D11RasterizerState* state) = 0;
    virtual void RSGetState(ID3D11RasterizerState** state) = 0;

    // Output merger. A null blend factor stands for (1, 1, 1, 1).
    virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                    ID3D11DepthStencilView* depthStencil) = 0;
    // Fills count view slots from the first; views or depthStencil may be null to read only the
    // other.
    virtual void OMGetRenderTargets(UINT count, ID3D11RenderTargetView** views, ID3D11DepthStencilView** depthStencil) = 0;
    // sampleMask takes D3D11_DEFAULT_SAMPLE_MASK to enable every sample.
    virtual void OMSetBlendState(ID3D11BlendState* state, const FLOAT blendFactor[4], UINT sampleMask) = 0;
    virtual void OMGetBlendState(ID3D11BlendState** state, FLOAT blendFactor[4], UINT* sampleMask) = 0;
    // stencilRef is the value that the stencil test's StencilFunc compares with the stored value,
    // both masked by StencilReadMask.
    virtual void OMSetDepthStencilState(ID3D11DepthStencilState* state, UINT stencilRef) = 0;
    virtual void OMGetDepthStencilState(ID3D11DepthStencilState** state, UINT* stencilRef) = 0;

    // Draws an indexed triangle list with the bound state; a draw the state does not allow is listed as
    // misuse and draws nothing.
    virtual void DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) = 0;

    // Resource calls. A call the documentation forbids (an immutable destination, a box outside the
    // resource, resources that do not match) changes nothing and is listed as misuse.
    virtual void UpdateSubresource(ID3D11Resource* destination, UINT subresource, const D3D11_BOX* box,
                                   const void* data, UINT rowPitch, UINT depthPitch) = 0;
    // Destination first. Copying into a staging resource and then calling Map with READ is the way
    // to read a texture back.
    virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
    // color is red, green, blue and alpha, written into every texel of the view's mip whatever
    // blend state is bound.
    virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) = 0;
    // On success *mapped describes the subresource's bytes until Unmap is called with the same
    // resource and subresource; each Map pairs with one Unmap.
    virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP mapType, UINT mapFlags,
                        D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
    virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;

    // Work is done at the call; queries and fence signals complete when the context is flushed.
    virtual void Flush() = 0;
    // End marks the point whose completion GetData reports; an event query needs no Begin.
    virtual void Begin(ID3D11Asynchronous* async) = 0;
    virtual void End(ID3D11Asynchronous* async) = 0;
    // Event query: S_FALSE until complete, then S_OK with TRUE (a BOOL) in `data` when given. Without
    // D3D11_ASYNC_GETDATA_DONOTFLUSH the call flushes first, as on Windows.
    virtual HRESULT GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT flags) = 0;
    // Unbinds everything and puts every slot back to its default.
    virtual void ClearState() = 0;
};

// Reached from an ID3D11DeviceContext through QueryInterface, for example
// ComRef::As<ID3D11DeviceContext4>().
class ID3D11DeviceContext4 : public ID3D11DeviceContext {
public:
    // Queues a signal of `value` on the fence; it is carried out at the next Flush.
    virtual HRESULT Signal(ID3D11Fence* fence, UINT64 value) = 0;
    // Queues a wait of the device for the fence to reach `value`.
    virtual HRESULT Wait(ID3D11Fence* fence, UINT64 value) = 0;
};

// Makes every device child; its immediate context is fetched with GetImmediateContext.
// CreateBuffer(&desc, nullptr, nullptr) checks a description without making a buffer: S_FALSE when
// it is good, E_INVALIDARG when it is not.
class ID3D11Device : public IUnknown {
public:
    // Every Create call: E_INVALIDARG for a description the documentation does not allow; a null out
    // pointer only checks the arguments and answers S_FALSE when they are good.
    virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                                 ID3D11Buffer** buffer) = 0;
    // With initialData, one D3D11_SUBRESOURCE_DATA is read per subresource: MipLevels × ArraySize
    // entries.
    virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initialData,
                                    ID3D11Texture2D** texture) = 0;
    // A null desc asks for a view of the whole resource in the resource's own format.
    virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             ID3D11ShaderResourceView** view) = 0;
    virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                           ID3D11RenderTargetView** view) = 0;
    virtual HRESULT CreateDepthStencilView(ID3D11Resource* resource, const D3D11_DEPTH_STENCIL_VIEW_DESC* desc,
                                           ID3D11DepthStencilView** view) = 0;
    // Reads count elements; bytecode is the vertex shader's, whose inputs the elements are matched
    // against.
    virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                                      SIZE_T bytecodeLength, ID3D11InputLayout** layout) = 0;
    // linkage may be null for a shader that uses no classes.
    virtual HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                       ID3D11VertexShader** shader) = 0;
    virtual HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                      ID3D11PixelShader** shader) = 0;
    virtual HRESULT CreateGeometryShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                         ID3D11GeometryShader** shader) = 0;
    virtual HRESULT CreateHullShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                     ID3D11HullShader** shader) = 0;
    virtual HRESULT CreateDomainShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                       ID3D11DomainShader** shader) = 0;
    virtual HRESULT CreateComputeShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage* linkage,
                                        ID3D11ComputeShader** shader) = 0;
    virtual HRESULT CreateClassLinkage(ID3D11ClassLinkage** linkage) = 0;
    virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** state) = 0;
    virtual HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* desc, ID3D11DepthStencilState** state) = 0;
    virtual HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** state) = 0;
    virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** state) = 0;
    // D3D11_QUERY_EVENT only; other query types give E_INVALIDARG here.
    virtual HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) = 0;
    // Opens a texture shared by its legacy handle (from this or any other process) for riid
    // (ID3D11Texture2D, ID3D11Resource or IDXGIResource); E_INVALIDARG when no texture has that handle.
    virtual HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** resource) = 0;
    // Adds a reference to the context.
    virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
    // Reports 11_0, the level that D3D11CreateDevice offers.
    virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
    virtual UINT GetCreationFlags() = 0;
};

// Adds no calls, so QueryInterface for ID3D11Device1 gives the calls of ID3D11Device under another
// identifier.
class ID3D11Device1 : public ID3D11Device {};

// Reached from the device through QueryInterface; it adds fence creation and opening.
class ID3D11Device5 : public ID3D11Device1 {
public:
    // Flags D3D11_FENCE_FLAG_NONE only (shared fences are not offered: E_INVALIDARG); riid ID3D11Fence.
    virtual HRESULT CreateFence(UINT64 initialValue, D3D11_FENCE_FLAG flags, REFIID riid, void** fence) = 0;
    // No fence is shareable here, so every handle gives E_INVALIDARG.
    virtual HRESULT OpenSharedFence(HANDLE handle, REFIID riid, void** fence) = 0;
};

// A device on `adapter` (driver type UNKNOWN) or on the default adapter (adapter null, driver type
// HARDWARE). E_INVALIDARG for an adapter with another driver type, no adapter with UNKNOWN, an SDK version
// other than D3D11_SDK_VERSION, or a feature-level list without 11_0 or lower; DXGI_ERROR_UNSUPPORTED for
// the other driver types. The device offers feature level 11_0.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT featureLevelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel, ID3D11DeviceContext** context);

}  // namespace win32
