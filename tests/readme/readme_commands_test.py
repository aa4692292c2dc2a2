"""The README's commands (its indented blocks, which are not run by readme_snippets.py: they build), checked
against the build under test without building anything: each runs a script of the checkout, the targets that
a command gives scripts/build.sh are targets of the build and make what the README says they make, and the
target that the main job builds makes every program that scripts/run-main.sh runs, so that its first run on a
clean build folder finds them all.

ZIRK_SOURCE_DIR names the checkout, ZIRK_BUILD_DIR the build under test (the default preset's, with Ninja).
"""
import os
import re
import subprocess
import unittest

SOURCE = os.environ.get("ZIRK_SOURCE_DIR")
BUILD = os.environ.get("ZIRK_BUILD_DIR")


def indented_commands(readme):
    """The lines of the README's indented code blocks (four spaces more than their paragraph, which is at
    most a list item's two), outside its fenced ones."""
    commands, fenced = [], False
    for line in readme.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("    "):
            commands.append(line.strip())
    return commands


def split_command(command):
    """(variables, words) of a command: the environment assignments (NAME=value) that lead it, by name, and
    the words of the command they are given to."""
    words = command.split()
    variables = {}
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        name, value = words.pop(0).split("=", 1)
        variables[name] = value
    return variables, words


def built_by(target):
    """The programs and libraries that building `target` links (the `-o` outputs of the commands it runs,
    objects aside); None when the build has no such target. Ninja's tool reads the build's files only."""
    result = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", target], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True)
    if result.returncode != 0:
        return None
    return sorted(set(path for path in re.findall(r" -o (\S+)", result.stdout) if not path.endswith(".o")))


@unittest.skipUnless(SOURCE and BUILD, "ZIRK_SOURCE_DIR and ZIRK_BUILD_DIR name no checkout and build")
class ReadmeCommands(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BUILD, "build.ninja")):
            self.skipTest("the build under test was not made with Ninja")
        with open(os.path.join(SOURCE, "README.md")) as readme:
            self.commands = indented_commands(readme.read())

    def build_commands(self):
        """(preset, targets) of each README command that runs scripts/build.sh with targets."""
        found = []
        for command in self.commands:
            words = split_command(command)[1]
            if words[0] == "scripts/build.sh" and len(words) > 2:
                found.append((words[1], words[2:]))
        return found

    def test_each_command_runs_a_script_of_the_checkout(self):
        self.assertIn("scripts/run-main.sh", self.commands)
        self.assertIn("scripts/run-tests.sh", self.commands)
        for command in self.commands:
            variables, words = split_command(command)
            script = os.path.join(SOURCE, words[0])
            self.assertTrue(os.path.isfile(script) and os.access(script, os.X_OK), command)
            # A variable the command sets is one the script reads (the build's job count, say).
            with open(script) as text:
                body = text.read()
            for name in variables:
                self.assertTrue(re.search(r"\$\{?%s\b" % name, body), "%s does not read %s" % (words[0], name))

    def test_each_build_command_makes_what_the_table_says(self):
        commands = self.build_commands()
        self.assertEqual(len(commands), 2, self.commands)
        for preset, targets in commands:
            self.assertEqual(preset, "default")
            made = []
            for target in targets:
                outputs = built_by(target)
                self.assertIsNotNone(outputs, "the build has no target %s" % target)
                made += outputs
            # Where the README's table and its Python section have the user look for them.
            self.assertIn("src/api/libzirk.so", made)
            self.assertTrue(any(re.match(r"^python/py311/ulum\..*\.so$", path) for path in made), made)
            programs = ["tests/doubles/zirk_fake_runtime_service", "tests/doubles/zirk_fake_compositor",
                        "examples/zirk_show_config"]
            # The first makes the library and the module alone; the second the fakes and the program too.
            if len(targets) == 2:
                self.assertEqual([p for p in programs if p in made], [], targets)
            else:
                self.assertEqual([p for p in programs if p not in made], [], targets)

    def test_the_main_jobs_target_makes_every_program_the_main_job_runs(self):
        with open(os.path.join(SOURCE, "scripts", "run-main.sh")) as script:
            text = script.read()
        builds = re.findall(r"^scripts/build\.sh default (.+)$", text, re.M)
        self.assertEqual(len(builds), 1, "the main job's build command")
        made = []
        for target in builds[0].split():
            outputs = built_by(target)
            self.assertIsNotNone(outputs, "the build has no target %s" % target)
            made += outputs
        # What it runs from the build: programs by their paths, the module by its folder.
        module = re.search(r"^module=\$build/(\S+)$", text, re.M)
        self.assertIsNotNone(module, "the main job's module folder")
        self.assertTrue(any(path.startswith(module.group(1) + "/") for path in made), (module.group(1), made))
        programs = re.findall(r"\"\$build/([^\"]+)\"", text)
        self.assertEqual(len(set(programs)), 2, programs)
        for program in programs:
            self.assertIn(program, made)


if __name__ == "__main__":
    unittest.main()
