#!/usr/bin/env python3
"""The agent's build context is the same bytes for the same sources, whatever the files' times,
modes beyond the executable bit, or the order they were written in; its entries carry no owner
or time of the machine that made it."""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
PARTS = ["scripts/agent-context", "apps/agent/src", "packages/shared/src", "apps/local/install"]


def copy_tree(dest, reverse):
    for part in PARTS[::-1] if reverse else PARTS:
        src, dst = os.path.join(ROOT, part), os.path.join(dest, part)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, dst)


class AgentContextTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qv-context-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.agent = os.path.join(self.dir, "agent")
        with open(self.agent, "wb") as f:
            f.write(b"\x7fELF agent")

    def make(self, name, reverse=False, touch=None):
        tree = os.path.join(self.dir, name)
        copy_tree(tree, reverse)
        if touch is not None:
            for folder, _, names in os.walk(tree):
                for n in names:
                    os.utime(os.path.join(folder, n), (touch, touch))
            os.chmod(os.path.join(tree, "apps/agent/src/main.cpp"), 0o600)
        out = os.path.join(self.dir, name + ".tar.gz")
        subprocess.run([os.path.join(tree, "scripts/agent-context"), self.agent, out], check=True)
        with open(out, "rb") as f:
            return out, f.read()

    def test_same_sources_give_the_same_bytes(self):
        first, a = self.make("one")
        _, b = self.make("two", reverse=True, touch=1_000_000_000)
        self.assertEqual(a, b)
        with tarfile.open(first) as tar:
            members = tar.getmembers()
        names = [m.name for m in members]
        self.assertEqual(names, sorted(names))
        self.assertIn("bin/quorvelin-agent", names)
        self.assertIn("apps/local/install/agent.Dockerfile", names)
        self.assertIn("apps/local/install/udp_bridge.py", names)
        self.assertEqual({(m.mtime, m.uid, m.gid, m.uname, m.gname) for m in members}, {(0, 0, 0, "", "")})
        self.assertEqual(next(m.mode for m in members if m.name == "bin/quorvelin-agent"), 0o755)

    def test_a_changed_source_changes_the_bytes(self):
        _, a = self.make("one")
        tree = os.path.join(self.dir, "two")
        copy_tree(tree, False)
        with open(os.path.join(tree, "apps/agent/src/main.cpp"), "a") as f:
            f.write("\n")
        out = os.path.join(self.dir, "two.tar.gz")
        subprocess.run([os.path.join(tree, "scripts/agent-context"), self.agent, out], check=True)
        with open(out, "rb") as f:
            self.assertNotEqual(f.read(), a)


if __name__ == "__main__":
    unittest.main()
