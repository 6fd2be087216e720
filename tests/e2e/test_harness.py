"""Self-tests of the fakes and helpers, runnable without the agent."""

from __future__ import annotations

import asyncio
import json
import signal
import textwrap
import threading
import time
import urllib.error
import urllib.request

import aiohttp
import pytest

from harness import (AGENT_ID, AgentProcess, FakePOS, FakePortal, Reply, Timeout,
                     agent_config, render_ini)


def http(method: str, url: str, body: bytes | None = None,
         headers: dict | None = None) -> tuple[int, bytes, dict]:
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as resp:
            return resp.status, resp.read(), dict(resp.headers)
    except urllib.error.HTTPError as err:
        return err.code, err.read(), dict(err.headers)


@pytest.mark.parametrize("route,method,path", [
    ("register", "POST", "/api/agents/register"),
    ("details", "GET", f"/api/agents/{AGENT_ID}"),
    ("heartbeat", "POST", f"/api/agents/{AGENT_ID}/heartbeat"),
])
def test_portal_answers_script_in_order_then_default(bare_portal, route, method, path):
    bare_portal.script(route, Reply(500, "<html>down</html>", content_type="text/html"),
                       Reply(202, {"n": 2}))
    bare_portal.set_default(route, Reply(200, {"n": "default"}))
    body = b'{"x":1}' if method == "POST" else None
    got = [http(method, bare_portal.api_url + path, body,
                {"X-Agent-Id": "abc", "Content-Type": "application/json"})
           for _ in range(3)]
    assert [(s, b) for s, b, _ in got] == [
        (500, b"<html>down</html>"), (202, b'{"n": 2}'), (200, b'{"n": "default"}')]
    assert got[0][2]["Content-Type"].startswith("text/html")
    recs = bare_portal.recorded(route)
    assert len(recs) == 3
    assert all(r.method == method and r.path == path for r in recs)
    assert recs[0].header("x-agent-id") == "abc"
    assert recs[0].body == (body or b"")
    assert bare_portal.recorded("other") == []


def test_portal_reply_delay_and_callable(bare_portal):
    bare_portal.script("details", lambda rec: Reply(200, {"path": rec.path}, delay=0.3))
    start = time.monotonic()
    status, body, _ = http("GET", bare_portal.api_url + "/api/agents/zz")
    assert time.monotonic() - start >= 0.3
    assert (status, json.loads(body)) == (200, {"path": "/api/agents/zz"})


def test_portal_records_unknown_paths(bare_portal):
    status, _, _ = http("DELETE", bare_portal.api_url + "/api/nothing?a=1")
    assert status == 404
    rec = bare_portal.wait_for_request("other", timeout=2)
    assert (rec.method, rec.path, rec.query) == ("DELETE", "/api/nothing", "a=1")


def test_wait_for_request_times_out(bare_portal):
    with pytest.raises(Timeout):
        bare_portal.wait_for_request("heartbeat", timeout=0.2)


async def _ws_session(portal: FakePortal, script):
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(f"{portal.ws_url}?agentId={AGENT_ID}") as ws:
            return await script(ws)


def test_portal_websocket_records_and_sends(bare_portal):
    received = []

    async def script(ws):
        await ws.send_str('{"type":"connect","payload":{"version":"1.0.0"}}')
        received.append((await ws.receive(timeout=5)).data)
        await ws.send_str('{"type":"pong","requestId":"p1"}')
        # the test thread sends a ping once it has seen the pong
        received.append((await ws.receive(timeout=5)).data)

    async def run():
        return await _ws_session(bare_portal, script)

    t = threading.Thread(target=lambda: asyncio.run(run()))
    t.start()
    conn = bare_portal.wait_for_connection(1, timeout=5)
    assert conn.agent_id == AGENT_ID
    pong = bare_portal.wait_for_ws("pong", timeout=5)
    assert pong.raw == '{"type":"pong","requestId":"p1"}'
    bare_portal.send_ws({"type": "ping", "requestId": "x9"})
    t.join(5)
    assert received == ['{"type":"connect_ack"}', '{"type": "ping", "requestId": "x9"}']
    assert [m.type for m in bare_portal.messages(conn=1)] == ["connect", "pong"]


@pytest.mark.parametrize("how", ["drop", "close"])
def test_portal_ends_connection(bare_portal, how):
    outcome = {}

    async def script(ws):
        await ws.send_str('{"type":"connect"}')
        await ws.receive(timeout=5)  # connect_ack
        msg = await ws.receive(timeout=5)
        outcome["type"] = msg.type

    t = threading.Thread(target=lambda: asyncio.run(_ws_session(bare_portal, script)))
    t.start()
    bare_portal.wait_for_ws("connect", timeout=5)
    getattr(bare_portal, f"{how}_ws")()
    t.join(5)
    assert not t.is_alive()
    bare_portal.wait_for_disconnect(1, timeout=5)
    expected = {"drop": {aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR,
                         aiohttp.WSMsgType.CLOSE},
                "close": {aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED}}[how]
    assert outcome["type"] in expected


def test_wait_for_ws_times_out(bare_portal):
    with pytest.raises(Timeout):
        bare_portal.wait_for_ws("health", timeout=0.2)


@pytest.mark.parametrize("auth,status", [
    ("Bearer secret", 200), ("Bearer wrong", 401), (None, 401), ("Bearer ", 401)])
def test_pos_status_checks_token(auth, status):
    pos = FakePOS(token="secret").start()
    try:
        headers = {"Authorization": auth} if auth is not None else {}
        got, body, _ = http("GET", pos.base_url + "/api/status", headers=headers)
        assert got == status
        if status == 200:
            assert json.loads(body) == {"status": "ready"}
        assert pos.wait_for_request("/api/status", timeout=2).header("Authorization") == auth
    finally:
        pos.stop()


def test_pos_routes_and_records(pos):
    pos.route("POST", "/api/sale", lambda rec: Reply(201, {"got": rec.json()},
                                                      headers={"X-Sale": "1"}))
    status, body, headers = http("POST", pos.base_url + "/api/sale", b'{"a":1}',
                                 {"Content-Type": "application/json"})
    assert (status, json.loads(body), headers["X-Sale"]) == (201, {"got": {"a": 1}}, "1")
    assert http("GET", pos.base_url + "/api/unknown")[0] == 404
    assert [r.path for r in pos.recorded()] == ["/api/sale", "/api/unknown"]


@pytest.mark.parametrize("sections,text", [
    ({"Portal": {"AgentID": "id-1", "URL": "ws://h/ws", "APIURL": "http://h"}},
     "[Portal]\nAgentID = id-1\nURL     = ws://h/ws\nAPIURL  = http://h\n"),
    ({"A": {"Key": "", "LongerKey": "x;y"}, "B": {"K": " pad "}},
     "[A]\nKey       = \nLongerKey = `x;y`\n\n[B]\nK = \" pad \"\n"),
])
def test_render_ini_layout(sections, text):
    assert render_ini(sections) == text


@pytest.mark.parametrize("url,api", [
    ("wss://portal.example.com/ws", "http://127.0.0.1:1"),
    ("ws://127.0.0.1:1/ws", "https://portal.example.com"),
    ("", "http://127.0.0.1:1"),
])
def test_agent_config_refuses_non_loopback(tmp_path, url, api):
    fake_bin = tmp_path / "bin"
    fake_bin.write_text("#!/bin/sh\n")
    proc = AgentProcess(fake_bin, tmp_path / "run")
    with pytest.raises(ValueError):
        proc.write_config(agent_config(ws_url=url, api_url=api))


FAKE_AGENT = textwrap.dedent("""\
    #!/bin/sh
    trap 'echo "2025/01/31 14:05:10 got TERM"; exit 0' TERM
    echo "2025/01/31 14:05:09 main.cpp:12: Tolvane v1.0.0 starting..."
    echo "2025/01/31 14:05:09   AGENT REGISTERED SUCCESSFULLY"
    echo "2025/01/31 14:05:09 to stderr" >&2
    while :; do sleep 0.05; done
""")


def test_agent_process_runner(tmp_path):
    fake_bin = tmp_path / "fake-agent"
    fake_bin.write_text(FAKE_AGENT)
    fake_bin.chmod(0o755)
    proc = AgentProcess(fake_bin, tmp_path / "run")
    proc.write_config(agent_config(ws_url="ws://127.0.0.1:9/ws",
                                   api_url="http://127.0.0.1:9"))
    try:
        proc.start()
        assert proc.wait_for_log("starting...", 5) == "Tolvane v1.0.0 starting..."
        assert proc.wait_for_log("to stderr", 5) == "to stderr"
        assert "  AGENT REGISTERED SUCCESSFULLY" in proc.messages()
        with pytest.raises(Timeout):
            proc.wait_for_log("never printed", 0.2)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait_exit(5) == 0
        assert proc.wait_for_log("got TERM", 1)
        with pytest.raises(AssertionError, match="exited with status 0"):
            proc.wait_for_log("never printed", 5)
    finally:
        proc.kill()


def test_agent_process_kill_at_teardown(tmp_path):
    fake_bin = tmp_path / "fake-agent"
    fake_bin.write_text("#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n")
    fake_bin.chmod(0o755)
    proc = AgentProcess(fake_bin, tmp_path / "run")
    proc.write_config(agent_config(ws_url="ws://127.0.0.1:9/ws",
                                   api_url="http://127.0.0.1:9"))
    proc.start()
    with pytest.raises(Timeout):
        proc.wait_exit(0.2)
    proc.kill()
    assert not proc.running and proc.proc.returncode == -signal.SIGKILL


def test_portal_stall_holds_messages_until_resumed(bare_portal):
    bare_portal.stall_new = True
    finished = threading.Event()

    async def script(ws):
        await ws.send_str('{"type":"connect"}')
        await ws.receive(timeout=5)  # connect_ack, sent before the stall
        await ws.send_str('{"type":"pong","requestId":"held"}')
        await asyncio.get_running_loop().run_in_executor(None, finished.wait, 10)

    t = threading.Thread(target=lambda: asyncio.run(_ws_session(bare_portal, script)))
    t.start()
    try:
        bare_portal.wait_for_ws("connect", timeout=5)
        with pytest.raises(Timeout):
            bare_portal.wait_for_ws("pong", timeout=0.5)
        bare_portal.resume_ws(1)
        assert bare_portal.wait_for_ws("pong", timeout=5).data["requestId"] == "held"
    finally:
        finished.set()
        t.join(10)


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_pos_reply_transfer_encoding(pos, chunked):
    pos.route("GET", "/api/blob", Reply(200, b"z" * 100_000, chunked=chunked))
    status, body, headers = http("GET", pos.base_url + "/api/blob")
    assert (status, body) == (200, b"z" * 100_000)
    if chunked:
        assert headers.get("Transfer-Encoding") == "chunked"
        assert "Content-Length" not in headers
    else:
        assert headers["Content-Length"] == "100000"


def test_agent_process_descriptor_limit_and_memory(tmp_path):
    fake_bin = tmp_path / "fake-agent"
    fake_bin.write_text("#!/bin/sh\necho \"2025/01/31 14:05:09 limit $(ulimit -n)\"\n"
                        "while :; do sleep 0.05; done\n")
    fake_bin.chmod(0o755)
    proc = AgentProcess(fake_bin, tmp_path / "run")
    proc.write_config(agent_config(ws_url="ws://127.0.0.1:9/ws",
                                   api_url="http://127.0.0.1:9"))
    try:
        proc.start(max_open_files=1024)
        assert proc.wait_for_log("limit ", 5) == "limit 1024"
        assert 0 < proc.memory_kib("VmRSS") <= proc.memory_kib()
        assert proc.open_files() >= 3
    finally:
        proc.kill()
