"""The development portal and the POS simulator in tools/devportal, driven
as separate processes, with a stand-in agent on the WebSocket side."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import aiohttp
import pytest

from harness import REPO_ROOT, free_port, wait_until

TOOLS = REPO_ROOT / "tools" / "devportal"
TOKEN = "sim-token"


def http(method, url, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read(), resp.headers.get("Content-Type", "")
    except urllib.error.HTTPError as err:
        return err.code, err.read(), err.headers.get("Content-Type", "")


def spawn(tmp_path, name, *args):
    out = open(tmp_path / f"{name}.log", "wb")
    proc = subprocess.Popen([sys.executable, str(TOOLS / f"{name}.py"), *args],
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return proc


def up(port):
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1).close()
    except urllib.error.HTTPError:
        return True
    except OSError:
        return False
    return True


@pytest.fixture
def possim(tmp_path):
    port = free_port()
    proc = spawn(tmp_path, "possim", "--port", str(port), "--token", TOKEN)
    wait_until(lambda: up(port) or proc.poll() is not None, 10, "POS simulator")
    assert proc.poll() is None, (tmp_path / "possim.log").read_text()
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(5)


def start_portal(tmp_path, pos_port, *extra):
    port = free_port()
    proc = spawn(tmp_path, "portal", "--port", str(port), "--pos-port", str(pos_port),
                 "--pos-token", TOKEN, "--assign-delay", "0.5", *extra)
    wait_until(lambda: up(port) or proc.poll() is not None, 10, "dev portal")
    assert proc.poll() is None, (tmp_path / "portal.log").read_text()
    return port, proc


@pytest.fixture
def devportal(tmp_path):
    port, proc = start_portal(tmp_path, 3566)
    yield port
    proc.terminate()
    proc.wait(5)


@pytest.mark.parametrize("auth,status", [(f"Bearer {TOKEN}", 200), ("Bearer nope", 401),
                                         (None, 401)])
def test_possim_status_wants_token(possim, auth, status):
    got, body, _ = http("GET", possim + "/api/status",
                        headers={"Authorization": auth} if auth else {})
    assert got == status
    assert json.loads(body).get("status") == ("ready" if status == 200 else None)


@pytest.mark.parametrize("method,path,body,status,ctype", [
    ("GET", "/api/transactions", None, 200, "application/json"),
    ("POST", "/api/sale", {"amount": 4.7}, 201, "application/json"),
    ("GET", "/api/receipt", None, 200, "text/plain"),
])
def test_possim_sample_endpoints(possim, method, path, body, status, ctype):
    got, raw, content_type = http(method, possim + path, body,
                                  {"Authorization": f"Bearer {TOKEN}",
                                   "Content-Type": "application/json"})
    assert (got, content_type.split(";")[0]) == (status, ctype)
    if path == "/api/sale":
        answer = json.loads(raw)
        assert answer["request"] == body and answer["id"].startswith("sale-")
    if path == "/api/receipt":
        assert b"TOTAL" in raw


def test_portal_registers_and_assigns(devportal):
    base = f"http://127.0.0.1:{devportal}"
    status, raw, _ = http("POST", base + "/api/agents/register",
                          {"hostname": "h", "ipAddress": "10.0.0.2", "os": "linux/amd64",
                           "version": "1.0.0"}, {"Content-Type": "application/json"})
    assert status == 201
    reg = json.loads(raw)
    assert len(reg["code"]) == 6 and len(reg["id"]) == 36
    url = f"{base}/api/agents/{reg['id']}"
    first = json.loads(http("GET", url, headers={"X-Agent-Id": reg["id"]})[1])
    assert (first["status"], first["terminal"], first["code"]) == ("UNASSIGNED", None,
                                                                   reg["code"])
    assigned = wait_until(
        lambda: (d := json.loads(http("GET", url)[1]))["status"] == "ASSIGNED" and d,
        5, "assignment")
    assert assigned["terminal"]["ipAddress"] == "127.0.0.1"
    assert assigned["terminal"]["port"] == 3566
    assert assigned["terminal"]["bearerToken"] == TOKEN
    assert assigned["company"]["name"]
    hb = http("POST", url + "/heartbeat", {"ipAddress": "", "version": "1.0.0"})
    assert (hb[0], json.loads(hb[1])) == (200, {"status": "ok"})


def test_portal_adopts_unknown_id(devportal):
    url = f"http://127.0.0.1:{devportal}/api/agents/11111111-2222-3333-4444-555555555555"
    assert json.loads(http("GET", url)[1])["status"] == "UNASSIGNED"
    wait_until(lambda: json.loads(http("GET", url)[1])["status"] == "ASSIGNED", 5,
               "assignment")


class StandInAgent:
    """Plays the agent's WebSocket side: announces itself and answers every
    "request" by performing it with urllib."""

    def __init__(self, ws_url):
        self.ws_url = ws_url
        self.received = []
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)
        self.stop = False

    async def run(self):
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(self.ws_url) as ws:
                await ws.send_str('{"type":"connect","payload":{"version":"1.0.0"}}')
                while not self.stop:
                    try:
                        msg = await ws.receive(timeout=0.2)
                    except asyncio.TimeoutError:
                        continue
                    if msg.type != aiohttp.WSMsgType.TEXT:
                        return
                    data = json.loads(msg.data)
                    self.received.append(data)
                    if data["type"] == "request":
                        p = data["payload"]
                        status, raw, _ = await asyncio.to_thread(
                            http, p["method"], p["url"], p.get("body"), p.get("headers"))
                        await ws.send_str(json.dumps({
                            "type": "request_response", "requestId": data["requestId"],
                            "success": True,
                            "payload": {"status": status, "body": raw.decode()}}))


def test_send_command_goes_through_agent(tmp_path, possim):
    pos_port = int(possim.rsplit(":", 1)[1])
    port, proc = start_portal(tmp_path, pos_port)
    agent = StandInAgent(f"ws://127.0.0.1:{port}/ws?agentId=dev-agent")
    agent.thread.start()
    try:
        wait_until(lambda: agent.received, 5, "connect_ack")
        assert agent.received[0] == {"type": "connect_ack"}
        out = subprocess.run([sys.executable, str(TOOLS / "portal.py"), "send", "GET",
                              "/api/status", "--port", str(port), "--timeout", "5"],
                             capture_output=True, text=True, timeout=20)
        assert out.returncode == 0, out.stderr
        answer = json.loads(out.stdout)
        assert answer["success"] is True and answer["payload"]["status"] == 200
        assert json.loads(answer["payload"]["body"])["status"] == "ready"
        request = next(m for m in agent.received if m["type"] == "request")
        assert request["payload"]["url"] == f"{possim}/api/status"
        assert request["payload"]["headers"] == {"Authorization": f"Bearer {TOKEN}"}
    finally:
        agent.stop = True
        agent.thread.join(5)
        proc.terminate()
        proc.wait(5)


def test_send_command_without_agent_fails(devportal):
    out = subprocess.run([sys.executable, str(TOOLS / "portal.py"), "send", "GET",
                          "/api/status", "--port", str(devportal)],
                         capture_output=True, text=True, timeout=20)
    assert out.returncode == 1
    assert "no agent is connected" in out.stderr


def test_demo_mode_sends_requests_to_the_simulator(tmp_path, possim):
    pos_port = int(possim.rsplit(":", 1)[1])
    port, proc = start_portal(tmp_path, pos_port, "--demo", "--demo-interval", "0.3",
                              "--ping-interval", "0.5")
    agent = StandInAgent(f"ws://127.0.0.1:{port}/ws?agentId=dev-agent")
    agent.thread.start()
    try:
        wait_until(lambda: len([m for m in agent.received if m["type"] == "request"]) >= 3,
                   10, "three demo requests")
        wait_until(lambda: any(m["type"] == "ping" for m in agent.received), 5, "a ping")
        urls = [m["payload"]["url"] for m in agent.received if m["type"] == "request"]
        assert all(u.startswith(f"{possim}/api/") for u in urls)
        wait_until(lambda: "demo <- request-" in (tmp_path / "portal.log").read_text(),
                   5, "a demo answer in the portal's log")
        assert "status 200" in (tmp_path / "portal.log").read_text()
    finally:
        agent.stop = True
        agent.thread.join(5)
        proc.terminate()
        proc.wait(5)
