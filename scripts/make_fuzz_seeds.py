#!/usr/bin/env python3
"""Writes the seed corpora of tests/fuzz/corpus/ from the cases the unit tests
use. Run it again after adding a case; files found by fuzzing (crash-*,
regression-*) sit beside the seeds and are left alone."""
import hashlib
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fuzz" / "corpus"

FULL_CONFIG = (
    "# Tolvane agent\n[Portal]\nURL = wss://portal.example/ws\nAPIURL = https://portal.example\n"
    "AgentID = abc\nReconnectInterval = 5\nHeartbeatInterval = 30\nConnectionTimeout = 10\n"
    "StatusPollInterval = 15\n\n[POS]\nBaseURL = http://10.0.0.5:3566\n"
    "BearerToken = `tok;en#1`\nPinCode = 1234\nTimeout = 30\n\n[Queue]\nMaxSize = 1000\n"
    "FilePath = queue.jsonl\n\n[Logging]\nLevel = \"DEBUG\"\nFile = tolvane.log\nConsole = no\n"
    "DebugPOS = yes\n\n[Service]\nName = Tolvane\nDescription = Front desk; shop 1\n"
)

INI = [
    "\ufeff[S]\nk = v\n", "[S]\r\nk = v\r\nj = w\r\n", "[S]\nk = v\r",
    "\n   \n  [S]\n\t  k = v\n\n", "[S]\n# k = x\n;k = y\nk = v\n", "[a]b] # c\nk = v\n",
    "[S]\nk = a \\\n b \\\n\n c\n", "[S]\nk = `a # b ; c` tail\n", '[S]\nk = """a\nb\nc""" # x\n',
    "[S]\nk = 'q'\nj = \"a\"b\"\n", "id = 7\n[Portal]\nAgentID = %(id)s\nx = %(y)s %(AgentID)s\n",
    "[DEFAULT]\nd = 1\n[S]\nk = %(d)s%(d)s\n", "[S]\nk v\n", "= v\n", "[S\nk = v\n", "[]\n",
    "[S]\nk = `never closed\n", '[S]\na"b = 1\nx`y = 2\n', '[S]\nk = "a\\"\nnext = 1\n',
    '[S]\nk = `"""x`\n', '[S]\nk = ` a"b`\n', '[S]\nk = `a"""b\nc`\n', "[S]\nk = `a\r\r\nb`\n",
    "\ufeff\ufeffk = v\n", FULL_CONFIG,
]

CONFIG = INI + [
    "[Portal]\nHeartbeatInterval = 0x1E\nStatusPollInterval = 010\nConnectionTimeout = 45s\n",
    "[Portal]\nHeartbeatInterval = 0\nStatusPollInterval = -2\nConnectionTimeout = 9223372037\n",
    "[POS]\nTimeout = -0x7fffffffffffffff\n[Queue]\nMaxSize = 10 items\n",
    "[Logging]\nConsole = Y\nDebugPOS = N\n", "[portal]\nURL = ws://x\nAgentID = a\n",
    "[Portal]\nURL =\nAPIURL = \"\"\nAgentID =\n",
]

NUMBERS = ["0", "-0", "+7", "30", "0x1E", "0X1e", "010", "0o17", "0b101", "1_000", "0x_ff",
           "9223372036854775807", "-9223372036854775808", "9223372036854775808", "9223372037",
           "-0x7fffffffffffffff", "45s", "1__0", "_1", "1_", "", "+", "yes", "Off"]

MESSAGES = [
    '{"type":"connect","payload":{"version":"1.0.0","fingerprint":"ab12","hostname":"shop-1","os":"linux","arch":"amd64","posBaseUrl":"http://10.0.0.5:3566"}}',
    '{"type":"pong","requestId":"p-1"}',
    '{"type":"health","payload":{"version":"1.0.0","hostname":"shop-1","os":"linux","arch":"amd64","posReachable":true,"uptimeSeconds":125.000431872,"errorCount":3,"connectedSince":"2025-03-01T09:15:00+01:00"}}',
    '{"type":"request_response","requestId":"r-7","success":true,"payload":{"status":200,"headers":{"Content-Type":"application/json","X-Trace":"t\\u003c1\\u003e"},"body":{"items":[1,null,"a\\u0026b"],"total":12.5}}}',
    '{"type":"request_response","requestId":"r-9","success":false,"error":"request failed: dial tcp: refused"}',
    '{"type":"request","requestId":"q-1","success":false,"error":"e","payload":{"url":"/x","n":1.0},"extra":1}',
    '{"TYPE":"ping","RequestId":"p-9"}', "null",
    '{"type":null,"requestId":null,"success":null,"payload":null,"error":null}',
    '{"type":"ping","requestId":42}', '{"type":"x","success":"true"}', '["ping"]', '"ping"',
    '{"type":"ping"}{"type":"ping"}',
    '{"type":"request","payload":{"method":"POST","url":"http://pos/api/sale","headers":{"X-A":"1"},"body":{"b":2,"a":[1.0]},"contentType":"application/json"}}',
    '{"type":"request","payload":{"URL":"/u","Method":"PUT","BODY":"abc"}}',
    '{"type":"config_update","requestId":"c","payload":{"posBaseUrl":"http://10.0.0.9:3566","PosBearerToken":"tok","other":1}}',
    '{"url":"/u","headers":{"X-N":5}}', '{"posPinCode":1234}',
    '{"type":"x","payload":[1e-7,1e21,-0,1.5e+300,9007199254740993,"\\ud83d\\ude00","\\u2028"]}',
    '{"type":"request","requestId":"r","payload":{"body":{"z":[0.000005,"a\\"b<"],"y":1} ,"url":"/u"}}',
    '{"type":"request","payload":{"url":"/u","body":truex}}', '{"type":"request","payload":{"body":[1],"url":"/u","body":[2]}}',
]

JSON = MESSAGES + ["[]", "{}", "0", "-1.50", "1e400", '"\\u0000"', '"\\ud800"', "[[[[[]]]]]",
                   '{"a":1,"a":2,"A":3}', ' \t\n true \n']

QUEUE = [
    "\x00" + "\n".join(MESSAGES[:6]) + "\n",
    "\x01" + MESSAGES[1] + "\n" + MESSAGES[4] + "\r\n" + '{"type":"torn","requ',
    "\x01" + '{"type":"long","payload":"' + "x" * 100 + '"}\n' + MESSAGES[1] + "\n",
    "\x00\n\n" + MESSAGES[1] + "\n\xff\xfe\n",
]

COMMAND_LINE = [
    "-version", "--version=false", "-config\0/etc/tolvane.ini", "-config=../agent.ini",
    "-config=\0-service\0install", "-service=Install", "-h", "--help", "-config", "-nope",
    "---x", "-=x", "--\0-version", "run\0-version", "-version=maybe", "-config=./a/../b//c/",
]

TARGETS = {
    "ini_read": INI, "ini_roundtrip": INI, "config_load": CONFIG, "numbers": NUMBERS,
    "json": JSON, "messages": MESSAGES, "queue_load": QUEUE, "command_line": COMMAND_LINE,
}

for target, cases in TARGETS.items():
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    for case in cases:
        data = case.encode("utf-8", "surrogateescape") if isinstance(case, str) else case
        if target == "queue_load":
            data = case.encode("latin-1")
        (d / ("seed-" + hashlib.sha1(data).hexdigest()[:16])).write_bytes(data)
