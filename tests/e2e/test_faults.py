"""The agent under faults, end to end: a stop with requests in flight, a
portal that stops reading, oversized messages and answers, a thousand
requests at once under a small file descriptor limit, and a reverse proxy
that drops quiet connections.

Every test counts answers by request id across what the portal received,
what the queue file holds after the agent has ended, and what the next
start replays: an answer is lost when it is in none of them."""

from __future__ import annotations

import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import (AGENT_ID, AgentProcess, FakePortal, Reply, agent_config,
                     free_port, wait_until)

MIB = 1024 * 1024


# --------------------------------------------------------------------------
# Helpers


@pytest.fixture
def serving(agent, portal):
    """An assigned agent connected to the portal, which takes messages of any
    length from it."""
    portal.max_msg_size = 0
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    agent.wait_for_log("Connection acknowledged by server")
    return agent


def send_requests(portal: FakePortal, urls: dict[str, str]) -> None:
    """Sends one "request" per id, all in one go on the newest connection."""
    conn = portal._current()

    async def send_all() -> None:
        for request_id, url in urls.items():
            await conn.ws.send_str(json.dumps({
                "type": "request", "requestId": request_id,
                "payload": {"method": "GET", "url": url}}))

    portal.call(send_all(), timeout=30)


def received(portal: FakePortal, conn: int | None = None) -> list[dict]:
    """The answers the portal took from the agent, in order."""
    return [m.data for m in portal.messages(conn=conn) if m.type == "request_response"]


def queued(agent: AgentProcess) -> list[dict]:
    """The answers in the agent's queue file."""
    if not agent.queue_path.exists():
        return []
    return [json.loads(line) for line in agent.queue_path.read_text().splitlines() if line]


def restart(agent: AgentProcess, portal: FakePortal) -> int:
    """Starts the agent again and waits until it has replayed its queue file;
    returns the index of its new connection. Answers held since the connect
    go out after the replay, so the pong to a ping sent now follows every
    replayed answer. The file drops the replayed lines once the portal's TCP
    has acknowledged them: wait_queue_empty waits for that."""
    conn = len(portal.connections) + 1
    agent.proc = None
    agent.start()
    portal.wait_for_ws("connect", conn=conn, timeout=15)
    marker = f"barrier-{conn}"
    portal.send_ws({"type": "ping", "requestId": marker})
    portal.wait_for_ws(lambda m: m.type == "pong" and m.data.get("requestId") == marker,
                       conn=conn, timeout=60)
    return conn


def stop(agent: AgentProcess, sig: int = signal.SIGTERM, bound: float = 15.0) -> int:
    """Signals the agent and waits for it to end; returns its exit status."""
    agent.send_signal(sig)
    return agent.wait_exit(bound)


def queue_empty(agent: AgentProcess) -> bool:
    return not agent.queue_path.exists() or agent.queue_path.read_bytes() == b""


def wait_queue_empty(agent: AgentProcess) -> None:
    wait_until(lambda: queue_empty(agent), 10, "the queue file emptied")


def tally(answers: list[dict]) -> collections.Counter:
    return collections.Counter(a["requestId"] for a in answers)


def assert_each_once(delivered: list[dict], ids: list[str], what: str,
                     may_repeat: set[str] | frozenset[str] = frozenset()) -> None:
    """may_repeat: answers that may arrive twice (written, never
    acknowledged, queued, and then delivered by the kernel all the same)."""
    counts = tally(delivered)
    lost = [i for i in ids if counts[i] == 0]
    twice = {i: n for i, n in counts.items() if n > 2 or (n == 2 and i not in may_repeat)}
    stray = [i for i in counts if i not in ids]
    print(f"\n{what}: {len(ids)} requests, {len(lost)} answers lost, "
          f"{len(twice)} answered more than once")
    assert not lost, f"{what}: no answer for {lost}"
    assert not twice, f"{what}: answered more than once: {twice}"
    assert not stray, f"{what}: answers to unknown requests {stray}"


def assert_responsive(agent: AgentProcess, portal: FakePortal, marker: str) -> None:
    """The agent is still running and answers a ping on its connection."""
    assert agent.running, agent.tail()
    portal.send_ws({"type": "ping", "requestId": marker})
    portal.wait_for_ws(lambda m: m.type == "pong" and m.data.get("requestId") == marker,
                       timeout=15)


# --------------------------------------------------------------------------
# A stop with requests in flight


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
@pytest.mark.parametrize("portal_link", ["up", "dropped"])
def test_stop_with_requests_in_flight_loses_no_answer(serving, portal, pos, sig, portal_link):
    """The terminal takes about a second per answer, well inside the stop's
    grace: with the connection up every answer goes out live before the
    process ends; with the connection just dropped every answer is queued,
    and the next start delivers it."""
    pos.route("GET", "/api/slow", lambda rec: Reply(200, {"q": rec.query}, delay=1.0))
    ids = [f"stop-{i:02d}" for i in range(20)]
    send_requests(portal, {i: f"{pos.base_url}/api/slow?id={i}" for i in ids})
    pos.wait_for_request("/api/slow", count=len(ids), timeout=10)
    if portal_link == "dropped":
        portal.drop_ws()

    assert stop(serving, sig) == 0
    portal.wait_for_disconnect(1, timeout=10)
    live = received(portal, conn=1)
    kept = queued(serving)
    if portal_link == "up":
        assert tally(live) == {i: 1 for i in ids}, serving.tail()
        assert kept == []
    else:
        assert live == []
        assert sorted(tally(kept)) == ids, serving.tail()

    second = restart(serving, portal)
    replayed = received(portal, conn=second)
    assert replayed == kept
    wait_queue_empty(serving)
    answers = live + replayed
    assert_each_once(answers, ids, f"stop ({portal_link}, {signal.Signals(sig).name})")
    for a in answers:
        assert a["success"] is True
        assert a["payload"]["body"] == {"q": f"id={a['requestId']}"}


# --------------------------------------------------------------------------
# A portal that stops reading

# Large enough together that the kernel's socket buffers on both sides fill
# up long before the last one is written (tcp_rmem allows up to 32 MiB).
# An AddressSanitizer build holds freed memory in quarantine and shadows the
# rest: its peaks say nothing about the agent's own, so they are only shown.
SANITIZED = "ASAN_OPTIONS" in os.environ

STALL_ANSWERS = 16
STALL_BODY = 3 * MIB


@pytest.mark.parametrize("trigger", ["write-limit", "signal"])
def test_portal_that_stops_reading(serving, portal, pos, trigger):
    """write-limit: the stuck write is given up after its time limit, the
    connection is dropped and the answers behind it are queued; the redial
    meets a portal that reads nothing either, and a SIGTERM during that
    stuck replay still ends the process. signal: a SIGTERM arrives while the
    answers are stuck behind the first connection's full buffers.

    Either way the answers are all accounted for: the portal reads what the
    kernel had buffered once the agent is gone, the queue file holds the
    rest, and the next start delivers them."""
    pos.route("GET", "/api/big", lambda rec: Reply(
        200, rec.query + ":" + "x" * STALL_BODY, content_type="text/plain"))
    ids = [f"big-{i:02d}" for i in range(STALL_ANSWERS)]
    portal.stall_ws()
    if trigger == "write-limit":
        portal.stall_new = True
    send_requests(portal, {i: f"{pos.base_url}/api/big?{i}" for i in ids})
    pos.wait_for_request("/api/big", count=len(ids), timeout=15)
    wait_until(lambda: serving.count_log("Request proxy completed: GET ") == len(ids),
               30, "every terminal answer")

    if trigger == "write-limit":
        serving.wait_for_log("Connection lost, queuing response", timeout=45)
        serving.wait_for_log("Reconnecting in 5s...", timeout=10)
        portal.wait_for_connection(2, timeout=15)
        serving.wait_for_log("Replaying ", timeout=10)
        assert serving.count_log("Error reading message: ") == 1
    else:
        assert "Connection lost, queuing response" not in serving.output()

    peak = serving.memory_kib()
    started = time.monotonic()
    assert stop(serving, signal.SIGTERM, bound=15) == 0
    print(f"\nstalled portal ({trigger}): stopped {time.monotonic() - started:.1f}s "
          f"after SIGTERM; agent peak RSS {peak // 1024} MiB")

    # The agent is gone: the portal reads whatever reached its buffers.
    delivered = []
    for conn in range(1, len(portal.connections) + 1):
        portal.resume_ws(conn)
        portal.wait_for_disconnect(conn, timeout=15)
        delivered += received(portal, conn=conn)
    kept = queued(serving)
    assert kept, "nothing queued although the portal read nothing"
    first_run = "\n".join(serving.messages())
    # An answer whose bytes still sat unacknowledged in the agent's send
    # buffer at the stop was queued again, and the kernel may deliver it all
    # the same once the portal reads: it arrives twice, never zero times.
    requeued = {i for i in ids
                if f"Requeued unacknowledged answer (requestId={i}) after connection loss"
                in first_run}
    both = set(tally(kept)) & set(tally(delivered))
    assert both <= requeued, f"queued and delivered both, not requeued: {both - requeued}"

    portal.stall_new = False
    last = restart(serving, portal)
    replayed = received(portal, conn=last)
    assert [a["requestId"] for a in replayed] == [a["requestId"] for a in kept]
    wait_queue_empty(serving)
    print(f"delivered before the stop {len(delivered)}, queued {len(kept)}")
    try:
        assert_each_once(delivered + replayed, ids, f"stalled portal ({trigger})", both)
    except AssertionError as failure:
        raise AssertionError(f"{failure}\ndelivered: {[a['requestId'] for a in delivered]}"
                             f"\nqueued: {[a['requestId'] for a in kept]}"
                             f"\nthe stopped run's log:\n{first_run}") from None
    for a in delivered + replayed:
        body = a["payload"]["body"]
        assert body == a["requestId"] + ":" + "x" * STALL_BODY


# --------------------------------------------------------------------------
# Oversized messages and answers


@pytest.mark.parametrize("size,refused", [(15 * MIB, False), (100 * MIB, True)],
                         ids=["15MiB", "100MiB"])
def test_oversized_portal_message(serving, portal, size, refused):
    """A message over the 16 MiB limit is refused from its frame header: the
    agent reads none of it, drops the connection and dials again. One under
    the limit is read and acted upon."""
    request_id = "x" * (size - len('{"type":"ping","requestId":""}'))
    message = '{"type":"ping","requestId":"%s"}' % request_id
    assert len(message) == size
    try:
        portal.call(portal._current().ws.send_str(message), timeout=60)
    except (ConnectionError, RuntimeError):
        pass  # the agent may hang up before the whole message is on the wire
    del message

    if refused:
        line = serving.wait_for_log("Error reading message: ", timeout=30)
        portal.wait_for_connection(2, timeout=15)
        portal.wait_for_ws("connect", conn=2, timeout=15)
        assert "Reconnecting in 5s..." in serving.messages()
        assert not [m for m in portal.messages() if m.type == "pong"]
        print(f"\nrefused: {line}")
    else:
        pong = portal.wait_for_ws("pong", timeout=30)
        assert pong.data["requestId"] == request_id
        assert len(portal.connections) == 1
    del request_id
    assert_responsive(serving, portal, "after-big-message")
    peak = serving.memory_kib()
    print(f"{size // MIB} MiB message from the portal: agent peak RSS {peak // 1024} MiB")
    if refused:
        if not SANITIZED:
            assert peak < 40 * 1024, f"peak RSS {peak} KiB"


@pytest.mark.parametrize("size,chunked", [
    (31 * MIB, False), (100 * MIB, False), (100 * MIB, True)],
    ids=["31MiB", "100MiB-length", "100MiB-chunked"])
def test_oversized_terminal_answer(serving, portal, pos, size, chunked):
    """A terminal answer over the 32 MiB limit ends that exchange with a
    failure answer, whether its length is announced or not; one under the
    limit is passed on whole."""
    pos.route("GET", "/api/huge", Reply(200, b"y" * size, content_type="text/plain",
                                        chunked=chunked))
    send_requests(portal, {"huge": pos.base_url + "/api/huge"})
    answer = portal.wait_for_ws(
        lambda m: m.type == "request_response" and m.data.get("requestId") == "huge",
        timeout=60).data
    if size > 32 * MIB:
        assert answer["success"] is False
        assert answer["error"].startswith("failed to read response: "), answer
        assert "payload" not in answer
    else:
        assert answer["success"] is True
        assert answer["payload"]["status"] == 200
        assert answer["payload"]["body"] == "y" * size
    del answer
    assert_responsive(serving, portal, "after-huge-answer")
    peak = serving.memory_kib()
    print(f"\n{size // MIB} MiB terminal answer ({'chunked' if chunked else 'length'}): "
          f"agent peak RSS {peak // 1024} MiB")
    if size > 32 * MIB:
        # The body is cut off at 32 MiB. Read without a length it grows by
        # doubling, so up to 48 MiB are held at once at its last growth; with
        # the agent's own ~15 MiB that stays well below the 100 MiB sent.
        if not SANITIZED:
            assert peak < 96 * 1024, f"peak RSS {peak} KiB"


# --------------------------------------------------------------------------
# Many requests at once


THOUSAND = 1000
TERMINAL_DELAY = 0.2
MAX_TERMINAL_CONNECTIONS = 256


def test_thousand_requests_under_a_small_descriptor_limit(agent, portal, pos):
    """A thousand requests at once against a 1024 descriptor limit: each is
    answered exactly once and successfully, and the terminal never has more
    than 256 of them at a time."""
    pos.route("GET", "/api/item", lambda rec: Reply(200, {"q": rec.query},
                                                    delay=TERMINAL_DELAY))
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    agent.start(max_open_files=1024)
    portal.wait_for_ws("connect", timeout=15)
    agent.wait_for_log("Connection acknowledged by server")

    ids = [f"item-{i:04d}" for i in range(THOUSAND)]
    descriptors = []
    sampling = threading.Event()

    def sample() -> None:
        while not sampling.is_set():
            try:
                descriptors.append(agent.open_files())
            except (AssertionError, OSError):
                return
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        send_requests(portal, {i: f"{pos.base_url}/api/item?{i}" for i in ids})
        wait_until(lambda: len(received(portal)) >= THOUSAND, 120,
                   f"{THOUSAND} answers")
    finally:
        sampling.set()
        sampler.join(5)

    answers = received(portal)
    assert_each_once(answers, ids, "1000 requests in flight")
    failed = [a for a in answers if not a["success"]]
    assert not failed, failed[:3]
    assert all(a["payload"]["body"] == {"q": a["requestId"]} for a in answers)
    assert agent.running

    # Each exchange keeps its terminal connection for at least the terminal's
    # delay, so the requests that arrive within any shorter window were all
    # open at its end.
    arrivals = sorted(r.at for r in pos.recorded("/api/item"))
    window = TERMINAL_DELAY * 0.9
    busiest, lo = 0, 0
    for hi, at in enumerate(arrivals):
        while arrivals[lo] <= at - window:
            lo += 1
        busiest = max(busiest, hi - lo + 1)
    print(f"most terminal requests within {window:.2f}s: {busiest}; "
          f"most descriptors open: {max(descriptors, default=0)}")
    assert busiest <= MAX_TERMINAL_CONNECTIONS
    assert len(arrivals) == THOUSAND


# --------------------------------------------------------------------------
# Behind a reverse proxy


NGINX_CONF = """\
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
events {{ worker_connections 256; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
            proxy_read_timeout {read_timeout}s;
        }}
    }}
}}
"""


class Nginx:
    """nginx in front of the portal, on a loopback port of its own, with its
    configuration, logs and temporary files in a scratch directory."""

    def __init__(self, prefix: Path, upstream: int, read_timeout: int) -> None:
        self.prefix = prefix
        self.prefix.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.conf = prefix / "nginx.conf"
        self.conf.write_text(NGINX_CONF.format(prefix=prefix, port=self.port,
                                               upstream=upstream, read_timeout=read_timeout))
        self.proc: subprocess.Popen | None = None

    def start(self) -> "Nginx":
        binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen(
            [binary, "-p", str(self.prefix), "-c", str(self.conf), "-e",
             str(self.prefix / "error.log"), "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)

        def listening() -> bool:
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx ended: {self.proc.stderr.read().decode()}")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0

        wait_until(listening, 10, "nginx listening")
        return self

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


@pytest.fixture
def proxy(tmp_path, portal):
    """Starts nginx in front of the portal with the read timeout given."""
    if not (shutil.which("nginx") or Path("/usr/sbin/nginx").exists()):
        pytest.skip("nginx is not installed (scripts/setup.sh installs it)")
    started = []

    def start(read_timeout: int) -> Nginx:
        server = Nginx(tmp_path / "nginx", portal.port, read_timeout)
        started.append(server)
        return server.start()

    yield start
    for server in started:
        server.stop()


# Long enough for three of the agent's pings (one per 20 quiet seconds).
QUIET = 70


@pytest.mark.parametrize("read_timeout,stays_up", [(25, True), (15, False)],
                         ids=["read-timeout-25s", "read-timeout-15s"])
def test_quiet_connection_behind_proxy(agent, portal, proxy, read_timeout, stays_up):
    """The portal never pings. The agent's own ping after 20 quiet seconds,
    and the portal's pong, keep a proxy with a 25 s read timeout from
    closing the connection. The 15 s case shows that the proxy does close a
    connection quiet for longer than its timeout, so the first case proves
    something."""
    nginx = proxy(read_timeout)
    agent.write_config(agent_config(
        ws_url=f"ws://127.0.0.1:{nginx.port}/ws", api_url=f"http://127.0.0.1:{nginx.port}",
        agent_id=AGENT_ID))
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    agent.wait_for_log("Connection acknowledged by server")

    if not stays_up:
        agent.wait_for_log("Reconnecting in 5s...", timeout=read_timeout + 15)
        portal.wait_for_connection(2, timeout=15)
        portal.wait_for_ws("connect", conn=2, timeout=15)
        assert "upstream timed out" in (nginx.prefix / "error.log").read_text()
        return

    deadline = time.monotonic() + QUIET
    while time.monotonic() < deadline:
        assert agent.running, agent.tail()
        assert agent.count_log("Reconnecting") == 0, agent.tail()
        assert len(portal.connections) == 1 and not portal.connections[0].closed
        time.sleep(1)
    assert_responsive(agent, portal, "after-quiet")
    assert agent.count_log("Reconnecting") == 0
    assert len(portal.connections) == 1
    assert "upstream timed out" not in (nginx.prefix / "error.log").read_text()


# --------------------------------------------------------------------------
# A stop that outlasts the terminal

CUT_OFF = "request cancelled at agent stop: outcome unknown"


@pytest.mark.parametrize("portal_link", ["up", "dropped"])
def test_stop_answers_every_request_it_read_exactly_once(agent, portal, pos, portal_link):
    """20 requests at a terminal that answers after 8 s, longer than the
    stop's grace, and one more request that arrives during the stop: each
    gets exactly one answer, across the live connection and the next start's
    replay. The ones cut off say their outcome is unknown (the terminal may
    have acted on them); the late one says the agent is stopping."""
    portal.max_msg_size = 0
    sections = agent_config(portal, agent_id=AGENT_ID)
    sections["POS"]["Timeout"] = "30"  # the terminal is slow, not dead
    agent.write_config(sections)
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    serving = agent.wait_for_log("Connection acknowledged by server") and agent
    pos.route("GET", "/api/slow", lambda rec: Reply(200, {"q": rec.query}, delay=8.0))
    ids = [f"cut-{i:02d}" for i in range(20)]
    send_requests(portal, {i: f"{pos.base_url}/api/slow?id={i}" for i in ids})
    pos.wait_for_request("/api/slow", count=len(ids), timeout=10)
    if portal_link == "dropped":
        portal.drop_ws()
        serving.wait_for_log("Error reading message")

    serving.send_signal(signal.SIGTERM)
    late = "late-00"
    if portal_link == "up":
        serving.wait_for_log("Stopping WebSocket client...")
        send_requests(portal, {late: f"{pos.base_url}/api/slow?id={late}"})
        serving.wait_for_log(f"Refusing request {late}: agent is stopping")
    assert serving.wait_exit(30) == 0
    portal.wait_for_disconnect(len(portal.connections), timeout=10)
    live = [a for c in range(1, len(portal.connections) + 1) for a in received(portal, conn=c)]
    kept = queued(serving)

    second = restart(serving, portal)
    replayed = received(portal, conn=second)
    assert replayed == kept
    wait_queue_empty(serving)
    answers = live + replayed
    expected = ids + ([late] if portal_link == "up" else [])
    assert_each_once(answers, expected, f"stop cutting off the terminal ({portal_link})")
    for a in answers:
        assert a["success"] is False, a
        want = "agent is stopping" if a["requestId"] == late else CUT_OFF
        assert a["error"] == want, a
    if portal_link == "up":
        assert kept == [], "with the connection up every answer goes out live"
    assert len(pos.recorded("/api/slow")) == len(ids), "the late request never reached the terminal"


def test_second_signal_ends_the_stop_at_once_and_counts_what_it_gave_up(agent, portal, pos):
    """A second signal during the stop's grace ends the process at once; the
    log says how many answers it gave up."""
    sections = agent_config(portal, agent_id=AGENT_ID)
    sections["POS"]["Timeout"] = "30"
    agent.write_config(sections)
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    agent.wait_for_log("Connection acknowledged by server")
    pos.route("GET", "/api/slow", lambda rec: Reply(200, {"q": rec.query}, delay=8.0))
    ids = [f"given-up-{i}" for i in range(5)]
    send_requests(portal, {i: f"{pos.base_url}/api/slow?id={i}" for i in ids})
    pos.wait_for_request("/api/slow", count=len(ids), timeout=10)
    agent.send_signal(signal.SIGTERM)
    agent.wait_for_log("Stopping WebSocket client...")
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit(10) == 0
    agent.wait_for_log("WARNING: Second stop signal: ending now, 5 answers given up "
                       "(neither written nor queued)")
