"""Building blocks of the end-to-end tests.

Everything here listens on 127.0.0.1 only:

* FakePortal: the portal's REST routes with scripted answers, and the
  WebSocket endpoint, recording everything the agent sends.
* FakePOS: a POS terminal whose answers each test scripts per path.
* AgentProcess: one agent executable copied into a scratch directory,
  with its config.ini, its captured output and its exit status.

The fakes run an aiohttp server on an event loop of their own in a
background thread, so tests stay plain synchronous code and wait on
conditions with deadlines.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from aiohttp import WSMsgType, web

REPO_ROOT = Path(__file__).resolve().parents[2]
LOOPBACK = "127.0.0.1"

# A log line's header: date and time, and a source position when a log
# file is configured ("websocket.cpp:42: ").
_SERVICE_NOTE_RE = re.compile(r"^[IE]: \d{2}:\d{2}:\d{2} ")
_HEADER_RE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?:[^\s:]+:\d+: )?")


class Timeout(AssertionError):
    """A wait ran past its deadline."""


def wait_until(predicate: Callable[[], Any], timeout: float, what: str,
               interval: float = 0.02) -> Any:
    """Polls predicate until it returns something truthy; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port() -> int:
    """A loopback port that nothing listens on (closed right after binding)."""
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def machine_fingerprint() -> str:
    """The agent's machine fingerprint as this machine should produce it."""
    machine_id = ""
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            machine_id = Path(path).read_text().strip()
            break
        except OSError:
            continue
    parts = [socket.gethostname(), "linux", "amd64"]
    if machine_id:
        parts.append(machine_id)
    return hashlib.sha256("|".join(parts).encode()).hexdigest()


def agent_json(value: Any) -> str:
    """JSON written the agent's way for plain ASCII data without <, > or &:
    compact, dictionary keys in ascending order."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


# --------------------------------------------------------------------------
# Scripted HTTP answers and recorded requests


@dataclass
class Reply:
    """One scripted HTTP answer.

    body: a dict or list is sent as JSON, str or bytes as they are, None as
    an empty body. delay: seconds to wait before answering. chunked: the
    body goes out in chunked transfer encoding, without a Content-Length.
    """

    status: int = 200
    body: Any = None
    content_type: str | None = None
    delay: float = 0.0
    headers: dict[str, str] = field(default_factory=dict)
    chunked: bool = False

    def payload(self) -> tuple[bytes, str | None]:
        if isinstance(self.body, (dict, list)):
            return json.dumps(self.body).encode(), self.content_type or "application/json"
        if isinstance(self.body, str):
            return self.body.encode(), self.content_type or "text/plain; charset=utf-8"
        if isinstance(self.body, bytes):
            return self.body, self.content_type
        return b"", self.content_type


# A route answers with a Reply, or with a callable that builds one from the
# recorded request.
Answer = Reply | Callable[["Recorded"], Reply]


@dataclass
class Recorded:
    """One HTTP request as a fake server received it."""

    route: str
    method: str
    path: str
    query: str
    headers: list[tuple[str, str]]
    body: bytes
    at: float  # time.monotonic() on arrival

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_values(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json(self) -> Any:
        return json.loads(self.body)


class _LoopServer:
    """An aiohttp application served from a background event loop."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True,
                                        name=type(self).__name__)
        self._runner: web.AppRunner | None = None
        self.port = 0
        self.cond = threading.Condition()
        self.requests: list[Recorded] = []

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def call(self, coro, timeout: float = 10.0):
        """Runs a coroutine on the server's loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def _build_app(self) -> web.Application:
        raise NotImplementedError

    async def _start(self) -> None:
        self._runner = web.AppRunner(self._build_app())
        await self._runner.setup()
        site = web.TCPSite(self._runner, LOOPBACK, 0, shutdown_timeout=0.5)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    def start(self):
        self._thread.start()
        self.call(self._start())
        return self

    async def _before_stop(self) -> None:
        pass

    def stop(self) -> None:
        if self._runner is not None:
            try:
                self.call(self._before_stop(), timeout=5)
                self.call(self._runner.cleanup(), timeout=10)
            except Exception:  # teardown must go on
                pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(timeout=5)

    @property
    def base_url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}"

    # -- recording ---------------------------------------------------------

    async def _record(self, route: str, request: web.Request) -> Recorded:
        rec = Recorded(route=route, method=request.method, path=request.path,
                       query=request.query_string,
                       headers=list(request.headers.items()),
                       body=await request.read(), at=time.monotonic())
        with self.cond:
            self.requests.append(rec)
            self.cond.notify_all()
        return rec

    def recorded(self, route: str | None = None) -> list[Recorded]:
        with self.cond:
            return [r for r in self.requests if route is None or r.route == route]

    def wait_for_request(self, route: str | None = None, count: int = 1,
                         timeout: float = 10.0) -> Recorded:
        """Waits until `count` requests of the route have arrived; returns the
        count-th one."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [r for r in self.requests if route is None or r.route == route]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out after {timeout}s waiting for request "
                                  f"#{count} on {route or 'any route'}; got {len(found)}")
                self.cond.wait(left)

    @staticmethod
    async def _answer(answer: Answer, rec: Recorded) -> web.Response:
        reply = answer(rec) if callable(answer) else answer
        if reply.delay:
            await asyncio.sleep(reply.delay)
        body, content_type = reply.payload()
        headers = dict(reply.headers)
        if content_type:
            headers["Content-Type"] = content_type
        response = web.Response(status=reply.status, body=body, headers=headers)
        if reply.chunked:
            response.enable_chunked_encoding()
        return response


# --------------------------------------------------------------------------
# Fake portal


AGENT_ID = "6f1c2e90-4b7a-4c1e-9d3a-2e5b8a7c0e21"
AGENT_CODE = "K7Q2XM"
COMPANY = {"id": "c-100", "name": "Corner Shop Ltd"}
TERMINAL_NAME = "Front Desk Till"


def agent_detail(status: str, *, agent_id: str = AGENT_ID, code: str = AGENT_CODE,
                 company: dict | None = None, terminal: dict | None = None,
                 **extra: Any) -> dict:
    """An AgentDetail record as the portal returns it."""
    detail = {
        "id": agent_id, "code": code, "hostname": socket.gethostname(),
        "os": "linux/amd64", "ipAddress": "127.0.0.1", "version": "1.0.0",
        "status": status,
        "companyId": company["id"] if company else None,
        "terminalId": terminal["id"] if terminal else None,
        "lastHeartbeat": None, "createdAt": "2025-03-01T09:00:00Z",
        "updatedAt": "2025-03-01T09:00:00Z",
        "company": company, "terminal": terminal,
    }
    detail.update(extra)
    return detail


def terminal_for(port: int | None, token: str, *, address: str = LOOPBACK) -> dict:
    """A terminal record; port None leaves the "port" member out."""
    term = {"id": "t-200", "name": TERMINAL_NAME, "ipAddress": address,
            "bearerToken": token}
    if port is not None:
        term["port"] = port
    return term


@dataclass
class WsMessage:
    conn: int  # 1 for the first connection, 2 for the next, ...
    raw: str
    at: float

    @property
    def data(self) -> Any:
        try:
            return json.loads(self.raw)
        except ValueError:
            return None

    @property
    def type(self) -> str | None:
        d = self.data
        return d.get("type") if isinstance(d, dict) else None


class _WsConn:
    def __init__(self, index: int, agent_id: str | None, request: web.Request,
                 ws: web.WebSocketResponse) -> None:
        self.index = index
        self.agent_id = agent_id
        self.query = request.query_string
        self.headers = list(request.headers.items())
        self.request = request
        self.ws = ws
        self.closed = False
        self.stalled = False


class FakePortal(_LoopServer):
    """The portal as the agent sees it.

    REST routes: "register" (POST /api/agents/register), "details"
    (GET /api/agents/<id>) and "heartbeat" (POST /api/agents/<id>/heartbeat).
    Each answers from its script queue first, then with its default answer.
    Any other path is recorded under the route "other" and answered 404.
    """

    ROUTES = ("register", "details", "heartbeat")

    def __init__(self, auto_ack: bool = True,
                 max_msg_size: int = 4 * 1024 * 1024) -> None:
        """max_msg_size: the longest message taken from the agent (0: any);
        a longer one closes the connection with code 1009."""
        super().__init__()
        self.auto_ack = auto_ack
        self.max_msg_size = max_msg_size
        # Set: every new connection stops reading right after its
        # "connect_ack" (see stall_ws).
        self.stall_new = False
        self._scripts: dict[str, list[Answer]] = {r: [] for r in self.ROUTES}
        self._defaults: dict[str, Answer] = {
            "register": Reply(201, {"id": AGENT_ID, "code": AGENT_CODE}),
            "details": Reply(200, agent_detail("ASSIGNED", company=COMPANY)),
            "heartbeat": Reply(200, {"status": "ok"}),
        }
        self.connections: list[_WsConn] = []
        self.ws_messages: list[WsMessage] = []

    # -- scripting ---------------------------------------------------------

    def script(self, route: str, *answers: Answer) -> None:
        """Queues answers for the route, used once each, in order."""
        assert route in self.ROUTES, route
        with self.cond:
            self._scripts[route].extend(answers)

    def set_default(self, route: str, answer: Answer) -> None:
        """The answer once the route's script queue is empty."""
        assert route in self.ROUTES, route
        with self.cond:
            self._defaults[route] = answer

    def _next_answer(self, route: str) -> Answer:
        with self.cond:
            queue = self._scripts[route]
            return queue.pop(0) if queue else self._defaults[route]

    @property
    def api_url(self) -> str:
        return self.base_url

    @property
    def ws_url(self) -> str:
        return f"ws://{LOOPBACK}:{self.port}/ws"

    # -- REST --------------------------------------------------------------

    def _build_app(self) -> web.Application:
        app = web.Application()
        app.router.add_post("/api/agents/register", self._on_register)
        app.router.add_get("/ws", self._on_ws)
        app.router.add_get("/api/agents/{id}", self._on_details)
        app.router.add_post("/api/agents/{id}/heartbeat", self._on_heartbeat)
        app.router.add_route("*", "/{tail:.*}", self._on_other)
        return app

    async def _on_register(self, request: web.Request) -> web.Response:
        rec = await self._record("register", request)
        return await self._answer(self._next_answer("register"), rec)

    async def _on_details(self, request: web.Request) -> web.Response:
        rec = await self._record("details", request)
        return await self._answer(self._next_answer("details"), rec)

    async def _on_heartbeat(self, request: web.Request) -> web.Response:
        rec = await self._record("heartbeat", request)
        return await self._answer(self._next_answer("heartbeat"), rec)

    async def _on_other(self, request: web.Request) -> web.Response:
        await self._record("other", request)
        return web.Response(status=404, text="not found")

    # -- WebSocket ---------------------------------------------------------

    async def _on_ws(self, request: web.Request) -> web.StreamResponse:
        ws = web.WebSocketResponse(autoping=True, max_msg_size=self.max_msg_size)
        await ws.prepare(request)
        with self.cond:
            conn = _WsConn(len(self.connections) + 1, request.query.get("agentId"),
                           request, ws)
            self.connections.append(conn)
            self.cond.notify_all()
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    raw = msg.data
                elif msg.type == WSMsgType.BINARY:
                    raw = msg.data.decode("utf-8", "replace")
                else:
                    break
                entry = WsMessage(conn.index, raw, time.monotonic())
                with self.cond:
                    self.ws_messages.append(entry)
                    self.cond.notify_all()
                if self.auto_ack and entry.type == "connect":
                    await ws.send_str('{"type":"connect_ack"}')
                    if self.stall_new:
                        self._pause(conn)
        finally:
            with self.cond:
                conn.closed = True
                self.cond.notify_all()
        return ws

    async def _before_stop(self) -> None:
        for conn in list(self.connections):
            if not conn.closed:
                transport = conn.request.transport
                if transport is not None:
                    transport.abort()

    def _current(self) -> _WsConn:
        with self.cond:
            live = [c for c in self.connections if not c.closed]
        if not live:
            raise AssertionError("no open WebSocket connection from the agent")
        return live[-1]

    def send_ws(self, message: Any) -> None:
        """Sends a dict (as JSON) or a text as it is, on the newest open
        connection."""
        raw = message if isinstance(message, str) else json.dumps(message)
        conn = self._current()
        self.call(conn.ws.send_str(raw))

    def send_ws_binary(self, data: bytes) -> None:
        conn = self._current()
        self.call(conn.ws.send_bytes(data))

    @staticmethod
    def _pause(conn: _WsConn) -> None:
        transport = conn.request.transport
        if transport is not None and not conn.closed:
            transport.pause_reading()
            conn.stalled = True

    def stall_ws(self) -> None:
        """The newest connection stops reading from its socket: what the
        agent writes stays in the kernel's buffers until they are full, and
        then the agent's writes wait. The portal can still send."""
        conn = self._current()

        async def pause() -> None:
            self._pause(conn)

        self.call(pause())

    def resume_ws(self, index: int) -> None:
        """Connection `index` reads again: what was buffered arrives, and the
        end of the connection if the agent has closed it."""
        conn = self.wait_for_connection(index, timeout=0)

        async def resume() -> None:
            transport = conn.request.transport
            if conn.stalled and transport is not None:
                conn.stalled = False
                transport.resume_reading()

        self.call(resume())

    def drop_ws(self) -> None:
        """Cuts the newest connection at the TCP level, without a close frame."""
        conn = self._current()

        async def abort() -> None:
            transport = conn.request.transport
            if transport is not None:
                transport.abort()

        self.call(abort())

    def close_ws(self) -> None:
        """Closes the newest connection with a close frame."""
        conn = self._current()
        self.call(conn.ws.close())

    def wait_for_connection(self, count: int = 1, timeout: float = 10.0) -> _WsConn:
        """Waits until the agent has opened `count` connections in all."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out after {timeout}s waiting for WebSocket "
                                  f"connection #{count}; got {len(self.connections)}")
                self.cond.wait(left)
            return self.connections[count - 1]

    def wait_for_disconnect(self, index: int, timeout: float = 10.0) -> None:
        conn = self.wait_for_connection(index, timeout)
        deadline = time.monotonic() + timeout
        with self.cond:
            while not conn.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"connection #{index} still open after {timeout}s")
                self.cond.wait(left)

    def messages(self, conn: int | None = None) -> list[WsMessage]:
        with self.cond:
            return [m for m in self.ws_messages if conn is None or m.conn == conn]

    def wait_for_ws(self, predicate: Callable[[WsMessage], bool] | str,
                    timeout: float = 10.0, conn: int | None = None,
                    after: int = 0) -> WsMessage:
        """Waits for a message from the agent. predicate: a message type, or a
        function of the WsMessage. Only messages with an index >= after in
        the list of all messages count."""
        test = (lambda m: m.type == predicate) if isinstance(predicate, str) else predicate
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for m in self.ws_messages[after:]:
                    if (conn is None or m.conn == conn) and test(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [m.raw for m in self.ws_messages][-10:]
                    raise Timeout(f"timed out after {timeout}s waiting for a WebSocket "
                                  f"message; last ones: {seen}")
                self.cond.wait(left)

    def wait_for_ws_count(self, conn: int, count: int, timeout: float = 10.0
                          ) -> list[WsMessage]:
        """Waits until connection `conn` has carried `count` messages."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = [m for m in self.ws_messages if m.conn == conn]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out after {timeout}s waiting for {count} "
                                  f"messages on connection #{conn}; got "
                                  f"{[m.raw for m in got]}")
                self.cond.wait(left)


# --------------------------------------------------------------------------
# Fake POS terminal


class FakePOS(_LoopServer):
    """A POS terminal. GET /api/status answers 200 {"status":"ready"} when the
    bearer token matches and 401 otherwise, unless a test routes it; every
    other path answers from its route or 404. Requests are recorded under
    their path."""

    def __init__(self, token: str = "") -> None:
        super().__init__()
        self.token = token
        self._routes: dict[tuple[str, str], Answer] = {}

    def route(self, method: str, path: str, answer: Answer) -> None:
        with self.cond:
            self._routes[(method.upper(), path)] = answer

    def _build_app(self) -> web.Application:
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._on_any)
        return app

    def _status_answer(self, rec: Recorded) -> Reply:
        if rec.header("Authorization") == f"Bearer {self.token}":
            return Reply(200, {"status": "ready"})
        return Reply(401, {"error": "unauthorized"})

    async def _on_any(self, request: web.Request) -> web.Response:
        rec = await self._record(request.path, request)
        with self.cond:
            answer = self._routes.get((request.method.upper(), request.path))
        if answer is None:
            if request.method == "GET" and request.path == "/api/status":
                answer = self._status_answer
            else:
                return web.Response(status=404, text="no such endpoint")
        return await self._answer(answer, rec)


# --------------------------------------------------------------------------
# config.ini


def render_value(value: str) -> str:
    """A value written the way the agent's configuration writer writes it."""
    if "\n" in value or "`" in value:
        return f'"""{value}"""'
    if "#" in value or ";" in value:
        return f"`{value}`"
    if value != value.strip():
        return f'"{value}"'
    return value


def render_ini(sections: dict[str, dict[str, str]]) -> str:
    """config.ini text in the agent's own layout: names padded to the longest
    key of their section, " = ", one empty line between sections."""
    blocks = []
    for name, keys in sections.items():
        width = max((len(k) for k in keys), default=0)
        lines = [f"[{name}]"]
        lines += [f"{k.ljust(width)} = {render_value(str(v))}" for k, v in keys.items()]
        blocks.append("\n".join(lines) + "\n")
    return "\n".join(blocks)


def agent_config(portal: FakePortal | None = None, *, api_url: str | None = None,
                 ws_url: str | None = None, agent_id: str | None = None,
                 pos_base_url: str = "", pos_token: str = "", pos_pin: str = "",
                 status_listen: str | None = "auto",
                 ) -> dict[str, dict[str, str]]:
    """The sections of a config.ini for a test: short intervals and time
    limits, console logging, the portal on loopback. agent_id None leaves
    the AgentID key out. status_listen "auto" puts the status page on a free
    loopback port (never the shared default 7720); None leaves the Status
    section out."""
    portal_keys = {
        "URL": ws_url if ws_url is not None else portal.ws_url,
        "APIURL": api_url if api_url is not None else portal.api_url,
    }
    if agent_id is not None:
        portal_keys["AgentID"] = agent_id
    portal_keys.update({"HeartbeatInterval": "1", "StatusPollInterval": "1",
                        "ConnectionTimeout": "5"})
    sections = {
        "Portal": portal_keys,
        "POS": {"BaseURL": pos_base_url, "BearerToken": pos_token,
                "PinCode": pos_pin, "Timeout": "5"},
        "Queue": {"MaxSize": "1000", "FilePath": "queue.jsonl"},
        "Logging": {"Level": "INFO", "Console": "true", "DebugPOS": "false"},
    }
    if status_listen == "auto":
        status_listen = f"{LOOPBACK}:{free_port()}"
    if status_listen is not None:
        sections["Status"] = {"Listen": status_listen}
    return sections


def status_url(sections: dict[str, dict[str, str]], path: str = "/") -> str:
    """The agent's status server address from a config made by agent_config."""
    return f"http://{sections['Status']['Listen']}{path}"


def _check_loopback(sections: dict[str, dict[str, str]]) -> None:
    """The agent must never be pointed anywhere but this machine: without a
    portal URL it would fall back to the production portal."""
    portal = sections.get("Portal", {})
    for key, schemes in (("URL", ("ws://", "wss://")), ("APIURL", ("http://", "https://"))):
        value = portal.get(key, "")
        if not any(value.startswith(f"{s}{LOOPBACK}:") for s in schemes):
            raise ValueError(f"Portal {key} must point at {LOOPBACK}, got {value!r}")
    listen = sections.get("Status", {}).get("Listen", "")
    if listen and not listen.startswith(f"{LOOPBACK}:"):
        raise ValueError(f"Status Listen must be on {LOOPBACK}, got {listen!r}")
    base = sections.get("POS", {}).get("BaseURL", "")
    if base and not base.startswith(f"http://{LOOPBACK}:"):
        raise ValueError(f"POS BaseURL must point at {LOOPBACK}, got {base!r}")


# --------------------------------------------------------------------------
# The agent process


class AgentProcess:
    """One agent executable in a scratch directory of its own."""

    def __init__(self, binary: Path, workdir: Path) -> None:
        self.workdir = workdir
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.binary = workdir / "tolvane"
        # A link where the file system allows one: a sanitized agent is
        # about 90 MB, and pytest keeps the directories of its last three
        # runs, which took 45 GB as copies.
        try:
            os.link(binary, self.binary)
        except OSError:
            shutil.copy2(binary, self.binary)
        self.stdout_path = workdir / "stdout.log"
        self.stderr_path = workdir / "stderr.log"
        self.proc: subprocess.Popen | None = None

    @property
    def config_path(self) -> Path:
        return self.workdir / "config.ini"

    @property
    def queue_path(self) -> Path:
        return self.workdir / "queue.jsonl"

    def write_config(self, sections: dict[str, dict[str, str]]) -> str:
        _check_loopback(sections)
        text = render_ini(sections)
        self.config_path.write_text(text)
        return text

    def start(self, *args: str, max_open_files: int | None = None) -> "AgentProcess":
        """max_open_files: the process's file descriptor limit (soft and
        hard), as `ulimit -n` would set it."""
        assert self.proc is None, "agent already started"
        assert self.config_path.exists(), "write_config first: no config.ini"
        _check_loopback(_parse_ini_for_check(self.config_path.read_text()))
        limit = None
        if max_open_files is not None:
            def limit() -> None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_open_files, max_open_files))
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [str(self.binary), *args], cwd=self.workdir,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True, preexec_fn=limit)
        return self

    def memory_kib(self, field: str = "VmHWM") -> int:
        """A line of /proc/<pid>/status in KiB: VmHWM is the peak resident
        set so far, VmRSS the current one."""
        assert self.running, "agent not running"
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        raise AssertionError(f"no {field} in /proc/{self.proc.pid}/status")

    def open_files(self) -> int:
        """How many file descriptors the agent has open now."""
        assert self.running, "agent not running"
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    # -- output ------------------------------------------------------------

    def output(self) -> str:
        """Everything the agent wrote so far, standard output then standard
        error."""
        parts = []
        for path in (self.stdout_path, self.stderr_path):
            try:
                parts.append(path.read_bytes().decode("utf-8", "replace"))
            except FileNotFoundError:
                pass
        return "".join(parts)

    def messages(self) -> list[str]:
        """The log lines with their date, time and source position removed.
        The service manager's own notes ("I: 12:00:00 Starting Tolvane...")
        are a separate channel on standard error and are left out."""
        return [_HEADER_RE.sub("", line, count=1) for line in self.output().splitlines()
                if not _SERVICE_NOTE_RE.match(line)]

    def stdout_messages(self) -> list[str]:
        """The log lines written to standard output, in order, headers removed.
        The lines before the log is set up (the configuration's) go to
        standard error, so "the last line" is only meaningful per stream."""
        try:
            text = self.stdout_path.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return []
        return [_HEADER_RE.sub("", line, count=1) for line in text.splitlines()]

    def service_notes(self) -> list[str]:
        """The service manager's notes on standard error, as written."""
        return [line for line in self.output().splitlines() if _SERVICE_NOTE_RE.match(line)]

    def tail(self, lines: int = 40) -> str:
        return "\n".join(self.output().splitlines()[-lines:])

    def _find(self, pattern: str | re.Pattern) -> str | None:
        if isinstance(pattern, re.Pattern):
            for msg in self.messages():
                m = pattern.search(msg)
                if m:
                    return msg
            return None
        for msg in self.messages():
            if pattern in msg:
                return msg
        return None

    def wait_for_log(self, pattern: str | re.Pattern, timeout: float = 10.0) -> str:
        """Waits for a log line that contains the text, or in which the regular
        expression matches (searched in the message without its header).
        Returns the message. Fails early when the agent has ended."""
        deadline = time.monotonic() + timeout
        while True:
            found = self._find(pattern)
            if found is not None:
                return found
            exited = self.proc is not None and self.proc.poll() is not None
            if exited:
                found = self._find(pattern)
                if found is not None:
                    return found
                raise AssertionError(
                    f"agent exited with status {self.proc.returncode} before logging "
                    f"{pattern!r}; output:\n{self.tail()}")
            if time.monotonic() >= deadline:
                raise Timeout(f"timed out after {timeout}s waiting for log {pattern!r}; "
                              f"output:\n{self.tail()}")
            time.sleep(0.02)

    def count_log(self, pattern: str | re.Pattern) -> int:
        if isinstance(pattern, re.Pattern):
            return sum(1 for m in self.messages() if pattern.search(m))
        return sum(1 for m in self.messages() if pattern in m)

    # -- process -----------------------------------------------------------

    def send_signal(self, sig: int = signal.SIGTERM) -> None:
        assert self.proc is not None
        self.proc.send_signal(sig)

    def wait_exit(self, timeout: float = 10.0) -> int:
        assert self.proc is not None
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"agent still running after {timeout}s; output:\n"
                          f"{self.tail()}") from None

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass


def _parse_ini_for_check(text: str) -> dict[str, dict[str, str]]:
    """Just enough INI reading to check the portal addresses before a start."""
    sections: dict[str, dict[str, str]] = {}
    current: dict[str, str] | None = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line[1:line.rfind("]")], {})
        elif current is not None and "=" in line:
            key, _, value = line.partition("=")
            current[key.strip()] = value.strip().strip('`"')
    return sections


def agent_binary() -> Path:
    """The agent under test: $TOLVANE_BIN, else build/tolvane in the checkout."""
    value = os.environ.get("TOLVANE_BIN", "build/tolvane")
    path = Path(value)
    return path if path.is_absolute() else REPO_ROOT / path



# The PATH a root shell starts with: what the package's maintainer scripts
# and the service see on a Debian machine.
STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def package_file() -> Path | None:
    """The Debian package under test: $TOLVANE_DEB, else the newest
    build/tolvane_*_amd64.deb (scripts/package.sh builds it); None when
    there is none."""
    value = os.environ.get("TOLVANE_DEB")
    if value:
        return Path(value)
    found = sorted((REPO_ROOT / "build").glob("tolvane_*_amd64.deb"))
    return found[-1] if found else None
