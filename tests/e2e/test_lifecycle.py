"""The agent's start-up sequence end to end: registration, assignment, the
choice of POS settings, heartbeats, fatal ends and stopping."""

from __future__ import annotations

import re
import signal
import socket

import pytest

from conftest import PORTAL_TOKEN
from harness import (AGENT_CODE, AGENT_ID, COMPANY, TERMINAL_NAME, FakePOS, Reply,
                     agent_config, agent_detail, free_port, render_ini, terminal_for)

BANNER = "=" * 40

REGISTER_BODY = re.compile(
    r'^\{"hostname":"(?P<host>[^"]*)","ipAddress":"(?P<ip>[0-9.]*)",'
    r'"os":"linux/amd64","version":"1\.0\.0"\}$')
HEARTBEAT_BODY = re.compile(r'^\{"ipAddress":"(?P<ip>[0-9.]*)","version":"1\.0\.0"\}$')


def start(agent, sections):
    agent.write_config(sections)
    agent.start()


def block_after(messages: list[str], first: str, count: int) -> list[str]:
    """The `count` log messages that start one before the first message
    equal to `first` (the empty line above a banner)."""
    assert first in messages, f"{first!r} not logged"
    i = messages.index(first)
    return messages[i - 2:i - 2 + count]


# --------------------------------------------------------------------------
# Registration


@pytest.mark.parametrize("existing_id", [None, ""], ids=["no-key", "empty-key"])
def test_fresh_agent_registers_and_saves_its_id(agent, portal, existing_id):
    sections = agent_config(portal, agent_id=existing_id)
    start(agent, sections)
    portal.wait_for_ws("connect", timeout=15)

    reg = portal.wait_for_request("register")
    assert reg.method == "POST" and reg.path == "/api/agents/register"
    assert reg.header("Content-Type") == "application/json"
    m = REGISTER_BODY.match(reg.text)
    assert m, reg.text
    assert m["host"] == socket.gethostname()

    msgs = agent.messages()
    assert "No agent ID found - registering with portal..." in msgs
    assert f"Registering with portal at {portal.api_url}" in msgs
    assert (f"Registration successful! Agent ID: {AGENT_ID}, Code: {AGENT_CODE}"
            in msgs)
    assert block_after(msgs, "  AGENT REGISTERED SUCCESSFULLY", 8) == [
        "", BANNER, "  AGENT REGISTERED SUCCESSFULLY", BANNER,
        f"  Agent ID:   {AGENT_ID}", f"  Agent Code: {AGENT_CODE}", BANNER, ""]
    assert f"Agent ID saved to {agent.config_path}" in msgs

    # The file is rewritten in the writer's layout: an absent AgentID is
    # appended to Portal, an existing one keeps its place.
    sections["Portal"]["AgentID"] = AGENT_ID
    assert agent.config_path.read_text() == render_ini(sections)

    details = portal.wait_for_request("details")
    assert details.path == f"/api/agents/{AGENT_ID}"
    assert details.header("X-Agent-Id") == AGENT_ID


def test_agent_with_id_skips_registration(agent, portal):
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    portal.wait_for_ws("connect", timeout=15)
    assert portal.recorded("register") == []
    details = portal.recorded("details")[0]
    assert details.method == "GET" and details.path == f"/api/agents/{AGENT_ID}"
    assert details.header("X-Agent-Id") == AGENT_ID
    assert details.body == b""
    msgs = agent.messages()
    assert "No agent ID found - registering with portal..." not in msgs
    assert msgs.count("Agent status: ASSIGNED") == 1
    assert f"Company: {COMPANY['name']}" in msgs
    assert f"Terminal: {TERMINAL_NAME}" in msgs
    i = msgs.index("Tolvane v1.0.0 starting...")
    assert msgs[i + 1:i + 3] == [f"Portal API URL: {portal.api_url}",
                                 f"Portal WebSocket URL: {portal.ws_url}"]


@pytest.mark.parametrize("refusal,expected", [
    (Reply(500, "<html><body>Internal error</body></html>", content_type="text/html"),
     "Registration failed: registration failed (HTTP 500): "
     "<html><body>Internal error</body></html>"),
    (Reply(200, {"id": "x", "code": "y", "error": "hostname is banned"}),
     "Registration failed: registration failed: hostname is banned"),
    (Reply(201, "not json"), "Registration failed: failed to parse response: "),
])
def test_registration_refused_is_fatal(agent, bare_portal, refusal, expected):
    bare_portal.script("register", refusal)
    sections = agent_config(bare_portal)
    start(agent, sections)
    assert agent.wait_exit(10) == 1
    assert any(m.startswith(expected) for m in agent.messages()), agent.tail()
    assert bare_portal.recorded("details") == []
    assert agent.config_path.read_text() == render_ini(sections)


def test_portal_down_at_start_is_fatal(agent):
    port = free_port()
    start(agent, agent_config(ws_url=f"ws://127.0.0.1:{port}/ws",
                              api_url=f"http://127.0.0.1:{port}"))
    assert agent.wait_exit(10) == 1
    assert any(m.startswith("Registration failed: failed to contact portal: ")
               for m in agent.messages()), agent.tail()


def test_first_status_read_failure_is_fatal(agent, bare_portal):
    bare_portal.script("details", Reply(404, "no such agent"))
    start(agent, agent_config(bare_portal, agent_id=AGENT_ID))
    assert agent.wait_exit(10) == 1
    assert ("Failed to check agent status: agent details request failed (HTTP 404): "
            "no such agent") in agent.messages()


# --------------------------------------------------------------------------
# Status and assignment


@pytest.mark.parametrize("status,line", [
    ("ONLINE", "Agent status: ONLINE"),
    ("OFFLINE", "Agent status: OFFLINE"),
    ("ERROR", "WARNING: Agent is in ERROR state, attempting recovery..."),
])
def test_first_status_goes_on(agent, portal, pos, status, line):
    portal.script("details", Reply(200, agent_detail(
        status, company=COMPANY, terminal=terminal_for(pos.port, PORTAL_TOKEN))))
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    portal.wait_for_ws("connect", timeout=15)
    assert line in agent.messages()
    assert "  WAITING FOR ASSIGNMENT" not in agent.messages()


def test_waits_until_assigned(agent, portal):
    unassigned = Reply(200, agent_detail("UNASSIGNED", code="W4IT99"))
    portal.script("details", unassigned, unassigned, unassigned)
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    agent.wait_for_log("Agent assigned!", timeout=15)
    portal.wait_for_ws("connect", timeout=10)

    msgs = agent.messages()
    assert block_after(msgs, "  WAITING FOR ASSIGNMENT", 9) == [
        "", BANNER, "  WAITING FOR ASSIGNMENT", BANNER, "  Agent Code: W4IT99",
        "  Go to Tolvane Portal and assign this agent", "  using the code above",
        BANNER, ""]
    assert "Waiting for admin to assign this agent..." in msgs
    assert "Agent code: W4IT99" in msgs
    assert msgs.count("Still unassigned... (code: W4IT99, polling every 1s)") == 2
    i = msgs.index("Agent assigned!")
    assert msgs[i + 1:i + 3] == [f"Company: {COMPANY['name']}", f"Terminal: {TERMINAL_NAME}"]
    assert msgs.count(f"Company: {COMPANY['name']}") == 2
    assert "Agent status: ASSIGNED" in msgs[i:]

    polls = portal.recorded("details")[:4]
    assert all(p.header("X-Agent-Id") == AGENT_ID for p in polls)
    # The first poll follows the first read at once, the next ones a period apart.
    assert polls[1].at - polls[0].at < 0.8
    for a, b in zip(polls[1:], polls[2:]):
        assert 0.7 < b.at - a.at < 1.6


def test_error_while_waiting_is_fatal(agent, bare_portal):
    bare_portal.script("details", Reply(200, agent_detail("UNASSIGNED")),
                       Reply(200, agent_detail("UNASSIGNED")))
    bare_portal.set_default("details", Reply(200, agent_detail("ERROR")))
    start(agent, agent_config(bare_portal, agent_id=AGENT_ID))
    assert agent.wait_exit(10) == 1
    msgs = agent.messages()
    assert "Assignment failed: agent is in ERROR state" in msgs
    assert msgs.count(f"Still unassigned... (code: {AGENT_CODE}, polling every 1s)") == 1


@pytest.mark.parametrize("status", ["unassigned", "", "PENDING"])
def test_unexpected_status_is_fatal(agent, bare_portal, status):
    bare_portal.set_default("details", Reply(200, agent_detail(status)))
    start(agent, agent_config(bare_portal, agent_id=AGENT_ID))
    assert agent.wait_exit(10) == 1
    assert f"Unexpected agent status: {status}" in agent.messages()


# --------------------------------------------------------------------------
# POS settings


@pytest.fixture
def local_pos():
    server = FakePOS(token="local-token").start()
    yield server
    server.stop()


def test_portal_terminal_overrides_local_pos(agent, portal, pos, local_pos):
    start(agent, agent_config(portal, agent_id=AGENT_ID, pos_base_url=local_pos.base_url,
                              pos_token="local-token", pos_pin="PIN-q8z"))
    connect = portal.wait_for_ws("connect", timeout=15)
    msgs = agent.messages()
    i = msgs.index("Using POS config from portal:")
    assert msgs[i + 1:i + 3] == [f"  Terminal: {TERMINAL_NAME}",
                                 f"  Base URL: {pos.base_url}"]
    assert "POS terminal connection successful" in msgs
    status = pos.wait_for_request("/api/status")
    assert status.header("Authorization") == f"Bearer {PORTAL_TOKEN}"
    assert local_pos.recorded() == []
    assert connect.data["payload"]["posBaseUrl"] == pos.base_url
    assert "PIN-q8z" not in agent.output()


def test_local_pos_when_terminal_has_no_address(agent, portal, local_pos):
    portal.set_default("details", Reply(200, agent_detail(
        "ASSIGNED", company=COMPANY, terminal=terminal_for(9, "ignored", address=""))))
    start(agent, agent_config(portal, agent_id=AGENT_ID, pos_base_url=local_pos.base_url,
                              pos_token="local-token", pos_pin="4321"))
    connect = portal.wait_for_ws("connect", timeout=15)
    msgs = agent.messages()
    i = msgs.index("Using local POS config:")
    assert msgs[i + 1] == f"  Base URL: {local_pos.base_url}"
    assert f"Terminal: {TERMINAL_NAME}" in msgs
    assert local_pos.wait_for_request("/api/status").header("Authorization") == \
        "Bearer local-token"
    assert "POS terminal connection successful" in msgs
    assert connect.data["payload"]["posBaseUrl"] == local_pos.base_url


@pytest.mark.parametrize("port", [None, 0], ids=["port-absent", "port-zero"])
def test_terminal_without_port_uses_3566(agent, portal, port):
    portal.set_default("details", Reply(200, agent_detail(
        "ASSIGNED", terminal=terminal_for(port, PORTAL_TOKEN))))
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    agent.wait_for_log("Testing POS terminal connection...", timeout=15)
    assert "  Base URL: http://127.0.0.1:3566" in agent.messages()


@pytest.mark.parametrize("terminal", [None, terminal_for(3566, "t", address="")],
                         ids=["no-terminal", "terminal-without-address"])
def test_no_pos_configuration_is_fatal(agent, bare_portal, terminal):
    bare_portal.set_default("details", Reply(200, agent_detail(
        "ASSIGNED", company=COMPANY, terminal=terminal)))
    start(agent, agent_config(bare_portal, agent_id=AGENT_ID))
    assert agent.wait_exit(10) == 1
    assert agent.stdout_messages()[-1] == (
        "No POS terminal configuration available! Assign a terminal in the portal "
        "or set POS BaseURL in config.ini.")
    assert bare_portal.recorded("heartbeat") == []


@pytest.mark.parametrize("problem", ["unreachable", "wrong-token"])
def test_failing_pos_test_does_not_stop_agent(agent, portal, pos, problem):
    if problem == "unreachable":
        terminal, cause = terminal_for(free_port(), PORTAL_TOKEN), "POS terminal unreachable: "
    else:
        terminal, cause = (terminal_for(pos.port, "stale-token"),
                           'POS terminal returned status 401: {"error": "unauthorized"}')
    portal.set_default("details", Reply(200, agent_detail("ASSIGNED", terminal=terminal)))
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    portal.wait_for_ws("connect", timeout=15)
    msgs = agent.messages()
    assert any(m.startswith(f"WARNING: Failed to connect to POS terminal: {cause}")
               for m in msgs), agent.tail()
    assert "Continuing anyway - will retry on each request" in msgs
    assert "POS terminal connection successful" not in msgs


# --------------------------------------------------------------------------
# Heartbeat, queue set-up


def test_heartbeats(agent, portal):
    portal.script("heartbeat", Reply(500, {"error": "database busy"}),
                  Reply(500, {"status": "ignored"}))
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    beats = [portal.wait_for_request("heartbeat", n, timeout=15) for n in (1, 2, 3)]
    for beat in beats:
        assert beat.path == f"/api/agents/{AGENT_ID}/heartbeat"
        assert beat.header("Content-Type") == "application/json"
        assert beat.header("X-Agent-Id") is None
        assert HEARTBEAT_BODY.match(beat.text), beat.text
    assert 0.7 < beats[1].at - beats[0].at < 1.6
    assert 0.7 < beats[2].at - beats[1].at < 1.6
    agent.wait_for_log("Initial heartbeat failed: heartbeat failed: database busy")
    assert agent.count_log("Heartbeat failed") == 0


def test_offline_queue_lives_beside_the_executable(agent, portal):
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    line = agent.wait_for_log("Offline queue initialized: ", timeout=15)
    assert line == f"Offline queue initialized: {agent.queue_path} (max 1000)"


# --------------------------------------------------------------------------
# Stopping


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
@pytest.mark.parametrize("stage", ["waiting", "serving"])
def test_signal_stops_with_status_zero(agent, portal, stage, sig):
    if stage == "waiting":
        portal.set_default("details", Reply(200, agent_detail("UNASSIGNED")))
    start(agent, agent_config(portal, agent_id=AGENT_ID))
    if stage == "waiting":
        agent.wait_for_log("Still unassigned...", timeout=15)
    else:
        portal.wait_for_ws("connect", timeout=15)
    agent.send_signal(sig)
    assert agent.wait_exit(10) == 0
    assert "Stopping WebSocket client..." in agent.messages()
