"""Building blocks of the outbound-proxy and -check tests, on 127.0.0.1 only:

* Pki: a certificate authority made for the test run and a server
  certificate for 127.0.0.1 signed by it (openssl). The agent trusts it
  through SSL_CERT_FILE, which its WebSocket TLS layer honours.
* TlsPortal: the fake portal with its WebSocket also served over TLS (wss)
  on a port of its own; the REST routes stay on the plain port. It records
  the peer of every connection it accepts.
* Tinyproxy: Debian's tinyproxy with BasicAuth, started on a loopback port
  from a generated configuration, with its log.
* ScriptedProxy: a small CONNECT proxy that refuses tunnels to chosen ports
  with a chosen status and tunnels the rest, for the statuses tinyproxy
  cannot be made to give.
"""

from __future__ import annotations

import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import threading
from pathlib import Path

from aiohttp import web

from harness import LOOPBACK, FakePortal, free_port, wait_until


class Pki:
    def __init__(self, directory: Path) -> None:
        directory.mkdir(parents=True, exist_ok=True)
        self.ca_cert = directory / "ca.pem"
        self.server_cert = directory / "server.pem"
        self.server_key = directory / "server.key"
        ca_key = directory / "ca.key"
        csr = directory / "server.csr"
        ext = directory / "server.ext"
        ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                       "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage=serverAuth\n")

        def openssl(*args: str) -> None:
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", str(ca_key), "-out", str(self.ca_cert), "-days", "2",
                "-subj", "/CN=Tolvane test CA")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", str(self.server_key), "-out", str(csr), "-subj", "/CN=127.0.0.1")
        openssl("x509", "-req", "-in", str(csr), "-CA", str(self.ca_cert), "-CAkey", str(ca_key),
                "-CAcreateserial", "-out", str(self.server_cert), "-days", "2",
                "-extfile", str(ext))

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.server_cert, self.server_key)
        return ctx


class TlsPortal(FakePortal):
    """The fake portal, its WebSocket also on a TLS port (ws_url is wss)."""

    def __init__(self, pki: Pki, **kwargs) -> None:
        super().__init__(**kwargs)
        self.pki = pki
        self.tls_port = 0
        # The peer port of each REST request: one per TCP connection.
        self.rest_peers: list[int] = []

    async def _start(self) -> None:
        await super()._start()
        site = web.TCPSite(self._runner, LOOPBACK, 0, shutdown_timeout=0.5,
                           ssl_context=self.pki.server_context())
        await site.start()
        self.tls_port = site._server.sockets[0].getsockname()[1]

    async def _record(self, route, request):
        peer = request.transport.get_extra_info("peername") if request.transport else None
        if peer is not None:
            with self.cond:
                self.rest_peers.append(peer[1])
        return await super()._record(route, request)

    @property
    def ws_url(self) -> str:
        return f"wss://{LOOPBACK}:{self.tls_port}/ws"


_CONNECT_RE = re.compile(r"Request \(file descriptor \d+\): (\S+) (\S+) HTTP/")


class Tinyproxy:
    """tinyproxy on a loopback port with BasicAuth; stop() and start() again
    keep the port, the configuration and the log."""

    def __init__(self, directory: Path, user: str, password: str,
                 connect_ports: list[int]) -> None:
        binary = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
        if not Path(binary).exists():
            raise FileNotFoundError("tinyproxy is not installed (scripts/setup.sh installs it)")
        self.binary = binary
        directory.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log = directory / "tinyproxy.log"
        self.conf = directory / "tinyproxy.conf"
        lines = [f"Port {self.port}", f"Listen {LOOPBACK}", "Timeout 120",
                 f'LogFile "{self.log}"', "LogLevel Connect",
                 f'PidFile "{directory / "tinyproxy.pid"}"', "MaxClients 64",
                 f"BasicAuth {user} {password}", "DisableViaHeader Yes"]
        lines += [f"ConnectPort {p}" for p in connect_ports]
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc: subprocess.Popen | None = None

    def url(self, user: str, password: str) -> str:
        return f"http://{user}:{password}@{LOOPBACK}:{self.port}"

    def start(self) -> "Tinyproxy":
        assert self.proc is None
        self.proc = subprocess.Popen([self.binary, "-d", "-c", str(self.conf)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

        def listening() -> bool:
            assert self.proc.poll() is None, f"tinyproxy exited: {self.log_text()}"
            with socket.socket() as s:
                return s.connect_ex((LOOPBACK, self.port)) == 0

        wait_until(listening, 10, "tinyproxy to listen")
        return self

    def stop(self) -> None:
        """Ends the proxy at once: every tunnel through it is cut."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.proc = None

    def log_text(self) -> str:
        try:
            return self.log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def requests(self) -> list[tuple[str, str]]:
        """(method, target) of every request the proxy logged, in order."""
        return [(m.group(1), m.group(2)) for m in _CONNECT_RE.finditer(self.log_text())]


class ScriptedProxy:
    """A CONNECT proxy on a loopback port: tunnels to a port in `refuse`
    are answered with that status (and the connection closed), never
    answered when the status is 0, or answered with the bytes given (and
    the connection held); other tunnels are opened. Records the
    Proxy-Authorization values it saw."""

    def __init__(self, refuse: dict[int, int]) -> None:
        self.refuse = refuse
        self.auth: list[str | None] = []
        self.targets: list[str] = []
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((LOOPBACK, 0))
        self._sock.listen(32)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, user: str, password: str) -> str:
        return f"http://{user}:{password}@{LOOPBACK}:{self.port}"

    def close(self) -> None:
        self._stop.set()
        self._sock.close()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _handle(self, client: socket.socket) -> None:
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            auth = next((l.split(":", 1)[1].strip() for l in lines[1:]
                         if l.lower().startswith("proxy-authorization:")), None)
            self.auth.append(auth)
            self.targets.append(target)
            host, _, port = target.rpartition(":")
            status = self.refuse.get(int(port)) if method == "CONNECT" else 405
            if status == 0:
                self._stop.wait(30)
                return
            if isinstance(status, bytes):
                client.sendall(status)
                self._stop.wait(30)
                return
            if status is not None:
                client.sendall(f"HTTP/1.1 {status} Scripted\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n".encode())
                return
            with socket.create_connection((host.strip("[]"), int(port)), timeout=10) as up:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pair = {client: up, up: client}
                while True:
                    ready, _, _ = select.select(list(pair), [], [], 1)
                    if self._stop.is_set():
                        return
                    for s in ready:
                        data = s.recv(65536)
                        if not data:
                            return
                        pair[s].sendall(data)
