"""The portal connection end to end: the "connect" message, pings, request
proxying, answers queued across a dropped connection and replayed."""

from __future__ import annotations

import re
import socket

import pytest

from harness import (AGENT_ID, Reply, agent_config, agent_json, free_port,
                     machine_fingerprint, wait_until)


@pytest.fixture
def serving(agent, portal):
    """An assigned agent connected to the portal."""
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    agent.wait_for_log("Connection acknowledged by server")
    return agent


def test_connect_message(serving, portal, pos):
    conn = portal.connections[0]
    assert conn.agent_id == AGENT_ID
    assert conn.query == f"agentId={AGENT_ID}"
    assert conn.request.path == "/ws"
    first = portal.messages(conn=1)[0]
    assert first.raw == (
        '{"type":"connect","payload":{"version":"1.0.0",'
        f'"fingerprint":"{machine_fingerprint()}","hostname":"{socket.gethostname()}",'
        f'"os":"linux","arch":"amd64","posBaseUrl":"{pos.base_url}"}}}}')
    assert re.fullmatch(r"[0-9a-f]{64}", first.data["payload"]["fingerprint"])
    msgs = serving.messages()
    assert f"Connecting to portal: {portal.ws_url}" in msgs
    assert "Connected to portal successfully" in msgs
    assert "Sent connect message to portal" in msgs


@pytest.mark.parametrize("ping,pong", [
    ('{"type":"ping","requestId":"p-7"}', '{"type":"pong","requestId":"p-7"}'),
    ('{"type":"ping"}', '{"type":"pong"}'),
])
def test_ping_is_answered(serving, portal, ping, pong):
    portal.send_ws(ping)
    assert portal.wait_for_ws("pong").raw == pong


def expected_success(request_id: str, status: int, headers: dict, body) -> str:
    return ('{"type":"request_response","requestId":"%s","success":true,'
            '"payload":{"status":%d,"headers":%s,"body":%s}}'
            % (request_id, status, agent_json(headers), agent_json(body)))


def response_to(portal, request_id: str, timeout: float = 10.0):
    return portal.wait_for_ws(
        lambda m: m.type == "request_response" and m.data.get("requestId") == request_id,
        timeout=timeout)


@pytest.mark.parametrize("case", ["json-post", "text-get", "not-found"])
def test_request_is_proxied(serving, portal, pos, case):
    if case == "json-post":
        pos.route("POST", "/api/sale", lambda rec: Reply(
            201, {"id": "sale-1", "total": 12.5, "items": rec.json()["items"]},
            headers={"x-pos-terminal": "sim-1"}))
        payload = {"method": "POST", "url": pos.base_url + "/api/sale",
                   "headers": {"X-Till": "4"}, "contentType": "application/json",
                   "body": {"items": [1, 2], "cashier": "ann"}}
        status, body = 201, {"id": "sale-1", "total": 12.5, "items": [1, 2]}
    elif case == "text-get":
        pos.route("GET", "/api/receipt", Reply(200, "RECEIPT 17\nTotal 12.50\n",
                                               headers={"x-pos-terminal": "sim-1"}))
        payload = {"url": pos.base_url + "/api/receipt"}
        status, body = 200, "RECEIPT 17\nTotal 12.50\n"
    else:
        payload = {"method": "GET", "url": pos.base_url + "/api/nothing"}
        status, body = 404, "no such endpoint"

    portal.send_ws({"type": "request", "requestId": "r1", "payload": payload})
    answer = response_to(portal, "r1")
    headers = answer.data["payload"]["headers"]
    assert answer.raw == expected_success("r1", status, headers, body)
    if case != "not-found":
        assert headers["X-Pos-Terminal"] == "sim-1"
    assert headers["Content-Type"].startswith(
        "application/json" if case == "json-post" else "text/plain")

    seen = pos.recorded(payload["url"].removeprefix(pos.base_url))[-1]
    assert seen.method == payload.get("method", "GET")
    assert seen.header("Authorization") is None
    if case == "json-post":
        assert seen.body == b'{"cashier":"ann","items":[1,2]}'
        assert seen.header("X-Till") == "4"
        assert seen.header("Content-Type") == "application/json"
    else:
        assert seen.body == b""
    serving.wait_for_log(f"Request proxy completed: {seen.method} {payload['url']} → {status}")


@pytest.mark.parametrize("payload,error", [
    ({"method": "GET", "url": "http://127.0.0.1:{closed}/api/status"}, "request failed: "),
    (None, "url is required"),
    ("just text", "invalid payload format"),
])
def test_failed_request_answer(serving, portal, payload, error):
    if isinstance(payload, dict):
        payload = {**payload, "url": payload["url"].format(closed=free_port())}
    msg = {"type": "request", "requestId": "r-bad"}
    if payload is not None:
        msg["payload"] = payload
    portal.send_ws(msg)
    answer = response_to(portal, "r-bad")
    prefix = '{"type":"request_response","requestId":"r-bad","success":false,"error":'
    assert answer.raw.startswith(prefix) and answer.raw.endswith("}")
    assert set(answer.data) == {"type", "requestId", "success", "error"}
    if error.endswith(": "):
        assert answer.data["error"].startswith(error)
    else:
        assert answer.data["error"] == error


@pytest.mark.parametrize("id_first", [True, False])
def test_request_with_a_lone_surrogate_escape_is_answered(serving, portal, pos, id_first):
    # What a browser's JSON.stringify writes for a string holding half of a
    # surrogate pair: the agent reads it as U+FFFD and the request goes on.
    pos.route("POST", "/api/sale", Reply(200, {"ok": True}))
    payload = ('"payload":{"method":"POST","url":"' + pos.base_url + '/api/sale",'
               '"body":{"name":"a\\ud800b","note":"\\udc00"}}')
    rid = '"requestId":"ls-1"'
    fields = [rid, payload] if id_first else [payload, rid]
    portal.send_ws('{"type":"request",' + ",".join(fields) + "}")
    answer = response_to(portal, "ls-1")
    assert answer.data["success"] is True
    assert answer.data["payload"]["status"] == 200
    seen = pos.recorded("/api/sale")[-1]
    assert seen.body == '{"name":"a\ufffdb","note":"\ufffd"}'.encode()


def test_reconnects_after_drop(serving, portal):
    portal.drop_ws()
    second = portal.wait_for_connection(2, timeout=10)
    connect = portal.wait_for_ws("connect", conn=2, timeout=5)
    first_connect = portal.messages(conn=1)[0]
    assert 4.5 < connect.at - first_connect.at
    assert second.agent_id == AGENT_ID
    assert "Reconnecting in 5s..." in serving.messages()
    assert any(m.startswith("Error reading message: ") for m in serving.messages())


def test_answer_queued_across_drop_is_replayed_first(serving, portal, pos):
    pos.route("GET", "/api/slow", Reply(200, {"done": True}, delay=1.5))
    portal.send_ws({"type": "request", "requestId": "r-slow",
                    "payload": {"method": "GET", "url": pos.base_url + "/api/slow"}})
    pos.wait_for_request("/api/slow", timeout=5)
    portal.drop_ws()

    serving.wait_for_log("Connection lost, queuing response (requestId=r-slow)", timeout=10)
    serving.wait_for_log("Queued message (requestId=r-slow, type=request_response), "
                         "queue size: 1")
    wait_until(lambda: serving.queue_path.exists()
               and serving.queue_path.read_text().count("\n") == 1, 5, "queue file line")

    after = portal.wait_for_ws_count(conn=2, count=2, timeout=15)
    assert after[0].type == "connect"
    replayed = after[1]
    assert replayed.data["requestId"] == "r-slow"
    assert replayed.data["success"] is True
    assert replayed.data["payload"]["status"] == 200
    assert replayed.data["payload"]["body"] == {"done": True}
    assert [m.data.get("requestId") for m in portal.messages(conn=1)
            if m.type == "request_response"] == []
    serving.wait_for_log("Replayed queued message: type=request_response requestId=r-slow")
    assert "Replaying 1 queued messages..." in serving.messages()
    # The file gives the answer up once the replay has sent it.
    wait_until(lambda: serving.queue_path.read_bytes() == b"", 5, "empty queue file")


QUEUED = [
    '{"type":"request_response","requestId":"old-1","success":true,'
    '"payload":{"body":{"ok":true},"headers":{"Content-Type":"application/json"},'
    '"status":200}}',
    '{"type":"request_response","requestId":"old-2","success":false,'
    '"error":"request failed: timeout"}',
]


def test_queue_file_from_earlier_run_is_replayed(agent, portal):
    agent.queue_path.write_text("\n".join(QUEUED) + "\n")
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    agent.start()
    msgs = portal.wait_for_ws_count(conn=1, count=3, timeout=15)
    assert msgs[0].type == "connect"
    assert [m.raw for m in msgs[1:3]] == QUEUED
    agent.wait_for_log("Replayed queued message: type=request_response requestId=old-2")
    log = agent.messages()
    assert "Loaded 2 queued messages from disk" in log
    assert "Drained 2 messages from offline queue" in log
    assert "Replaying 2 queued messages..." in log
    wait_until(lambda: agent.queue_path.read_bytes() == b"", 5, "empty queue file")


def test_config_update_is_applied_and_answered(serving, portal, pos):
    portal.send_ws({"type": "config_update", "requestId": "cu-1",
                    "payload": {"posBaseUrl": pos.base_url, "posBearerToken": "new-token"}})
    answer = portal.wait_for_ws("config_update_response")
    assert answer.raw == ('{"type":"config_update_response","requestId":"cu-1",'
                          f'"success":true,"payload":{{"posBaseUrl":"{pos.base_url}"}}}}')
    check = pos.wait_for_request("/api/status", count=2)
    assert check.header("Authorization") == "Bearer new-token"
    serving.wait_for_log("WARNING: New POS terminal not reachable: POS terminal returned "
                         "status 401: ")


@pytest.mark.parametrize("message,line", [
    ('{"type":"PING"}', "Unknown message type: PING"),
    ("this is not json", "Failed to parse message: "),
])
def test_bad_messages_keep_the_connection(serving, portal, message, line):
    portal.send_ws(message)
    serving.wait_for_log(line)
    portal.send_ws('{"type":"ping","requestId":"still-there"}')
    assert portal.wait_for_ws("pong").raw == '{"type":"pong","requestId":"still-there"}'
    assert len(portal.connections) == 1
