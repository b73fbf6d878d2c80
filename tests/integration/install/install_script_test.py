#!/usr/bin/env python3
"""The install script in a sandbox of its own: a mount and network namespace whose /var/lib,
/mnt, /etc/systemd/system, /etc/docker, /run and /usr/local/lib are directories of the test,
with recording stand-ins (fake_host.py) for docker, systemctl, mkfs.xfs and findmnt.
Needs root (unshare)."""
import base64
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from engine_sandbox import QUALIFYING, SANDBOX_DIRS

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "../../../apps/local/install/install.sh")
FAKE = os.path.join(HERE, "fake_host.py")
CREDENTIAL = "0123456789abcdef" * 4
INSTALLATION = "a1b2c3d4e5f6a1b2c3d4e5f6"
BRIDGE_SUFFIX = b":brg"
BRIDGE_SOURCE = b"# the datagram bridge\n"
# Everything the script may run besides the stand-ins; PATH holds nothing else, so a missing
# command is missing, and a new dependency of the script shows up here.
TOOLS = ["bash", "sh", "env", "python3", "mkdir", "install", "stat", "id", "flock", "sha256sum", "base64", "mv",
         "rm", "cp", "df", "awk", "truncate", "chmod", "tar", "gzip", "mountpoint", "systemd-escape", "uname",
         "sleep", "cat", "ln"]


def build_context():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        info = tarfile.TarInfo("apps/local/install/udp_bridge.py")
        info.size = len(BRIDGE_SOURCE)
        tar.addfile(info, io.BytesIO(BRIDGE_SOURCE))
    return out.getvalue()


CONTEXT = build_context()


class Sandbox:
    def __init__(self, engine=QUALIFYING, docker=True):
        self.dir = tempfile.mkdtemp(prefix="qv-install-")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name in ["systemctl", "mkfs.xfs", "findmnt"] + (["docker"] if docker else []):
            os.symlink(FAKE, os.path.join(self.bin, name))
        self.tools = os.path.join(self.dir, "tools")
        os.mkdir(self.tools)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.tools, tool))
        for sub in SANDBOX_DIRS.values():
            os.mkdir(os.path.join(self.dir, sub))
        os.makedirs(self.path("/run/systemd/system"))
        state = {"containers": {}, "images": [], "networks": {}, "mounted": False, **engine}
        self.write_state(state)

    def path(self, inside):
        for mount, sub in SANDBOX_DIRS.items():
            if inside == mount or inside.startswith(mount + "/"):
                return os.path.join(self.dir, sub) + inside[len(mount):]
        raise ValueError(inside)

    def root(self, rel=""):
        return self.path("/var/lib/quorvelin-local" + ("/" + rel if rel else ""))

    def state(self):
        with open(os.path.join(self.dir, "state.json")) as f:
            return json.load(f)

    def write_state(self, state):
        with open(os.path.join(self.dir, "state.json"), "w") as f:
            json.dump(state, f)

    def calls(self, cmd=None):
        path = os.path.join(self.dir, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            calls = [json.loads(line) for line in f]
        os.remove(path)
        return [c for c in calls if cmd is None or c["cmd"] == cmd]

    def fake(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)

    def run(self, disk="10", version="v1", installation=INSTALLATION, base=None, credential=CREDENTIAL,
            setup=""):
        mounts = "".join(f"mount --bind {os.path.join(self.dir, sub)} {mount}\n"
                         for mount, sub in SANDBOX_DIRS.items())
        args = [disk, version, installation] + ([base] if base is not None else [])
        sandbox = (f"set -e\n{mounts}{setup}\n"
                   f'export PATH={self.bin}:{self.tools} FAKE_HOST={self.dir}\n'
                   f'exec bash {SCRIPT} "$@"\n')
        stdin = credential.encode() + b"\n" + base64.b64encode(CONTEXT) + b"\n"
        result = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c",
                                 sandbox, "sandbox"] + args, input=stdin, capture_output=True, timeout=60)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def close(self):
        subprocess.run(["umount", "-R", "-q", self.dir], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class InstallScriptTest(unittest.TestCase):
    def sandbox(self, **kwargs):
        box = Sandbox(**kwargs)
        self.addCleanup(box.close)
        return box

    def test_refusals(self):
        owned = "mkdir -p /var/lib/quorvelin-local && printf %s {id} > /var/lib/quorvelin-local/installation"
        cases = [
            # (name, run arguments, setup, message, whether the installation directory exists after;
            # None where it lies in a file system of the sandbox's own)
            ("9 GiB", {"disk": "9"}, "", "", False),
            ("501 GiB", {"disk": "501"}, "", "", False),
            ("a unit in the size", {"disk": "10G"}, "", "", False),
            ("a plain directory beneath /mnt", {"base": "/mnt/data"}, "mkdir /mnt/data",
             "Select a root-owned disk mount beneath /mnt.", False),
            ("a group-writable mount", {"base": "/mnt/data"},
             "mkdir /mnt/data && mount -t tmpfs -o mode=0775 tmpfs /mnt/data",
             "Select a root-owned disk mount beneath /mnt.", False),
            ("a nested path", {"base": "/mnt/a/b"}, "mkdir -p /mnt/a/b", "", False),
            ("no systemd", {}, "rmdir /run/systemd/system",
             "Enable systemd in the workload environment and restart it.", False),
            ("a foreign directory", {}, "mkdir /var/lib/quorvelin-local",
             "The workload storage path is already in use.", True),
            ("a run in progress", {},
             owned.format(id=INSTALLATION) + " && exec 8>/var/lib/quorvelin-local/install.lock && flock 8",
             "Another runtime installation is in progress.", True),
            ("another installation", {}, owned.format(id="f" * 24),
             "This machine already belongs to a different Quorvelin installation.", True),
            ("less than 4 GiB free", {}, "mount -t tmpfs -o size=1G tmpfs /var/lib",
             "Free at least 4 GiB on the workload disk.", None),
        ]
        for name, args, setup, message, root_exists in cases:
            with self.subTest(name):
                box = self.sandbox()
                code, out, err = box.run(setup=setup, **args)
                self.assertEqual(code, 1, err)
                self.assertEqual(out, message + "\n" if message else "")
                if root_exists is not None:
                    self.assertEqual(os.path.isdir(box.root()), root_exists)
                self.assertFalse(os.path.exists(box.root("agent.env")))
                self.assertEqual(box.calls("docker"), [])

    def test_a_bad_credential_ends_the_run_after_the_installation_mark(self):
        for credential in [CREDENTIAL.upper(), CREDENTIAL[:63]]:
            with self.subTest(credential):
                box = self.sandbox()
                code, out, _ = box.run(credential=credential)
                self.assertEqual((code, out), (1, ""))
                with open(box.root("installation")) as f:
                    self.assertEqual(f.read(), INSTALLATION)
                self.assertFalse(os.path.exists(box.root("agent.env")))

    def test_existing_engine_data_without_an_engine_is_refused(self):
        for setup in ["mkdir /var/lib/docker", "echo {} > /etc/docker/daemon.json"]:
            with self.subTest(setup):
                box = self.sandbox(docker=False)
                code, out, err = box.run(setup=setup)
                self.assertEqual(code, 1, err)
                self.assertEqual(out, "Existing Docker data found. Configure Docker with XFS project quotas "
                                 "before continuing.\n")
                self.assertFalse(os.path.exists(box.root("managed-engine")))

    def test_containers_of_another_installation_are_refused(self):
        cases = [("quorvelin-local-engine", {**QUALIFYING, "driver": "vfs"},
                  "The workload engine name is already in use."),
                 ("quorvelin-local-agent", QUALIFYING, "The local agent name belongs to a different installation.")]
        for container, engine, message in cases:
            with self.subTest(container):
                box = self.sandbox(engine=engine)
                state = box.state()
                state["containers"][container] = {"labels": {"dev.quorvelin.local": "other"}, "image": "x"}
                box.write_state(state)
                code, out, err = box.run()
                self.assertEqual((code, out), (1, message + "\n"), err)
                self.assertEqual(box.state()["containers"][container]["image"], "x")
                self.assertEqual([c for c in box.calls("docker") if c["args"][0] in ("run", "rm", "build")], [])

    def test_first_run_on_a_qualifying_engine_then_rerun_and_upgrade(self):
        box = self.sandbox()
        code, out, err = box.run()
        self.assertEqual((code, out), (0, ""), err)

        self.assertEqual(mode(box.root()), 0o700)
        self.assertEqual(mode(box.root("storage")), 0o700)
        with open(box.root("agent.env")) as f:
            self.assertEqual(f.read(), f"AGENT_TOKEN={CREDENTIAL}\n")
        self.assertEqual(mode(box.root("agent.env")), 0o600)
        with open(box.root("bridge.key")) as f:
            self.assertEqual(f.read(), hashlib.sha256(CREDENTIAL.encode() + BRIDGE_SUFFIX).hexdigest() + "\n")
        with open(box.root("context.tar.gz"), "rb") as f:
            self.assertEqual(f.read(), CONTEXT)
        self.assertEqual(os.stat(box.root("workloads.xfs")).st_size, 10 << 30)
        self.assertLess(os.stat(box.root("workloads.xfs")).st_blocks, 1024, "the storage file is sparse")
        unit = box.path("/etc/systemd/system/var-lib-quorvelin\\x2dlocal-storage.mount")
        with open(unit) as f:
            self.assertEqual(f.read().splitlines(), [
                "[Unit]", "Description=Quorvelin project storage", "Before=docker.service", "[Mount]",
                "What=/var/lib/quorvelin-local/workloads.xfs", "Where=/var/lib/quorvelin-local/storage",
                "Type=xfs", "Options=loop,prjquota", "[Install]", "WantedBy=local-fs.target"])
        # an engine the script did not set up keeps its configuration
        self.assertFalse(os.path.exists(box.path("/etc/docker/daemon.json")))
        self.assertFalse(os.path.exists(box.root("managed-engine")))
        self.assertFalse(os.path.exists(box.path("/etc/systemd/system/docker.service.d")))
        self.assertFalse(any(n.endswith(".partial") for n in os.listdir(box.root())))

        calls = box.calls()
        self.assertIn(["enable", "--now", "var-lib-quorvelin\\x2dlocal-storage.mount"],
                      [c["args"] for c in calls if c["cmd"] == "systemctl"])
        self.assertEqual([c["args"][-1] for c in calls if c["cmd"] == "mkfs.xfs"],
                         ["/var/lib/quorvelin-local/workloads.xfs.partial"])
        docker = [c["args"] for c in calls if c["cmd"] == "docker"]
        build = next(a for a in docker if a[0] == "build")
        self.assertEqual(build[build.index("-f") + 1], "apps/local/install/agent.Dockerfile")
        self.assertEqual(build[build.index("-t") + 1], "quorvelin-local-agent:v1")
        self.assertIn("--pull", build)
        run = next(a for a in docker if a[0] == "run")
        self.assertEqual(run[-1], "quorvelin-local-agent:v1")
        self.assertEqual(sorted(run[i + 1] for i, a in enumerate(run) if a == "-e"), sorted([
            "QUORVELIN_EDITION=local", "QUORVELIN_LOCAL_TRANSPORT=none", "PUBLIC_BIND_IP=127.0.0.1",
            "WORKLOAD_STORAGE_ROOT=/var/lib/quorvelin-local/storage", "WORKLOAD_NETWORK=quorvelin-local-workloads"]))
        self.assertEqual(run[run.index("-p") + 1], "127.0.0.1:18742:4000")
        self.assertEqual(run[run.index("--env-file") + 1], "/var/lib/quorvelin-local/agent.env")
        self.assertEqual(run[run.index("--label") + 1], f"dev.quorvelin.local={INSTALLATION}")
        self.assertEqual([run[i + 1] for i, a in enumerate(run) if a == "-v"], [
            "/var/run/docker.sock:/var/run/docker.sock",
            "/var/lib/quorvelin-local/agent-state:/var/lib/quorvelin/state",
            "/var/lib/quorvelin-local/backups:/var/lib/quorvelin/backups"])

        # the same version again: the existing container is started, nothing is rebuilt or formatted
        code, _, err = box.run(disk="20")
        self.assertEqual(code, 0, err)
        calls = box.calls()
        self.assertEqual([c for c in calls if c["cmd"] == "mkfs.xfs"], [])
        docker = [c["args"] for c in calls if c["cmd"] == "docker"]
        self.assertEqual([a for a in docker if a[0] in ("build", "run", "rm")], [])
        self.assertIn(["start", "quorvelin-local-agent"], docker)
        self.assertEqual(os.stat(box.root("workloads.xfs")).st_size, 10 << 30, "never resized")

        # a new version: a new image and a replaced container
        code, _, err = box.run(version="v2")
        self.assertEqual(code, 0, err)
        docker = [c["args"] for c in box.calls("docker") if c["args"][0] in ("build", "run", "rm")]
        self.assertEqual([a[0] for a in docker], ["build", "rm", "run"])
        self.assertEqual(docker[1], ["rm", "-f", "quorvelin-local-agent"])
        self.assertEqual(box.state()["containers"]["quorvelin-local-agent"]["image"], "quorvelin-local-agent:v2")

    def test_an_engine_without_quota_storage_gets_the_nested_engine(self):
        for engine in [{**QUALIFYING, "driver": "vfs"}, {**QUALIFYING, "data_root_mount": "xfs rw,relatime"},
                       {**QUALIFYING, "data_root_mount": "ext4 rw,prjquota"}]:
            with self.subTest(engine):
                box = self.sandbox(engine=engine)
                code, _, err = box.run()
                self.assertEqual(code, 0, err)
                docker = box.calls("docker")
                root = "/var/lib/quorvelin-local"
                network = f"quorvelin-local-{INSTALLATION}"
                self.assertIn(["network", "create", "--label", f"dev.quorvelin.local={INSTALLATION}", network],
                              [c["args"] for c in docker])
                engine_run = next(c["args"] for c in docker if c["args"][:4] == ["run", "-d", "--name",
                                                                                   "quorvelin-local-engine"])
                self.assertIn("--privileged", engine_run)
                self.assertEqual(engine_run[engine_run.index("--network") + 1], network)
                self.assertEqual([engine_run[i + 1] for i, a in enumerate(engine_run) if a == "-p"],
                                 ["127.0.0.1:18742:18742", "127.0.0.1:18745:18745"])
                self.assertEqual([engine_run[i + 1] for i, a in enumerate(engine_run) if a == "-v"], [
                    f"{root}/storage/engine:/var/lib/docker", f"{root}/storage:{root}/storage",
                    f"{root}/run:/var/run", f"{root}/agent-state:{root}/agent-state",
                    f"{root}/backups:{root}/backups", f"{root}/nested/bridge.py:/bridge.py:ro",
                    f"{root}/nested/bridge.key:/creds/bridge.key:ro",
                    f"{root}/nested/daemon.json:/etc/docker/daemon.json:ro"])
                self.assertIn("su-exec nobody python3 /bridge.py", engine_run[-1])
                # from the nested engine on, every call goes to its socket
                agent_run = next(c for c in docker if c["args"][:4] == ["run", "-d", "--name",
                                                                          "quorvelin-local-agent"])
                self.assertEqual(agent_run["docker_host"], f"unix://{root}/run/docker.sock")
                args = agent_run["args"]
                self.assertEqual(args[args.index("-p") + 1], "0.0.0.0:18742:4000")
                self.assertIn("QUORVELIN_LOCAL_TRANSPORT=all", args)
                with open(box.root("nested/bridge.py"), "rb") as f:
                    self.assertEqual(f.read(), BRIDGE_SOURCE)
                self.assertEqual(mode(box.root("nested/bridge.key")), 0o444)
                with open(box.root("nested/daemon.json")) as f:
                    self.assertEqual(json.load(f), {"storage-driver": "overlay2",
                                                    "features": {"containerd-snapshotter": False}})

    def test_a_fresh_engine_is_configured_and_marked(self):
        box = self.sandbox(docker=False)
        # the package manager "installs" the engine by putting the stand-in on PATH
        box.fake("apt-get", f'[ "$1" = -qq ] || exit 0\ncase "$*" in *docker.io*) '
                            f'ln -sf {FAKE} {box.bin}/docker ;; esac')
        code, _, err = box.run()
        self.assertEqual(code, 0, err)
        with open(box.path("/etc/docker/daemon.json")) as f:
            self.assertEqual(f.read(), '{"data-root":"/var/lib/quorvelin-local/storage/engine","storage-driver":'
                             '"overlay2","features":{"containerd-snapshotter":false},"log-driver":"local"}\n')
        self.assertTrue(os.path.exists(box.root("managed-engine")))
        with open(box.path("/etc/systemd/system/docker.service.d/quorvelin-local.conf")) as f:
            self.assertEqual(f.read(), "[Unit]\nRequiresMountsFor=/var/lib/quorvelin-local/storage\n")
        self.assertIn(["enable", "--now", "docker.service"], [c["args"] for c in box.calls("systemctl")])

    def test_wsl_with_the_hosts_engine_installs_the_datagram_bridge(self):
        box = self.sandbox()
        box.fake("uname", 'echo 5.15.167.4-microsoft-standard-WSL2')
        code, _, err = box.run()
        self.assertEqual(code, 0, err)
        docker = [c["args"] for c in box.calls("docker")]
        run = next(a for a in docker if a[0] == "run")
        self.assertIn("QUORVELIN_LOCAL_TRANSPORT=udp", run)
        self.assertIn(["cp", "quorvelin-local-agent:/app/apps/local/install/udp_bridge.py",
                       "/var/lib/quorvelin-local/bridge.py.partial"], docker)
        self.assertEqual(mode(box.path("/usr/local/lib/quorvelin-local-udp.py")), 0o644)
        with open(box.path("/etc/systemd/system/quorvelin-local-udp.service")) as f:
            unit = f.read().splitlines()
        self.assertIn("LoadCredential=bridge.key:/var/lib/quorvelin-local/bridge.key", unit)
        self.assertIn("DynamicUser=yes", unit)


if __name__ == "__main__":
    unittest.main()
