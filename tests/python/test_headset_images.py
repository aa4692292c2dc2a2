"""Images from ResearchHeadset_getImage against the fake runtime service, in a child interpreter, since
reading memory the headset has freed would crash it: each request gives the module's own copy of the image,
which the image's buffer, its capsules and their views keep alive, and which neither a later request nor
the headset's destruction changes."""
import os
import unittest

from fake_service import CHILD_CHECKS, FakeService

CHILD = CHILD_CHECKS + r'''
import ctypes, gc

get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype = ctypes.c_void_p
get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

def refused_view(buf):
    try:
        memoryview(buf)
    except BufferError:
        return True
    return False

headset = ulum.Zirk_Headset()
expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Gaze, headset))
research = ulum.Zirk_ResearchHeadset()
expect("Headset_getResearchHeadset", ulum.Headset_getResearchHeadset(headset, ulum.ResearchCapabilities.None_, research))
caps = ulum.ResearchCapabilities.EyeImage + ulum.ResearchCapabilities.PositionImage
expect("registerCapabilities", ulum.ResearchHeadset_registerCapabilities(research, caps))

kept = []
for image_type in (ulum.ImageType.StereoEye, ulum.ImageType.Position):
    name = repr(image_type)
    first = ulum.BitmapImage()
    poll("getImage " + name, lambda: ulum.ResearchHeadset_getImage(research, image_type, first))
    length = first.image.length
    original = memoryview(first.image).tobytes()
    if len(original) != length or original[:2] != b"BM" or first.type != image_type:
        fail("%s: not the BMP data of the type asked for: %r" % (name, original[:2]))

    # A later request of the same type neither moves nor rewrites the earlier result.
    view = memoryview(first.image)
    view[0:2] = b"XY"
    second = ulum.BitmapImage()
    expect("second getImage " + name, ulum.ResearchHeadset_getImage(research, image_type, second))
    if memoryview(second.image).tobytes()[:2] != b"BM":
        fail("%s: the second image is not BMP data" % name)
    if view.tobytes() != b"XY" + original[2:]:
        fail("%s: the later request changed the earlier image" % name)
    if get_pointer(first.image.data, None) == get_pointer(second.image.data, None):
        fail("%s: both requests gave the same memory" % name)

    # The capsule of the image's data guards the copy: it keeps it and no view passes its end.
    data = first.image.data
    if not refused_view(ulum.Buffer(data, length + 1)):
        fail("%s: a view past the end of the image was allowed" % name)
    copied = ulum.BitmapImage(image=first.image)
    copied.image.length = length + 1
    if not refused_view(copied.image):
        fail("%s: a copied buffer lost the image's extent" % name)
    kept.append((name, length, b"XY" + original[2:], view, data, first, ulum.Buffer(data, length)))
    del first, second, copied

expect("Headset_destroy", ulum.Headset_destroy(headset))
# Memory the headset freed is likely to be handed out again now.
junk = [bytearray(b"\xaa" * 921736) for _ in range(4)]
gc.collect()

for name, length, expected, view, data, image, buf in kept:
    if view.tobytes() != expected:
        fail("%s: a view taken before the headset's destruction changed" % name)
    for what, seen in (("image", image.image), ("capsule", ulum.Buffer(data, length)), ("buffer", buf)):
        if memoryview(seen).tobytes() != expected:
            fail("%s: the %s no longer shows the image after the destruction" % (name, what))

# A request that fails leaves the image as it was.
name, length, expected, view, data, image, buf = kept[0]
image.timestamp = 42
expect("getImage after destroy", ulum.ResearchHeadset_getImage(research, ulum.ImageType.StereoEye, image), 103)
if image.timestamp != 42 or get_pointer(image.image.data, None) != get_pointer(data, None):
    fail("a failed request changed the image")
del kept, view, data, image, buf
gc.collect()
print("child: done")
'''


@unittest.skipUnless(os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE"), "no fake runtime service named")
class HeadsetImagesTest(unittest.TestCase):
    def setUp(self):
        service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=False)
        self.addCleanup(service.close)
        self.service = service

    def test_images_are_copies_of_their_own(self):
        returncode, output = self.service.run_client(CHILD)
        self.assertEqual(returncode, 0, output)
        self.assertIn("child: done", output.splitlines(), output)


if __name__ == "__main__":
    unittest.main()
