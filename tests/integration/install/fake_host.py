#!/usr/bin/env python3
"""Stand-ins for the host programs the install script drives: docker, systemctl, mkfs.xfs and
findmnt. One program, linked under each name; it records every call in $FAKE_HOST/calls and
keeps the engine's and the mounts' state in $FAKE_HOST/state.json."""
import json
import os
import sys

home = os.environ["FAKE_HOST"]
state_path = os.path.join(home, "state.json")


def load():
    with open(state_path) as f:
        return json.load(f)


def save(state):
    with open(state_path, "w") as f:
        json.dump(state, f)


def record(name, args):
    host = os.environ.get("DOCKER_HOST", "")
    with open(os.path.join(home, "calls"), "a") as f:
        f.write(json.dumps({"cmd": name, "args": args, "docker_host": host}) + "\n")


def option(args, name):
    return [args[i + 1] for i, a in enumerate(args[:-1]) if a == name]


def docker(args, state):
    if args[0] == "info":
        fmt = option(args, "--format")[0]
        print(state["driver"] if "Driver" in fmt else state["data_root"])
        return 0
    if args[0] == "version":
        return 0
    if args[:2] == ["container", "inspect"]:
        c = state["containers"].get(args[-1])
        if c is None:
            print(f"Error: No such container: {args[-1]}", file=sys.stderr)
            return 1
        fmt = option(args, "-f")
        if fmt and "Labels" in fmt[0]:
            print(c["labels"].get("dev.quorvelin.local", "<no value>"))
        elif fmt:
            print(c["image"])
        return 0
    if args[:2] == ["image", "inspect"]:
        return 0 if args[-1] in state["images"] else 1
    if args[:2] == ["network", "inspect"]:
        n = state["networks"].get(args[-1])
        if n is None:
            return 1
        if option(args, "-f"):
            print(n.get("dev.quorvelin.local", "<no value>"))
        return 0
    if args[:2] == ["network", "create"]:
        label = option(args, "--label")[0].split("=", 1)
        state["networks"][args[-1]] = {label[0]: label[1]}
        return 0
    if args[0] == "build":
        sys.stdin.buffer.read()
        state["images"].append(option(args, "-t")[0])
        return 0
    if args[0] == "run":
        labels = dict(l.split("=", 1) for l in option(args, "--label"))
        # the image is the first argument that is not an option (entry point arguments follow it)
        with_value = {"--name", "--label", "--restart", "--network", "--log-opt", "-p", "-e", "-v", "--env-file",
                      "--entrypoint"}
        i = 1
        while args[i].startswith("-"):
            i += 2 if args[i] in with_value else 1
        image = args[i]
        state["containers"][option(args, "--name")[0]] = {"labels": labels, "image": image}
        return 0
    if args[:2] == ["rm", "-f"]:
        del state["containers"][args[2]]
        return 0
    if args[0] == "start":
        return 0 if args[1] in state["containers"] else 1
    if args[0] == "cp":
        with open(args[2], "w") as f:
            f.write("# bridge\n")
        return 0
    print(f"fake docker: unexpected {args}", file=sys.stderr)
    return 2


def main():
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    state = load()
    record(name, args)
    if name == "docker":
        code = docker(args, state)
    elif name == "systemctl":
        if args[:2] == ["enable", "--now"] and args[2].endswith(".mount"):
            state["mounted"] = True
        code = 0
    elif name == "mkfs.xfs":
        code = 0
    elif name == "findmnt":
        if "--mountpoint" in args:
            if state.get("mounted"):
                print("xfs")
            code = 0 if state.get("mounted") else 1
        else:
            print(state["data_root_mount"])
            code = 0
    else:
        code = 2
    save(state)
    return code


sys.exit(main())
