#!/usr/bin/env python3
"""The agent's image: built with the install script's own build file from a build context made
by scripts/agent-context, on the test engine, from a local base; a container of it answers
/health and proves the credential of its agent.env.
Usage (inside scripts/test-services run): agent_image_test.py <agent executable>"""
import hashlib
import hmac
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from agent_fixture import ROOT, base_rootfs_tar, make_context

AGENT = sys.argv.pop(1) if len(sys.argv) > 1 else ""


def docker(*args, stdin=None):
    socket = os.environ["DOCKER_SOCKET"]
    env = {**os.environ, "DOCKER_BUILDKIT": "0"}
    result = subprocess.run(["docker", "-H", f"unix://{socket}", *args], input=stdin, capture_output=True,
                            env=env, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"docker {' '.join(args)}: {result.stderr.decode()}")
    return result.stdout.decode().strip()


class AgentImageTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.environ.get("DOCKER_SOCKET"), "run inside scripts/test-services run")
        self.assertTrue(os.path.isfile(AGENT), f"agent executable {AGENT!r}")
        self.dir = tempfile.mkdtemp(prefix="qv-image-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.tag = secrets.token_hex(4)

    def test_the_image_runs_the_agent_with_its_credential(self):
        agent, context = make_context(AGENT, self.dir)
        base = f"qv-test/agent-base:{self.tag}"
        docker("import", "-", base, stdin=base_rootfs_tar(self.dir, agent))
        self.addCleanup(docker, "rmi", base)

        image = f"quorvelin-local-agent:{self.tag}"
        with open(context, "rb") as f:
            docker("build", "-q", "--build-arg", f"BASE_IMAGE={base}", "-f", "apps/local/install/agent.Dockerfile",
                   "-t", image, "-", stdin=f.read())
        self.addCleanup(docker, "rmi", image)
        with open(os.path.join(ROOT, "apps/local/install/agent.Dockerfile")) as f:
            build_file = f.read().strip()
        self.assertEqual(docker("run", "--rm", "--entrypoint", "cat", image, "/app/apps/local/install/agent.Dockerfile"),
                         build_file)

        credential = secrets.token_hex(32)
        env_file = os.path.join(self.dir, "agent.env")
        with open(env_file, "w") as f:
            f.write(f"AGENT_TOKEN={credential}\n")
        container = docker("run", "-d", "--env-file", env_file, "-e", "QUORVELIN_EDITION=local",
                           "-p", "127.0.0.1::4000", "-v", f"{os.environ['DOCKER_SOCKET']}:/var/run/docker.sock",
                           image)
        self.addCleanup(docker, "rm", "-f", container)
        port = docker("port", container, "4000/tcp").splitlines()[0].rsplit(":", 1)[1]

        def get(path):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=3) as reply:
                return reply.status, reply.read().decode()

        deadline = time.monotonic() + 30
        while True:
            try:
                status, _ = get("/health")
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.fail("no answer on /health; log:\n" + docker("logs", container))
                time.sleep(0.2)
        self.assertEqual(status, 200)
        nonce = secrets.token_hex(32)
        expected = hmac.new(credential.encode(), b"quorvelin-agent:" + nonce.encode(), hashlib.sha256).hexdigest()
        self.assertEqual(get(f"/local/identity/{nonce}"), (200, expected))
        env = docker("inspect", "-f", "{{range .Config.Env}}{{println .}}{{end}}", container).splitlines()
        self.assertIn("AGENT_HOST=0.0.0.0", env)
        self.assertIn("NODE_ENV=production", env)


if __name__ == "__main__":
    unittest.main()
