#!/usr/bin/env python3
"""scripts/check-includes against copies of the tree with one rule broken each."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = SOURCE / "scripts" / "check-includes"
FOLDERS = ("core", "engine", "desktop", "server", "web")


def run_check(root: pathlib.Path):
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stderr


class CheckIncludes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="tovrel-includes-")
        cls.tree = pathlib.Path(cls.scratch.name) / "pristine"
        for folder in FOLDERS:
            shutil.copytree(SOURCE / folder, cls.tree / folder)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def copy(self, name: str) -> pathlib.Path:
        root = pathlib.Path(self.scratch.name) / name
        shutil.copytree(self.tree, root)
        return root

    def test_the_tree_as_it_is_passes(self):
        code, err = run_check(self.tree)
        self.assertEqual(code, 0, err)

    def test_each_broken_rule_fails_and_names_the_file(self):
        # (case, file to change, text to add, what the report must say)
        cases = [
            ("platform sees the session", "core/platform/capture.hpp",
             '#include "core/session/session.hpp"\n', "core/platform/capture.hpp: includes core/session/session.hpp"),
            ("a back end sees the codec", "core/platform/linux/x11/capture_x11.cpp",
             '#include <core/codec/screen_jpeg.hpp>\n', "core/platform/linux/x11 may not depend on core/codec"),
            ("core sees the desktop", "core/session/session.cpp",
             '#include "desktop/app.hpp"\n', "core/session may not depend on desktop"),
            ("core sees the engine", "core/net/relay_link.cpp",
             '#include "engine/engine_commands.hpp"\n', "core/net may not depend on engine"),
            ("the wire sees the base helpers", "core/wire/file_chunk.hpp",
             '#include "core/base/json.hpp"\n', "core/wire may not depend on core/base"),
            ("the server sees the client's network layer", "server/hub/relay_hub.cpp",
             '#include "core/net/relay_link.hpp"\n', "server/hub may not depend on core/net"),
            ("the server sees a front end", "server/cluster/cluster_hub.cpp",
             '#include "desktop/app.hpp"\n', "server/cluster may not depend on desktop"),
            ("the relay's rules see a connection", "server/hub/hub.hpp",
             '#include "server/relay/relay_session.hpp"\n', "server/hub may not depend on server/relay"),
            ("the cluster sees what connections share", "server/cluster/cluster.hpp",
             '#include "server/state/shared_state.hpp"\n', "server/cluster may not depend on server/state"),
            ("the relay connection sees the program", "server/relay/relay_session.cpp",
             '#include "server/app/server.hpp"\n', "server/relay may not depend on server/app"),
            ("a server header of no target", "server/https/https_session.cpp",
             '#include "server/nowhere/thing.hpp"\n', "which is in no target"),
            ("a server folder that is no target", "server/extra/thing.cpp",
             "int thing() { return 1; }\n", "server/extra/ holds sources but is no target"),
            ("the window layer sees the session", "desktop/window/gtk/window_gtk.cpp",
             '#include "core/session/session.hpp"\n', "desktop/window/gtk may not depend on core/session"),
            ("a header of no target", "core/share/input_queue.cpp",
             '#include "core/nowhere/thing.hpp"\n', "which is in no target"),
            ("a folder that is no target", "core/extra/thing.cpp",
             "int thing() { return 1; }\n", "core/extra/ holds sources but is no target"),
            ("sources in a grouping folder", "core/loose.cpp",
             "int loose() { return 1; }\n", "core/ holds sources but is no target"),
            ("sources in the server's grouping folder", "server/loose.cpp",
             "int loose() { return 1; }\n", "server/ holds sources but is no target"),
        ]
        for name, file, text, said in cases:
            with self.subTest(name):
                root = self.copy(name.replace(" ", "_").replace("'", ""))
                path = root / file
                path.parent.mkdir(parents=True, exist_ok=True)
                old = path.read_text() if path.exists() else ""
                path.write_text(text + old)
                code, err = run_check(root)
                self.assertEqual(code, 1, err)
                self.assertIn(said, err)

    def test_a_target_folder_must_say_what_it_is_for(self):
        root = self.copy("no_purpose")
        cmake = root / "core" / "codec" / "CMakeLists.txt"
        lines = cmake.read_text().splitlines()
        cmake.write_text("\n".join(line for line in lines if not line.startswith("#")) + "\n")
        code, err = run_check(root)
        self.assertEqual(code, 1, err)
        self.assertIn("core/codec/CMakeLists.txt does not start with its purpose", err)


if __name__ == "__main__":
    unittest.main()
