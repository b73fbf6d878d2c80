#!/usr/bin/env python3
"""The Windows edition under Wine, in a private prefix with the fake Windows programs first on
WINEPATH: the shared library's, the platform backend's and the forwarders' test programs, then
the real quorvelin.exe driven from Linux over 127.0.0.1 (help, version, the launcher starting the
controller detached, the instance proof, the single-instance lock, owner creation, sign-in and
the overview, on a data directory with letters outside the ANSI code page), and the browser
suite's sign-in and People scenarios in Chromium against it.
Usage: wine_test.py <build/windows directory>"""
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/windows")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
PREFIX = os.environ.get("QV_WINEPREFIX", os.path.join(BUILD, "wineprefix"))
FAKES = os.path.join(BUILD, "tests", "windows", "fakes")
EXE = os.path.join(BUILD, "quorvelin.exe")
PASSWORD = "correct horse battery"
# Letters of the ANSI code page, and some outside it, and a space the command line must quote.
DATA_NAME = "Zoë données Жёлтый 数据"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(extra=None):
    # The programs under test read QUORVELIN_* and QV_* settings and the fakes record them: the
    # caller's (a build's QV_WINDOWS_AGENT, a QUORVELIN_LOCAL_DATA) stay outside, but the browser's.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")
           and (not k.startswith(("QUORVELIN_", "QV_")) or k == "QV_CHROMIUM")}
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               WINEPATH=windows_path(FAKES))
    env.update(extra or {})
    return env


def wine(program, args, timeout=120, extra_env=None):
    # Files, not pipes: a process the program starts under Wine (the detached controller) holds
    # the Unix descriptors it was started with, and a pipe would stay open while it runs.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        run = subprocess.run([WINE, program, *args], env=wine_env(extra_env), stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err, text=True, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(run.args, run.returncode, out.read(), err.read())


def boot_prefix():
    """Creates the private prefix once (wineboot -i without a display)."""
    if os.path.exists(os.path.join(PREFIX, "system.reg")):
        return
    os.makedirs(PREFIX, exist_ok=True)
    subprocess.run([WINE, "wineboot", "-i"], env=wine_env(), capture_output=True, timeout=300, check=True)


def stop_prefix():
    """Ends every process of the private prefix (the detached controller among them)."""
    subprocess.run(["wineserver", "-k"], env=wine_env(), capture_output=True, timeout=60)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, port, path, body=None, token=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode())
    if body is not None:
        request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


class TestPrograms(unittest.TestCase):
    """Each GoogleTest program of the Windows build passes under Wine."""

    def test_programs_pass(self):
        programs = [os.path.join(BUILD, "tests", "windows", "qv_shared_tests.exe"),
                    os.path.join(BUILD, "tests", "windows", "platform", "qv_platform_windows_tests.exe"),
                    os.path.join(BUILD, "tests", "windows", "relay", "qv_relay_windows_tests.exe")]
        for program in programs:
            with self.subTest(program=os.path.basename(program)):
                self.assertTrue(os.path.exists(program), program)
                run = wine(program, ["--gtest_brief=1"], timeout=600)
                self.assertEqual(run.returncode, 0, run.stdout[-6000:] + run.stderr[-2000:])
                self.assertRegex(run.stdout, r"\[  PASSED  \] \d+ test")


class TestBrowser(unittest.TestCase):
    """The browser suite's scenarios that need no workload engine and hold on Windows."""

    @classmethod
    def tearDownClass(cls):
        stop_prefix()

    def test_sign_in_and_people(self):
        run = subprocess.run(["node", os.path.join(SOURCE, "tests", "browser", "run.mjs"), "--only", "sign-in,people"],
                             env=wine_env({"QV_BINARY": EXE, "QV_WINE": WINE}), stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout[-8000:] + run.stderr[-4000:])
        self.assertIn("ok   - the invited member joins in a second browser and sees only Projects", run.stdout)
        self.assertIn("ok   - signing out and in again, and a wrong password is refused in the form", run.stdout)


class TestController(unittest.TestCase):
    """quorvelin.exe itself, reached from Linux on 127.0.0.1."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qv-wine-", dir=BUILD)
        cls.data = os.path.join(cls.root, DATA_NAME)
        cls.port = free_port()

    @classmethod
    def tearDownClass(cls):
        stop_prefix()
        shutil.rmtree(cls.root, ignore_errors=True)

    def quorvelin(self, *args, **kw):
        return wine(EXE, list(args), **kw)

    def test_1_help_and_version(self):
        for flag, expected in (("--help", "quorvelin [open|link|serve|recover] [--data-dir PATH] [--port PORT]\n"),
                               ("--version", "Quorvelin Local 0.1.0\n")):
            with self.subTest(flag=flag):
                run = self.quorvelin(flag)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.replace("\r\n", "\n"), expected)
        run = self.quorvelin("--prepare-runtime")
        self.assertEqual(run.returncode, 1)
        self.assertIn("This helper requires Linux.", run.stderr)

    def test_2_link_starts_the_controller_detached(self):
        started = time.monotonic()
        run = self.quorvelin("link", "--data-dir", windows_path(self.data), "--port", str(self.port), timeout=180)
        log = ""
        if os.path.exists(os.path.join(self.data, "controller.log")):
            log = read(os.path.join(self.data, "controller.log"))
        self.assertEqual(run.returncode, 0, run.stderr + log)
        address = run.stdout.replace("\r\n", "\n")
        self.assertRegex(address, rf"^http://127\.0\.0\.1:{self.port}/#setup=[0-9a-f]{{64}}\n$")
        self.assertEqual(address[-65:-1], read(os.path.join(self.data, "setup.key")))
        # the controller runs from the installed copy, and outlives the launcher
        self.assertTrue(os.path.exists(os.path.join(self.data, "bin", "quorvelin.exe")))
        # the data directory has its exact name here, and the controller's files are in it
        self.assertEqual(os.listdir(os.fsencode(self.root)), [DATA_NAME.encode()])
        for name in ("service.lock", "controller.log", "local.sqlite3", "instance.key"):
            self.assertTrue(os.path.isfile(os.path.join(self.data, name)), name)
        print(f"link answered after {time.monotonic() - started:.1f} s", file=sys.stderr)

    def test_3_instance_proof(self):
        key = read(os.path.join(self.data, "instance.key"))
        nonce = secrets.token_hex(32)
        status, body = http("GET", self.port, f"/instance/{nonce}")
        self.assertEqual(status, 200)
        self.assertEqual(body, hmac.new(key.encode(), nonce.encode(), hashlib.sha256).hexdigest())

    def test_4_second_serve_is_refused_by_the_lock(self):
        run = self.quorvelin("serve", "--data-dir", windows_path(self.data), "--port", str(free_port()))
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("Quorvelin is already running", run.stderr)
        # the first one still answers
        self.assertEqual(http("GET", self.port, "/")[0], 200)

    def test_5_owner_sign_in_and_overview(self):
        setup = read(os.path.join(self.data, "setup.key"))
        status, body = http("POST", self.port, "/api/account",
                            {"username": "owner", "password": PASSWORD, "token": setup})
        self.assertEqual(status, 200, body)
        self.assertRegex(json.loads(body)["token"], "^[0-9a-f]{64}$")
        status, body = http("POST", self.port, "/api/login", {"username": "owner", "password": "wrong password"})
        self.assertEqual(status, 401, body)
        status, body = http("POST", self.port, "/api/login", {"username": "owner", "password": PASSWORD})
        self.assertEqual(status, 200, body)
        token = json.loads(body)["token"]
        status, body = http("GET", self.port, "/api/overview")
        self.assertEqual((status, json.loads(body)), (200, {"claimed": True}))
        status, body = http("GET", self.port, "/api/overview", token=token)
        self.assertEqual(status, 200, body)
        machine = json.loads(body)["machine"]
        self.assertEqual((machine["os"], machine["arch"]), ("windows", "x86_64"))
        self.assertGreater(machine["memory"], 0)
        self.assertGreaterEqual(machine["cores"], 1)
        self.assertEqual(machine["data"], windows_path(self.data))
        # the fake wsl.exe answers --status with 0
        self.assertIs(machine["virtualization"], True)
        # with an owner, the launcher prints the plain address; the directory named on the command
        # line or in the environment
        for args, env in ((["--data-dir", windows_path(self.data)], None),
                          ([], {"QUORVELIN_LOCAL_DATA": windows_path(self.data)})):
            with self.subTest(environment=bool(env)):
                run = self.quorvelin("link", *args, "--port", str(self.port), extra_env=env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.replace("\r\n", "\n"), f"http://127.0.0.1:{self.port}/\n")


if __name__ == "__main__":
    boot_prefix()
    unittest.main(verbosity=2)
