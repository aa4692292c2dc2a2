/*
 * Lets outside code reach the software Direct3D objects behind COM pointers: flag a resource as
 * locked by another API, recognise a software device, describe a texture, and run a callback over
 * a texture's pixels in place.
 */
#include "platform/d3d11/SoftwareResources.h"

#include "d3d11/Device.h"

namespace win32::d3d11 {

bool setLockedByOtherApi(ID3D11Resource* resource, bool locked) {
    auto* core = resourceCore(resource);
    if (core == nullptr) return false;
    core->lockedByOtherApi.store(locked, std::memory_order_release);
    return true;
}

ID3D11Device* softwareDevice(IUnknown* object) {
    auto* device = object ? dynamic_cast<DeviceImpl*>(object) : nullptr;
    // Casting through ID3D11Device5 picks one path to the ID3D11Device base of DeviceImpl, so the
    // conversion is unambiguous.
    return device ? static_cast<ID3D11Device*>(static_cast<ID3D11Device5*>(device)) : nullptr;
}

namespace {

TextureImpl* textureBehind(IUnknown* object) { return object ? dynamic_cast<TextureImpl*>(object) : nullptr; }

}  // namespace

bool describeSoftwareTexture(IUnknown* object, SoftwareTextureInfo* info) {
    TextureImpl* texture = textureBehind(object);
    if (texture == nullptr || info == nullptr) return false;
    info->texture = texture;
    info->device = softwareDevice(static_cast<ID3D11Device5*>(texture->device()));
    info->desc = texture->desc();
    info->rowPitch = texture->subresources().front().rowPitch;
    return true;
}

bool accessSoftwareTexturePixels(IUnknown* object, const std::function<void(BYTE* pixels)>& access) {
    TextureImpl* texture = textureBehind(object);
    if (texture == nullptr || !texture->storage) return false;
    // The callback works on the first subresource's bytes directly, so a false result afterwards
    // means the storage reported being cut short while it ran.
    access(texture->storage->data() + texture->subresources().front().offset);
    return texture->storage->intact();
}

}  // namespace win32::d3d11
