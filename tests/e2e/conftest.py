"""Fixtures of the end-to-end suite: a fake portal, a fake POS terminal and
the agent itself, each torn down after every test."""

from __future__ import annotations

import pytest

from harness import (COMPANY, AgentProcess, FakePOS, FakePortal, Reply, agent_binary,
                     agent_detail, terminal_for)
from proxy_harness import Pki, TlsPortal

# The bearer token that the portal hands out with its terminal record.
PORTAL_TOKEN = "portal-token-7781"


@pytest.fixture
def pos():
    server = FakePOS(token=PORTAL_TOKEN).start()
    yield server
    server.stop()


@pytest.fixture
def portal(pos):
    """A portal that registers agents and has them assigned to the fake POS
    terminal; tests script other answers on top."""
    server = FakePortal().start()
    server.set_default("details", Reply(200, agent_detail(
        "ASSIGNED", company=COMPANY, terminal=terminal_for(pos.port, PORTAL_TOKEN))))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A test CA and a certificate for 127.0.0.1 signed by it."""
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def tls_portal(pki, pos, monkeypatch):
    """The same portal with its WebSocket over wss, trusted through the test
    CA."""
    monkeypatch.setenv("SSL_CERT_FILE", str(pki.ca_cert))
    server = TlsPortal(pki).start()
    server.set_default("details", Reply(200, agent_detail(
        "ASSIGNED", company=COMPANY, terminal=terminal_for(pos.port, PORTAL_TOKEN))))
    yield server
    server.stop()


@pytest.fixture
def bare_portal():
    """A portal with nothing assigned and no POS terminal behind it."""
    server = FakePortal().start()
    yield server
    server.stop()


@pytest.fixture
def agent(tmp_path):
    """The agent executable in a scratch directory; not started yet."""
    binary = agent_binary()
    if not binary.is_file():
        pytest.skip(f"agent binary not found at {binary} "
                    "(build it, or set TOLVANE_BIN)")
    proc = AgentProcess(binary, tmp_path / "agent")
    yield proc
    proc.kill()
