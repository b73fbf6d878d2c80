#!/usr/bin/env python3
"""Echo targets of the bridge tests, on 127.0.0.1: TCP on argv[1] (echoes until the client ends
its side, then ends its own) and UDP on argv[2] (echoes each datagram; "who?" is answered with
the sender's port, which tells flows apart)."""
import socket
import sys
import threading


def tcp_session(conn):
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)


def tcp(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=tcp_session, args=(conn,), daemon=True).start()


def udp(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(str(peer[1]).encode() if data == b"who?" else data, peer)


threading.Thread(target=tcp, args=(int(sys.argv[1]),), daemon=True).start()
udp(int(sys.argv[2]))
