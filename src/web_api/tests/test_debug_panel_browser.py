"""The debug panel in headless Chromium: what the page shows after a few
polls, read from the rendered DOM. Against a stand-in for the API that answers
the panel's requests with fixed replies (every format and row exactly), and
against a real server (its replies reach the page)."""

import html.parser
import json
import os
import pathlib
import re
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from browser import artifacts_dir, chromium, screenshot

PAGE = pathlib.Path(__file__).resolve().parent.parent / "pages" / "debug_panel.html"

TRICKY = 'a&b#c<b>x</b> "y"'
SIZES = {"run 1": 1000, TRICKY: 500}


def debug_info(calls):
    """Counters grow by a fixed step per reply: the rates do not depend on timing."""
    return {
        "system": {
            "name": None,
            "kernel_version": "6.1.0-13-amd64",
            "os_version": "Linux 12 Debian GNU/Linux",
            "host_name": "",
            "disks": [{"name": "/dev/sda1", "total_space": 2_000_000_000, "available_space": 500_000_000}],
            "cpus": [
                {"name": "cpu0", "brand": "Test CPU <i>9</i>", "vendor_id": "X", "usage": 12.5, "frequency": 3400},
                {"name": "cpu1", "brand": "Test CPU <i>9</i>", "vendor_id": "X", "usage": 100.0, "frequency": 3400},
            ],
            "total_memory": 1, "used_memory": 1, "total_swap": 0, "used_swap": 0,
            "networks": {
                "lo": {"total_transmitted": 2000 + 1250 * calls, "total_received": 1000},
                "eth0": {"total_transmitted": 125 * calls, "total_received": 7_000_000 + 125_000 * calls},
            },
            "process": {
                "name": "python3", "run_time": 3661, "cpu_usage": 3.14159, "memory": 123_456_789,
                "disk_bytes_written": 1000 + 1000 * calls, "disk_bytes_read": 999,
            },
            "up_time": 90061,
        },
        "disk_usage": 1500,
        "working_dir": "/data/<b>acq</b>&",
    }


class Api(BaseHTTPRequestHandler):
    # Set per scenario by the fixture.
    output = None
    connection = None
    shows = []
    debug_calls = 0
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        cls = type(self)
        if path in ("/", "/index.html"):
            return self.reply(200, PAGE.read_bytes(), "text/html; charset=utf-8")
        if path == "/server/debug-info":
            with cls.lock:
                cls.debug_calls += 1
                calls = cls.debug_calls
            return self.reply(200, debug_info(calls))
        if path == "/acq/list":
            return self.reply(200, {"acquisitions": list(SIZES)})
        if path == "/acq/output":
            return self.reply(200, {"name": cls.output})
        if path == "/acq/show":
            with cls.lock:
                cls.shows.append(query)
            fields = urllib.parse.parse_qs(query, keep_blank_values=True, strict_parsing=True)
            name = fields["name"][0]
            if name not in SIZES or fields.get("total_size") != ["1"]:
                return self.reply(400, {"error_id": 9, "message": "no acquisition with the given name"})
            return self.reply(200, {"name": name, "total_size": SIZES[name]})
        if path == "/connection/info":
            return self.reply(200, cls.connection)
        return self.reply(404, b"", "text/plain")


class Tables(html.parser.HTMLParser):
    """The rendered tables by id: rows of cells, each cell's text and the tags inside it."""

    def __init__(self):
        super().__init__()
        self.tables, self.table, self.row, self.cell = {}, None, None, None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.table = self.tables.setdefault(dict(attrs).get("id"), [])
        elif tag == "tr" and self.table is not None:
            self.row = []
            self.table.append(self.row)
        elif tag in ("td", "th") and self.row is not None:
            self.cell = {"text": "", "tags": []}
            self.row.append(self.cell)
        elif self.cell is not None:
            self.cell["tags"].append(tag)

    def handle_endtag(self, tag):
        if tag == "table":
            self.table = None
        elif tag in ("td", "th"):
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"] += data


def texts(rows):
    return [[cell["text"] for cell in row] for row in rows]


def body_rows(tables, name):
    """Rows without the header row of a table that has one."""
    rows = tables[name]
    return rows[1:] if rows and all(cell["text"] in HEADERS for cell in rows[0]) else rows


HEADERS = {"Core", "Usage", "Device", "Size", "Used", "Free", "Interface", "Tx Speed", "Rx Speed",
           "Total Sent", "Total Received"}


@pytest.fixture
def api():
    Api.shows, Api.debug_calls = [], 0
    server = ThreadingHTTPServer(("127.0.0.1", 0), Api)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield Api, f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()
    thread.join()


def test_panel_without_connection_or_output(api, tmp_path):
    state, url = api
    state.output = None
    state.connection = {"connected": False, "connection_type": None, "connection_info": None}
    tables = Tables()
    tables.feed(chromium(url, "--dump-dom"))
    t = tables.tables
    assert state.debug_calls >= 3, "the page polls"

    assert texts(t["server"]) == [["Up Time", "1 hour, 1 minute, 1 second"]]
    assert texts(t["connection"]) == [["Status", "Disconnected"]]
    assert texts(t["acquisitions"]) == [
        ["Current Acquisition", "(None)"],
        ["Acquisition Count", "2"],
        ["Total Storage Occupied", "1.50 KB"],
        ["Acquisition Directory", "/data/<b>acq</b>&"],
    ]
    assert t["acquisitions"][0][1]["tags"] == ["i"]
    assert t["acquisitions"][3][1]["tags"] == []

    # Each listed name asked for once per poll, URL-encoded, with the size flag.
    encoded = "name=" + urllib.parse.quote(TRICKY, safe="") + "&total_size=1"
    assert encoded in state.shows and "name=run%201&total_size=1" in state.shows
    assert set(state.shows) == {encoded, "name=run%201&total_size=1"}

    process = dict((label, value) for label, value in texts(t["process"]))
    assert list(process) == ["Process Name", "Memory Usage", "CPU Usage", "Disk Write Speed", "Disk Read Speed",
                             "Written to Disk", "Read From Disk"]
    assert process["Process Name"] == "python3"
    assert process["Memory Usage"] == "123.46 MB"
    assert process["CPU Usage"] == "3.14%"
    assert process["Disk Write Speed"] == "8.00 Kbps"
    assert process["Disk Read Speed"] == "0.00 bps"
    assert process["Written to Disk"].endswith(" KB")
    assert process["Read From Disk"] == "999 B"
    assert texts(t["system"]) == [
        ["OS Name", "Unknown"],
        ["OS Version", "Linux 12 Debian GNU/Linux"],
        ["Kernel Version", "6.1.0-13-amd64"],
        ["Host Name", "Unknown"],
        ["Up Time", "1 day, 1 hour, 1 minute, 1 second"],
    ]
    assert texts(t["processor"]) == [["Type", "Test CPU <i>9</i>"], ["Cores", "2"], ["Speed", "3.40 GHz"]]
    assert t["processor"][0][1]["tags"] == []
    assert texts(body_rows(t, "cores")) == [["0", "12.50%"], ["1", "100.00%"]]
    assert all(row[0]["tags"] == ["b"] for row in body_rows(t, "cores"))
    assert texts(body_rows(t, "disks")) == [["/dev/sda1", "2.00 GB", "1.50 GB", "500.00 MB"]]
    networks = texts(body_rows(t, "networks"))
    assert [row[0] for row in networks] == ["eth0", "lo"]
    assert networks[0][1:3] == ["1.00 Kbps", "1000.00 Kbps"]
    assert networks[1][1:3] == ["10.00 Kbps", "0.00 bps"]
    assert networks[1][4] == "1.00 KB"


@pytest.mark.parametrize("connection, rows", [
    ({"connected": True, "connection_type": "udp",
      "connection_info": {"board_ip": "192.168.1.10", "board_port": 4660,
                          "receiver_ip": "0.0.0.0", "receiver_port": 4661}},
     [["Connection Type", "UDP"], ["Board IP", "192.168.1.10"], ["Board Port", "4660"],
      ["Receiver IP", "0.0.0.0"], ["Receiver Port", "4661"]]),
    ({"connected": True, "connection_type": "d2xx",
      "connection_info": {"serial_number": "FT<b>1</b>", "com_port": None, "baud_rate": 3000000,
                          "rts_cts": False}},
     [["Connection Type", "D2XX"], ["Serial Number", "FT<b>1</b>"], ["Speed", "3,000,000 bps"],
      ["RTS/CTS", "Off"]]),
    ({"connected": True, "connection_type": "serial",
      "connection_info": {"port": "/dev/ttyUSB0", "baud_rate": 115200, "rts_cts": True}},
     [["Connection Type", "SERIAL"], ["Serial Port", "/dev/ttyUSB0"], ["Speed", "115,200 bps"],
      ["RTS/CTS", "On"]]),
])
def test_connection_rows_and_names_shown_as_text(api, tmp_path, connection, rows):
    state, url = api
    state.output = TRICKY
    state.connection = connection
    dom = chromium(url, "--dump-dom")
    tables = Tables()
    tables.feed(dom)
    t = tables.tables
    assert texts(t["connection"]) == rows
    assert all(cell["tags"] == [] for row in t["connection"] for cell in row[1:])
    assert texts(t["acquisitions"])[0] == ["Current Acquisition", TRICKY]
    assert t["acquisitions"][0][1]["tags"] == []
    if connection["connection_type"] == "udp":
        screenshot(url, artifacts_dir(tmp_path) / "debug_panel.png")


# ---- Against a real server -------------------------------------------------------------------------------

LIVE_NAME = "a&b#<b>"  # a directory name may hold neither "/" nor a closing tag
DURATION = re.compile(r"^(\d+ (day|hour|minute)s?, )*\d+ seconds?$")
SIZE = re.compile(r"^(\d+ B|\d+\.\d\d [KMG]B)$")
RATE = re.compile(r"^\d+\.\d\d [KMG]?bps$")
PERCENT = re.compile(r"^\d+\.\d\d%$")


def make_acquisition(root, name, extra=b""):
    directory = root / name
    directory.mkdir()
    (directory / "metadata.yml").write_text(
        "params:\n  model: 'dorvel'\n  channels: 2\n  windows: 2\n  samples: 3\nregisters: {}\n")
    (directory / "notes").mkdir()
    (directory / "notes" / "extra").write_bytes(extra)


def size_on_disk(directory):
    return sum(path.stat().st_size for path in directory.rglob("*") if path.is_file())


def test_live_panel_shows_the_servers_state(server, tmp_path):
    root = pathlib.Path(server.root)
    make_acquisition(root, LIVE_NAME, b"x" * 100)
    make_acquisition(root, "run1")
    total = size_on_disk(root)
    assert total < 1000, "a size in bytes reads the same in every rounding"
    url = f"http://127.0.0.1:{server.port}/"

    tables = Tables()
    tables.feed(chromium(url, "--dump-dom"))
    t = tables.tables
    assert DURATION.match(texts(t["server"])[0][1])
    assert texts(t["connection"]) == [["Status", "Disconnected"]]
    assert texts(t["acquisitions"]) == [
        ["Current Acquisition", "(None)"],
        ["Acquisition Count", "2"],
        ["Total Storage Occupied", f"{total} B"],
        ["Acquisition Directory", os.path.realpath(root)],
    ]
    assert t["acquisitions"][0][1]["tags"] == ["i"]

    process = texts(t["process"])
    assert [label for label, _ in process] == ["Process Name", "Memory Usage", "CPU Usage", "Disk Write Speed",
                                              "Disk Read Speed", "Written to Disk", "Read From Disk"]
    formats = [re.compile(r"^\S"), SIZE, PERCENT, RATE, RATE, SIZE, SIZE]
    assert all(form.match(value) for form, (_, value) in zip(formats, process)), process
    assert [label for label, _ in texts(t["system"])] == ["OS Name", "OS Version", "Kernel Version", "Host Name",
                                                          "Up Time"]
    processor = dict(texts(t["processor"]))
    cores = texts(body_rows(t, "cores"))
    assert processor["Type"] and processor["Cores"] == str(len(cores)) and cores
    assert re.match(r"^\d+\.\d\d GHz$", processor["Speed"])
    assert [row[0] for row in cores] == [str(i) for i in range(len(cores))]
    assert all(PERCENT.match(usage) for _, usage in cores)
    networks = texts(body_rows(t, "networks"))
    assert "lo" in [row[0] for row in networks]
    assert [row[0] for row in networks] == sorted(row[0] for row in networks)
    assert all(RATE.match(tx) and RATE.match(rx) and SIZE.match(sent) and SIZE.match(received)
               for _, tx, rx, sent, received in networks), networks

    # The name with markup characters as the output: shown as it is.
    assert server.put("/acq/output", query={"name": LIVE_NAME}).status == 200
    tables = Tables()
    tables.feed(chromium(url, "--dump-dom"))
    assert texts(tables.tables["acquisitions"])[0] == ["Current Acquisition", LIVE_NAME]
    assert tables.tables["acquisitions"][0][1]["tags"] == []
    screenshot(url, artifacts_dir(tmp_path) / "debug_panel_live.png")
