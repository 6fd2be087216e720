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

    status, page, headers = fetch(status_url(sections))
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "Connected to the portal since" in page
    for shown in (AGENT_ID, AGENT_CODE, COMPANY["name"], TERMINAL_NAME, pos.base_url):
        assert shown in page, shown
    first = rows(page)[0]
    assert first[1:] == ["GET", "/api/transactions", "200", first[4], "live"]
    assert re.fullmatch(r"\d+ ms|\d+\.\d\d s", first[4])
    # No secret: neither the terminal's bearer token nor the query.
    for secret in (PORTAL_TOKEN, "c4rd", "cardToken"):
        assert secret not in page

    m = metrics(sections)
    assert m['tolvane_requests_total{outcome="answered"}'] == 1
    assert m["tolvane_request_duration_seconds_count"] == 1
    assert m["tolvane_connected"] == 1
    assert m["tolvane_queue_depth"] == 0
    assert m['tolvane_build_info{version="1.0.0"}'] == 1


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
