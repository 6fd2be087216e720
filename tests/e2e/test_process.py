"""What the running agent sets up for its own process, and a service name
that could not be a unit file name."""

from __future__ import annotations

import resource
import signal

from harness import AGENT_ID, agent_config

SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)


def proc_status_field(pid: int, name: str) -> str:
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key == name:
            return value.strip()
    raise AssertionError(f"{name} not in /proc/{pid}/status")


def open_files_limits(pid: int) -> tuple[str, str]:
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return soft, hard
    raise AssertionError(f"no open-files line in /proc/{pid}/limits")


def test_sigpipe_ignored_and_open_files_raised(agent, portal):
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Start it with a soft limit below the hard one, as a service manager
    # typically does, so raising it shows.
    low = min(soft, 256) if hard == resource.RLIM_INFINITY or hard > 256 else soft
    resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
    try:
        agent.start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    portal.wait_for_ws("connect", timeout=15)

    pid = agent.proc.pid
    ignored = int(proc_status_field(pid, "SigIgn"), 16)
    assert ignored & SIGPIPE_BIT, f"SIGPIPE not ignored: SigIgn={ignored:#x}"
    agent_soft, agent_hard = open_files_limits(pid)
    assert agent_soft == agent_hard, (agent_soft, agent_hard)

    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0


def test_plain_start_with_a_blank_in_the_service_name(agent, portal):
    sections = agent_config(portal, agent_id=AGENT_ID)
    sections["Service"] = {"Name": "Front desk", "Description": "Till agent"}
    agent.write_config(sections)
    agent.start()
    portal.wait_for_ws("connect", timeout=15)
    agent.wait_for_log("Connection acknowledged by server")
    assert agent.count_log("Failed to create service") == 0

    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
