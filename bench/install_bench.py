#!/usr/bin/env python3
"""Inside an engine sandbox (tests/integration/install/engine_sandbox.py): the install script's
first run and re-run on an existing qualifying engine, next to a plain `docker build` and
`docker run` of the same build context and base, each from the same state (base image only in
the sandbox's registry, no build cache). Each timing ends when the agent answers /health.
Prints one line per run ("<measure> <ms>") for bench/install.sh.
Usage: install_bench.py <agent executable> <runs>"""
import base64
import os
import secrets
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests/integration/install"))
from agent_fixture import BUILD_FILE, make_context  # noqa: E402
from engine_sandbox import ENV_DIR, EngineSandbox, run_sandboxed  # noqa: E402

SCRIPT = os.path.join(ROOT, "apps/local/install/install.sh")
INSTALLATION = secrets.token_hex(12)


def wait_health(port):
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as reply:
                if reply.status == 200:
                    return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"no answer on port {port}")
        time.sleep(0.02)


def timed(work):
    start = time.monotonic()
    work()
    return (time.monotonic() - start) * 1000


def main():
    agent, runs = sys.argv[1], int(sys.argv[2])
    box = EngineSandbox()
    box.enter()
    try:
        box.start()
        work = tempfile.mkdtemp(dir=box.dir)  # removed with the sandbox
        stripped, context_path = make_context(agent, work)
        with open(context_path, "rb") as f:
            context = f.read()
        base = box.push_base(stripped)
        credential = secrets.token_hex(32)
        env_file = os.path.join(work, "agent.env")
        with open(env_file, "w") as f:
            f.write(f"AGENT_TOKEN={credential}\n")
        script_env = {**box.host_env(), "QUORVELIN_AGENT_BASE": base}
        script_input = credential.encode() + b"\n" + base64.b64encode(context) + b"\n"

        def install(version):
            result = subprocess.run(["bash", SCRIPT, "10", version, INSTALLATION], input=script_input,
                                    capture_output=True, env=script_env)
            if result.returncode != 0:
                raise RuntimeError(f"install.sh: {result.stdout.decode()}{result.stderr.decode()}")
            wait_health(18742)

        def plain():
            box.docker("build", "-q", "--pull", "--build-arg", f"BASE_IMAGE={base}", "-f", BUILD_FILE,
                       "-t", "qv-bench/plain:1", "-", stdin=context)
            box.docker("run", "-d", "--name", "qv-bench-plain", "--env-file", env_file, "-p", "127.0.0.1:18743:4000",
                       "-v", "/var/run/docker.sock:/var/run/docker.sock", "qv-bench/plain:1")
            wait_health(18743)

        def forget(*images):
            # back to an engine that holds neither the images nor their build steps nor the base
            box.docker("rm", "-f", "qv-bench-plain", "quorvelin-local-agent", check=False)
            box.docker("rmi", "-f", *images, base, check=False)
            box.docker("image", "prune", "-f", check=False)
            subprocess.run(["rm", "-rf", "/var/lib/quorvelin-local"], check=True)
            for name in os.listdir("/etc/systemd/system"):
                if name.endswith(".mount"):
                    os.remove(os.path.join("/etc/systemd/system", name))

        for run in range(runs):
            version = secrets.token_hex(8)
            print("plain", timed(plain), flush=True)
            forget("qv-bench/plain:1")
            print("first", timed(lambda: install(version)), flush=True)
            print("rerun", timed(lambda: install(version)), flush=True)
            forget(f"quorvelin-local-agent:{version}")
    finally:
        box.stop()


if __name__ == "__main__":
    if ENV_DIR not in os.environ:
        sys.exit(run_sandboxed([sys.executable, os.path.abspath(__file__), *sys.argv[1:]]))
    main()
