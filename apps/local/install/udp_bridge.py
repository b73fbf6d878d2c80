#!/usr/bin/env python3
"""Loopback bridge service of the workload host.

Each TCP connection on port 18745 carries one bridged TCP connection (mode "T") or one datagram
flow (mode "U") from the program to 127.0.0.1:<port> here. It opens with 67 bytes: the
64-character bridge key, the mode byte and the port (unsigned 16-bit, big-endian). A wrong key,
mode or port, or an opening that takes longer than 3 seconds, closes the connection without a
reply. Datagram flows carry frames: a 2-byte big-endian length and that many bytes.

Standard library only: the workload host installs nothing for it.

QUORVELIN_BRIDGE_NETNS names a network namespace (a file such as /var/run/netns/<name>): the
listener stays in the namespace the service started in and every port is reached inside that one,
for a workload engine whose loopback is not the program's (the development runtime's engine).
"""

import ctypes
import errno
import hmac
import os
import socket
import struct
import sys
import threading
import time

PORT = 18745
MAX_SESSIONS = 256
OPENING_BYTES = 67
OPENING_SECONDS = 3.0
CONNECT_SECONDS = 5.0
FLOW_IDLE_SECONDS = 60.0
CHUNK = 65536
DATAGRAM_BYTES = 65535
FIRST_PORT, LAST_PORT = 32000, 32999


def read_key():
    directory = os.environ.get("CREDENTIALS_DIRECTORY")
    if not directory:
        sys.exit("CREDENTIALS_DIRECTORY is not set")
    with open(os.path.join(directory, "bridge.key"), "rb") as handle:
        return handle.read().strip()


def read_exactly(conn, count, deadline):
    """count bytes before the deadline, or None."""
    data = bytearray()
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        conn.settimeout(left)
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def parse_opening(opening, key):
    """(mode, port) of a valid opening, else None. The key is compared in constant time."""
    if opening is None or len(opening) != OPENING_BYTES:
        return None
    key_ok = hmac.compare_digest(opening[:64], key)
    mode = opening[64:65]
    (port,) = struct.unpack(">H", opening[65:67])
    if not key_ok or mode not in (b"T", b"U") or not FIRST_PORT <= port <= LAST_PORT:
        return None
    return mode, port


def close_quietly(sock):
    try:
        sock.close()
    except OSError:
        pass


def shut_quietly(sock, how):
    try:
        sock.shutdown(how)
    except OSError:
        pass


def copy_with_splice(source, target):
    """Moves the bytes through a pipe without copying them into this process."""
    read_end, write_end = os.pipe()
    try:
        while True:
            moved = os.splice(source.fileno(), write_end, CHUNK)
            if moved == 0:
                return
            while moved:
                moved -= os.splice(read_end, target.fileno(), moved)
    finally:
        os.close(read_end)
        os.close(write_end)


def copy_with_recv(source, target):
    while True:
        data = source.recv(CHUNK)
        if not data:
            return
        target.sendall(data)


COPY = copy_with_splice if hasattr(os, "splice") else copy_with_recv


def pump(source, target, failed):
    """One direction to its end, passed on as a half-close; a failure ends both directions."""
    try:
        COPY(source, target)
        shut_quietly(target, socket.SHUT_WR)
    except OSError:
        failed.set()
        for sock in (source, target):
            shut_quietly(sock, socket.SHUT_RDWR)


def serve_stream(conn, port):
    try:
        target = socket.create_connection(("127.0.0.1", port), timeout=CONNECT_SECONDS)
    except OSError:
        return
    try:
        conn.settimeout(None)
        target.settimeout(None)
        failed = threading.Event()
        back = threading.Thread(target=pump, args=(target, conn, failed), daemon=True)
        back.start()
        pump(conn, target, failed)
        back.join()
    finally:
        close_quietly(target)


def datagrams_back(conn, flow, stop):
    """Datagrams from the port as frames to the program."""
    flow.settimeout(1.0)
    try:
        while not stop.is_set():
            try:
                data = flow.recv(DATAGRAM_BYTES)
            except socket.timeout:
                continue
            conn.sendall(struct.pack(">H", len(data)) + data)
    except OSError:
        pass
    stop.set()
    shut_quietly(conn, socket.SHUT_RDWR)


def serve_datagrams(conn, port):
    flow = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stop = threading.Event()
    try:
        flow.connect(("127.0.0.1", port))
        back = threading.Thread(target=datagrams_back, args=(conn, flow, stop), daemon=True)
        back.start()
        buffer = bytearray()
        last_frame = time.monotonic()
        try:
            while not stop.is_set():
                left = last_frame + FLOW_IDLE_SECONDS - time.monotonic()
                if left <= 0:
                    break
                conn.settimeout(left)
                data = conn.recv(CHUNK + 2)
                if not data:
                    break
                buffer += data
                at = 0
                while len(buffer) - at >= 2:
                    (length,) = struct.unpack_from(">H", buffer, at)
                    if len(buffer) - at < 2 + length:
                        break
                    try:
                        flow.send(buffer[at + 2 : at + 2 + length])
                    except OSError as error:
                        # larger than any IPv4 datagram: dropped, as the network would
                        if error.errno != errno.EMSGSIZE:
                            raise
                    at += 2 + length
                    last_frame = time.monotonic()
                del buffer[:at]
        except OSError:  # time-outs included
            pass
        stop.set()
        back.join()
    finally:
        close_quietly(flow)


def serve(conn, key, permits):
    try:
        opening = read_exactly(conn, OPENING_BYTES, time.monotonic() + OPENING_SECONDS)
        parsed = parse_opening(opening, key)
        if parsed is not None:
            mode, port = parsed
            if mode == b"T":
                serve_stream(conn, port)
            else:
                serve_datagrams(conn, port)
    except OSError:
        pass
    finally:
        close_quietly(conn)
        permits.release()


CLONE_NEWNET = 0x40000000


def enter_namespace(path):
    """Moves this thread, and so every thread it starts, into the network namespace at path."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if hasattr(os, "setns"):
            os.setns(fd, CLONE_NEWNET)
        elif ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"{path}: {os.strerror(error)}")
    finally:
        os.close(fd)


def main():
    key = read_key()
    bind = os.environ.get("QUORVELIN_BRIDGE_BIND") or "127.0.0.1"
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((bind, PORT))
    listener.listen(512)
    namespace = os.environ.get("QUORVELIN_BRIDGE_NETNS")
    if namespace:
        enter_namespace(namespace)
    permits = threading.BoundedSemaphore(MAX_SESSIONS)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        if not permits.acquire(blocking=False):
            close_quietly(conn)
            continue
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, key, permits), daemon=True).start()


if __name__ == "__main__":
    main()
