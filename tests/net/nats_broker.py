#!/usr/bin/env python3
"""Starts and stops real NATS brokers for the tests, each in a folder of its own.

    nats_broker.py start DIR KIND    KIND: plain, jetstream, auth, token, creds, tls, cluster
    nats_broker.py stop DIR
    nats_broker.py kill DIR [NODE]   SIGKILL one node (default: every node)
    nats_broker.py restart DIR [NODE] start killed nodes again on their old ports

After a start, DIR/url holds the URL a client connects to (comma-separated for a cluster),
DIR/ports the client port of each node, one a line. Client ports are picked by the broker
itself (port -1) and read back from the ports file it writes, so brokers of two builds never
meet. A cluster's route ports must be known before its nodes start; they are taken free from
the system, and the start is tried again on new ones should another program take one first.
Everything the broker writes (logs, JetStream stores, certificates, keys) stays inside DIR.

A tls broker's folder holds ca.pem, the CA that signed its certificate, and other-ca.pem, a
CA that did not. A creds broker runs with an operator, one account and its user, all made
here: user.creds signs in; wrong.creds holds the user's JWT with another user's seed.
"""
import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption, PrivateFormat,
                                                          PublicFormat)

START_TIMEOUT = 15.0
USER, PASSWORD, TOKEN = "rig", "s3cret-pass", "s3cret-token"


def fail(message):
    print(f"nats_broker: {message}", file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost, signed by it; another CA."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
        "-keyout", "ca-key.pem", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server-key.pem", "-out", "server.csr")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
        "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other-ca",
        "-keyout", "other-ca-key.pem", "-out", "other-ca.pem")


# Keys as the broker writes them: a prefix byte naming the key's role, the 32 bytes of the
# ed25519 key, a CRC-16 (XMODEM, little-endian), all in base32 without padding. A seed has
# two prefix bytes: the seed's own and the role's, spread over them.
PREFIX_SEED, PREFIX_OPERATOR, PREFIX_ACCOUNT, PREFIX_USER = 18 << 3, 14 << 3, 0, 20 << 3


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def base32(data):
    return base64.b32encode(data).decode().rstrip("=")


def with_crc(data):
    return base32(data + crc16(data).to_bytes(2, "little"))


class NKey:
    def __init__(self, role):
        self.role = role
        self.key = Ed25519PrivateKey.generate()

    def public(self):
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        return with_crc(bytes([self.role]) + raw)

    def seed(self):
        raw = self.key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
        return with_crc(bytes([PREFIX_SEED | self.role >> 5, (self.role & 31) << 3]) + raw)


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def jwt(issuer, subject, name, nats):
    """A JWT of `subject`'s claims signed by `issuer`; its ID the hash of the claims without it."""
    claims = {"jti": "", "iat": int(time.time()), "iss": issuer.public(), "name": name,
              "sub": subject.public(), "nats": dict(nats, version=2)}
    claims["jti"] = base32(hashlib.sha256(json.dumps(claims).encode()).digest())
    header = b64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode())
    body = f"{header}.{b64url(json.dumps(claims).encode())}"
    return f"{body}.{b64url(issuer.key.sign(body.encode()))}"


def creds_file(path, user_jwt, seed):
    with open(path, "w") as f:
        f.write(f"-----BEGIN NATS USER JWT-----\n{user_jwt}\n------END NATS USER JWT------\n\n"
                f"-----BEGIN USER NKEY SEED-----\n{seed}\n------END USER NKEY SEED------\n")
    os.chmod(path, 0o600)


def make_operator(folder):
    """An operator and its account for the broker (operator.conf), whose user signs in with
    user.creds."""
    operator, account, user = NKey(PREFIX_OPERATOR), NKey(PREFIX_ACCOUNT), NKey(PREFIX_USER)
    unlimited = {"subs": -1, "data": -1, "payload": -1}
    account_jwt = jwt(operator, account, "rig", {
        "type": "account", "limits": dict(unlimited, imports=-1, exports=-1, wildcards=True,
                                          conn=-1, leaf=-1)})
    user_jwt = jwt(account, user, "rig", dict(unlimited, type="user", pub={}, sub={}))
    with open(os.path.join(folder, "operator.jwt"), "w") as f:
        f.write(jwt(operator, operator, "quelbrin-test", {"type": "operator"}) + "\n")
    creds_file(os.path.join(folder, "user.creds"), user_jwt, user.seed())
    creds_file(os.path.join(folder, "wrong.creds"), user_jwt, NKey(PREFIX_USER).seed())
    with open(os.path.join(folder, "operator.conf"), "w") as f:
        f.write(f'operator: "{folder}/operator.jwt"\nresolver: MEMORY\n'
                f'resolver_preload: {{ {account.public()}: "{account_jwt}" }}\n')


def node_config(folder, kind, node, client_port, route_ports):
    lines = ["host: 127.0.0.1", f"port: {client_port}", f'ports_file_dir: "{folder}"',
             f"server_name: n{node}", "max_payload: 1048576"]
    if kind in ("jetstream", "cluster"):
        lines.append(f'jetstream {{ store_dir: "{folder}/js{node}", max_memory_store: 64MB, '
                     f'max_file_store: 256MB }}')
    if kind == "auth":
        lines.append(f'authorization {{ user: "{USER}", password: "{PASSWORD}" }}')
    if kind == "token":
        lines.append(f'authorization {{ token: "{TOKEN}" }}')
    if kind == "creds":
        with open(os.path.join(folder, "operator.conf")) as f:
            lines.append(f.read().rstrip("\n"))
    if kind == "tls":
        lines.append(f'tls {{ cert_file: "{folder}/server.pem", key_file: "{folder}/server-key.pem" }}')
    if kind == "cluster":
        lines.append('http: "127.0.0.1:-1"')  # /healthz says when JetStream is ready
        routes = ", ".join(f'"nats-route://127.0.0.1:{p}"'
                           for i, p in enumerate(route_ports) if i != node - 1)
        lines.append(f'cluster {{ name: quelbrin-test, listen: "127.0.0.1:{route_ports[node - 1]}", '
                     f'routes: [{routes}] }}')
    path = os.path.join(folder, f"n{node}.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def launch(folder, node):
    log = open(os.path.join(folder, f"n{node}.log"), "ab")
    proc = subprocess.Popen(["nats-server", "-c", os.path.join(folder, f"n{node}.conf")],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    with open(os.path.join(folder, f"n{node}.pid"), "w") as f:
        f.write(f"{proc.pid}\n")
    return proc


def wait_client_port(folder, node, proc):
    """The client port the node listens on, once it accepts connections; None if it ended."""
    ports_file = os.path.join(folder, f"nats-server_{proc.pid}.ports")
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        try:
            with open(ports_file) as f:
                url = json.load(f)["nats"][0]
            port = int(url.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return port
        except (OSError, ValueError, KeyError, IndexError):
            time.sleep(0.05)
    return None


def log_tail(folder, node):
    try:
        with open(os.path.join(folder, f"n{node}.log"), errors="replace") as f:
            return "".join(f.readlines()[-5:])
    except OSError:
        return ""


def nodes_of(folder):
    return sorted(int(n[1:-4]) for n in os.listdir(folder) if n.startswith("n") and n.endswith(".pid"))


def pid_of(folder, node):
    try:
        with open(os.path.join(folder, f"n{node}.pid")) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def kill_node(folder, node, sig):
    pid = pid_of(folder, node)
    if pid is None:
        return
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            waited, _ = os.waitpid(pid, os.WNOHANG)
            if waited == pid:
                return
        except ChildProcessError:
            pass
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


def start(folder, kind):
    if kind not in ("plain", "jetstream", "auth", "token", "creds", "tls", "cluster"):
        fail(f"unknown broker kind {kind!r}")
    if shutil.which("nats-server") is None:
        fail("nats-server is not installed (scripts/setup.sh installs it)")
    if os.path.isdir(folder):
        stop(folder)  # what an aborted earlier run left behind
        shutil.rmtree(folder)
    os.makedirs(folder)
    if kind == "tls":
        make_certificates(folder)
    if kind == "creds":
        make_operator(folder)
    count = 3 if kind == "cluster" else 1
    for attempt in range(5):
        route_ports = [free_port() for _ in range(count)] if kind == "cluster" else []
        procs = []
        for node in range(1, count + 1):
            node_config(folder, kind, node, -1, route_ports)
            procs.append(launch(folder, node))
        ports = [wait_client_port(folder, n + 1, p) for n, p in enumerate(procs)]
        if all(ports):
            break
        for node in range(1, count + 1):
            kill_node(folder, node, signal.SIGKILL)
        if kind != "cluster":
            fail(f"nats-server did not start in {folder}:\n{log_tail(folder, 1)}")
    else:
        fail(f"the cluster did not start after 5 tries in {folder}:\n{log_tail(folder, 1)}")
    with open(os.path.join(folder, "ports"), "w") as f:
        f.write("".join(f"{p}\n" for p in ports))
    # Restarts reuse the ports the nodes had, so that clients reconnect to the same URL.
    for node, port in enumerate(ports, start=1):
        node_config(folder, kind, node, port, route_ports)
    scheme = "tls" if kind == "tls" else "nats"
    with open(os.path.join(folder, "url"), "w") as f:
        f.write(",".join(f"{scheme}://127.0.0.1:{p}" for p in ports) + "\n")
    if kind == "cluster":
        wait_cluster(folder, ports)


def wait_cluster(folder, ports):
    """Waits until every node's /healthz says its JetStream is current with the cluster."""
    deadline = time.monotonic() + 3 * START_TIMEOUT
    while time.monotonic() < deadline:
        if all(node_healthy(folder, n) for n in range(1, len(ports) + 1)):
            return
        time.sleep(0.2)
    fail(f"the cluster's JetStream did not become ready in {folder}:\n{log_tail(folder, 1)}")


def node_healthy(folder, node):
    pid = pid_of(folder, node)
    try:
        with open(os.path.join(folder, f"nats-server_{pid}.ports")) as f:
            monitor = json.load(f)["monitoring"][0]
        with urllib.request.urlopen(monitor + "/healthz", timeout=2) as r:
            return json.load(r).get("status") == "ok"
    except (OSError, ValueError, KeyError, IndexError, urllib.error.URLError):
        return False


def stop(folder):
    if not os.path.isdir(folder):
        return
    for node in nodes_of(folder):
        kill_node(folder, node, signal.SIGTERM)


def kill(folder, node):
    for n in ([node] if node else nodes_of(folder)):
        kill_node(folder, n, signal.SIGKILL)


def restart(folder, node):
    for n in ([node] if node else nodes_of(folder)):
        pid = pid_of(folder, n)
        alive = False
        if pid is not None:
            try:
                os.kill(pid, 0)
                alive = True
            except ProcessLookupError:
                pass
        if not alive:
            proc = launch(folder, n)
            if wait_client_port(folder, n, proc) is None:
                fail(f"node {n} did not start again in {folder}:\n{log_tail(folder, n)}")


def main(argv):
    if len(argv) < 3:
        fail(__doc__)
    command, folder = argv[1], os.path.abspath(argv[2])
    if command == "start" and len(argv) == 4:
        start(folder, argv[3])
    elif command == "stop":
        stop(folder)
    elif command in ("kill", "restart"):
        node = int(argv[3]) if len(argv) > 3 else None
        (kill if command == "kill" else restart)(folder, node)
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
