"""A workload host in a sandbox for the install script with a real engine: a mount and network
namespace whose /var/lib, /mnt, /etc/systemd/system, /etc/docker, /run and /usr/local/lib are
directories of a temporary folder, recording stand-ins (fake_host.py) for systemctl, mkfs.xfs
and findmnt that make the engine's data root look like XFS with project quotas, and a dockerd
with a registry of its own inside, so that the agent container's bind mounts resolve to the
sandbox's paths and every pull stays in the namespace.

Use: run_sandboxed(argv) from the outside (needs root); the command it runs calls
EngineSandbox.enter() and start() and gets the host's paths under the sandbox."""
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time

from agent_fixture import base_rootfs_tar

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_host.py")
SANDBOX_DIRS = {"/var/lib": "varlib", "/mnt": "mnt", "/etc/systemd/system": "systemd",
                "/etc/docker": "docker", "/run": "run", "/usr/local/lib": "usrlocallib"}
REGISTRY = "127.0.0.1:5000"
ENV_DIR = "QV_ENGINE_SANDBOX"
ENV_CGROUP = "QV_ENGINE_SANDBOX_CGROUP"
QUALIFYING = {"driver": "overlay2", "data_root": "/var/lib/docker",
              "data_root_mount": "xfs rw,relatime,attr2,inode64,logbufs=8,prjquota"}


def remove_cgroups(parent):
    """Removes the engine's cgroup parent (in each hierarchy), ending what is still in it."""
    top = "/sys/fs/cgroup"
    groups = [g for g in [os.path.join(top, parent)] + [os.path.join(top, c, parent) for c in os.listdir(top)]
              if os.path.isdir(g)]
    for group in groups:
        for folder, _, names in os.walk(group):
            with open(os.path.join(folder, "cgroup.procs")) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
    time.sleep(0.2)
    for group in groups:
        for folder, _, _ in sorted(os.walk(group), key=lambda walk: -len(walk[0])):
            try:
                os.rmdir(folder)
            except OSError:
                pass


def run_sandboxed(argv):
    """Runs argv in new mount, network and process namespaces with a new sandbox folder. When
    it ends, so does every process it started, the engine's containers included; then the
    folder is removed. Returns the exit code."""
    folder = tempfile.mkdtemp(prefix="qv-sandbox-")
    cgroup = "qv-sandbox-" + secrets.token_hex(4)
    env = {k: v for k, v in os.environ.items() if k not in ("DOCKER_HOST", "DOCKER_CONTEXT")}
    env.update({ENV_DIR: folder, ENV_CGROUP: cgroup, "PYTHONDONTWRITEBYTECODE": "1"})
    try:
        return subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                               "--propagation", "private", *argv],
                              env=env).returncode
    finally:
        remove_cgroups(cgroup)
        shutil.rmtree(folder, ignore_errors=True)


class EngineSandbox:
    def __init__(self):
        self.dir = os.environ[ENV_DIR]
        self.cgroup = os.environ[ENV_CGROUP]
        self.bin = os.path.join(self.dir, "bin")
        self.logs = os.path.join(self.dir, "logs")
        self.processes = []

    def path(self, inside):
        """The path outside the sandbox of a path inside it (for reading what the script wrote)."""
        for mount, sub in SANDBOX_DIRS.items():
            if inside == mount or inside.startswith(mount + "/"):
                return os.path.join(self.dir, sub) + inside[len(mount):]
        return inside

    def enter(self, engine=QUALIFYING):
        """Puts the sandbox's folders in place of the host's and brings up loopback."""
        os.makedirs(self.bin)
        os.makedirs(self.logs)
        for name in ["systemctl", "mkfs.xfs", "findmnt"]:
            os.symlink(FAKE, os.path.join(self.bin, name))
        with open(os.path.join(self.dir, "state.json"), "w") as f:
            json.dump({"containers": {}, "images": [], "networks": {}, "mounted": False, **engine}, f)
        for mount, sub in SANDBOX_DIRS.items():
            os.makedirs(os.path.join(self.dir, sub))
            subprocess.run(["mount", "--bind", os.path.join(self.dir, sub), mount], check=True)
        os.makedirs("/run/systemd/system")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def host_env(self):
        """The environment of a program running as the host's root: the stand-ins first on PATH."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("DOCKER_")}
        env.update({"PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    "FAKE_HOST": self.dir, "DOCKER_BUILDKIT": "0"})
        return env

    def spawn(self, name, argv, **kwargs):
        with open(os.path.join(self.logs, name + ".log"), "ab") as log:
            process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       **kwargs)
        self.processes.append(process)
        return process

    def log(self, name):
        with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
            return f.read()

    def wait_for(self, what, check, seconds=60):
        deadline = time.monotonic() + seconds
        while subprocess.run(check, capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} did not come up:\n{self.log(what)}")
            time.sleep(0.1)

    def start(self):
        """A registry and an engine that pulls from it, both inside the sandbox."""
        registry = os.path.join(self.dir, "registry.yml")
        with open(registry, "w") as f:
            f.write(f"version: 0.1\nlog: {{level: warn}}\nstorage:\n  filesystem: {{rootdirectory: "
                    f"{self.dir}/registry}}\nhttp: {{addr: {REGISTRY}}}\n")
        self.spawn("registry", ["docker-registry", "serve", registry])
        config = os.path.join(self.dir, "daemon.json")
        with open(config, "w") as f:
            json.dump({"data-root": "/var/lib/docker", "hosts": ["unix:///var/run/docker.sock"],
                       "storage-driver": "overlay2", "features": {"containerd-snapshotter": False},
                       "cgroup-parent": self.cgroup, "exec-opts": ["native.cgroupdriver=cgroupfs"],
                       "shutdown-timeout": 2}, f)
        self.spawn("dockerd", ["dockerd", "--config-file", config])
        self.wait_for("registry", ["curl", "-fsS", f"http://{REGISTRY}/v2/"])
        self.wait_for("dockerd", ["docker", "version"])

    def docker(self, *args, stdin=None, check=True):
        result = subprocess.run(["docker", *args], input=stdin, capture_output=True, env=self.host_env(),
                                timeout=300)
        if check and result.returncode != 0:
            raise AssertionError(f"docker {' '.join(args)}: {result.stderr.decode()}")
        return result.stdout.decode().strip()

    def push_base(self, executable, name="qv-test/agent-base:1"):
        """The agent's base image in the sandbox's registry only, so that the build's pull
        really asks the registry; returns its reference."""
        reference = f"{REGISTRY}/{name}"
        self.docker("import", "-", reference, stdin=base_rootfs_tar(self.dir, executable))
        self.docker("push", "-q", reference)
        self.docker("rmi", reference)
        return reference

    def stop(self):
        if os.path.exists("/var/run/docker.sock"):
            ids = self.docker("ps", "-aq", check=False).split()
            if ids:
                self.docker("rm", "-f", *ids, check=False)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
