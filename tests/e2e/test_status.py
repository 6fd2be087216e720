"""The local status server of a running agent: the page, /metrics and
/healthz while connected, after a dropped connection, and across an answer
that is queued and then replayed."""

from __future__ import annotations

import json
import os
import re
import socket
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest import PORTAL_TOKEN
from harness import (AGENT_CODE, AGENT_ID, COMPANY, TERMINAL_NAME, Reply, agent_config,
                     status_url, wait_until)


def fetch(url: str) -> tuple[int, str, dict[str, str]]:
    try:
        with urllib.request.urlopen(url, timeout=5) as res:
            return res.status, res.read().decode(), dict(res.headers)
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode(), dict(err.headers)


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')


def metrics(sections) -> dict[str, float]:
    """The samples of /metrics keyed as written ('name' or 'name{labels}')."""
    status, text, headers = fetch(status_url(sections, "/metrics"))
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    out = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        key = m.group(1) + (f"{{{m.group(2)}}}" if m.group(2) else "")
        out[key] = float(m.group(3))
    return out


def rows(page: str) -> list[list[str]]:
    """The cells of the recent-requests table, tags removed."""
    body = page.split('id="requests"', 1)[1].split("<tbody>", 1)[1].split("</tbody>", 1)[0]
    return [[re.sub(r"<[^>]+>", "", cell) for cell in re.findall(r"<td[^>]*>(.*?)</td>", row)]
            for row in re.findall(r"<tr>(.*?)</tr>", body)]


def metrics_when(sections, ready, timeout: float = 5.0) -> dict[str, float]:
    """/metrics once ready(samples) holds."""
    def poll():
        m = metrics(sections)
        return m if ready(m) else None
    return wait_until(poll, timeout, "metrics")


def page_if(sections, ready) -> str | None:
    page = fetch(status_url(sections))[1]
    return page if ready(page) else None


@pytest.fixture
def sections(portal):
    return agent_config(portal, agent_id=AGENT_ID)


@pytest.fixture
def serving(agent, portal, sections):
    agent.write_config(sections)
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    agent.wait_for_log("Connection acknowledged by server")
    return agent


def test_connected_agent(serving, portal, pos, sections):
    assert serving.count_log(f"Status page: http://{sections['Status']['Listen']}/") == 1
    status, body, _ = fetch(status_url(sections, "/healthz"))
    assert status == 200
    assert json.loads(body)["status"] == "connected"

    pos.route("GET", "/api/transactions", Reply(200, {"count": 2}))
    portal.send_ws({"type": "request", "requestId": "r-1",
                    "payload": {"method": "GET",
                                "url": pos.base_url + "/api/transactions?cardToken=c4rd"}})
    portal.wait_for_ws(lambda m: m.type == "request_response", timeout=10)

    # A request that fails, its URL carrying user information and a query.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    dead_port = closed.getsockname()[1]
    closed.close()
    portal.send_ws({"type": "request", "requestId": "r-2",
                    "payload": {"method": "GET", "url": f"http://clerk:pa55@127.0.0.1:{dead_port}"
                                                        "/api/refund?secret=s3cr3t#frag"}})
    portal.wait_for_ws(lambda m: m.type == "request_response" and m.data["requestId"] == "r-2",
                       timeout=10)

    status, page, headers = fetch(status_url(sections))
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "Connected to the portal since" in page
    for shown in (AGENT_CODE, COMPANY["name"], TERMINAL_NAME, pos.base_url):
        assert shown in page, shown
    assert rows(page)[0][1:3] == ["GET", "/api/refund"]
    assert rows(page)[0][3].startswith("request failed: "), rows(page)[0]
    first = rows(page)[1]
    assert first[1:] == ["GET", "/api/transactions", "200", first[4], "live"]
    assert re.fullmatch(r"\d+ ms|\d+\.\d\d s", first[4])
    # No secret on the page, in the metrics or in the health check: not the
    # agent ID (the agent's credential with the portal), the terminal's
    # bearer token, a query or a URL's user information.
    for path in ("/", "/metrics", "/healthz"):
        text = fetch(status_url(sections, path))[1]
        for secret in (AGENT_ID, PORTAL_TOKEN, "c4rd", "cardToken", "s3cr3t", "clerk", "pa55",
                       "frag"):
            assert secret not in text, (path, secret)

    m = metrics(sections)
    assert m['tolvane_requests_total{outcome="answered"}'] == 1
    assert m['tolvane_requests_total{outcome="failed"}'] == 1
    assert m["tolvane_request_duration_seconds_count"] == 2
    assert m["tolvane_connected"] == 1
    assert m["tolvane_queue_depth"] == 0
    assert m['tolvane_build_info{version="1.0.0"}'] == 1


def raw_get(listen: str, host_lines: str) -> tuple[int, str]:
    """The status line's code and the head of an answer to GET / sent with
    the given Host header lines."""
    address, port = listen.rsplit(":", 1)
    with socket.create_connection((address, int(port)), timeout=5) as conn:
        conn.sendall(f"GET / HTTP/1.1\r\n{host_lines}Connection: close\r\n\r\n".encode())
        raw = b""
        while chunk := conn.recv(65536):
            raw += chunk
    head = raw.split(b"\r\n\r\n", 1)[0].decode()
    return int(head.split(" ", 2)[1]), head


# A page on the internet whose name resolves to 127.0.0.1 makes the browser
# send its own name as Host: the running agent refuses it. Every answer
# carries the same protective headers.
@pytest.mark.parametrize("host, status", [
    ("127.0.0.1:{port}", 200), ("localhost:{port}", 200), ("LOCALHOST:{port}", 200),
    ("[::1]:{port}", 200), ("rebind.example:{port}", 421), ("rebind.example", 421),
    ("127.0.0.1", 421), ("localhost:1{port}", 421), (None, 421)])
def test_host_header(serving, sections, host, status):
    listen = sections["Status"]["Listen"]
    port = listen.rsplit(":", 1)[1]
    lines = "" if host is None else f"Host: {host.format(port=port)}\r\n"
    got, head = raw_get(listen, lines)
    assert got == status, head
    for header in ("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                   "frame-ancestors 'none'", "X-Content-Type-Options: nosniff",
                   "Referrer-Policy: no-referrer", "Cache-Control: no-store",
                   "X-Frame-Options: DENY"):
        assert header in head.split("\r\n"), (header, head)


# More idle local connections than the server's cap (32), each of which
# would hold its slot for the 10-second exchange limit: a monitoring probe
# of /healthz still gets its answer, again and again.
def test_idle_connections_do_not_lock_out_healthz(serving, sections):
    host, port = sections["Status"]["Listen"].rsplit(":", 1)
    idle = []
    try:
        for _ in range(40):
            idle.append(socket.create_connection((host, int(port)), timeout=5))
        for _ in range(3):
            status, body, _ = fetch(status_url(sections, "/healthz"))
            assert status == 200, body
            assert json.loads(body)["status"] == "connected"
            for _ in range(8):
                idle.append(socket.create_connection((host, int(port)), timeout=5))
    finally:
        for s in idle:
            s.close()


def test_dropped_connection(serving, portal, sections):
    portal.drop_ws()
    serving.wait_for_log("Reconnecting in 5s...")
    status, body, _ = fetch(status_url(sections, "/healthz"))
    assert status == 503
    assert json.loads(body)["status"] == "disconnected"
    assert "Not connected to the portal since" in fetch(status_url(sections))[1]
    m = metrics(sections)
    assert m["tolvane_connected"] == 0
    assert m["tolvane_reconnects_total"] == 1

    portal.wait_for_connection(2, timeout=15)
    wait_until(lambda: fetch(status_url(sections, "/healthz"))[0] == 200, 10, "healthz 200")
    assert metrics(sections)["tolvane_connected"] == 1


def test_queued_then_replayed(serving, portal, pos, sections):
    pos.route("GET", "/api/slow", Reply(200, {"done": True}, delay=1.5))
    portal.send_ws({"type": "request", "requestId": "r-slow",
                    "payload": {"method": "GET", "url": pos.base_url + "/api/slow"}})
    pos.wait_for_request("/api/slow", timeout=5)
    portal.drop_ws()
    serving.wait_for_log("Queued message (requestId=r-slow, type=request_response)", timeout=10)

    # The log line comes from inside the queue; the count follows the save.
    m = metrics_when(sections, lambda m: m["tolvane_answers_queued_total"] > 0)
    assert m["tolvane_answers_queued_total"] == 1
    assert m["tolvane_queue_depth"] == 1
    page = wait_until(lambda: page_if(sections, lambda p: rows(p)[0][2] == "/api/slow"), 5,
                      "the request on the page")
    assert rows(page)[0][1:4] == ["GET", "/api/slow", "200"]
    assert rows(page)[0][5] == "queued"
    assert f"1 message in {serving.queue_path}" in page

    serving.wait_for_log("Replayed queued message: type=request_response requestId=r-slow",
                         timeout=15)
    m = metrics_when(sections, lambda m: m["tolvane_answers_replayed_total"] > 0)
    assert m["tolvane_answers_replayed_total"] == 1
    assert m["tolvane_queue_depth"] == 0
    assert rows(fetch(status_url(sections))[1])[0][5] == "replayed"


def test_taken_port_is_a_warning(agent, portal):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        agent.write_config(agent_config(portal, agent_id=AGENT_ID,
                                        status_listen=f"127.0.0.1:{port}"))
        agent.start()
        line = agent.wait_for_log("WARNING: Status page not started: ")
        assert f"127.0.0.1:{port}" in line
        portal.wait_for_ws("connect", timeout=15)
        assert agent.running


def listening_sockets(pid: int) -> set[str]:
    """Inodes of the TCP sockets that process pid holds in LISTEN state."""
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    listening.add(fields[9])
    held = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            held.add(target[8:-1])
    return held & listening


def test_listening_only_when_configured(agent, portal):
    agent.write_config(agent_config(portal, agent_id=AGENT_ID, status_listen=""))
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    assert agent.count_log("Status page") == 0
    assert listening_sockets(agent.proc.pid) == set()
