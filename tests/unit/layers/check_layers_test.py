#!/usr/bin/env python3
"""scripts/check-layers against small source trees made for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "check-layers")

TABLE = """# a comment line
base:
store: base   # trailing comment
auth: store
main: auth
"""


def run_on(files, table=TABLE):
    """Writes the tree (path -> text) beside layers.txt and runs the checker on it."""
    with tempfile.TemporaryDirectory() as top:
        root = os.path.join(top, "src")
        os.makedirs(root)
        with open(os.path.join(root, "layers.txt"), "w") as f:
            f.write(table)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, top], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_includes_down_the_layers_pass(self):
        code, err = run_on({
            "base/base.hpp": '#include "qv/error.hpp"\n',
            "store/db.cpp": '#include "store/db.hpp"\n#include "base/base.hpp"\n',
            "auth/auth.cpp": '#include "base/base.hpp"\n#include <vector>\n#include "local.hpp"\n',
            "main/deep/app.cpp": '#include "auth/auth.hpp"\n#include "store/db.hpp"\n',
            "main.cpp": '#include "main/app.hpp"\n',
            "store/internal/rows.hpp": '#include "base/base.hpp"\n',
            "store/db_rows.cpp": '#include "store/internal/rows.hpp"\n',
        })
        self.assertEqual(code, 0, err)

    def test_an_include_pointing_up_fails_naming_the_file_and_line(self):
        cases = [
            ("store/db.cpp", '#include "qv/sqlite.hpp"\n#include "auth/auth.hpp"\n', "store/db.cpp:2", "auth/"),
            ("base/b.hpp", '  #  include "main/app.hpp"\n', "base/b.hpp:1", "main/"),
            ("auth/x/deep.cpp", '#include "main/gate.hpp"\n', "auth/x/deep.cpp:1", "main/"),
            # below in the layers, but another module's own header
            ("main/app.cpp", '#include "store/internal/rows.hpp"\n', "main/app.cpp:1", "store/internal/"),
        ]
        for path, text, where, target in cases:
            with self.subTest(path=path):
                code, err = run_on({path: text})
                self.assertEqual(code, 1)
                self.assertIn(where, err)
                self.assertIn(f"may not include {target}", err)

    def test_a_folder_missing_from_the_table_fails(self):
        code, err = run_on({"relay/relay.cpp": '#include "store/db.hpp"\n'})
        self.assertEqual(code, 1)
        self.assertIn("module relay is missing", err)

    def test_a_cycle_or_an_unknown_dependency_in_the_table_fails(self):
        for table, message in [("a: b\nb: a\n", "cycle"), ("a: nowhere\n", "not a module"),
                               ("a b\n", "expected")]:
            with self.subTest(table=table):
                code, err = run_on({}, table)
                self.assertEqual(code, 1)
                self.assertIn(message, err)

    def test_no_table_at_all_fails(self):
        with tempfile.TemporaryDirectory() as top:
            done = subprocess.run([sys.executable, SCRIPT, top], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)


if __name__ == "__main__":
    unittest.main()
