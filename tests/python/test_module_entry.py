"""Import of the ulum module: the entry, the version check and the classes registered so far.

Runs under every interpreter that has a build (Python 2.7 included), with that build first on the path.
ULUM_BUILD_TAG names this interpreter's build; ULUM_MODULE_<TAG> and ULUM_PYTHON_<TAG> locate every
build and every interpreter known to the build system.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

THIS_BUILD = os.environ.get("ULUM_BUILD_TAG", "")


def module_file(tag):
    path = os.environ.get("ULUM_MODULE_" + tag.upper())
    return path if path and os.path.isfile(path) else None


def interpreter(tag):
    path = os.environ.get("ULUM_PYTHON_" + tag.upper())
    return path if path and os.access(path, os.X_OK) else None


def version_of(tag):
    """'py37' -> (3, 7); 'py311' -> (3, 11)."""
    digits = tag[2:]
    return int(digits[0]), int(digits[1:])


# Loads a module file as "ulum" into whatever interpreter runs this, and prints the outcome.
LOADER = textwrap.dedent("""
    import sys
    path = sys.argv[1]
    try:
        if sys.version_info[0] >= 3:
            import importlib.machinery, importlib.util
            loader = importlib.machinery.ExtensionFileLoader("ulum", path)
            spec = importlib.util.spec_from_file_location("ulum", path, loader=loader)
            loader.exec_module(importlib.util.module_from_spec(spec))
        else:
            import imp
            imp.load_dynamic("ulum", path)
    except ImportError as error:
        sys.stdout.write("ImportError: %s" % error)
    else:
        sys.stdout.write("imported")
""")


def run_python(python, script, *args):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("PYTHONHOME", None)
    process = subprocess.Popen([python, "-c", script] + list(args), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


class ImportTest(unittest.TestCase):
    def test_imports_this_interpreters_build_with_its_docstring(self):
        import ulum
        self.assertEqual(ulum.__doc__, "Python binding to the Zirk SDK API")
        expected = module_file(THIS_BUILD)
        self.assertIsNotNone(expected, "no module file recorded for build " + THIS_BUILD)
        self.assertEqual(os.path.realpath(ulum.__file__), os.path.realpath(expected))

    def test_import_again_gives_the_same_module(self):
        import ulum
        first = ulum
        import ulum as again
        self.assertIs(first, again)
        self.assertIs(first.Zirk_Headset, again.Zirk_Headset)

    def test_imports_as_a_packages_submodule_under_the_packages_name(self):
        folder = tempfile.mkdtemp()
        try:
            os.mkdir(os.path.join(folder, "package"))
            open(os.path.join(folder, "package", "__init__.py"), "w").close()
            build = module_file(THIS_BUILD)
            os.symlink(build, os.path.join(folder, "package", os.path.basename(build)))
            rc, out, err = run_python(sys.executable, textwrap.dedent("""
                import sys
                sys.path.insert(0, sys.argv[1])
                import package.ulum
                module = sys.modules.get("package.ulum")
                sys.stdout.write("%s %s; listed as ulum: %s" % (
                    module is package.ulum, package.ulum.Vec3.__module__, "ulum" in sys.modules))
            """), folder)
        finally:
            shutil.rmtree(folder)
        self.assertEqual((rc, out), (0, "True package.ulum; listed as ulum: False"), err)


class HandleClassTest(unittest.TestCase):
    CLASSES = [
        ("Zirk_Headset", "Opaque type representing a headset object"),
        ("Zirk_ResearchHeadset", "Opaque type representing a headset with research-specific capabilities"),
        ("Zirk_Compositor", "Opaque type representing a compositor connection"),
    ]

    def test_classes_are_registered_with_their_docstrings(self):
        import ulum
        for name, doc in self.CLASSES:
            cls = getattr(ulum, name)
            self.assertEqual(cls.__name__, name)
            self.assertEqual(cls.__doc__, doc)
            self.assertEqual(cls.__module__, "ulum")

    def test_objects_are_opaque(self):
        import ulum
        for name, _ in self.CLASSES:
            handle = getattr(ulum, name)()
            # The handle value is reachable only through the module functions.
            self.assertFalse(hasattr(handle, "val"), name)
            with self.assertRaises(AttributeError):
                handle.val = 1
            with self.assertRaises(AttributeError):
                handle.anything = 1

    def test_constructor_takes_no_value(self):
        import ulum
        for name, _ in self.CLASSES:
            with self.assertRaises(TypeError):
                getattr(ulum, name)(0)

    def test_classes_are_distinct(self):
        import ulum
        classes = [getattr(ulum, name) for name, _ in self.CLASSES]
        for i, cls in enumerate(classes):
            for other in classes[i + 1:]:
                self.assertFalse(isinstance(cls(), other))


class VersionCheckTest(unittest.TestCase):
    """A build refuses every interpreter but its own: loaded into a newer one (whose symbols it finds), it
    fails in its own entry with the mismatch text, the build's version first."""

    # build -> a newer interpreter of the same major version
    NEWER = {"py36": "py37", "py37": "py38", "py311": "py312"}

    def test_build_refuses_a_newer_interpreter(self):
        foreign = self.NEWER.get(THIS_BUILD)
        if foreign is None or interpreter(foreign) is None:
            self.skipTest("no newer interpreter to load the %s build into" % THIS_BUILD)
        build = module_file(THIS_BUILD)
        rc, out, err = run_python(interpreter(foreign), LOADER, build)
        self.assertEqual(rc, 0, err)
        self.assertEqual(
            out,
            "ImportError: Python version mismatch: module was compiled for version %d.%d, while the "
            "interpreter is running version %d.%d." % (version_of(THIS_BUILD) + version_of(foreign)))

    def test_build_loads_into_its_own_interpreter_by_path(self):
        # The same loader as above, so a refusal there is the version check and not the loader.
        rc, out, err = run_python(sys.executable, LOADER, module_file(THIS_BUILD))
        self.assertEqual((rc, out), (0, "imported"), err)

    def test_builds_of_the_other_major_version_do_not_import(self):
        if sys.version_info[0] >= 3:
            pairs = [(THIS_BUILD, "py27"), ("py27", THIS_BUILD)]
        else:
            pairs = [(THIS_BUILD, tag) for tag in ("py311", "py37", "py36")]
            pairs += [(tag, THIS_BUILD) for tag in ("py311", "py37", "py36")]
        tried = 0
        for build, python in pairs:
            if module_file(build) is None or interpreter(python) is None:
                continue
            tried += 1
            rc, out, err = run_python(interpreter(python), LOADER, module_file(build))
            self.assertEqual(rc, 0, "%s build in %s crashed: %s" % (build, python, err))
            self.assertTrue(out.startswith("ImportError: "), "%s build in %s: %s" % (build, python, out))
        if not tried:
            self.skipTest("no build of the other major version here")


class RegistrationFailureTest(unittest.TestCase):
    """A failure inside the registration becomes ImportError with the binding layer's message, and leaves no
    module in sys.modules (the module is listed only once defined, on Python 2 too). A second copy of the module file,
    imported into a process that already holds the first, fails that way: its classes are already in the
    process-wide type registry."""

    SCRIPT = textwrap.dedent("""
        import sys
        import ulum
        first = ulum
        del sys.modules["ulum"]
        sys.path.insert(0, sys.argv[1])
        if sys.version_info[0] >= 3:
            import importlib
            importlib.invalidate_caches()
        for attempt in (1, 2):
            try:
                if sys.version_info[0] >= 3:
                    import ulum
                else:
                    import imp
                    imp.load_dynamic("ulum", sys.argv[2])
            except ImportError as error:
                sys.stdout.write("%d: ImportError: %s; in modules: %s\\n" % (attempt, error, "ulum" in sys.modules))
            else:
                sys.stdout.write("%d: imported\\n" % attempt)
        sys.stdout.write("first still works: %s\\n" % (first.Zirk_Headset() is not None))
    """)

    def test_second_copy_fails_with_import_error_each_time(self):
        build = module_file(THIS_BUILD)
        folder = tempfile.mkdtemp()
        try:
            copy = os.path.join(folder, os.path.basename(build))
            shutil.copy(build, copy)
            env_path = os.path.dirname(build)
            python = sys.executable
            process = subprocess.Popen(
                [python, "-c", self.SCRIPT, folder, copy],
                env=dict(os.environ, PYTHONPATH=env_path),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = process.communicate()
            out = out.decode("utf-8", "replace")
            self.assertEqual(process.returncode, 0, err.decode("utf-8", "replace"))
        finally:
            shutil.rmtree(folder)
        message = 'ImportError: generic_type: type "Zirk_Headset" is already registered!'
        self.assertEqual(out.splitlines(), [
            "1: %s; in modules: False" % message,
            "2: %s; in modules: False" % message,
            "first still works: True",
        ])


if __name__ == "__main__":
    unittest.main()
