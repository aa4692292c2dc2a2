#pragma once
// An application drawing with Direct3D 11 on the default software adapter, for submission tests: its eye
// texture holds SubmissionFixture's side-by-side image (the left eye's half, then the right eye's).
// Includers put tests/platform/d3d11 on their include path.

#include "compositor/SubmissionFixture.h"

#include "D3D11Fixture.h"

namespace zirktest {

class D3DApplication {
public:
    // Without deferred fences the device offers no Direct3D 11.4 fence.
    explicit D3DApplication(bool deferredFences = true) {
        if (!deferredFences) win32::testing::setDeviceInterfaces(device.Get(), {true, false, false});
        const auto image = SubmissionFixture::sideBySideTopRowFirst();
        const auto desc = textureDesc(2 * SubmissionFixture::kEye, SubmissionFixture::kEye);
        const win32::D3D11_SUBRESOURCE_DATA init{image.data(), 2 * SubmissionFixture::kEye * 4, 0};
        EXPECT_EQ(device->CreateTexture2D(&desc, &init, texture.ReleaseAndGetAddressOf()), win32::S_OK);
        record = Zirk_DX11Texture{{Zirk_GraphicsAPI_DirectX}, texture.Get()};
    }

    Zirk_CompositorTexture* eyeTexture() { return &record.parent; }

    ComRef<win32::ID3D11DeviceContext> context;
    ComRef<win32::ID3D11Device> device = makeDevice(&context);
    ComRef<win32::ID3D11Texture2D> texture;
    Zirk_DX11Texture record{};
};

}  // namespace zirktest
