"""A build context of this build's agent and a local base image for the agent's build file, for
tests and benchmarks on a machine without a registry beyond its own."""
import os
import re
import shutil
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
BUILD_FILE = "apps/local/install/agent.Dockerfile"


def make_context(agent, directory):
    """scripts/agent-context over the agent without its debugging sections and with the quickest
    compression (a sanitizer build's agent then packs in seconds); returns the stripped agent and
    the context's path."""
    stripped = os.path.join(directory, "quorvelin-agent")
    subprocess.run(["strip", "-o", stripped, agent], check=True)
    context = os.path.join(directory, "context.tar.gz")
    subprocess.run([os.path.join(ROOT, "scripts/agent-context"), "--fast", stripped, context], check=True)
    return stripped, context


def base_rootfs_tar(directory, executable):
    """A root file system as a tar: busybox for the build file's shell steps, a package manager
    that has nothing to fetch, and the libraries the executable links, from this machine."""
    root = os.path.join(directory, "rootfs")
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy("/bin/busybox", os.path.join(root, "bin/busybox"))
    for applet in subprocess.run(["/bin/busybox", "--list"], capture_output=True, text=True).stdout.split():
        if applet != "busybox":
            os.symlink("busybox", os.path.join(root, "bin", applet))
    os.makedirs(os.path.join(root, "usr/bin"))
    with open(os.path.join(root, "usr/bin/apt-get"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(root, "usr/bin/apt-get"), 0o755)
    os.makedirs(os.path.join(root, "etc"))
    with open(os.path.join(root, "etc/passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
    ldd = subprocess.run(["ldd", executable], capture_output=True, text=True, check=True).stdout
    for lib in re.findall(r"(/\S+) \(0x", ldd):
        dest = os.path.join(root, lib.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(os.path.realpath(lib), dest)
    tar = subprocess.run(["tar", "-C", root, "--numeric-owner", "--owner=0", "--group=0", "-cf", "-", "."],
                         capture_output=True, check=True).stdout
    shutil.rmtree(root)
    return tar
