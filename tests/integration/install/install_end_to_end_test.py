#!/usr/bin/env python3
"""The whole Linux installation: a controller running as root in the engine sandbox
(engine_sandbox.py), signed in as its owner, installs the runtime through POST /api/install.
Its run feeds the embedded install script with a build context of this build's agent; the
sandbox's engine builds the agent image from it, the agent container starts, and the run ends
"ready" with the agent answering on the workload port. A restart whose agent is down repairs it.
Usage (as root): install_end_to_end_test.py <quorvelin> <quorvelin-agent>"""
import hashlib
import hmac
import json
import os
import secrets
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from agent_fixture import make_context
from engine_sandbox import ENV_DIR, EngineSandbox, run_sandboxed

ROOT_DIR = "/var/lib/quorvelin-local"
WORKLOAD = "http://127.0.0.1:18742"


def call(url, body=None, token=None, timeout=10):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class InstallEndToEndTest(unittest.TestCase):
    program, agent = "", ""

    def setUp(self):
        self.box = EngineSandbox()
        self.box.enter()
        self.addCleanup(self.box.stop)
        self.box.start()
        self.work = tempfile.mkdtemp(prefix="qv-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)
        stripped, self.context = make_context(self.agent, self.work)
        self.base = self.box.push_base(stripped)
        self.data = os.path.join(self.work, "data")
        self.port = 18000 + secrets.randbelow(1000)
        self.controller = None
        self.addCleanup(self.stop_controller)

    def start_controller(self):
        env = self.box.host_env()
        env.update({"QUORVELIN_LOCAL_TRANSIENT": "1", "QUORVELIN_LOCAL_AGENT_CONTEXT": self.context,
                    "QUORVELIN_AGENT_BASE": self.base})
        self.controller = self.box.spawn("controller", [self.program, "serve", "--data-dir", self.data, "--port",
                                                        str(self.port)], env=env)
        deadline = time.monotonic() + 30
        while True:
            try:
                call(self.url("/instance/x"), timeout=1)
                return
            except OSError:
                if time.monotonic() > deadline or self.controller.poll() is not None:
                    self.fail("the controller did not start:\n" + self.box.log("controller"))
                time.sleep(0.05)

    def stop_controller(self):
        if self.controller and self.controller.poll() is None:
            self.controller.kill()
            self.controller.wait()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def overview(self, token):
        status, body = call(self.url("/api/overview"), token=token)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def finished(self, token, seconds=300):
        deadline = time.monotonic() + seconds
        while (overview := self.overview(token))["runtime"] == "installing":
            if time.monotonic() > deadline:
                self.fail(f"the run did not end: {overview['step']}")
            time.sleep(0.2)
        return overview

    def install_log(self):
        with open(os.path.join(self.data, "install.log"), errors="replace") as f:
            return f.read()

    def test_the_owner_installs_the_runtime_and_a_restart_repairs_it(self):
        self.start_controller()
        with open(os.path.join(self.data, "setup.key")) as f:
            setup_key = f.read().strip()
        status, body = call(self.url("/api/account"),
                            {"username": "owner", "password": "correct horse battery", "token": setup_key})
        self.assertEqual(status, 200, body)
        token = json.loads(body)["token"]

        form = {"mode": "desktop", "memory": 1024, "disk": 10, "location": ""}
        self.assertEqual(call(self.url("/api/install"), form, token), (200, '{"started":true}'))
        overview = self.finished(token)
        self.assertEqual((overview["runtime"], overview["step"]), ("ready", "Workload engine ready"),
                         self.install_log())

        with open(os.path.join(self.data, "agent.key")) as f:
            credential = f.read().strip()
        with open(self.context, "rb") as f:
            version = hashlib.sha256(f.read()).hexdigest()[:16]
        installation = hashlib.sha256(credential.encode()).hexdigest()[:24]
        with open(self.box.path(f"{ROOT_DIR}/agent.env")) as f:
            self.assertEqual(f.read(), f"AGENT_TOKEN={credential}\n")
        with open(self.box.path(f"{ROOT_DIR}/installation")) as f:
            self.assertEqual(f.read(), installation)
        inspect = json.loads(self.box.docker("container", "inspect", "quorvelin-local-agent"))[0]
        self.assertEqual(inspect["Config"]["Image"], f"quorvelin-local-agent:{version}")
        self.assertEqual(inspect["Config"]["Labels"]["dev.quorvelin.local"], installation)
        self.assertIn("QUORVELIN_LOCAL_TRANSPORT=none", inspect["Config"]["Env"])
        # the engine resolved the agent's mounts in the sandbox, where the script made them
        self.assertIn(f"{ROOT_DIR}/agent-state", [m["Source"] for m in inspect["Mounts"]])
        self.assertTrue(os.path.isdir(self.box.path(f"{ROOT_DIR}/agent-state")))

        # the agent answers on the workload port, and proves the credential of agent.env
        self.assertEqual(call(f"{WORKLOAD}/health")[0], 200)
        nonce = secrets.token_hex(32)
        proof = hmac.new(credential.encode(), b"quorvelin-agent:" + nonce.encode(), hashlib.sha256).hexdigest()
        self.assertEqual(call(f"{WORKLOAD}/local/identity/{nonce}"), (200, proof))
        with sqlite3.connect(os.path.join(self.data, "local.sqlite3")) as db:
            self.assertEqual(db.execute("SELECT value FROM settings WHERE key = 'portTransport'").fetchall(),
                             [("none",)])

        # A ready runtime whose agent is down: the restarted controller runs the script again,
        # which starts the existing container without building anything.
        self.box.docker("stop", "quorvelin-local-agent")
        stopped = self.box.docker("container", "inspect", "-f", "{{.State.Running}} {{.State.StartedAt}}",
                                  "quorvelin-local-agent").split()
        self.assertEqual(stopped[0], "false")
        self.stop_controller()
        self.start_controller()
        overview = self.finished(token)
        self.assertEqual((overview["runtime"], overview["step"]), ("ready", "Workload engine ready"),
                         self.install_log())
        self.assertEqual(call(f"{WORKLOAD}/local/identity/{nonce}"), (200, proof))
        again = json.loads(self.box.docker("container", "inspect", "quorvelin-local-agent"))[0]
        self.assertEqual(again["Id"], inspect["Id"])
        self.assertTrue(again["State"]["Running"])
        self.assertNotEqual(again["State"]["StartedAt"], stopped[1])
        self.assertEqual(self.box.docker("images", "-q", "--no-trunc", "quorvelin-local-agent").split(),
                         [inspect["Image"]])


if __name__ == "__main__":
    if ENV_DIR not in os.environ:
        sys.exit(run_sandboxed([sys.executable, os.path.abspath(__file__), *sys.argv[1:]]))
    InstallEndToEndTest.program, InstallEndToEndTest.agent = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
