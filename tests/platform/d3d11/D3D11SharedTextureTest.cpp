// Textures shared between processes by their legacy handle: written in one process, opened and read in
// another, and removed by their last holder.

#include "D3D11Fixture.h"

#include "support/ChildProcess.h"
#include "support/PrivateSharedFolder.h"

#include "platform/FileMappings.h"
#include "platform/Kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

using namespace win32;
using namespace zirktest;

namespace {

// Builds on textureDesc, so the texture is R8G8B8A8_UNORM, one mip, bound as shader resource and
// render target; the header test below checks exactly those values.
ComRef<ID3D11Texture2D> makeShared(ID3D11Device* device, UINT width, UINT height) {
    auto d = textureDesc(width, height);
    d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
    ComRef<ID3D11Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, t.ReleaseAndGetAddressOf()), S_OK);
    return t;
}

HANDLE sharedHandleOf(ID3D11Texture2D* texture) {
    // GetSharedHandle lives on IDXGIResource, so the texture is queried for that interface first.
    auto resource = ComRef<ID3D11Texture2D>(texture).As<IDXGIResource>();
    HANDLE handle = nullptr;
    EXPECT_EQ(resource->GetSharedHandle(&handle), S_OK);
    return handle;
}

// The shared-memory file documented for the handle.
std::string shmPath(HANDLE handle) {
    char name[64];
    // The handle is printed as 16 zero-padded hex digits, so a handle of 0x4 ends the name in
    // 0000000000000004; the 64-byte buffer holds the fixed prefix plus those digits.
    std::snprintf(name, sizeof name, "/dev/shm/zirk.map.l.zirk.tex.%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    return name;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// valueOf and handleOf convert through uintptr_t in both directions, so a handle survives a round
// trip and can be stepped with plain integer arithmetic.
std::uint64_t valueOf(HANDLE handle) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)); }

HANDLE handleOf(std::uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)); }

// How many shared textures' objects (regular files) of the calling process's user are in /dev/shm.
int ownTextureObjects() {
    int count = 0;
    DIR* folder = opendir("/dev/shm");
    // When /dev/shm cannot be opened, folder is null and the loop never runs, so the count is 0.
    while (const dirent* entry = folder ? readdir(folder) : nullptr) {
        struct stat st;
        const std::string path = std::string("/dev/shm/") + entry->d_name;
        // lstat does not follow links, and the check counts only regular files owned by the
        // effective user under the texture prefix, so FIFOs and other users' files are left out;
        // each match adds 1 to the count.
        count += path.rfind("/dev/shm/zirk.map.l.zirk.tex.", 0) == 0 && lstat(path.c_str(), &st) == 0 &&
                 S_ISREG(st.st_mode) && st.st_uid == geteuid();
    }
    if (folder) closedir(folder);
    return count;
}

TEST(D3D11SharedTexture, HandleIsGivenOnlyToSharedTextures) {
    auto device = makeDevice();
    auto shared = makeShared(device.Get(), 2, 2);
    HANDLE handle = sharedHandleOf(shared.Get());
    EXPECT_NE(handle, nullptr);
    // Creating a shared texture alone is enough for its backing file to be present.
    EXPECT_TRUE(exists(shmPath(handle)));
    auto d = textureDesc(2, 2);
    ComRef<ID3D11Texture2D> plain;
    ASSERT_EQ(device->CreateTexture2D(&d, nullptr, plain.ReleaseAndGetAddressOf()), S_OK);
    // none starts out non-null so the next check can show that a failed call clears it.
    HANDLE none = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(plain.As<IDXGIResource>()->GetSharedHandle(&none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
}

TEST(D3D11SharedTexture, OpeningAnUnknownHandleFails) {
    auto device = makeDevice();
    ComRef<ID3D11Texture2D> opened;
    // Neither null nor a value that no texture was ever given may open; opened is reused because
    // ReleaseAndGetAddressOf empties it on each pass.
    for (std::uintptr_t value : {std::uintptr_t{0}, std::uintptr_t{0x7777000000000004ull}}) {
        EXPECT_EQ(device->OpenSharedResource(reinterpret_cast<HANDLE>(value), IID_ID3D11Texture2D,
                                             reinterpret_cast<void**>(opened.ReleaseAndGetAddressOf())),
                  E_INVALIDARG)
            << value;
    }
    auto shared = makeShared(device.Get(), 2, 2);
    // The handle here is real, so E_NOINTERFACE rather than E_INVALIDARG shows the requested
    // interface is checked after the handle is found.
    EXPECT_EQ(device->OpenSharedResource(sharedHandleOf(shared.Get()), IID_ID3D11Buffer,
                                         reinterpret_cast<void**>(opened.ReleaseAndGetAddressOf())),
              E_NOINTERFACE);
}

TEST(D3D11SharedTexture, AnotherProcessReadsAndWritesTheSamePixels) {
    ComRef<ID3D11DeviceContext> context;
    auto device = makeDevice(&context);
    auto shared = makeShared(device.Get(), 3, 2);
    const std::uint32_t pixels[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The row pitch is 12, that is 3 pixels times 4 bytes; the depth pitch is 0 because the
    // texture is 2D.
    context->UpdateSubresource(shared.Get(), 0, nullptr, pixels, 12, 0);
    HANDLE handle = sharedHandleOf(shared.Get());

    // handle is captured by value; the references point at the child's own copies of the parent's
    // objects once the process forks.
    ChildProcess child([handle, &shared, &context, &device](const ChildChannel& parent) -> int {
        // A forked child holds what it inherits: this one plays another process that only has the handle.
        shared.Reset();
        context.Reset();
        device.Reset();
        ComRef<ID3D11DeviceContext> childContext;
        auto childDevice = makeDevice(&childContext);
        ComRef<ID3D11Texture2D> opened;
        if (childDevice->OpenSharedResource(handle, IID_ID3D11Texture2D,
                                            reinterpret_cast<void**>(opened.ReleaseAndGetAddressOf())) != S_OK)
            return 10;
        D3D11_TEXTURE2D_DESC d{};
        opened->GetDesc(&d);
        if (d.Width != 3 || d.Height != 2 || d.Format != DXGI_FORMAT_R8G8B8A8_UNORM) return 11;
        const auto seen = readPixels(childDevice.Get(), childContext.Get(), opened.Get());
        if (seen != std::vector<std::uint32_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}) return 12;
        const std::uint32_t answer[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
        childContext->UpdateSubresource(opened.Get(), 0, nullptr, answer, 12, 0);
        parent.send(1);          // written
        parent.receive();        // the test has read it and let go of its texture
        opened.Reset();          // the last holder: the name goes
        parent.send(2);
        parent.receive();
        return 0;
    });
    std::uint32_t word = 0;
    // receive fails when the child exits before it sends anything; the exit status is then shown.
    ASSERT_TRUE(child.channel().receive(word)) << "child ended early: " << child.wait();
    ASSERT_EQ(word, 1u);
    EXPECT_EQ(readPixels(device.Get(), context.Get(), shared.Get()),
              (std::vector<std::uint32_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    const std::string path = shmPath(handle);
    // The parent drops its texture, then the context, then the device, so it no longer holds the
    // object at all.
    shared.Reset();
    context.Reset();
    device.Reset();
    EXPECT_TRUE(exists(path)) << "the child still holds it";
    // This is the go-ahead the child waits for before it drops the last reference.
    ASSERT_TRUE(child.channel().send(1));
    ASSERT_TRUE(child.channel().receive(word));
    EXPECT_EQ(word, 2u);
    // The child sends 2 only after its Reset, so the name has to be gone by the time the message
    // arrives.
    EXPECT_FALSE(exists(path)) << "the last holder removes it";
    EXPECT_EQ(child.wait(), 0);
}

TEST(D3D11SharedTexture, HeaderFollowsTheDocumentedLayout) {
    // With one adapter set for the test's lifetime, the header's adapter words have known values:
    // header[7] is the LUID LowPart and header[8] its HighPart.
    const SoftwareAdaptersSet adapters({{u"lab", LUID{0xCAFE, 3}}});
    ComRef<ID3D11DeviceContext> context;
    auto device = makeDevice(&context);
    auto shared = makeShared(device.Get(), 5, 3);
    const std::string path = shmPath(sharedHandleOf(shared.Get()));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::uint32_t header[16] = {};
    ASSERT_EQ(std::fread(header, 4, 16, file), 16u);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    EXPECT_EQ(header[0], 0x5845545Au);  // "ZTEX"
    EXPECT_EQ(header[1], 1u);
    EXPECT_EQ(header[2], 5u);
    EXPECT_EQ(header[3], 3u);
    EXPECT_EQ(header[4], std::uint32_t(DXGI_FORMAT_R8G8B8A8_UNORM));
    // The row pitch is width times 4 bytes, 5 × 4 = 20.
    EXPECT_EQ(header[5], 20u);
    EXPECT_EQ(header[6], std::uint32_t(D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET));
    EXPECT_EQ(header[7], 0xCAFEu);
    EXPECT_EQ(header[8], 3u);
    // The file is the 64-byte header (16 words) followed by pitch × height bytes of pixels: 64 +
    // 20 × 3 = 124.
    EXPECT_EQ(size, 64 + 20 * 3);
}

// A mapping under a shared texture's name holding `header` and `bytes` in all, as a misbehaving peer made it.
struct ForgedTexture {
    ForgedTexture(std::uint64_t value, const std::uint32_t (&header)[16], std::size_t bytes) {
        char name[40];
        // The name matches the tail of the file name shmPath builds for the same value, so
        // OpenSharedResource finds this mapping as if a texture had made it.
        std::snprintf(name, sizeof name, "zirk.tex.%016llx", static_cast<unsigned long long>(value));
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), name);
        void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
        // Only up to the 64-byte header is copied; a smaller mapping, as in the 32-byte case, gets
        // just its leading bytes.
        std::memcpy(view, header, std::min<std::size_t>(sizeof header, bytes));
        UnmapViewOfFile(view);
        handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    }
    // Closing the mapping when each loop pass ends frees that pass's name.
    ~ForgedTexture() { CloseHandle(mapping); }
    HANDLE mapping = nullptr;
    HANDLE handle = nullptr;
};

TEST(D3D11SharedTexture, MalformedObjectsDoNotOpen) {
    auto device = makeDevice();
    // A 2 × 2 texture: the row pitch is 8 (2 pixels × 4 bytes), and 64 + 16 bytes is the header
    // plus 8 × 2 bytes of rows. Each case below changes only what it names.
    const std::uint32_t good[16] = {0x5845545Au, 1, 2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, 0, 0};
    struct Case {
        const char* name;
        std::function<void(std::uint32_t*)> change;
        std::size_t bytes;
        HRESULT expected;
    } cases[] = {
        {"well formed", [](std::uint32_t*) {}, 64 + 16, S_OK},
        {"no magic yet", [](std::uint32_t* h) { h[0] = 0; }, 64 + 16, E_INVALIDARG},
        {"other version", [](std::uint32_t* h) { h[1] = 2; }, 64 + 16, E_INVALIDARG},
        {"rows shorter than the header says", [](std::uint32_t*) {}, 64 + 12, E_INVALIDARG},
        {"header cut short", [](std::uint32_t*) {}, 32, E_INVALIDARG},
        {"row pitch not width times pixel size", [](std::uint32_t* h) { h[5] = 12; }, 64 + 24, E_INVALIDARG},
        {"block-compressed format", [](std::uint32_t* h) { h[4] = DXGI_FORMAT_BC1_UNORM; }, 64 + 16, E_INVALIDARG},
        {"unknown format", [](std::uint32_t* h) { h[4] = 999; }, 64 + 16, E_INVALIDARG},
        {"zero width", [](std::uint32_t* h) { h[2] = 0; h[5] = 0; }, 64 + 16, E_INVALIDARG},
        {"unknown bind flags", [](std::uint32_t* h) { h[6] = 0x80; }, 64 + 16, E_INVALIDARG},
    };
    // The process id sits above the low 8 bits under a fixed top byte, so concurrent test
    // processes forge different names; the += 4 on each case gives every forged mapping a fresh
    // value, starting at base + 4.
    std::uint64_t value = 0x7A00000000000000ull | (std::uint64_t{static_cast<std::uint32_t>(getpid())} << 8);
    for (const auto& c : cases) {
        std::uint32_t header[16];
        std::memcpy(header, good, sizeof header);
        c.change(header);
        ForgedTexture forged(value += 4, header, c.bytes);
        ComRef<ID3D11Texture2D> opened;
        EXPECT_EQ(device->OpenSharedResource(forged.handle, IID_ID3D11Texture2D,
                                             reinterpret_cast<void**>(opened.ReleaseAndGetAddressOf())),
                  c.expected)
            << c.name;
    }
}

TEST(D3D11SharedTexture, APeerThatCutsTheObjectShortIsListedNotACrash) {
    // Clearing the list first makes sure misuses[0] comes from this test and not from an earlier
    // one.
    win32::testing::clearD3D11Misuses();
    ComRef<ID3D11DeviceContext> context;
    auto device = makeDevice(&context);
    auto shared = makeShared(device.Get(), 64, 64);
    const std::string path = shmPath(sharedHandleOf(shared.Get()));
    // Shrinking the file to 64 bytes keeps only the header and drops all 64 × 64 × 4 = 16384 bytes
    // of pixels that the process still has mapped.
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);
    close(fd);
    std::vector<std::uint32_t> pixels(64 * 64, 0x12345678u);
    // This write reaches the cut-off pages; the test expects it to be listed as a misuse and not
    // to end the process.
    context->UpdateSubresource(shared.Get(), 0, nullptr, pixels.data(), 64 * 4, 0);
    // What the lost pages hold from now on is this process's own (zero pages the guard put there).
    EXPECT_EQ(readPixels(device.Get(), context.Get(), shared.Get()).size(), 64u * 64u);
    const auto misuses = win32::testing::d3d11Misuses();
    ASSERT_FALSE(misuses.empty());
    EXPECT_EQ(misuses[0].call, "UpdateSubresource");
}

// A shared texture's name follows from the process id and a counter, so anyone can put a file under the next
// one. A file the process may not use there (another user's, or one that is no regular file) is passed over
// and left as it is: the texture takes the next free name. Only when every name tried is held does
// CreateTexture2D fail, with E_ACCESSDENIED, and the texture after it goes on past those names.
TEST(D3D11SharedTexture, NamesThatFilesNotOursHoldArePassedOver) {
    // The whole scenario runs in a child. That child reports through sendText and through distinct
    // exit codes, and the parent below turns those into a skip or a failure.
    const auto run = runWithPrivateSharedFolder([](const ChildChannel& parent) -> int {
        auto device = makeDevice();
        auto d = textureDesc(2, 2);
        d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
        const auto create = [&](ComRef<ID3D11Texture2D>& texture) {
            return device->CreateTexture2D(&d, nullptr, texture.ReleaseAndGetAddressOf());
        };
        ComRef<ID3D11Texture2D> first;
        if (create(first) != S_OK) return 10;
        const std::uint64_t firstValue = valueOf(sharedHandleOf(first.Get()));
        // The path of the name `step` names after the first texture's.
        const auto pathAt = [firstValue](int step) { return shmPath(handleOf(firstValue + 4u * step)); };
        constexpr int kHeld = 64;  // as many names as the device tries for one texture
        // Each planted file gets this size, and untouched checks it later to show that the device
        // neither wrote to nor truncated the file.
        constexpr off_t kPlantedSize = 4096;
        const auto plant = [&](int from, int count) {
            const int status = runAsUser(kOtherUser, [&] {
                for (int step = from; step < from + count; ++step) {
                    // O_EXCL makes planting fail on a name that already exists instead of taking
                    // that file over.
                    const int fd = open(pathAt(step).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                    // fchmod sets 0666 again because the umask may strip bits from the mode given
                    // to open.
                    if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, kPlantedSize) != 0) return 1;
                    close(fd);
                }
                return 0;
            });
            // A child that did not exit normally counts as 100, which is never a success.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        };
        const auto untouched = [&](int step) {
            struct stat st;
            return lstat(pathAt(step).c_str(), &st) == 0 && st.st_uid == kOtherUser && st.st_size == kPlantedSize;
        };

        // Another user's file under the next name, a FIFO under the one after.
        const int planted = plant(1, 1);
        // Without the right to switch user the scenario cannot be set up, so the parent is told to
        // skip rather than fail.
        if (planted == kCannotBecomeUser) {
            parent.sendText("skip: cannot run as another user");
            return 0;
        }
        // The FIFO belongs to this user but is not a regular file, so it has to be passed over
        // too.
        if (planted != 0 || mkfifo(pathAt(2).c_str(), 0600) != 0) return 11;
        ComRef<ID3D11Texture2D> second;
        const HRESULT secondResult = create(second);
        if (secondResult != S_OK) {
            parent.sendText("a texture beside held names: HRESULT " + std::to_string(secondResult));
            return 12;
        }
        // Steps 1 and 2 are held, so the first free name is step 3.
        if (valueOf(sharedHandleOf(second.Get())) != firstValue + 4u * 3) {
            parent.sendText("the texture did not take the first free name");
            return 13;
        }
        struct stat fifo;
        if (!untouched(1) || lstat(pathAt(2).c_str(), &fifo) != 0 || !S_ISFIFO(fifo.st_mode)) {
            parent.sendText("a file passed over was changed");
            return 14;
        }

        // Every name the next texture would try.
        if (plant(4, kHeld) != 0) return 15;
        ComRef<ID3D11Texture2D> third;
        const HRESULT thirdResult = create(third);
        // Besides the HRESULT, no texture may be handed out.
        if (thirdResult != E_ACCESSDENIED || third) {
            parent.sendText("a texture whose every name is held: HRESULT " + std::to_string(thirdResult));
            return 16;
        }
        for (int step = 4; step < 4 + kHeld; ++step)
            if (!untouched(step)) {
                parent.sendText("held name " + std::to_string(step) + " was changed");
                return 17;
            }
        ComRef<ID3D11Texture2D> fourth;
        // The failed third texture used up steps 4 to 67, so the fourth goes on at step 4 + 64 =
        // 68.
        if (create(fourth) != S_OK || valueOf(sharedHandleOf(fourth.Get())) != firstValue + 4u * (4 + kHeld)) {
            parent.sendText("the texture after a failed one did not go on past the held names");
            return 18;
        }
        // Only first, second and fourth are this user's objects: the failed third left none
        // behind, the planted files belong to the other user, and the FIFO is no regular file.
        if (ownTextureObjects() != 3) {
            parent.sendText(std::to_string(ownTextureObjects()) + " objects of this user for 3 textures");
            return 19;
        }
        return 0;
    });
    if (!run.unavailable.empty()) GTEST_SKIP() << run.unavailable;
    for (const auto& report : run.child.reports)
        if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    std::string reports;
    // Every report is gathered into the failure message so that a failing exit code comes with its
    // reason.
    for (const auto& report : run.child.reports) reports += "\n  " + report;
    EXPECT_TRUE(run.child.exited && run.child.exitCode == 0) << run.child.describe() << reports;
}

}  // namespace
