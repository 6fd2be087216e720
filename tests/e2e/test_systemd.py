"""The Debian package under a real systemd: a Debian root booted with
systemd-nspawn, the package installed in it with dpkg and run as its service,
against the development portal and POS simulator (tools/devportal) inside
the same container.

The root (systemd, dbus, adduser, python3 with aiohttp, the agent's runtime
libraries) is made once with debootstrap by scripts/debian-root.sh and cached
in /var/cache/tolvane-test/; each run boots an overlay of it, so the cached
root is never changed. The container has a network namespace of its own with
only its loopback (--private-network): nothing it does leaves it. PID 1 here
need not be systemd: the shell that starts systemd-nspawn first moves itself
into a cgroup of its own, made by hand under /sys/fs/cgroup, and the
container's systemd manages that one (--keep-unit, --register=no). Commands
run inside through nsenter.

The checks run in order on one container, each on what the one before left:
install, registration and assignment under the sandbox; requests proxied
through the portal; an answer queued while the portal is down and replayed
after; a stop that answers the request still in flight; a restart that keeps
the agent ID; no system call refused by the filter, which the test's drop-in
turns from EPERM into a kill; systemd-analyze security's live rating; purge.

  TOLVANE_DEB              the package (else build/tolvane_*_amd64.deb)
  TOLVANE_SYSTEMD_RELEASE  bookworm (default) or trixie
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import REPO_ROOT, STANDARD_PATH, package_file, wait_until

RELEASE = os.environ.get("TOLVANE_SYSTEMD_RELEASE", "bookworm")
CGROUP_FS = Path("/sys/fs/cgroup")
UNIT = "Tolvane.service"
CONF = "/etc/tolvane/config.ini"
PORTAL_PORT = 8080
POS_PORT = 3566
POS_TOKEN = "devtoken"
# Inside the container: the development portal and the package.
DEVPORTAL = "/opt/tolvane-test/devportal"
DEB_INSIDE = "/var/tmp/tolvane.deb"
# The test's own drop-in. An empty SystemCallErrorNumber= undoes the
# package's EPERM: a call outside the filter kills the agent with SIGSYS,
# so a run that stays up used none. LeakSanitizer (in sanitizer builds of
# the package) stops the threads with ptrace at exit, which the filter
# forbids; the leak check is a matter of the unit tests.
KILL_DROP_IN = "/etc/systemd/system/Tolvane.service.d/zz-test-kill.conf"
KILL_SETTINGS = "[Service]\nSystemCallErrorNumber=\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n"


def cgroup_dirs() -> list[Path]:
    """The cgroup hierarchies the container's systemd works in: the one
    unified hierarchy, or (on a hybrid layout) systemd's named v1 hierarchy
    and the unified one beside it."""
    if not CGROUP_FS.is_dir():
        return []
    kind = subprocess.run(["stat", "-f", "-c", "%T", str(CGROUP_FS)],
                          capture_output=True, text=True).stdout.strip()
    if kind == "cgroup2fs":
        return [CGROUP_FS]
    return [d for d in (CGROUP_FS / "systemd", CGROUP_FS / "unified") if d.is_dir()]


def cgroups_writable() -> bool:
    dirs = cgroup_dirs()
    if not dirs:
        return False
    for d in dirs:
        probe = d / f"tolvane-probe-{os.getpid()}"
        try:
            probe.mkdir()
            probe.rmdir()
        except OSError:
            return False
    return True


def skip_reason() -> str | None:
    if os.geteuid() != 0:
        return "needs root (debootstrap, overlay mounts, systemd-nspawn)"
    for tool in ("systemd-nspawn", "nsenter", "debootstrap"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup.sh installs it)"
    if not cgroups_writable():
        return "the cgroup file system under /sys/fs/cgroup is not writable"
    deb = package_file()
    if deb is None or not deb.is_file():
        return "no .deb: run scripts/package.sh or set TOLVANE_DEB"
    return None


pytestmark = pytest.mark.skipif(skip_reason() is not None, reason=skip_reason() or "")


class Container:
    """A booted container on an overlay of the cached root."""

    def __init__(self, base: Path, work: Path) -> None:
        self.work = work
        self.upper = work / "upper"
        self.root = work / "root"
        for d in (self.upper, work / "work", self.root):
            d.mkdir(parents=True)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={base},upperdir={self.upper},workdir={work / 'work'}",
                        str(self.root)], check=True, timeout=30)
        self.cgroups = [d / f"tolvane-test-{os.getpid()}" for d in cgroup_dirs()]
        self.proc: subprocess.Popen | None = None
        self.leader = 0
        self.console = work / "console.log"

    def boot(self) -> None:
        for d in self.cgroups:
            d.mkdir(exist_ok=True)
        # The shell moves itself into the cgroups, then becomes nspawn.
        procs = " ".join(str(d / "cgroup.procs") for d in self.cgroups)
        script = ('for f in ' + procs + '; do echo $$ >"$f"; done; '
                  'exec systemd-nspawn --quiet -D "$1" -b --private-network '
                  '--register=no --keep-unit -M tolvane-test')
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen(["/bin/sh", "-c", script, "nspawn", str(self.root)],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                         start_new_session=True)
        # The container's init is nspawn's child once it runs systemd (a
        # child before that is still setting the container up).
        def leader() -> int:
            if self.proc.poll() is not None:
                raise AssertionError("systemd-nspawn ended: " + self.console_text())
            kids = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
            for kid in (kids.read_text().split() if kids.exists() else []):
                try:
                    if Path(f"/proc/{kid}/comm").read_text().strip() == "systemd":
                        return int(kid)
                except OSError:
                    pass
            return 0
        self.leader = wait_until(leader, 30, "the container's init", interval=0.02)

        def booted() -> str | None:
            state = self.run("systemctl is-system-running").stdout.strip()
            return state if state in ("running", "degraded") else None
        try:
            wait_until(booted, 60, "the container's boot", interval=0.1)
        except AssertionError as e:
            raise AssertionError(f"{e}: " + self.run("systemctl --failed --no-pager").stdout +
                                 self.console_text()[-3000:]) from None

    def console_text(self) -> str:
        return self.console.read_text(errors="replace") if self.console.exists() else ""

    def run(self, command: str, *, timeout: float = 60, input: str | None = None,
            check: bool = False) -> subprocess.CompletedProcess:
        res = subprocess.run(
            ["nsenter", "-t", str(self.leader), "-a", "--", "/usr/bin/env", "-i",
             f"PATH={STANDARD_PATH}", "LANG=C.UTF-8", "SYSTEMD_PAGER=", "/bin/sh", "-c",
             command], capture_output=True, text=True, timeout=timeout, input=input)
        if check:
            assert res.returncode == 0, f"{command}: {res.stdout}{res.stderr}"
        return res

    def write(self, path: str, text: str) -> None:
        # Through a shell inside, so the file keeps its owner when it exists.
        self.run(f"mkdir -p \"$(dirname {path})\" && cat >{path}", input=text, check=True)

    def journal(self, unit: str) -> str:
        return self.run(f"journalctl -u {unit} -o cat --no-pager").stdout

    def shutdown(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            # nspawn asks the container's systemd to power off.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=30)
        # A container whose nspawn is gone keeps running on its own: its init
        # ends it, with every process in its namespace.
        # (Only while that number is still a process in a PID namespace of
        # its own: never another process that got the number since.)
        try:
            own = os.readlink(f"/proc/{self.leader}/ns/pid") != os.readlink("/proc/self/ns/pid")
        except OSError:
            own = False
        if self.leader and own:
            try:
                os.kill(self.leader, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_until(lambda: not Path(f"/proc/{self.leader}").exists(), 10,
                       "the container's init to end", interval=0.05)
        subprocess.run(["umount", str(self.root)], timeout=30)
        # The upper layer holds files of the container's users, whose numbers
        # mean other users here: it goes (the console log stays).
        if subprocess.run(["mountpoint", "-q", str(self.root)]).returncode != 0:
            shutil.rmtree(self.upper, ignore_errors=True)
            shutil.rmtree(self.work / "work", ignore_errors=True)
        for top in self.cgroups:
            # What the container's systemd made below, deepest first.
            for d in sorted((p for p in top.rglob("*") if p.is_dir()),
                            key=lambda p: len(p.parts), reverse=True):
                try:
                    d.rmdir()
                except OSError:
                    pass
            try:
                top.rmdir()
            except OSError:
                pass


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    made = subprocess.run([str(REPO_ROOT / "scripts/debian-root.sh"), RELEASE, "systemd"],
                          capture_output=True, text=True, timeout=1800)
    assert made.returncode == 0, made.stderr[-3000:]
    base = Path(made.stdout.strip().splitlines()[-1])
    container = Container(base, tmp_path_factory.mktemp(f"nspawn-{RELEASE}"))
    try:
        # What the test brings in: the package, the development portal and
        # the test's drop-in, in place before the package is installed.
        shutil.copy(package_file(), container.root / DEB_INSIDE.lstrip("/"))
        shutil.copytree(REPO_ROOT / "tools/devportal", container.root / DEVPORTAL.lstrip("/"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        kill = container.root / KILL_DROP_IN.lstrip("/")
        kill.parent.mkdir(parents=True)
        kill.write_text(KILL_SETTINGS)
        started = time.monotonic()
        container.boot()
        print(f"{RELEASE} container booted in {time.monotonic() - started:.2f}s")
        yield container
    finally:
        container.shutdown()


def portal_up(box: Container) -> None:
    box.run("systemctl reset-failed tolvane-devportal.service 2>/dev/null; "
            f"systemd-run --quiet --unit=tolvane-devportal /usr/bin/python3 {DEVPORTAL}/portal.py "
            f"serve --port {PORTAL_PORT} --pos-port {POS_PORT} --pos-token {POS_TOKEN} "
            "--assign-delay 1", check=True)
    wait_until(lambda: "dev portal on" in box.journal("tolvane-devportal"), 20, "the portal")


def send(box: Container, method: str, url: str, *, body: str | None = None,
         timeout: float = 20) -> dict:
    """A request through the portal's admin API and the agent: the answer."""
    command = f"/usr/bin/python3 {DEVPORTAL}/portal.py send --timeout {timeout:g} {method} '{url}'"
    if body is not None:
        command += f" --body '{body}'"
    res = box.run(command, timeout=timeout + 15)
    assert res.returncode == 0, res.stdout + res.stderr
    return json.loads(res.stdout)


def send_in_background(box: Container, name: str, url: str) -> None:
    """The same, as a transient service whose output the journal keeps."""
    box.run(f"systemd-run --quiet --unit={name} /usr/bin/python3 {DEVPORTAL}/portal.py send "
            f"--timeout 30 GET '{url}'", check=True)


def unit_output(box: Container, name: str, timeout: float = 30) -> str:
    def ended() -> str | None:
        state = box.run(f"systemctl show -P ActiveState {name}").stdout.strip()
        return state if state in ("inactive", "failed") else None
    wait_until(ended, timeout, f"{name} to end", interval=0.2)
    return box.journal(name)


def agent_id(box: Container) -> str:
    m = re.search(r"^AgentID\s*=\s*(\S+)", box.run(f"cat {CONF}").stdout, re.M)
    return m.group(1) if m else ""


def main_pid(box: Container) -> int:
    return int(box.run(f"systemctl show -P MainPID {UNIT}").stdout.strip() or 0)


def proc_status(box: Container, pid: int) -> dict[str, str]:
    text = box.run(f"cat /proc/{pid}/status").stdout
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


def wait_in_journal(box: Container, unit: str, text: str, timeout: float, after: int = 0) -> str:
    return wait_until(lambda: text in box.journal(unit)[after:] and box.journal(unit),
                      timeout, f"{text!r} in the journal of {unit}", interval=0.2)


def test_install_registers_and_is_assigned_under_the_sandbox(box):
    portal_up(box)
    box.run("systemctl reset-failed tolvane-pos.service 2>/dev/null; "
            f"systemd-run --quiet --unit=tolvane-pos /usr/bin/python3 {DEVPORTAL}/possim.py "
            f"--port {POS_PORT} --token {POS_TOKEN}", check=True)
    installed = box.run(f"dpkg -i {DEB_INSIDE}", timeout=120)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert box.run(f"systemctl is-enabled {UNIT}").stdout.strip() == "enabled"

    # The package's template points at the real portal, which nothing in
    # here reaches; the test points it at the development portal.
    template = box.run("cat /usr/share/tolvane/config.ini", check=True).stdout
    conf = re.sub(r"^URL\s*=.*$", f"URL = ws://127.0.0.1:{PORTAL_PORT}/ws", template, flags=re.M)
    conf = re.sub(r"^APIURL\s*=.*$", f"APIURL = http://127.0.0.1:{PORTAL_PORT}", conf, flags=re.M)
    conf = re.sub(r"^StatusPollInterval\s*=.*$", "StatusPollInterval = 1", conf, flags=re.M)
    assert conf.count("127.0.0.1:8080") == 2
    box.write(CONF, conf)
    box.run(f"systemctl restart {UNIT}", check=True)

    agent_log = wait_in_journal(box, UNIT, "Connected to portal successfully", 30)
    assert "Registration successful! Agent ID: " in agent_log
    assert "Agent assigned!" in agent_log
    saved = wait_until(lambda: agent_id(box), 10, "the agent ID in the configuration")
    portal_log = box.journal("tolvane-devportal")
    assert f"registered agent {saved}" in portal_log
    assert f"agent {saved} connected over WebSocket" in portal_log

    # Under the sandbox: its own user, no capability, nothing to gain, the
    # system call filter on, the file system read-only but for its paths.
    props = dict(line.split("=", 1) for line in box.run(
        f"systemctl show -p User,ProtectSystem,NoNewPrivileges,ActiveState {UNIT}").stdout.split())
    assert props == {"User": "tolvane", "ProtectSystem": "strict", "NoNewPrivileges": "yes",
                     "ActiveState": "active"}
    uid = box.run("id -u tolvane").stdout.strip()
    status = proc_status(box, main_pid(box))
    assert status["Uid"].split() == [uid] * 4, status
    assert status["CapEff"] == status["CapPrm"] == status["CapBnd"] == "0000000000000000", status
    assert status["NoNewPrivs"] == "1" and status["Seccomp"] == "2", status
    gid = box.run("id -g tolvane").stdout.strip()
    # In the service's view of the file system, as its user.
    write = box.run(f"nsenter -t {main_pid(box)} -m -S {uid} -G {gid} -- sh -c "
                    "'touch /opt/tolvane/x; touch /var/lib/tolvane/.w "
                    "&& rm /var/lib/tolvane/.w && echo wrote'")
    assert "Read-only file system" in write.stderr and write.stdout.strip() == "wrote", \
        write.stdout + write.stderr


# (method, path, body, status, text in the body)
PROXIED = [
    ("GET", "/api/status", None, 200, '"status": "ready"'),
    ("GET", "/api/transactions", None, 200, "tx-1002"),
    ("POST", "/api/sale", '{"amount": 4.7}', 201, "4.7"),
    ("GET", "/api/receipt", None, 200, "TOTAL             4.70 EUR"),
]


@pytest.mark.parametrize("method,path,body,status,text", PROXIED,
                         ids=[f"{m} {p}" for m, p, *_ in PROXIED])
def test_requests_are_proxied_through_the_portal(box, method, path, body, status, text):
    answer = send(box, method, path, body=body)
    assert answer.get("success") is not False, answer
    assert answer["payload"]["status"] == status, answer
    got = answer["payload"]["body"]
    # A JSON answer comes as the value itself, any other as its text.
    assert text in (got if isinstance(got, str) else json.dumps(got)), answer


def test_an_answer_is_queued_while_the_portal_is_down_then_replayed(box):
    before = len(box.journal(UNIT))
    send_in_background(box, "tolvane-send-queued", "/api/slow?seconds=3")
    wait_in_journal(box, "tolvane-devportal", "/api/slow?seconds=3", 15)
    box.run("systemctl stop tolvane-devportal.service", check=True)
    log = wait_in_journal(box, UNIT, "Queued message (requestId=", 20, before)
    request_id = re.search(r"Queued message \(requestId=([^,]+),", log[before:]).group(1)
    queued = box.run("cat /var/lib/tolvane/queue.jsonl").stdout
    assert request_id in queued, queued

    portal_up(box)
    wait_in_journal(box, UNIT, f"Replayed queued message: type=request_response "
                               f"requestId={request_id}", 45, before)
    portal_log = box.journal("tolvane-devportal")
    assert f"<- request_response for no waiting request ({request_id})" in portal_log
    # The line leaves the file once the portal's TCP has acknowledged it.
    wait_until(lambda: box.run("cat /var/lib/tolvane/queue.jsonl").stdout.strip() == "", 15,
               "the delivered answer to leave the queue file", interval=0.2)


def test_a_stop_answers_the_request_in_flight(box):
    wait_until(lambda: "connected over WebSocket" in box.journal("tolvane-devportal"), 30,
               "the agent back on the portal")
    before = len(box.journal(UNIT))
    send_in_background(box, "tolvane-send-stop", "/api/slow?seconds=2")
    wait_in_journal(box, "tolvane-devportal", "/api/slow?seconds=2", 15)
    time.sleep(0.3)  # the request on its way to the terminal
    box.run(f"systemctl stop {UNIT}", check=True, timeout=60)
    answer = unit_output(box, "tolvane-send-stop")
    assert '"status": 200' in answer, answer
    assert box.run(f"systemctl show -P Result {UNIT}").stdout.strip() == "success"
    assert box.run(f"systemctl is-active {UNIT}").stdout.strip() == "inactive"
    # journald may take the last lines a moment after the process ended.
    log = wait_in_journal(box, UNIT, "Deactivated successfully", 10, before)[before:]
    assert "Request proxy completed: GET http://127.0.0.1:3566/api/slow?seconds=2" in log, log


def test_a_restart_keeps_the_agent_id(box):
    saved = agent_id(box)
    assert saved
    portal_before = len(box.journal("tolvane-devportal"))
    box.run(f"systemctl start {UNIT}", check=True)
    wait_in_journal(box, "tolvane-devportal", f"agent {saved} connected over WebSocket", 30,
                    portal_before)
    first = main_pid(box)
    box.run(f"systemctl restart {UNIT}", check=True)
    connected = f"agent {saved} connected over WebSocket"
    wait_until(lambda: box.journal("tolvane-devportal")[portal_before:].count(connected) >= 2,
               30, "the second connection")
    assert main_pid(box) not in (0, first)
    assert agent_id(box) == saved
    assert "registered agent" not in box.journal("tolvane-devportal")[portal_before:]
    assert send(box, "GET", "/api/status")["payload"]["status"] == 200


def test_no_system_call_was_refused_in_kill_mode(box):
    # The test's drop-in is in force: a refused call kills rather than fails.
    # (systemd shows the kill as "kill" or as its own number for it, never
    # as EPERM's 1.)
    errno = box.run(f"systemctl show -P SystemCallErrorNumber {UNIT}").stdout.strip()
    assert errno in ("", "kill", "2147483646"), errno
    assert KILL_DROP_IN in box.run(f"systemctl show -P DropInPaths {UNIT}").stdout
    # A call outside the same filter is seen as such: the sign looked for.
    probe = box.run("systemd-run --wait --quiet -p SystemCallFilter=@system-service "
                    "-p 'SystemCallFilter=~@privileged @resources' /usr/bin/python3 -c "
                    "'import os; os.setpriority(os.PRIO_PROCESS, 0, -5)'", timeout=60)
    assert probe.returncode != 0
    kills = box.run("journalctl --no-pager -o cat | grep -c 'status=31/SYS'").stdout.strip()
    assert int(kills or 0) >= 1, "the probe's SIGSYS is not in the journal"
    # The agent: every run of it since the install ended by its stop.
    log = box.journal(UNIT)
    assert "status=31/SYS" not in log and "code=killed" not in log, log
    assert box.run(f"systemctl show -P NRestarts {UNIT}").stdout.strip() == "0"
    assert box.run(f"systemctl is-active {UNIT}").stdout.strip() == "active"
    assert log.count("Tolvane.service: Deactivated successfully.") >= 2, log


def test_live_security_rating(box):
    res = box.run(f"systemd-analyze security --no-pager {UNIT}")
    m = re.search(r"Overall exposure level for Tolvane\.service: (\d+\.\d+)", res.stdout)
    assert m, res.stdout + res.stderr
    exposure = float(m.group(1))
    print(f"{RELEASE}: live exposure of {UNIT}: {exposure}")
    assert exposure <= 2.0, res.stdout


def test_purge_leaves_nothing(box):
    box.run(f"rm -f {KILL_DROP_IN}", check=True)
    purged = box.run("dpkg -P tolvane", timeout=120)
    assert purged.returncode == 0, purged.stdout + purged.stderr
    box.run("systemctl daemon-reload", check=True)
    assert box.run(f"systemctl show -P LoadState {UNIT}").stdout.strip() == "not-found"
    # (no procps in the minimal root)
    running = box.run("cat /proc/[0-9]*/comm 2>/dev/null").stdout.split()
    assert "tolvane" not in running, running
    assert box.run("getent passwd tolvane").returncode != 0
    assert box.run("getent group tolvane").returncode != 0
    for gone in ("/etc/tolvane", "/var/lib/tolvane", "/var/log/tolvane", "/opt/tolvane",
                 "/etc/systemd/system/Tolvane.service"):
        assert box.run(f"test -e {gone}").returncode != 0, gone
    assert box.run("dpkg-query -W tolvane").returncode != 0
