#!/usr/bin/python3
"""A development stand-in for the Tolvane Portal, on 127.0.0.1 only.

Serve (the default command):

    python3 tools/devportal/portal.py [serve] --port 8080 --pos-port 3566 \\
        --pos-token devtoken [--assign-delay 3] [--demo]

  REST, as the agent uses it:
    POST /api/agents/register        -> 201 {"id": <uuid>, "code": <6 chars>}
    GET  /api/agents/<id>            -> the agent's record: UNASSIGNED until it
                                        is assigned (--assign-delay seconds after
                                        registration, or after the first look-up of
                                        an ID this portal has not seen), then
                                        ASSIGNED with a company and a terminal that
                                        points at the POS simulator
    POST /api/agents/<id>/heartbeat  -> {"status": "ok"}
  WebSocket: /ws?agentId=<id>; answers "connect" with "connect_ack", sends a
  "ping" every --ping-interval seconds and logs what the agent sends.
  Web page: http://127.0.0.1:<port>/ to send requests through an agent.
  Admin API: POST /admin/send {"method","url","headers","body","agentId"?,
  "timeout"?} sends a "request" and returns the "request_response";
  POST /admin/config {"posBaseUrl","posBearerToken","posPinCode","agentId"?}
  pushes a "config_update"; GET /admin/agents lists the agents.
  --demo sends a sample request through the first connected agent every
  --demo-interval seconds and prints the answer.

Send a request through the running portal's agent:

    python3 tools/devportal/portal.py send GET /api/status
    python3 tools/devportal/portal.py send POST /api/sale --body '{"amount": 4.7}'

A URL that starts with "/" goes to the POS simulator, and the POS bearer token
is added as the Authorization header unless --headers gives one.
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import secrets
import string
import sys
import time
import urllib.error
import urllib.request
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any

from aiohttp import WSMsgType, web

HOST = "127.0.0.1"
CODE_ALPHABET = string.ascii_uppercase + string.digits


def log(text: str) -> None:
    print(f"{time.strftime('%H:%M:%S')} [portal] {text}", flush=True)


def now_text() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def short(value: Any, limit: int = 300) -> str:
    text = value if isinstance(value, str) else json.dumps(value)
    return text if len(text) <= limit else text[:limit] + "...(truncated)"


async def json_object(request: web.Request) -> Any:
    """The request's JSON object, or the 400 answer to give instead."""
    try:
        wanted = await request.json()
        if not isinstance(wanted, dict):
            raise ValueError("not an object")
    except ValueError as err:
        return web.json_response({"error": f"bad request: {err}"}, status=400)
    return wanted


@dataclass
class Agent:
    id: str
    code: str
    hostname: str | None = None
    ip_address: str | None = None
    os: str | None = None
    version: str | None = None
    status: str = "UNASSIGNED"
    created_at: str = field(default_factory=now_text)
    updated_at: str = field(default_factory=now_text)
    last_heartbeat: str | None = None


class DevPortal:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.agents: dict[str, Agent] = {}
        self.sockets: dict[str, web.WebSocketResponse] = {}
        self.pending: dict[str, asyncio.Future] = {}
        self.request_ids = itertools.count(1)
        self.tasks: list[asyncio.Task] = []

    # -- agent records -----------------------------------------------------

    @property
    def terminal(self) -> dict:
        return {"id": "term-dev-1", "name": "Dev POS Simulator", "ipAddress": HOST,
                "port": self.args.pos_port, "bearerToken": self.args.pos_token}

    @property
    def company(self) -> dict:
        return {"id": "comp-dev-1", "name": "Dev Shop"}

    def new_agent(self, agent_id: str) -> Agent:
        code = "".join(secrets.choice(CODE_ALPHABET) for _ in range(6))
        agent = Agent(id=agent_id, code=code)
        self.agents[agent_id] = agent
        loop = asyncio.get_running_loop()
        loop.call_later(max(self.args.assign_delay, 0.0), self.assign, agent_id)
        return agent

    def assign(self, agent_id: str) -> None:
        agent = self.agents.get(agent_id)
        if agent is None or agent.status != "UNASSIGNED":
            return
        agent.status = "ASSIGNED"
        agent.updated_at = now_text()
        log(f"assigned agent {agent.id} (code {agent.code}) to company "
            f"'{self.company['name']}', terminal '{self.terminal['name']}' "
            f"at http://{HOST}:{self.args.pos_port}")

    def detail(self, agent: Agent) -> dict:
        assigned = agent.status != "UNASSIGNED"
        return {
            "id": agent.id, "code": agent.code, "hostname": agent.hostname,
            "os": agent.os, "ipAddress": agent.ip_address, "version": agent.version,
            "status": agent.status,
            "companyId": self.company["id"] if assigned else None,
            "terminalId": self.terminal["id"] if assigned else None,
            "lastHeartbeat": agent.last_heartbeat,
            "createdAt": agent.created_at, "updatedAt": agent.updated_at,
            "company": self.company if assigned else None,
            "terminal": self.terminal if assigned else None,
        }

    # -- REST --------------------------------------------------------------

    async def register(self, request: web.Request) -> web.Response:
        try:
            body = await request.json()
        except (ValueError, UnicodeDecodeError):
            return web.json_response({"error": "body must be JSON"}, status=400)
        if not isinstance(body, dict):
            return web.json_response({"error": "body must be an object"}, status=400)
        agent = self.new_agent(str(uuid.uuid4()))
        agent.hostname = body.get("hostname")
        agent.ip_address = body.get("ipAddress")
        agent.os = body.get("os")
        agent.version = body.get("version")
        log(f"registered agent {agent.id} code {agent.code} (host {agent.hostname!r}, "
            f"ip {agent.ip_address!r}, {agent.os}, v{agent.version}); "
            f"assigning in {self.args.assign_delay:g}s")
        return web.json_response({"id": agent.id, "code": agent.code}, status=201)

    async def get_agent(self, request: web.Request) -> web.Response:
        agent_id = request.match_info["id"]
        agent = self.agents.get(agent_id)
        if agent is None:
            if not self.args.adopt_unknown:
                return web.json_response({"error": "agent not found"}, status=404)
            agent = self.new_agent(agent_id)
            log(f"first look-up of unknown agent {agent_id}: adopted with code "
                f"{agent.code}; assigning in {self.args.assign_delay:g}s")
        return web.json_response(self.detail(agent))

    async def heartbeat(self, request: web.Request) -> web.Response:
        agent_id = request.match_info["id"]
        body = await request.text()
        agent = self.agents.get(agent_id)
        if agent is not None:
            agent.last_heartbeat = now_text()
        if self.args.verbose:
            log(f"heartbeat from {agent_id}: {body}")
        return web.json_response({"status": "ok"})

    # -- WebSocket ---------------------------------------------------------

    async def websocket(self, request: web.Request) -> web.StreamResponse:
        agent_id = request.query.get("agentId", "")
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        log(f"agent {agent_id or '(no id)'} connected over WebSocket")
        self.sockets[agent_id] = ws
        pinger = asyncio.create_task(self.ping_loop(agent_id, ws))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    raw = msg.data
                elif msg.type == WSMsgType.BINARY:
                    raw = msg.data.decode("utf-8", "replace")
                else:
                    break
                await self.on_message(agent_id, ws, raw)
        finally:
            pinger.cancel()
            if self.sockets.get(agent_id) is ws:
                del self.sockets[agent_id]
            log(f"agent {agent_id or '(no id)'} disconnected")
        return ws

    async def ping_loop(self, agent_id: str, ws: web.WebSocketResponse) -> None:
        if self.args.ping_interval <= 0:
            return
        while not ws.closed:
            await asyncio.sleep(self.args.ping_interval)
            if ws.closed:
                break
            await ws.send_str(json.dumps({"type": "ping",
                                          "requestId": f"ping-{next(self.request_ids)}"}))

    async def on_message(self, agent_id: str, ws: web.WebSocketResponse, raw: str) -> None:
        try:
            msg = json.loads(raw)
        except ValueError:
            log(f"<- {agent_id}: unreadable message {short(raw)}")
            return
        kind = msg.get("type") if isinstance(msg, dict) else None
        if kind == "connect":
            log(f"<- connect: {short(msg.get('payload'))}")
            await ws.send_str(json.dumps({"type": "connect_ack"}))
        elif kind == "health":
            log(f"<- health: {short(msg.get('payload'))}")
        elif kind == "pong":
            if self.args.verbose:
                log(f"<- pong {msg.get('requestId', '')}")
        elif kind in ("request_response", "config_update_response"):
            request_id = msg.get("requestId", "")
            future = self.pending.pop(request_id, None)
            if future is not None and not future.done():
                future.set_result(msg)
            else:
                log(f"<- {kind} for no waiting request ({request_id}): {short(msg)}")
        else:
            log(f"<- {kind!r}: {short(raw)}")

    def pick_socket(self, agent_id: str | None) -> tuple[str, web.WebSocketResponse]:
        if agent_id:
            ws = self.sockets.get(agent_id)
            if ws is None:
                raise LookupError(f"agent {agent_id} is not connected")
            return agent_id, ws
        if not self.sockets:
            raise LookupError("no agent is connected")
        return next(iter(self.sockets.items()))

    async def exchange(self, agent_id: str | None, message: dict,
                       timeout: float) -> dict:
        """Sends a message that the agent answers, and waits for the answer."""
        target, ws = self.pick_socket(agent_id)
        request_id = f"{message['type']}-{next(self.request_ids)}"
        message = {**message, "requestId": request_id}
        future = asyncio.get_running_loop().create_future()
        self.pending[request_id] = future
        await ws.send_str(json.dumps(message))
        try:
            return await asyncio.wait_for(future, timeout)
        finally:
            self.pending.pop(request_id, None)

    def request_payload(self, wanted: dict) -> dict:
        url = wanted.get("url") or "/api/status"
        headers = dict(wanted.get("headers") or {})
        if url.startswith("/"):
            url = f"http://{HOST}:{self.args.pos_port}{url}"
            if self.args.pos_token and not any(k.lower() == "authorization" for k in headers):
                headers["Authorization"] = f"Bearer {self.args.pos_token}"
        payload: dict[str, Any] = {"method": wanted.get("method") or "GET", "url": url}
        if headers:
            payload["headers"] = headers
        if wanted.get("body") is not None:
            payload["body"] = wanted["body"]
            payload["contentType"] = wanted.get("contentType") or "application/json"
        return payload

    # -- admin and web page ------------------------------------------------

    async def admin_send(self, request: web.Request) -> web.Response:
        wanted = await json_object(request)
        if isinstance(wanted, web.Response):
            return wanted
        payload = self.request_payload(wanted)
        log(f"-> request {payload['method']} {payload['url']}")
        try:
            answer = await self.exchange(wanted.get("agentId"),
                                         {"type": "request", "payload": payload},
                                         float(wanted.get("timeout") or 35))
        except LookupError as err:
            return web.json_response({"error": str(err)}, status=409)
        except asyncio.TimeoutError:
            return web.json_response({"error": "the agent did not answer in time",
                                      "request": payload}, status=504)
        log(f"<- request_response {summary(answer)}")
        return web.json_response({"request": payload, "response": answer})

    async def admin_config(self, request: web.Request) -> web.Response:
        wanted = await json_object(request)
        if isinstance(wanted, web.Response):
            return wanted
        payload = {k: wanted[k] for k in ("posBaseUrl", "posBearerToken", "posPinCode")
                   if k in wanted}
        try:
            answer = await self.exchange(wanted.get("agentId"),
                                         {"type": "config_update", "payload": payload},
                                         float(wanted.get("timeout") or 35))
        except LookupError as err:
            return web.json_response({"error": str(err)}, status=409)
        except asyncio.TimeoutError:
            return web.json_response({"error": "the agent did not answer in time"},
                                     status=504)
        return web.json_response({"response": answer})

    async def admin_agents(self, request: web.Request) -> web.Response:
        return web.json_response([
            {**self.detail(a), "connected": a.id in self.sockets}
            for a in self.agents.values()])

    async def page(self, request: web.Request) -> web.Response:
        return web.Response(text=PAGE.replace("{POS}", f"http://{HOST}:{self.args.pos_port}"),
                            content_type="text/html")

    # -- demo --------------------------------------------------------------

    DEMO_REQUESTS = [
        {"method": "GET", "url": "/api/status"},
        {"method": "GET", "url": "/api/transactions"},
        {"method": "POST", "url": "/api/sale",
         "body": {"amount": 4.7, "currency": "EUR", "items": ["coffee", "croissant"]}},
        {"method": "GET", "url": "/api/receipt"},
    ]

    async def demo_loop(self) -> None:
        await asyncio.sleep(1)
        for wanted in itertools.cycle(self.DEMO_REQUESTS):
            await asyncio.sleep(self.args.demo_interval)
            if not self.sockets:
                continue
            payload = self.request_payload(wanted)
            log(f"demo -> request {payload['method']} {payload['url']}")
            try:
                answer = await self.exchange(None, {"type": "request", "payload": payload},
                                             timeout=35)
            except LookupError:
                continue
            except asyncio.TimeoutError:
                log("demo <- no answer within 35s (it may arrive after a reconnect)")
                continue
            log(f"demo <- {summary(answer)}")

    async def on_startup(self, app: web.Application) -> None:
        if self.args.demo:
            self.tasks.append(asyncio.create_task(self.demo_loop()))

    async def on_shutdown(self, app: web.Application) -> None:
        for task in self.tasks:
            task.cancel()
        for ws in list(self.sockets.values()):
            await ws.close()

    def app(self) -> web.Application:
        app = web.Application()
        app.router.add_post("/api/agents/register", self.register)
        app.router.add_get("/api/agents/{id}", self.get_agent)
        app.router.add_post("/api/agents/{id}/heartbeat", self.heartbeat)
        app.router.add_get("/ws", self.websocket)
        app.router.add_get("/", self.page)
        app.router.add_post("/admin/send", self.admin_send)
        app.router.add_post("/admin/config", self.admin_config)
        app.router.add_get("/admin/agents", self.admin_agents)
        app.on_startup.append(self.on_startup)
        app.on_shutdown.append(self.on_shutdown)
        return app


def summary(answer: dict) -> str:
    if answer.get("success") is False:
        return f"{answer.get('requestId')} FAILED: {answer.get('error')}"
    payload = answer.get("payload") or {}
    return (f"{answer.get('requestId')} status {payload.get('status')}: "
            f"{short(payload.get('body'))}")


PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Tolvane dev portal</title>
<style>
 body { font-family: sans-serif; max-width: 56em; margin: 2em auto; }
 label { display: block; margin-top: .8em; font-weight: bold; }
 input, textarea, select { width: 100%; font-family: monospace; }
 pre { background: #f4f4f4; padding: 1em; white-space: pre-wrap; }
</style></head>
<body>
<h1>Tolvane dev portal</h1>
<p>Send an HTTP request to the POS terminal through the connected agent. A URL
that starts with / goes to the POS simulator at {POS}, with its bearer token.</p>
<form id="f">
 <label>Method <select id="method"><option>GET</option><option>POST</option>
  <option>PUT</option><option>DELETE</option></select></label>
 <label>URL <input id="url" value="/api/status"></label>
 <label>Headers (JSON object) <textarea id="headers" rows="2">{}</textarea></label>
 <label>Body (JSON, empty for none) <textarea id="body" rows="4"></textarea></label>
 <p><button type="submit">Send through agent</button></p>
</form>
<h2>Answer</h2><pre id="out">(nothing sent yet)</pre>
<h2>Agents</h2><pre id="agents"></pre>
<script>
async function agents() {
  const r = await fetch('/admin/agents');
  document.getElementById('agents').textContent = JSON.stringify(await r.json(), null, 2);
}
document.getElementById('f').onsubmit = async (e) => {
  e.preventDefault();
  const out = document.getElementById('out');
  try {
    const wanted = {method: document.getElementById('method').value,
                  url: document.getElementById('url').value,
                  headers: JSON.parse(document.getElementById('headers').value || '{}')};
    const body = document.getElementById('body').value.trim();
    if (body) wanted.body = JSON.parse(body);
    out.textContent = 'waiting for the agent...';
    const r = await fetch('/admin/send', {method: 'POST', body: JSON.stringify(wanted),
                                           headers: {'Content-Type': 'application/json'}});
    out.textContent = 'HTTP ' + r.status + '\\n' + JSON.stringify(await r.json(), null, 2);
  } catch (err) { out.textContent = String(err); }
  agents();
};
agents(); setInterval(agents, 5000);
</script>
</body></html>
"""


# --------------------------------------------------------------------------
# Command line


def serve(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="portal.py [serve]",
                                     description="Tolvane development portal (127.0.0.1)")
    parser.add_argument("--port", type=int, default=8080, help="portal port (8080)")
    parser.add_argument("--pos-port", type=int, default=3566,
                        help="port of the POS simulator given to agents (3566)")
    parser.add_argument("--pos-token", default="devtoken",
                        help="bearer token of the POS simulator (devtoken)")
    parser.add_argument("--assign-delay", type=float, default=3.0,
                        help="seconds from registration to assignment (3)")
    parser.add_argument("--no-adopt", dest="adopt_unknown", action="store_false",
                        help="answer 404 for agent IDs this portal never registered")
    parser.add_argument("--ping-interval", type=float, default=30.0,
                        help="seconds between pings to an agent; 0 for none (30)")
    parser.add_argument("--demo", action="store_true",
                        help="send a sample request through the agent regularly")
    parser.add_argument("--demo-interval", type=float, default=5.0,
                        help="seconds between demo requests (5)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="log heartbeats and pongs too")
    args = parser.parse_args(argv)
    portal = DevPortal(args)
    log(f"dev portal on http://{HOST}:{args.port} (WebSocket ws://{HOST}:{args.port}/ws), "
        f"terminals at http://{HOST}:{args.pos_port}")
    web.run_app(portal.app(), host=HOST, port=args.port, print=None, access_log=None,
                shutdown_timeout=1.0)
    return 0


def send(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="portal.py send",
        description="Send a request through the agent of a running dev portal")
    parser.add_argument("method", help="HTTP method, e.g. GET")
    parser.add_argument("url", help="a POS path such as /api/status, or a full URL")
    parser.add_argument("--body", help="JSON body")
    parser.add_argument("--headers", help="JSON object of headers")
    parser.add_argument("--agent", help="agent ID (default: the first connected)")
    parser.add_argument("--port", type=int, default=8080, help="portal port (8080)")
    parser.add_argument("--timeout", type=float, default=35.0,
                        help="seconds to wait for the answer (35)")
    args = parser.parse_args(argv)
    wanted: dict[str, Any] = {"method": args.method, "url": args.url, "timeout": args.timeout}
    try:
        if args.body is not None:
            wanted["body"] = json.loads(args.body)
        if args.headers is not None:
            wanted["headers"] = json.loads(args.headers)
    except ValueError as err:
        print(f"not valid JSON: {err}", file=sys.stderr)
        return 2
    if args.agent:
        wanted["agentId"] = args.agent
    req = urllib.request.Request(f"http://{HOST}:{args.port}/admin/send",
                                 data=json.dumps(wanted).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=args.timeout + 5) as resp:
            result = json.load(resp)
    except urllib.error.HTTPError as err:
        print(f"portal answered HTTP {err.code}: {err.read().decode(errors='replace')}",
              file=sys.stderr)
        return 1
    except OSError as err:
        print(f"cannot reach the dev portal on port {args.port}: {err}", file=sys.stderr)
        return 1
    print(json.dumps(result["response"], indent=2))
    return 0 if result["response"].get("success") else 1


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "send":
        return send(argv[1:])
    if argv and argv[0] == "serve":
        argv = argv[1:]
    return serve(argv)


if __name__ == "__main__":
    sys.exit(main())
